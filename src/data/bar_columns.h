// Where the six bar fields sit in a CSV row, and the one check every reader of bar files applies to what it read.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/bar.h"

namespace zeph {

struct CsvRecord;

// Equal texts when ASCII letters are compared without case (other bytes exactly).
bool iequals_ascii(std::string_view a, std::string_view b);

// The bar columns in Bar's order.
inline constexpr std::array<std::string_view, 6> kBarColumnNames = {"timestamp", "open",  "high",
                                                                    "low",       "close", "volume"};

// The field of each bar column (timestamp, open, high, low, close, volume) in a CSV row.
struct BarLayout {
  std::array<std::size_t, 6> field{0, 1, 2, 3, 4, 5};

  // Fields a row needs for every bar column to be in it.
  std::size_t min_fields() const;
  // The bar column (0 timestamp .. 5 volume) that field k holds, or -1.
  int column_of(std::size_t k) const;
  bool usual() const { return field == BarLayout{}.field; }
};

// When the header names all six bar columns (ASCII letters in any case, in any order), their fields by name; of a
// repeated name the first counts. Otherwise nothing: the caller reads by position, or refuses.
std::optional<BarLayout> bar_layout_by_name(const CsvRecord& header);
// By name where the header allows, else the first six fields by position (files without such a header keep
// working as they always have).
BarLayout bar_layout(const CsvRecord& header);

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

// A timestamp column in milliseconds: bars exist and every timestamp is at least kMillisecondTimestampFloor.
bool timestamps_look_like_milliseconds(std::span<const Bar> bars);
// The refusal of such a column, naming the first value.
std::string millisecond_timestamps_fault(std::int64_t first);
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
