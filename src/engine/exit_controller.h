// Optional rule exits (bar limit, time limit, night window, loss limit, profit target, trailing stop) and the
// per-position state they need.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "base/numeric.h"

#include "engine/bar.h"
#include "engine/position.h"
#include "engine/records.h"

namespace zeph {

struct ExitController {
  // Rules.
  std::optional<std::uint64_t> max_bars;
  std::optional<std::int64_t> max_time_minutes;   // timestamps read as Unix milliseconds
  std::optional<double> max_drawdown_pct;         // percent of entry notional, positive (5 means -5 %)
  std::optional<double> min_profit_pct;           // percent of entry notional
  std::optional<double> trailing_stop_pct;        // percent from the best price since entry
  std::optional<std::uint32_t> night_start_hour;  // UTC; absent = 22
  std::optional<std::uint32_t> night_end_hour;    // UTC; absent = 6
  std::optional<bool> night_exit;                 // the night rule acts only when present and true

  // Per-position state, set afresh at every entry.
  std::uint64_t bars_in_position = 0;
  std::int64_t entry_timestamp = 0;
  double best_price = 0.0;  // 0 means unset

  // Start of a position (after every opening step, sized or refused).
  void begin_position(std::int64_t timestamp, double price_base) noexcept {
    bars_in_position = 0;
    entry_timestamp = timestamp;
    best_price = price_base;
  }

  // Start of every bar's exit step while a position is open.
  void update(const Position& pos, const Bar& bar) noexcept;

  // The trailing reference after one more held bar: the close when unset, then the bar's extreme on the held
  // side. max_num/min_num skip a NaN operand, so one bad high or low does not poison it. Static, so that a replay
  // keeping the reference in a local moves it by the same rule.
  static double moved_best(double best, bool is_long, const Bar& bar) noexcept {
    if (best == 0.0) best = bar.close;
    if (is_long) return max_num(max_num(best, bar.high), bar.low);
    const double b = best == 0.0 ? NAN : best;
    return min_num(min_num(b, bar.high), bar.low);
  }
  // The trailing stop's factor of the best price for `pct` per cent, and whether `price` has reached it.
  static double trailing_factor(bool is_long, double pct) noexcept {
    return is_long ? 1.0 - pct / 100.0 : 1.0 + pct / 100.0;
  }
  static bool trailing_hit(bool is_long, double price, double best, double factor) noexcept {
    return is_long ? price <= best * factor : price >= best * factor;
  }

  // The first rule that fires, judged at `price` (the bar's close); nothing when flat or when no rule fires.
  std::optional<ExitReason> should_exit(const Position& pos, const Bar& bar, double price,
                                        double contract_size) const noexcept;
};

// UTC hour of a Unix-milliseconds timestamp (floor division, so instants before 1970 get their true hour).
std::uint32_t utc_hour_of_millis(std::int64_t ts_ms) noexcept;

}  // namespace zeph
