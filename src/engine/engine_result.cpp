// The run's result from the engine's state: the trade list, the curves and the figures, once per run, so off the
// bar loops' translation unit.
#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "base/numeric.h"
#include "engine/engine.h"
#include "engine/performance.h"

namespace zeph {
namespace {

// max(v, 0) that also maps NaN to 0.
inline double non_negative(double v) noexcept { return max_num(v, 0.0); }

}  // namespace

std::string_view risk_rejection_code(RiskRejection r) noexcept {
  static constexpr std::array<std::string_view, kRiskRejectionCount> codes = {
      "insufficient_equity",
      "invalid_entry_price",
      "invalid_order_size_fraction",
      "max_exposure_pct",
      "max_gross_leverage",
      "max_position_notional",
      "risk_per_trade_requires_stop_loss",
      "invalid_stop_loss_distance",
      "risk_budget_exhausted",
      "risk_per_trade_pct",
      "position_size_below_minimum",
  };
  auto i = static_cast<std::size_t>(r);
  return i < codes.size() ? codes[i] : std::string_view("position_size_below_minimum");
}

BacktestResult BaseTradingEngine::generate_backtest_result(std::optional<PriceMark> mark) const {
  BacktestResult r;
  r.trades.reserve(trades.size() + 1);
  r.trades = trades;
  r.equity_curve = equity_curve;
  r.equity_curve_timestamps = equity_curve_timestamps;
  complete_result(r, mark);
  return r;
}

BacktestResult BaseTradingEngine::take_backtest_result() {
  BacktestResult r;
  r.trades = std::move(trades);
  r.equity_curve = std::move(equity_curve);
  r.equity_curve_timestamps = std::move(equity_curve_timestamps);
  trades.clear();
  equity_curve.clear();
  equity_curve_timestamps.clear();
  r.drawdown_series = std::move(spare_drawdown_);
  spare_drawdown_.clear();
  complete_result(r, std::nullopt);
  return r;
}

void BaseTradingEngine::recycle(BacktestResult&& spent) noexcept {
  // A list larger than the engine's own takes its place, with the engine's contents; the rest is freed with
  // `spent`. Nothing of the engine's state changes.
  auto take = [](auto& mine, auto& theirs) {
    if (theirs.capacity() <= mine.capacity()) return;
    theirs.clear();
    try {
      theirs.insert(theirs.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
    } catch (...) {
      return;
    }
    std::swap(mine, theirs);
  };
  take(trades, spent.trades);
  take(equity_curve, spent.equity_curve);
  take(equity_curve_timestamps, spent.equity_curve_timestamps);
  take(spare_drawdown_, spent.drawdown_series);
}

void BaseTradingEngine::complete_result(BacktestResult& r, std::optional<PriceMark> mark) const {
  if (mark && position.is_open()) {
    const double c = config.contract_size;
    const double e = position.entry_price;
    const double q = position.quantity;
    const double p = mark->price;
    const double gross = position.is_long() ? c * q * (p - e) : c * q * (e - p);
    // Costs and P&L exactly as a signal close booked at the mark's price: one formula for both.
    const Position::CloseFigures f = position.close_figures(p, fee_terms(config), false, c);
    TradeResult t;
    t.entry_time = position.entry_time;
    t.exit_time = mark->timestamp;
    t.entry_price = e;
    t.exit_price = p;
    t.side = position_side_text(position.side);
    t.pnl = f.pnl;
    // A fraction here, unlike the percentage of every booked trade.
    t.returns = e == 0.0 ? 0.0 : gross / (c * q * e);
    t.exit_reason = ExitReason::Signal;
    t.contract_size = non_negative(c);
    t.quantity = q;
    t.commission_amount = f.commission;
    t.take_profit = position.take_profit;
    t.stop_loss = position.stop_loss;
    r.trades.push_back(std::move(t));
  }

  // Trades booked without the list come first: they were booked before any mark's trade.
  // One pass over the list for the counts, the commission and the win / loss sums of the averages (the list is
  // the largest part of a busy run's memory), in list order as the calculator would sum them.
  r.winning_trades = unlisted.winning;
  r.losing_trades = unlisted.losing;
  double total_commission = unlisted.commission;
  double win_sum = -0.0, loss_sum = -0.0;
  std::uint64_t wins = 0, losses = 0;
  for (const auto& t : r.trades) {
    if (t.pnl > 0.0) {
      wins += 1;
      win_sum += t.pnl;
    } else if (t.pnl < 0.0) {
      losses += 1;
      loss_sum += t.pnl;
    }
    total_commission += t.commission_amount;
  }
  r.winning_trades += wins;
  r.losing_trades += losses;

  if (keep_curves) {
    PerformanceReport perf;
    perf.drawdown_series = std::move(r.drawdown_series);
    PerformanceCalculator::calculate_performance_into(perf, {}, r.equity_curve, r.equity_curve_timestamps,
                                                      config.initial_capital);
    if (!r.trades.empty()) {
      perf.trade_analysis["avg_win"] = win_sum / static_cast<double>(std::max<std::uint64_t>(wins, 1));
      perf.trade_analysis["avg_loss"] = loss_sum / static_cast<double>(std::max<std::uint64_t>(losses, 1));
    }
    r.metrics = std::move(perf.metrics);
    r.trade_analysis = std::move(perf.trade_analysis);
    r.drawdown_series = std::move(perf.drawdown_series);
    r.daily_returns = std::move(perf.daily_returns);
  } else {
    r.equity_curve.clear();
    r.equity_curve_timestamps.clear();
    r.drawdown_series.clear();
  }

  const SignalExecutionTiming timing = config.signal_execution_timing;
  r.metrics["signal_execution_timing_code"] = signal_execution_timing_code(timing);
  r.metrics["risk_rejections_total"] = static_cast<double>(risk_rejections_total());
  r.metrics["synthetic_brackets_applied"] = static_cast<double>(synthetic_brackets_applied);
  r.metrics["brackets_dropped_invalid"] = static_cast<double>(brackets_dropped_invalid);
  r.metrics["peak_position_notional"] = peak_position_notional;
  r.metrics["peak_leverage"] = peak_leverage;
  r.trade_analysis[std::string("signal_execution_timing:") + std::string(signal_execution_timing_text(timing))] = 1.0;
  for (std::size_t c = 0; c < kRiskRejectionCount; ++c) {
    if (risk_rejections[c] == 0) continue;
    r.trade_analysis[std::string("risk_rejection:") + std::string(risk_rejection_code(static_cast<RiskRejection>(c)))] =
        static_cast<double>(risk_rejections[c]);
  }

  r.initial_capital = config.initial_capital;
  r.final_capital = current_equity;
  r.total_return = (r.final_capital - r.initial_capital) / r.initial_capital;
  r.total_trades = r.trades.size() + (keep_trades ? 0 : trades_booked);
  r.total_commission = total_commission;
}

}  // namespace zeph
