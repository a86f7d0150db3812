// The engine's construction, its reset between runs and the operations on its state that no bar loop makes, kept
// off the bar loops' translation unit.
#include <cmath>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_settings.h"

namespace zeph {

BaseTradingEngine::BaseTradingEngine(bool dynamic_tp_sl, std::optional<ExitController> controller,
                                     double initial_capital, double commission, double slippage, double contract_size)
    : exit_controller(std::move(controller)) {
  config.initial_capital = initial_capital;
  set_commission(config, commission);
  config.slippage = slippage;
  config.contract_size = contract_size;
  config.dynamic_tp_sl = dynamic_tp_sl;
  current_equity = initial_capital;
  equity_curve.push_back(initial_capital);
}

void BaseTradingEngine::reset() {
  current_equity = config.initial_capital;
  realized_pnl = 0.0;
  trades.clear();  // capacity kept: a second run on the same engine reuses it
  equity_curve.clear();
  equity_curve.push_back(config.initial_capital);
  equity_curve_timestamps.clear();
  position.set_flat();
  risk_rejections.fill(0);
  synthetic_brackets_applied = 0;
  brackets_dropped_invalid = 0;
  peak_position_notional = 0.0;
  peak_leverage = 0.0;
  current_bar_index = 0;
  exit_tallies = ExitTallies{};
  unchecked_exit_bars = UncheckedExitBars{};
  trades_booked = 0;
  unlisted = UnlistedTrades{};
}

std::vector<BarSignal> BaseTradingEngine::align_signals_to_execution_timing(std::span<const BarSignal> signals) const {
  if (config.signal_execution_timing == SignalExecutionTiming::CurrentClose || signals.empty())
    return {signals.begin(), signals.end()};
  std::vector<BarSignal> out;
  out.reserve(signals.size());
  out.emplace_back();
  out.insert(out.end(), signals.begin(), signals.end() - 1);
  return out;
}

std::expected<double, RiskRejection> BaseTradingEngine::calculate_position_size(bool has_valid_stop_loss,
                                                                                double entry_price,
                                                                                double stop_loss) const {
  RiskRejection refusal{};
  const double size = position_size_on(current_equity, has_valid_stop_loss, entry_price, stop_loss, refusal);
  if (std::isnan(size)) return std::unexpected(refusal);
  return size;
}

std::uint64_t BaseTradingEngine::risk_rejections_total() const noexcept {
  std::uint64_t total = 0;
  for (auto c : risk_rejections) total += c;
  return total;
}

void BaseTradingEngine::reserve_marks(std::size_t marks) {
  equity_curve.reserve(equity_curve.size() + marks);
  equity_curve_timestamps.reserve(equity_curve_timestamps.size() + marks);
}

void BaseTradingEngine::assume_position(std::int32_t direction, double entry_price, double quantity,
                                        std::int64_t entry_time) noexcept {
  position.set_flat();
  if (direction != 1 && direction != -1) return;
  position.side = direction == 1 ? PositionSide::Long : PositionSide::Short;
  position.entry_price = entry_price;
  position.entry_time = entry_time;
  position.quantity = quantity;
  position.direction = direction;
}

}  // namespace zeph
