// Hourly main bars whose finer bars may end halfway, for the tests that check every path that runs with finer bars
// warns of the main bars on which an open position had no exit checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zeph::testing::finer_gap {

// 2024-01-01T00:00:00Z; bar i starts i hours later.
constexpr std::int64_t kStart = 1704067200;
constexpr std::size_t kMainBars = 12;
// The finer bars of a partial file: those of the first six main bars.
constexpr std::size_t kCoveredBars = 6;

inline std::int64_t main_time(std::size_t i) { return kStart + 3600 * static_cast<std::int64_t>(i); }

struct Prices {
  double open, high, low, close;
};
// A long entered at bar 0's close of 100 meets a 5 % stop (95) only at bar 9, after the partial finer bars end; a
// 1 % take-profit (101) is met at bar 2, a 3 % one (103) never.
inline constexpr Prices kPrices[kMainBars] = {
    {100, 100.5, 99.5, 100},    {100, 100.8, 99.6, 100.4},    {100.4, 101.5, 100, 101}, {101, 101.4, 100.5, 101},
    {101, 101.5, 100.6, 101.2}, {101.2, 101.8, 100.9, 101.5}, {101.5, 102, 101, 101.6}, {101.6, 102, 100.5, 100.8},
    {100.8, 101, 97, 97.5},     {97.5, 98, 90, 91},           {91, 92, 90.5, 91.5},     {91.5, 92, 91, 91.8}};

// The main bars with the feature `f` (1 on the first bar only: the one entry) and a `signal` column that is long
// throughout.
inline std::string main_csv() {
  std::string out = "timestamp,open,high,low,close,volume,f,signal\n";
  for (std::size_t i = 0; i < kMainBars; ++i) {
    const Prices& p = kPrices[i];
    out += std::to_string(main_time(i)) + "," + std::to_string(p.open) + "," + std::to_string(p.high) + "," +
           std::to_string(p.low) + "," + std::to_string(p.close) + ",10," + (i == 0 ? "1" : "0") + ",1\n";
  }
  return out;
}

// Two half-hour bars inside each of the first `covered` main bars, each spanning the main bar's range.
inline std::string finer_csv(std::size_t covered) {
  std::string out = "timestamp,open,high,low,close,volume\n";
  for (std::size_t i = 0; i < covered; ++i) {
    const Prices& p = kPrices[i];
    const std::string range = "," + std::to_string(p.high) + "," + std::to_string(p.low) + ",";
    const double mid = (p.open + p.close) / 2.0;
    out += std::to_string(main_time(i)) + "," + std::to_string(p.open) + range + std::to_string(mid) + ",5\n";
    out += std::to_string(main_time(i) + 1800) + "," + std::to_string(mid) + range + std::to_string(p.close) + ",5\n";
  }
  return out;
}

// One long at bar 0 with a 15 % take-profit and a 5 % stop. With finer bars for every bar the stop fills at 95 on
// bar 9; when they end halfway nothing judges it there, and the strategy's own signal sells at bar 9's close (91).
inline constexpr const char* kGraph =
    R"({"entry_rules": [{"condition": "f > 0", "direction": 1}], "exit_rules": [], "take_profit_pct": 0.15,
"stop_loss_pct": 0.05})";

}  // namespace zeph::testing::finer_gap
