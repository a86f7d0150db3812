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
#include "engine/engine_settings.h"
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

  eng.replay_exit_point(bars, signals, tp, sl, figures);

  // No end-of-data close: an open position counts only through final_capital.
  return detail::point_result(eng, figures, std::move(parameters));
}

EngineConfig OptimizationEngine::point_settings() const {
  if (settings) return *settings;
  EngineOverrides o;
  o["initial_capital"] = initial_capital;
  o["commission"] = commission;
  o["slippage"] = slippage;
  return command_engine_config(o);
}

OptimizationResult OptimizationEngine::run_single_backtest(std::span<const Bar> bars,
                                                           std::span<const BarSignal> signals, std::optional<double> tp,
                                                           std::optional<double> sl, std::optional<double> trailing,
                                                           MetricMap parameters) const {
  BaseTradingEngine eng = make_engine(point_settings());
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
          if (!local) local.emplace(Worker{make_engine(point_settings()), {}});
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
