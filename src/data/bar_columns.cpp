// The bar columns of a CSV header and the bar check shared by the command line and the server.
#include "data/bar_columns.h"

#include <fmt/format.h>
#include <cstdio>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/number_text.h"
#include "base/time_text.h"
#include "data/csv_reader.h"

namespace zeph {
namespace {

// Names compared after dropping ASCII case, spaces, '_' and '-': "Open Time", "open_time" and "OpenTime" are one.
std::string name_key(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (char c : name) {
    if (c == ' ' || c == '_' || c == '-' || c == '\t') continue;
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key;
}

// What a cell the number parser refused most likely is, in words a user can act on.
std::string cell_advice(std::string_view text, const std::string& why) {
  std::string lowered = name_key(text);
  if (number_cell_text(text).empty()) return "the cell is empty; every bar needs all six values";
  if (lowered == "null" || lowered == "nan" || lowered == "none" || lowered == "na")
    return fmt::format("{} marks a missing value; drop the row or fill it in", text);
  if (text.find(',') != std::string_view::npos) return "write numbers without thousands separators";
  return why;
}

// Of two time-named fields, the date and the time of day (named date and time, in either order), or nothing.
std::optional<std::pair<std::size_t, std::size_t>> split_time_fields(const CsvRecord& header,
                                                                      const std::vector<std::size_t>& fields) {
  if (fields.size() != 2) return std::nullopt;
  const std::string a = name_key(header[fields[0]]), b = name_key(header[fields[1]]);
  if (a == "date" && b == "time") return std::pair{fields[0], fields[1]};
  if (a == "time" && b == "date") return std::pair{fields[1], fields[0]};
  return std::nullopt;
}

std::string time_columns_fault(const CsvRecord& header, const std::vector<std::size_t>& fields,
                               std::string_view source) {
  std::string named;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) named += i + 1 == fields.size() ? " and " : ", ";
    named += fmt::format("'{}' (column {})", header[fields[i]], fields[i] + 1);
  }
  return fmt::format(
      "{}: the header names {} time columns, {}; a bar file needs one timestamp column, or a date column and a "
      "time-of-day column named date and time (read together as one timestamp): drop or rename the others",
      source, fields.size(), named);
}

// A first record of six or more fields whose time reads and whose other bar fields are numbers or empty, one at
// least empty.
bool bar_with_empty_cells(const CsvRecord& first) {
  if (first[0].empty() || !fast_timestamp(first[0])) return false;
  bool empty = false;
  for (std::size_t k = 1; k < 6; ++k) {
    if (first[k].empty())
      empty = true;
    else if (!fast_float(first[k]))
      return false;
  }
  return empty;
}

// A first record that is a bar with its time split in a date and a time of day: without a header its fields would be
// read by position, the time of day as the open.
std::optional<std::string> headerless_split_time_fault(const CsvRecord& first, std::string_view source) {
  if (first.size() < 7 || !split_timestamp(first[0], first[1])) return std::nullopt;
  for (std::size_t k = 2; k < 7; ++k)
    if (!fast_float(first[k])) return std::nullopt;
  return fmt::format(
      "{}: the first row is a bar whose time is split in a date and a time of day ('{}' and '{}'), and a file without "
      "a header is read by position as timestamp, open, high, low, close, volume: add a header line naming the "
      "columns, such as Date,Time,Open,High,Low,Close,Volume",
      source, first[0], first[1]);
}

bool number_padding(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string_view number_cell_text(std::string_view cell) {
  while (!cell.empty() && number_padding(cell.front())) cell.remove_prefix(1);
  while (!cell.empty() && number_padding(cell.back())) cell.remove_suffix(1);
  return cell;
}

namespace detail {

std::expected<std::int64_t, std::string> padded_timestamp(std::string_view s) {
  const std::string_view t = number_cell_text(s);
  if (t.size() == s.size() || t.empty()) return parse_timestamp_field(s);
  if (auto v = fast_timestamp(t)) return *v;
  return parse_timestamp_field(s);  // refused in the words of the cell as written
}

std::expected<double, std::string> general_float(std::string_view s) {
  double v;
  if (plain_number_chars(s, true)) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  }
  return padded_float(s);
}

std::expected<double, std::string> padded_float(std::string_view s) {
  const std::string_view t = number_cell_text(s);
  if (t.size() == s.size() || t.empty()) return parse_float_strict(s);
  if (auto v = fast_float(t)) return *v;
  return parse_float_strict(s);
}

}  // namespace detail

namespace {

// Of every feature name the header repeats, the one whose second column comes first in the file: its first and
// second fields.
std::optional<std::pair<std::size_t, std::size_t>> first_repeated_feature(const CsvRecord& header,
                                                                          const BarLayout* bars) {
  // Unnamed columns (trailing empty fields, pandas' index) cannot be named in a condition: no name to confuse.
  const auto feature = [&](std::size_t k) {
    return !header[k].empty() && (bars == nullptr || bars->column_of(k) < 0);
  };
  // Sorted once, so a header of many thousand columns costs no more than its sort.
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < header.size(); ++k)
    if (feature(k)) order.push_back(k);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return header[a] < header[b] || (header[a] == header[b] && a < b);
  });
  // Of every repeat, the one whose second column comes first in the file, with the column it repeats.
  std::optional<std::pair<std::size_t, std::size_t>> first;
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (header[order[i]] != header[order[i - 1]]) continue;
    std::size_t a = i - 1;
    while (a > 0 && header[order[a - 1]] == header[order[i]]) --a;
    if (!first || order[i] < first->second) first = std::pair{order[a], order[i]};
  }
  return first;
}

// The refusal of two fields `a` < `b` that one name (or, for a bar column, one of its names) gives one column.
std::string repeated_name_text(const CsvRecord& header, std::size_t a, std::size_t b, std::string_view source) {
  if (header[a] != header[b])
    return fmt::format(
        "{}: the header names the bar column {} twice ('{}' in column {} and '{}' in column {}); give every column "
        "its own name",
        source, kBarColumnNames[static_cast<std::size_t>(bar_column_of_name(header[a]))], header[a], a + 1,
        header[b], b + 1);
  return fmt::format("{}: the header names the column '{}' twice (columns {} and {}); give every column its own name",
                     source, header[b], a + 1, b + 1);
}

}  // namespace

std::optional<std::string> repeated_feature_name_fault(const CsvRecord& header, const BarLayout* bars,
                                                       std::string_view source) {
  const auto first = first_repeated_feature(header, bars);
  if (!first) return std::nullopt;
  return repeated_name_text(header, first->first, first->second, source);
}

FeatureKey feature_key_of(const CsvRecord& header) {
  FeatureKey key;
  key.time_column = true;
  for (std::size_t k = 0; k < header.size(); ++k)
    if (header[k] == "timestamp") {
      key.field = k;
      return key;
    }
  if (auto read = read_bar_header(header, ""); read && read->kind == BarHeader::Kind::Named) {
    key.field = read->layout.field[0];
    key.time_field = read->layout.time_field;
    return key;
  }
  for (std::size_t k = 0; k < header.size(); ++k)
    if (bar_column_of_name(header[k]) == 0) {
      key.field = k;
      return key;
    }
  key.time_column = false;
  return key;
}

FeatureKey feature_key_of(const std::vector<std::string>& names) {
  CsvRecord header;
  header.fields.assign(names.begin(), names.end());
  return feature_key_of(header);
}

double feature_key_value(const CsvRecord& rec, const FeatureKey& key) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  if (key.field >= rec.size()) return kNan;
  if (key.time_field != BarLayout::kNoField) {
    if (key.time_field >= rec.size()) return kNan;
    auto ts = split_timestamp(rec[key.field], rec[key.time_field]);
    return ts ? static_cast<double>(*ts) : kNan;
  }
  const std::string_view cell = rec[key.field];
  if (auto x = fast_float(cell)) return *x;
  if (!key.time_column) return kNan;
  if (auto ts = parse_timestamp_field(cell)) return static_cast<double>(*ts);
  return kNan;
}

std::string bar_row_fault(std::string_view source, std::uint64_t row, std::string_view text) {
  return fmt::format("{}: data row {}: {}", source, row, text);
}

std::expected<std::int64_t, BarCellFault> split_timestamp(std::string_view date, std::string_view time) {
  // Rows are read on the hot path: the text is put together on the stack, never allocated.
  std::array<char, 96> text{};
  const std::size_t size = date.size() + 1 + time.size();
  const std::string_view joined = [&]() -> std::string_view {
    if (size > text.size()) return {};
    std::copy(date.begin(), date.end(), text.begin());
    text[date.size()] = ' ';
    std::copy(time.begin(), time.end(), text.begin() + static_cast<std::ptrdiff_t>(date.size() + 1));
    return {text.data(), size};
  }();
  // A date and a time each given: a lone number or a full date-time in one of them is no such pair.
  if (!joined.empty() && !date.empty() && !time.empty() && date.find_first_of(" T") == std::string_view::npos &&
      time.find(':') != std::string_view::npos) {
    if (auto ts = parse_timestamp_field(joined)) return *ts;
  }
  std::string shown(date);
  shown += ' ';
  shown += time;
  return std::unexpected(BarCellFault{0, std::move(shown), "not a date and a time of day"});
}

int bar_column_of_name(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"timestamp", 0}, {"time", 0},     {"date", 0},     {"datetime", 0}, {"opentime", 0}, {"unixtime", 0},
      {"ts", 0},        {"gmttime", 0},  {"utctime", 0},  {"open", 1},     {"high", 2},     {"low", 3},
      {"close", 4},     {"volume", 5},   {"vol", 5}};
  const std::string key = name_key(name);
  for (const auto& [n, column] : kNames)
    if (key == n) return column;
  return -1;
}

std::expected<BarHeader, std::string> read_bar_header(const CsvRecord& first, std::string_view source) {
  BarHeader out;
  if (first.size() == 0) return out;  // an empty file: nothing to read either way, and nothing to say about it
  std::array<bool, 6> found{};
  std::vector<std::size_t> time_fields;
  // A price or volume column named twice: the bars would read one and a condition on the name the other.
  std::optional<std::pair<std::size_t, std::size_t>> bar_repeat;
  for (std::size_t k = 0; k < first.size(); ++k) {
    const int c = bar_column_of_name(first[k]);
    if (c == 0) time_fields.push_back(k);
    if (c > 0 && found[static_cast<std::size_t>(c)] && !bar_repeat)
      bar_repeat = std::pair{out.layout.field[static_cast<std::size_t>(c)], k};
    if (c < 0 || found[static_cast<std::size_t>(c)]) continue;
    found[static_cast<std::size_t>(c)] = true;
    out.layout.field[static_cast<std::size_t>(c)] = k;
  }
  // Never one time column read and another left aside: a date with a time of day is one timestamp, any other
  // pair is refused naming both.
  if (time_fields.size() > 1) {
    auto split = split_time_fields(first, time_fields);
    if (!split) return std::unexpected(time_columns_fault(first, time_fields, source));
    out.layout.field[0] = split->first;
    out.layout.time_field = split->second;
  }
  // One field with semicolons or tabs in it is a whole row of another delimiter: no reading could find bars there.
  if (const std::string advice = delimiter_advice(first); !advice.empty())
    return std::unexpected(fmt::format("{}: the header is one column, '{}'; {}", source, first[0], advice));
  const auto named = static_cast<std::size_t>(std::count(found.begin(), found.end(), true));
  if (named == found.size()) {
    auto repeat = first_repeated_feature(first, &out.layout);
    if (bar_repeat && (!repeat || bar_repeat->second < repeat->second)) repeat = bar_repeat;
    if (repeat) return std::unexpected(repeated_name_text(first, repeat->first, repeat->second, source));
    return out;
  }
  if (named > 0) {
    std::string have, lack;
    for (std::size_t c = 0; c < found.size(); ++c) {
      std::string& to = found[c] ? have : lack;
      if (!to.empty()) to += ", ";
      to += kBarColumnNames[c];
    }
    return std::unexpected(fmt::format(
        "{}: the header names the bar columns {} but not {}; a bar file needs timestamp, open, high, low, close and "
        "volume columns (by these names in any order and letter case; the time column may also be called time, "
        "date, datetime or open_time), or no header at all",
        source, have, lack));
  }
  out.layout = BarLayout{};
  // A bar with an empty cell is still a bar, not a row of names: read as data, its row is refused for the cell as
  // any later row would be, instead of one bar lost and its numbers taken for column names.
  const bool is_bar = first.size() >= 6 && (parse_bar_cells(first, out.layout).has_value() || bar_with_empty_cells(first));
  if (!is_bar) {
    if (auto fault = headerless_split_time_fault(first, source)) return std::unexpected(std::move(*fault));
    if (auto fault = repeated_feature_name_fault(first, &out.layout, source)) return std::unexpected(std::move(*fault));
  }
  out.kind = is_bar ? BarHeader::Kind::None : BarHeader::Kind::Unnamed;
  return out;
}

std::string unnamed_header_notice(std::string_view source) {
  return fmt::format(
      "{}: the header names none of the bar columns (timestamp, open, high, low, close, volume); its first six "
      "fields are read by position in that order",
      source);
}

std::optional<std::string> headerless_extra_fields_notice(const BarHeader& first, std::size_t width,
                                                          std::string_view source) {
  const std::size_t bars = first.layout.min_fields();
  if (!first.first_record_is_data() || width <= bars) return std::nullopt;
  return fmt::format(
      "{}: the file has no header, so its fields after the six bar columns (columns {} to {}) have no names and are "
      "not read as features; add a header line naming the columns to use them",
      source, bars + 1, width);
}

void print_notice(std::string_view text) { fmt::print(stderr, "zeph: notice: {}\n", text); }

std::string no_bars_fault(std::string_view source) {
  return fmt::format(
      "{}: the file holds no bars (it is empty or has a header but no data rows); a bar file needs at least one row "
      "of timestamp, open, high, low, close, volume",
      source);
}

std::string no_feature_rows_fault(std::string_view source) {
  return fmt::format("{}: the file holds no data rows (it is empty or has a header alone)", source);
}

std::string delimiter_advice(const CsvRecord& header) {
  if (header.size() != 1) return {};
  const std::string_view only = header[0];
  if (only.find(';') != std::string_view::npos) return "the file looks semicolon-delimited; save it with commas";
  if (only.find('\t') != std::string_view::npos) return "the file looks tab-delimited; save it with commas";
  // Some exporters put their address above the header (https://www.CryptoDataDownload.com).
  if (only.starts_with("http://") || only.starts_with("https://") || only.starts_with("www."))
    return "that first line is a web address, not a header: delete it so that the file starts with its column names "
           "(tail -n +2 file.csv > fixed.csv)";
  return {};
}

std::optional<std::string> feature_header_fault(const CsvRecord& header, std::string_view source) {
  if (const std::string advice = delimiter_advice(header); !advice.empty())
    return fmt::format("{}: the header is one column, '{}'; {}", source, header[0], advice);
  bool any = false, names = false;
  for (std::size_t k = 0; k < header.size() && !names; ++k) {
    const std::string_view cell = header[k];
    if (cell.empty()) continue;
    names = !fast_float(cell) && !parse_timestamp_field(number_cell_text(cell));
    any = true;
  }
  if (!any || names) return repeated_feature_name_fault(header, nullptr, source);
  return fmt::format(
      "{}: the first row holds numbers, not column names ('{}', ...); a feature file needs a header row naming its "
      "columns: add one",
      source, header[0]);
}

std::string bar_cell_fault(std::string_view source, std::uint64_t row, const BarLayout& layout,
                           const BarCellFault& fault) {
  const auto c = static_cast<std::size_t>(fault.column);
  const std::size_t field = layout.field[c] + 1;
  if (c == 0 && layout.split_time())
    return fmt::format(
        "{}: data row {}, columns {} and {} (date and time): '{}' is not a timestamp (the date and the time of day "
        "are read together: a date such as 2024-01-02 and a time such as 14:30:00)",
        source, row, field, layout.time_field + 1, fault.text);
  if (c == 0)
    return fmt::format("{}: data row {}, column {} ({}): '{}' is not a timestamp ({})", source, row, field,
                       kBarColumnNames[c], fault.text, timestamp_forms());
  return fmt::format("{}: data row {}, column {} ({}): '{}' is not a number ({})", source, row, field,
                     kBarColumnNames[c], fault.text, cell_advice(fault.text, fault.why));
}

std::string short_row_fault(std::string_view source, std::uint64_t row, std::size_t fields) {
  return fmt::format("{}: data row {}: a bar needs at least 6 fields (timestamp,open,high,low,close,volume), got {}",
                     source, row, fields);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::size_t BarLayout::min_fields() const {
  const std::size_t last = *std::max_element(field.begin(), field.end());
  return (split_time() ? std::max(last, time_field) : last) + 1;
}

int BarLayout::column_of(std::size_t k) const {
  for (std::size_t c = 0; c < field.size(); ++c)
    if (field[c] == k) return static_cast<int>(c);
  return split_time() && k == time_field ? 0 : -1;
}

std::optional<BarLayout> bar_layout_by_name(const CsvRecord& header) {
  auto read = read_bar_header(header, "");
  if (!read || read->kind != BarHeader::Kind::Named) return std::nullopt;
  return read->layout;
}

double bar_column_value(const Bar& b, int column) {
  switch (column) {
    case 0:
      return static_cast<double>(b.timestamp);
    case 1:
      return b.open;
    case 2:
      return b.high;
    case 3:
      return b.low;
    case 4:
      return b.close;
    default:
      return b.volume;
  }
}

std::string bar_values_fault(const Bar& b) {
  std::string what, rule;
  const std::pair<const char*, double> prices[] = {
      {"open", b.open}, {"high", b.high}, {"low", b.low}, {"close", b.close}};
  for (const auto& [name, value] : prices) {
    if (!std::isfinite(value)) {
      what = fmt::format("{} is {}", name, plain_float(value));
      rule = "prices must be finite numbers";
      break;
    }
    if (!(value > 0)) {
      what = fmt::format("{} is {}", name, plain_float(value));
      rule = "prices must be above 0";
      break;
    }
  }
  if (what.empty() && !(std::isfinite(b.volume) && b.volume >= 0)) {
    what = fmt::format("volume is {}", plain_float(b.volume));
    rule = "volume must be a finite number of at least 0";
  }
  if (what.empty()) {
    const std::pair<const char*, double> held[] = {{"open", b.open}, {"close", b.close}, {"low", b.low}};
    for (const auto& [name, value] : held) {
      if (b.high < value) {
        what = fmt::format("high {} is below {} {}", plain_float(b.high), name, plain_float(value));
        rule = "the high must be at least the open, the close and the low";
        break;
      }
    }
  }
  if (what.empty()) {
    const std::pair<const char*, double> held[] = {{"open", b.open}, {"close", b.close}};
    for (const auto& [name, value] : held) {
      if (b.low > value) {
        what = fmt::format("low {} is above {} {}", plain_float(b.low), name, plain_float(value));
        rule = "the low must be at most the open and the close";
        break;
      }
    }
  }
  // The volume is shown only when it is the fault: the prices are what the other rules are about.
  std::string values = fmt::format("open {}, high {}, low {}, close {}", plain_float(b.open), plain_float(b.high),
                                   plain_float(b.low), plain_float(b.close));
  if (rule.starts_with("volume")) values += fmt::format(", volume {}", plain_float(b.volume));
  return fmt::format("{} ({}); {}", what, values, rule);
}

bool timestamps_look_like_milliseconds(std::span<const Bar> bars) {
  if (bars.empty()) return false;
  for (const Bar& b : bars)
    if (b.timestamp < kMillisecondTimestampFloor) return false;
  return true;
}

std::string millisecond_timestamps_fault(std::int64_t first) {
  // Seconds of our era have 10 digits: 13 are milliseconds, 16 microseconds, 19 nanoseconds.
  const std::int64_t magnitude = first < 0 ? -(first + 1) : first;
  const char* unit = "milliseconds";
  const char* divisor = "1000";
  if (magnitude >= 100'000'000'000'000'000) {
    unit = "nanoseconds";
    divisor = "1000000000";
  } else if (magnitude >= 100'000'000'000'000) {
    unit = "microseconds";
    divisor = "1000000";
  }
  return fmt::format(
      "timestamp {} looks like {} (every timestamp is at least 100000000000); timestamps must be Unix seconds: "
      "divide them by {}",
      first, unit, divisor);
}

std::string timestamp_text_fault(std::string_view text) {
  auto refused = parse_timestamp_field(text);
  return fmt::format("{} ({})", refused ? std::string() : refused.error(), timestamp_forms());
}

std::string time_order_fault(std::int64_t previous, std::int64_t current, TimeOrder order) {
  const char* rule = order == TimeOrder::Increasing ? "is not after" : "is smaller than";
  return fmt::format("timestamp {} {} {} on the row before; bars must be in time order", current, rule, previous);
}

std::optional<BarFault> find_bar_fault(std::span<const Bar> bars, TimeOrder order) {
  if (timestamps_look_like_milliseconds(bars)) return BarFault{1, millisecond_timestamps_fault(bars[0].timestamp)};
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    if (i > 0 && !in_time_order(bars[i - 1].timestamp, b.timestamp, order))
      return BarFault{i + 1, time_order_fault(bars[i - 1].timestamp, b.timestamp, order)};
    if (!bar_values_ok(b)) return BarFault{i + 1, bar_values_fault(b)};
  }
  return std::nullopt;
}

}  // namespace zeph
