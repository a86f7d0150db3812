// Where the six bar fields sit in a CSV row, and the one check every reader of bar files applies to what it read.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/number_text.h"
#include "base/time_text.h"
#include "data/plain_decimal.h"
#include "engine/bar.h"

namespace zeph {

struct CsvRecord;

// Equal texts when ASCII letters are compared without case (other bytes exactly).
bool iequals_ascii(std::string_view a, std::string_view b);

// The readers' number parsers, inline because they run per cell (forced: clang left them out of line, a call and
// a result through memory per cell). The common shapes of the bar columns (plain decimal integers and decimals
// without a '+' sign) parse with the plain shapes' short cuts or from_chars directly; anything else, and every
// failure, goes through the shared strict parsers. For these shapes the strict parsers accept exactly what
// from_chars accepts in full and give the same value (they are built on it), so the result is the same either
// way, only sooner.
namespace detail {
inline bool plain_number_chars(std::string_view s, bool allow_fraction) {
  if (s.empty() || s.size() > 40) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || c == '-' ||
                    (allow_fraction && (c == '.' || c == 'e' || c == 'E' || c == '+'));
    if (!ok) return false;
  }
  return s.front() != '+';
}
}  // namespace detail

// A cell without the white space around it that pandas skips when it reads a number (" 0.9", "\t0.9 "): every
// reader of numbers in a data file reads such a cell as the number.
std::string_view number_cell_text(std::string_view cell);

namespace detail {
// The shared strict parsers, on the cell without its padding: only cells the fast shapes refused come here.
std::expected<std::int64_t, std::string> padded_timestamp(std::string_view s);
std::expected<double, std::string> padded_float(std::string_view s);
// fast_float past the plain decimal: from_chars for its shapes, else padded_float. Out of line, so that what is
// inlined in every cell's parse is the plain decimal alone: with the rest beside it clang kept the whole parser
// out of line, a call and a result through memory per cell.
std::expected<double, std::string> general_float(std::string_view s);
}  // namespace detail

[[gnu::always_inline]] inline std::expected<std::int64_t, std::string> fast_timestamp(std::string_view s) {
  if (auto plain = parse_plain_integer(s)) return *plain;
  std::int64_t v;
  if (detail::plain_number_chars(s, false)) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  }
  return detail::padded_timestamp(s);
}

[[gnu::always_inline]] inline std::expected<double, std::string> fast_float(std::string_view s) {
  if (auto plain = parse_plain_decimal(s)) return *plain;
  return detail::general_float(s);
}

// The bar columns in Bar's order.
inline constexpr std::array<std::string_view, 6> kBarColumnNames = {"timestamp", "open",  "high",
                                                                    "low",       "close", "volume"};

// The field of each bar column (timestamp, open, high, low, close, volume) in a CSV row. A vendor's layout may
// split the timestamp in a date column and a time-of-day column: then field[0] is the date and time_field the
// time, and the two cells are read together as "{date} {time}".
struct BarLayout {
  static constexpr std::size_t kNoField = static_cast<std::size_t>(-1);
  std::array<std::size_t, 6> field{0, 1, 2, 3, 4, 5};
  std::size_t time_field = kNoField;

  // Fields a row needs for every bar column to be in it.
  std::size_t min_fields() const;
  // The bar column (0 timestamp .. 5 volume) that field k holds, or -1 (the time-of-day field counts as 0).
  int column_of(std::size_t k) const;
  bool split_time() const { return time_field != kNoField; }
  bool usual() const { return field == BarLayout{}.field && !split_time(); }
};

// The bar column (0 timestamp .. 5 volume) a header name stands for, in any ASCII letter case and with the usual
// aliases (time, date, datetime, open_time… for the timestamp; vol for the volume), or -1. "Adj Close" and other
// columns are no bar column.
int bar_column_of_name(std::string_view name);

// How a bar file's first record is read, the same way by every command and route.
struct BarHeader {
  enum class Kind {
    Named,    // it names the six bar columns: read by name, any order; other columns are extra
    None,     // it is a bar itself: the file has no header, every record is data, read by position
    Unnamed,  // it names none of the bar columns: a header, and the first six fields read by position
  };
  Kind kind = Kind::Named;
  BarLayout layout;
  bool first_record_is_data() const { return kind == Kind::None; }
};
// The reading of a first record, or the refusal of a header that names some bar columns but not all (the names
// it found and those it lacks). `source` names the file in the refusal.
std::expected<BarHeader, std::string> read_bar_header(const CsvRecord& first, std::string_view source);
// The notice of an Unnamed header, naming the file.
std::string unnamed_header_notice(std::string_view source);
// "zeph: notice: {text}" on standard error: the reading goes on, but the user should know how it was read.
void print_notice(std::string_view text);
// What a file without a header (its first record is a bar) of `width` fields says of the fields after the six bar
// columns: they have no names, so no reader takes them as features. Nothing when there are none.
std::optional<std::string> headerless_extra_fields_notice(const BarHeader& first, std::size_t width,
                                                          std::string_view source);
// The refusal of a file without a single bar: empty, or a header alone.
std::string no_bars_fault(std::string_view source);
// The refusal of a feature file without a single row: nothing to match to any bar.
std::string no_feature_rows_fault(std::string_view source);

// What a file's bytes look like when one field is all a record holds: a file delimited by semicolons or tabs,
// whose header is one field, is named so in refusals. Empty when it looks like nothing in particular.
std::string delimiter_advice(const CsvRecord& header);

// The refusal of a feature file's first record that names no columns: one field holding semicolons or tabs (another
// delimiter), or numbers and dates only (a file without a header), or that names a column twice. Nothing when it
// reads as column names.
std::optional<std::string> feature_header_fault(const CsvRecord& header, std::string_view source);

// The refusal of a header that gives two feature columns one name, naming it and both columns: a condition on that
// name could only read one of them, and which one would be a guess. With `bars`, its bar fields are no features.
std::optional<std::string> repeated_feature_name_fault(const CsvRecord& header, const BarLayout* bars,
                                                       std::string_view source);

// The field a feature file's rows are matched to bars by (its time): a column named exactly timestamp; else the
// time column of a header that names the six bar columns (a date with a time of day: both fields); else the first
// column named as a time (date, datetime, time, open_time...); else the first column, which is then no time
// column but a feature column like the others: its numbers are the keys, and a date text there holds no value.
struct FeatureKey {
  std::size_t field = 0;
  std::size_t time_field = BarLayout::kNoField;
  bool time_column = false;  // the field is named as a time: its date texts are read as times
};
FeatureKey feature_key_of(const CsvRecord& header);
FeatureKey feature_key_of(const std::vector<std::string>& names);
// A key cell as a .fchunk holds it: its number as written, else (in a time column) the timestamp of its date text,
// else NaN. A date and a time of day are read together.
double feature_key_value(const CsvRecord& rec, const FeatureKey& key);
// A feature cell as every reader holds it: its number, else NaN (absent): an empty cell, NaN, or text such as a
// symbol or a date holds no value.
[[gnu::always_inline]] inline double feature_cell_value(std::string_view text) {
  auto x = fast_float(text);
  return x ? *x : std::numeric_limits<double>::quiet_NaN();
}

// When the header names all six bar columns, their fields by name; of a repeated name the first counts.
// Otherwise nothing.
std::optional<BarLayout> bar_layout_by_name(const CsvRecord& header);

// The value of bar column `column` (0 timestamp .. 5 volume) as a double.
double bar_column_value(const Bar& b, int column);

// Finite, positive prices, a finite volume of at least 0, and a high and low that hold the open and the close.
inline bool bar_values_ok(const Bar& b) {
  const double o = b.open, h = b.high, l = b.low, c = b.close, v = b.volume;
  if (!std::isfinite(o) || !std::isfinite(h) || !std::isfinite(l) || !std::isfinite(c) || !std::isfinite(v))
    return false;
  if (!(o > 0 && h > 0 && l > 0 && c > 0) || !(v >= 0)) return false;
  return h >= o && h >= c && h >= l && l <= o && l <= c;
}
// What is wrong with a bar that fails bar_values_ok, with its values: "high 9 is below close 10 (open 10, ...)".
std::string bar_values_fault(const Bar& b);

// "{source}: data row {row}: {text}": how every reader names the row of a bar fault.
std::string bar_row_fault(std::string_view source, std::uint64_t row, std::string_view text);

// What each entry point asks of the timestamps' order.
enum class TimeOrder { Any, NonDecreasing, Increasing };
inline bool in_time_order(std::int64_t previous, std::int64_t current, TimeOrder order) {
  switch (order) {
    case TimeOrder::Any:
      return true;
    case TimeOrder::NonDecreasing:
      return current >= previous;
    case TimeOrder::Increasing:
      return current > previous;
  }
  return true;
}

// "timestamp {current} is smaller than {previous} on the row before; bars must be in time order" and the like.
std::string time_order_fault(std::int64_t previous, std::int64_t current, TimeOrder order);

// A timestamp column in milliseconds: bars exist and every timestamp is at least kMillisecondTimestampFloor.
bool timestamps_look_like_milliseconds(std::span<const Bar> bars);
// The refusal of such a column, naming the first value and the division that gives seconds.
std::string millisecond_timestamps_fault(std::int64_t first);

// One bar from the layout's fields, or the refusal of the first cell that does not read: its column, its text and
// why. Every reader words it with bar_cell_fault.
struct BarCellFault {
  int column = 0;  // 0 timestamp .. 5 volume
  std::string text;
  std::string why;
};
// The timestamp of a date cell and a time-of-day cell read together, as one text "{date} {time}".
std::expected<std::int64_t, BarCellFault> split_timestamp(std::string_view date, std::string_view time);
template <class Record>
inline std::expected<Bar, BarCellFault> parse_bar_cells(const Record& rec, const BarLayout& layout) {
  Bar b;
  const std::string_view ts_text = rec[layout.field[0]];
  if (layout.split_time()) {
    auto ts = split_timestamp(ts_text, rec[layout.time_field]);
    if (!ts) return std::unexpected(std::move(ts.error()));
    b.timestamp = *ts;
  } else {
    auto ts = fast_timestamp(ts_text);
    if (!ts) return std::unexpected(BarCellFault{0, std::string(ts_text), std::move(ts.error())});
    b.timestamp = *ts;
  }
  double* dst[5] = {&b.open, &b.high, &b.low, &b.close, &b.volume};
  for (std::size_t k = 0; k < 5; ++k) {
    const std::string_view text = rec[layout.field[k + 1]];
    auto v = fast_float(text);
    if (!v) return std::unexpected(BarCellFault{static_cast<int>(k + 1), std::string(text), std::move(v.error())});
    *dst[k] = *v;
  }
  return b;
}
// "{source}: data row {row}: column {n} ({name}) '{text}' is not a number ({why})" and the like.
std::string bar_cell_fault(std::string_view source, std::uint64_t row, const BarLayout& layout,
                           const BarCellFault& fault);
// "{source}: data row {row}: a bar needs at least 6 fields (...), got {n}".
std::string short_row_fault(std::string_view source, std::uint64_t row, std::size_t fields);
// The refusal of a timestamp text this system does not read: the parser's message and the forms it reads.
std::string timestamp_text_fault(std::string_view text);

// The first fault of a whole file's bars: a timestamp column in milliseconds (row 1), else the first row whose
// values fail bar_values_ok or whose timestamp breaks `order`. Rows are 1-based data rows.
struct BarFault {
  std::size_t row = 0;
  std::string text;
};
std::optional<BarFault> find_bar_fault(std::span<const Bar> bars, TimeOrder order);

}  // namespace zeph
