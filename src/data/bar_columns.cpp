// The bar columns of a CSV header and the bar check shared by the command line and the server.
#include "data/bar_columns.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/number_text.h"
#include "base/time_text.h"
#include "data/csv_reader.h"

namespace zeph {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::size_t BarLayout::min_fields() const { return *std::max_element(field.begin(), field.end()) + 1; }

int BarLayout::column_of(std::size_t k) const {
  for (std::size_t c = 0; c < field.size(); ++c)
    if (field[c] == k) return static_cast<int>(c);
  return -1;
}

std::optional<BarLayout> bar_layout_by_name(const CsvRecord& header) {
  BarLayout layout;
  for (std::size_t c = 0; c < kBarColumnNames.size(); ++c) {
    const auto& names = header.fields;
    auto it = std::find_if(names.begin(), names.end(),
                           [&](std::string_view n) { return iequals_ascii(n, kBarColumnNames[c]); });
    if (it == names.end()) return std::nullopt;
    layout.field[c] = static_cast<std::size_t>(it - names.begin());
  }
  return layout;
}

BarLayout bar_layout(const CsvRecord& header) { return bar_layout_by_name(header).value_or(BarLayout{}); }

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
  return fmt::format(
      "timestamp {} looks like milliseconds (every timestamp is at least 100000000000); timestamps must be Unix "
      "seconds: divide them by 1000",
      first);
}

std::string timestamp_text_fault(std::string_view text) {
  auto refused = parse_timestamp_field(text);
  return fmt::format("{} ({})", refused ? std::string() : refused.error(), timestamp_forms());
}

std::optional<BarFault> find_bar_fault(std::span<const Bar> bars, TimeOrder order) {
  if (timestamps_look_like_milliseconds(bars)) return BarFault{1, millisecond_timestamps_fault(bars[0].timestamp)};
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    if (i > 0 && !in_time_order(bars[i - 1].timestamp, b.timestamp, order)) {
      const char* rule = order == TimeOrder::Increasing ? "is not after" : "is smaller than";
      return BarFault{i + 1, fmt::format("timestamp {} {} {} on the row before; bars must be in time order",
                                         b.timestamp, rule, bars[i - 1].timestamp)};
    }
    if (!bar_values_ok(b)) return BarFault{i + 1, bar_values_fault(b)};
  }
  return std::nullopt;
}

}  // namespace zeph
