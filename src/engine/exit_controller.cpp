// Rule exits of the exit controller.
#include "engine/exit_controller.h"

#include <cmath>

#include "base/numeric.h"

namespace zeph {

void ExitController::update(const Position& pos, const Bar& bar) noexcept {
  bars_in_position += 1;
  if (pos.is_open()) {
    best_price = moved_best(best_price, pos.is_long(), bar);
  } else if (best_price == 0.0) {
    best_price = bar.close;
  }
}

std::uint32_t utc_hour_of_millis(std::int64_t ts_ms) noexcept {
  std::int64_t secs = ts_ms / 1000;
  if (ts_ms % 1000 < 0) secs -= 1;
  std::int64_t of_day = secs % 86400;
  if (of_day < 0) of_day += 86400;
  return static_cast<std::uint32_t>(of_day / 3600);
}

std::optional<ExitReason> ExitController::should_exit(const Position& pos, const Bar& bar, double price,
                                                      double contract_size) const noexcept {
  if (!pos.is_open()) return std::nullopt;

  if (max_bars && bars_in_position >= *max_bars) return ExitReason::MaxBarsReached;

  if (max_time_minutes) {
    const std::int64_t minutes = saturating_sub(bar.timestamp, entry_timestamp) / 60000;
    if (minutes >= *max_time_minutes) return ExitReason::MaxTimeReached;
  }

  if (night_exit.value_or(false)) {
    const std::uint32_t h = utc_hour_of_millis(bar.timestamp);
    const std::uint32_t start = night_start_hour.value_or(22);
    const std::uint32_t end = night_end_hour.value_or(6);
    const bool night = start <= end ? (start <= h && h < end) : (h >= start || h < end);
    if (night) return ExitReason::NightExit;
  }

  // The return is only worked out for the two rules that read it: this runs on every bar of every grid point.
  if (max_drawdown_pct || min_profit_pct) {
    const double c = contract_size;
    const double e = pos.entry_price;
    const double q = pos.quantity;
    const double pnl = pos.is_long() ? c * (price - e) * q : c * (e - price) * q;
    const double r = pnl / (c * e * q) * 100.0;

    if (max_drawdown_pct && r <= -*max_drawdown_pct) return ExitReason::MaxDrawdown;
    if (min_profit_pct && r >= *min_profit_pct) return ExitReason::MinProfitReached;
  }

  if (trailing_stop_pct &&
      trailing_hit(pos.is_long(), price, best_price, trailing_factor(pos.is_long(), *trailing_stop_pct)))
    return ExitReason::StopLoss;
  return std::nullopt;
}

}  // namespace zeph
