// The exit-parameter optimiser: keeps a strategy's signals fixed and replays the history once per grid point of
// take-profit, stop-loss and trailing-stop distances (per cent of price), on the data-parallel pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/bar.h"
#include "engine/config.h"
#include "engine/performance.h"
#include "engine/records.h"

namespace zeph {

class BaseTradingEngine;
class JsonWriter;

// One parameter range: an explicit list, or start..end (inclusive within half a step) by repeated addition.
struct ParamSpec {
  std::string name = "param";
  std::optional<std::vector<double>> values;
  double start = 0.0;
  double end = 0.0;
  double step = 0.0;

  // A step so small that adding it no longer changes the value ends the list there instead of repeating it.
  std::vector<double> get_values() const;
  // At most `max_count` values, without that early end: callers that cap a grid see such a range as too long.
  std::vector<double> get_values(std::size_t max_count) const;
};

struct OptimizationResult {
  MetricMap parameters;  // "take_profit_pct", "stop_loss_pct", "trailing_stop_pct": only the kinds on
  MetricMap metrics;
  double total_return = 0.0;
  double sharpe_ratio = 0.0;
  std::uint64_t total_trades = 0;
};
void write_json(JsonWriter& w, const OptimizationResult& r);

namespace detail {
// The point's result from the engine's state after its replay, with the figures generate_backtest_result would
// give (metrics, total return, closed trades) but without building the curves, series and trade copies of the
// whole document: at a million bars those copies cost more than the replay itself.
// `figures`: the running figures of the replay's equity curve (the engine keeps no curve in the replay).
OptimizationResult point_result(const BaseTradingEngine& engine, RunningEquityFigures& figures, MetricMap parameters);
}  // namespace detail

inline constexpr std::uint64_t kDefaultMaxGridPoints = 1'000'000;

struct OptimizationEngine {
  double initial_capital = 0.0;
  double commission = 0.0;
  double slippage = 0.0;
  // Grids with more points are refused before any point runs.
  std::uint64_t max_grid_points = kDefaultMaxGridPoints;
  // Every setting of the engine each point runs on (a dataset's under a document's); without it, a command-line
  // run's settings with the three figures above.
  std::optional<EngineConfig> settings = std::nullopt;

  // Every evaluated point, best total return first (ties and NaN returns keep grid order, NaN last). The cancel
  // flag is read before each point (a set flag skips it); the progress counter grows by one after each point.
  // Results are placed by grid index, so they do not depend on the number of threads. Fails only for a grid over
  // the limit or a task that threw.
  std::expected<std::vector<OptimizationResult>, std::string> optimize_exits(
      std::span<const Bar> bars, std::span<const BarSignal> signals, std::optional<ParamSpec> take_profit,
      std::optional<ParamSpec> stop_loss, std::optional<ParamSpec> trailing_stop,
      const std::atomic<bool>* cancel = nullptr, std::atomic<std::uint64_t>* progress = nullptr) const;

  // One point on a fresh engine. Values in per cent; absent means that kind is off.
  OptimizationResult run_single_backtest(std::span<const Bar> bars, std::span<const BarSignal> signals,
                                         std::optional<double> take_profit, std::optional<double> stop_loss,
                                         std::optional<double> trailing_stop, MetricMap parameters) const;
  // The settings each point's engine starts from.
  EngineConfig point_settings() const;

 private:
  OptimizationResult run_point(BaseTradingEngine& engine, RunningEquityFigures& figures, std::span<const Bar> bars,
                               std::span<const BarSignal> signals,
                               std::optional<double> take_profit, std::optional<double> stop_loss,
                               std::optional<double> trailing_stop, MetricMap parameters) const;
};

}  // namespace zeph
