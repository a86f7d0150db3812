// Synthetic data shared by the benchmarks: a deterministic random walk of bars and feature columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeph::bench {

struct SyntheticBar {
  std::int64_t timestamp;
  double open, high, low, close, volume;
};

// A simple-rules document over the feature columns f0..f3 (oscillators in [5, 95] and moving averages of the
// close), with percentage levels: the strategy of the rules benchmarks and the whole-command timings.
inline constexpr const char* kRulesDocument = R"({
  "entry_long": "f0 < 30 && close > f1",
  "exit_long": "f0 > 70 || bars_held >= 30 || position_pnl_pct < -0.5",
  "entry_short": "f2 > 70 && close < f3",
  "exit_short": "f2 < 30 || bars_held >= 30 || position_pnl_pct < -0.5",
  "take_profit_pct": 0.004,
  "stop_loss_pct": 0.003
})";

// n bars one minute apart from 2020-01-01, a seeded random walk around 100.
std::vector<SyntheticBar> make_bars(std::size_t n, std::uint64_t seed = 1);
// The same bars as CSV text with a header row and `extra_columns` feature columns f0..fk.
std::string make_bar_csv(std::size_t n, std::size_t extra_columns = 0, std::uint64_t seed = 1);

}  // namespace zeph::bench
