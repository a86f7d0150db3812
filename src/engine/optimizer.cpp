// Exit optimiser: value ranges, the grid, the per-point replay loop and the parallel evaluation with ranking.
#include "engine/optimizer.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "base/json_writer.h"
#include "base/numeric.h"
#include "engine/engine.h"
#include "engine/performance.h"

namespace zeph {
namespace {

constexpr const char* kTakeProfit = "take_profit_pct";
constexpr const char* kStopLoss = "stop_loss_pct";
constexpr const char* kTrailing = "trailing_stop_pct";

std::vector<double> range_values(const ParamSpec& spec, std::size_t max_count, bool stop_on_stall) {
  std::vector<double> out;
  if (spec.values) {
    const auto& v = *spec.values;
    out.assign(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), max_count)));
    return out;
  }
  const double limit = spec.end + spec.step * 0.5;
  if (std::isnan(spec.step)) return out;
  if (spec.step <= 0.0) {
    if (spec.start <= limit && max_count > 0) out.push_back(spec.start);
    return out;
  }
  // `<=` is false for NaN, so a NaN bound or value ends the list.
  for (double v = spec.start; v <= limit && out.size() < max_count; v += spec.step) {
    out.push_back(v);
    if (stop_on_stall && v + spec.step == v) break;
  }
  return out;
}

std::optional<double> param(const MetricMap& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Highest first, NaN after every number: a strict weak order, unlike a bare `>` with NaN.
bool better_return(const OptimizationResult& a, const OptimizationResult& b) noexcept {
  if (std::isnan(a.total_return)) return false;
  if (std::isnan(b.total_return)) return true;
  return a.total_return > b.total_return;
}

}  // namespace

std::vector<double> ParamSpec::get_values() const {
  return range_values(*this, std::numeric_limits<std::size_t>::max(), true);
}

std::vector<double> ParamSpec::get_values(std::size_t max_count) const { return range_values(*this, max_count, false); }

namespace detail {

OptimizationResult point_result(const BaseTradingEngine& eng, RunningEquityFigures& figures, MetricMap parameters) {
  // The same figures, in the same arithmetic, as generate_backtest_result without a mark.
  const double initial = eng.config.initial_capital;
  OptimizationResult out;
  out.parameters = std::move(parameters);
  MetricMap& m = out.metrics;
  m["max_drawdown"] = figures.max_drawdown();
  m["sharpe_ratio"] = figures.sharpe_ratio();
  m["signal_execution_timing_code"] = signal_execution_timing_code(eng.config.signal_execution_timing);
  m["risk_rejections_total"] = static_cast<double>(eng.risk_rejections_total());
  m["synthetic_brackets_applied"] = static_cast<double>(eng.synthetic_brackets_applied);
  m["brackets_dropped_invalid"] = static_cast<double>(eng.brackets_dropped_invalid);
  m["peak_position_notional"] = eng.peak_position_notional;
  m["peak_leverage"] = eng.peak_leverage;
  out.total_return = (eng.current_equity - initial) / initial;
  out.total_trades = eng.trades_booked;
  out.sharpe_ratio = m["sharpe_ratio"];
  return out;
}

}  // namespace detail

void write_json(JsonWriter& w, const OptimizationResult& r) {
  w.begin_object();
  w.field("parameters", r.parameters);
  w.field("metrics", r.metrics);
  w.field("total_return", r.total_return);
  w.field("sharpe_ratio", r.sharpe_ratio);
  w.field("total_trades", r.total_trades);
  w.end_object();
}

OptimizationResult OptimizationEngine::run_point(BaseTradingEngine& eng, RunningEquityFigures& figures,
                                                 std::span<const Bar> bars, std::span<const BarSignal> signals,
                                                 std::optional<double> tp, std::optional<double> sl,
                                                 std::optional<double> trailing, MetricMap parameters) const {
  ExitController controller;
  controller.trailing_stop_pct = trailing;
  controller.night_start_hour = 22;
  controller.night_end_hour = 6;
  eng.exit_controller = controller;
  eng.keep_trades = false;  // a point reports only how many there were
  eng.reset();
  // The curve itself is never read: its figures are kept as it grows, so a point touches no per-bar memory.
  figures.reset(eng.config.initial_capital);

  // The steps of update_exit_controller, check_basic_exits and process_signal_transition, written out for the
  // bars that only hold a position: the controller's one rule here is the trailing stop (no night rule is set),
  // and the per-point factors below are the very subexpressions the engine evaluates per bar, so every product
  // rounds as it does there. Entries and exits still go through the engine.
  const bool trail = trailing.has_value();
  const double trail_long = trail ? 1.0 - *trailing / 100.0 : 0.0;
  const double trail_short = trail ? 1.0 + *trailing / 100.0 : 0.0;
  const double tp_long = tp ? 1.0 + *tp / 100.0 : 0.0;
  const double tp_short = tp ? 1.0 - *tp / 100.0 : 0.0;
  const double sl_long = sl ? 1.0 - *sl / 100.0 : 0.0;
  const double sl_short = sl ? 1.0 + *sl / 100.0 : 0.0;
  Position& pos = eng.position;
  ExitController& ctl = *eng.exit_controller;

  const std::size_t n = std::min(bars.size(), signals.size());
  for (std::size_t i = 0; i < n; ++i) {
    eng.current_bar_index = i;
    const Bar& bar = bars[i];
    const std::int32_t d = signals[i].direction;
    if (pos.is_open()) {
      ctl.bars_in_position += 1;
      if (ctl.best_price == 0.0) ctl.best_price = bar.close;
      const bool is_long = pos.is_long();
      ExitReason why = ExitReason::None;
      double at = 0.0;
      if (is_long) {
        ctl.best_price = max_num(max_num(ctl.best_price, bar.high), bar.low);
        const auto& stop = pos.stop_loss;
        const auto& take = pos.take_profit;
        if (trail && bar.close <= ctl.best_price * trail_long) {
          why = ExitReason::StopLoss, at = bar.close;
        } else if (stop && bar.open <= *stop) {
          why = ExitReason::StopLoss, at = bar.open;
        } else if (take && bar.open >= *take) {
          why = ExitReason::TakeProfit, at = bar.open;
        } else if (stop && bar.low <= *stop) {
          why = ExitReason::StopLoss, at = *stop;
        } else if (take && bar.high >= *take) {
          why = ExitReason::TakeProfit, at = *take;
        }
      } else {
        const double b = ctl.best_price == 0.0 ? NAN : ctl.best_price;
        ctl.best_price = min_num(min_num(b, bar.high), bar.low);
        const auto& stop = pos.stop_loss;
        const auto& take = pos.take_profit;
        if (trail && bar.close >= ctl.best_price * trail_short) {
          why = ExitReason::StopLoss, at = bar.close;
        } else if (stop && bar.open >= *stop) {
          why = ExitReason::StopLoss, at = bar.open;
        } else if (take && bar.open <= *take) {
          why = ExitReason::TakeProfit, at = bar.open;
        } else if (stop && bar.high >= *stop) {
          why = ExitReason::StopLoss, at = *stop;
        } else if (take && bar.low <= *take) {
          why = ExitReason::TakeProfit, at = *take;
        }
      }
      if (why != ExitReason::None) eng.close_and_book(bar.timestamp, why, at);
    }
    // Also right after an exit on this bar: a signal still asking for that side reopens at the close. A signal
    // for the side already held changes nothing, so its levels are only built when it can act.
    const bool holds = (pos.is_long() && d == 1) || (pos.is_short() && d == -1);
    if (!holds) {
      // The point's levels replace the signal's absolute ones, measured from this bar's close; the signal's
      // fractions stay and win at entry.
      BarSignal sig = signals[i];
      const double c = bar.close;
      if (tp) {
        if (d == 1) sig.take_profit = c * tp_long;
        if (d == -1) sig.take_profit = c * tp_short;
      }
      if (sl) {
        if (d == 1) sig.stop_loss = c * sl_long;
        if (d == -1) sig.stop_loss = c * sl_short;
      }
      eng.process_signal_transition(sig, bar);
    }
    figures.add(bar.timestamp, eng.mark_to_market(bar.close));
  }

  // No end-of-data close: an open position counts only through final_capital.
  return detail::point_result(eng, figures, std::move(parameters));
}

OptimizationResult OptimizationEngine::run_single_backtest(std::span<const Bar> bars,
                                                           std::span<const BarSignal> signals, std::optional<double> tp,
                                                           std::optional<double> sl, std::optional<double> trailing,
                                                           MetricMap parameters) const {
  BaseTradingEngine eng(false, std::nullopt, initial_capital, commission, slippage, 1.0);
  RunningEquityFigures figures;
  return run_point(eng, figures, bars, signals, tp, sl, trailing, std::move(parameters));
}

std::expected<std::vector<OptimizationResult>, std::string> OptimizationEngine::optimize_exits(
    std::span<const Bar> bars, std::span<const BarSignal> signals, std::optional<ParamSpec> take_profit,
    std::optional<ParamSpec> stop_loss, std::optional<ParamSpec> trailing_stop, const std::atomic<bool>* cancel,
    std::atomic<std::uint64_t>* progress) const {
  // One value over the limit is enough to know a list is too long, and it keeps a runaway range from filling
  // memory before the check.
  const std::size_t list_cap =
      static_cast<std::size_t>(std::min<std::uint64_t>(max_grid_points, std::numeric_limits<std::size_t>::max() - 1)) +
      1;
  auto values_of = [&](const std::optional<ParamSpec>& spec) {
    return spec ? spec->get_values(list_cap) : std::vector<double>{0.0};
  };
  const std::vector<double> tps = values_of(take_profit);
  const std::vector<double> sls = values_of(stop_loss);
  const std::vector<double> trs = values_of(trailing_stop);
  const std::uint64_t grid = saturating_mul_u64(saturating_mul_u64(tps.size(), sls.size()), trs.size());
  if (grid == 0) return std::vector<OptimizationResult>{};
  if (grid > max_grid_points) {
    return std::unexpected(
        fmt::format("Parameter grid too large: more than {} points (the limit); narrow the ranges or raise the limit",
                    max_grid_points));
  }

  // Grid order: take-profit outermost, trailing innermost.
  std::vector<MetricMap> points;
  points.reserve(static_cast<std::size_t>(grid));
  for (double tp : tps) {
    for (double sl : sls) {
      for (double tr : trs) {
        MetricMap m;
        if (tp > 0.0) m.emplace(kTakeProfit, tp);
        if (sl > 0.0) m.emplace(kStopLoss, sl);
        if (tr > 0.0) m.emplace(kTrailing, tr);
        points.push_back(std::move(m));
      }
    }
  }

  std::vector<std::optional<OptimizationResult>> slots(points.size());
  // One engine per worker thread, reset for every point: its buffers are reused, its results are those of a
  // fresh engine.
  struct Worker {
    BaseTradingEngine engine;
    RunningEquityFigures figures;
  };
  tbb::enumerable_thread_specific<std::optional<Worker>> workers;
  try {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, points.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          auto& local = workers.local();
          if (!local) local.emplace(Worker{{false, std::nullopt, initial_capital, commission, slippage, 1.0}, {}});
          for (std::size_t i = r.begin(); i != r.end(); ++i) {
            if (cancel && cancel->load()) continue;
            const MetricMap& m = points[i];
            slots[i] = run_point(local->engine, local->figures, bars, signals, param(m, kTakeProfit),
                                 param(m, kStopLoss), param(m, kTrailing), m);
            if (progress) progress->fetch_add(1);
          }
        },
        tbb::simple_partitioner());
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Optimisation failed: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("Optimisation failed: unknown error"));
  }

  std::vector<OptimizationResult> out;
  out.reserve(slots.size());
  for (auto& s : slots) {
    if (s) out.push_back(std::move(*s));
  }
  std::stable_sort(out.begin(), out.end(), better_return);
  return out;
}

}  // namespace zeph
