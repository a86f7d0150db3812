// The graph strategy run: a bookkeeping replay that decides entries and exits at each bar's close from the
// strategy's checks, turned into one signal per bar for the engine's signal-driven run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/bar.h"
#include "engine/engine.h"
#include "engine/feature_table.h"
#include "engine/records.h"
#include "strategy/graph_strategy.h"

namespace zeph {

// How the checks reach their values: names bound to slots once (the run), or the by-name value maps of
// CompiledStrategy's checks (for comparison; allocates per bar).
enum class GraphEvaluation { Compiled, ByName };

// One signal per bar: the direction the bookkeeping holds after the bar's close, the entry bar's price levels,
// and the document's fractions. `features` must have one row per bar.
std::vector<BarSignal> generate_graph_signals(std::span<const Bar> bars, const FeatureTable& features,
                                              const CompiledStrategy& strategy, double initial_capital,
                                              GraphEvaluation evaluation = GraphEvaluation::Compiled);
// The same on a range of a table's rows (row 0 of the range is bar 0), read in place.
std::vector<BarSignal> generate_graph_signals(std::span<const Bar> bars, FeatureRowsView features,
                                              const CompiledStrategy& strategy, double initial_capital,
                                              GraphEvaluation evaluation = GraphEvaluation::Compiled);

// The same walk at one byte per bar (its direction after the bar's close), with one set of levels for every bar:
// the signals above, as the engine's direction runs read them. `out` is refilled, so a caller running many walks
// reuses its memory.
void generate_graph_directions(std::span<const Bar> bars, FeatureRowsView features, const CompiledStrategy& strategy,
                               double initial_capital, std::vector<std::int8_t>& out);
BarSignal graph_signal_levels(const StrategyConfig& config);

// Many runs of one strategy that differ only in its levels and holding limit (an exit grid's points). When no
// condition reads the portfolio or the position, each bar's rule results are worked out once here and every
// point's walk reads them; otherwise each point evaluates its conditions as a single run does.
class GraphLevelGrid {
 public:
  GraphLevelGrid(std::span<const Bar> bars, FeatureRowsView features, const CompiledStrategy& strategy);
  ~GraphLevelGrid();
  GraphLevelGrid(const GraphLevelGrid&) = delete;
  GraphLevelGrid& operator=(const GraphLevelGrid&) = delete;

  // run_compiled_graph_strategy of `point` (the strategy with a point's levels), its walk written into
  // `directions`: a buffer the caller keeps between points. Safe to call from several threads at once.
  BacktestResult run(BaseTradingEngine& engine, const CompiledStrategy& point,
                     std::optional<std::span<const Bar>> finer_bars, std::vector<std::int8_t>& directions) const;
  // Only the walk of `point` (its direction per bar), for a caller that runs the engine over it itself: points
  // that differ only in the engine's own exit rules (a trailing stop) share one walk. False, with `directions`
  // untouched, when the rows do not match the bars (the run's "features_size_mismatch").
  bool walk(const CompiledStrategy& point, double initial_capital, std::vector<std::int8_t>& directions) const;
  // Whether each bar's rule results were worked out once (no condition reads the portfolio or the position).
  bool tabulated() const;

 private:
  struct Rules;
  std::span<const Bar> bars_;
  FeatureRowsView features_;
  std::unique_ptr<Rules> rules_;
};

// Never fails: a row count that differs from the bar count, or a document that does not read or compile, gives a
// result without trades whose one metric names the problem ("features_size_mismatch",
// "graph_strategy_parse_error:..."). Sets the engine's order_size_fraction to the document's position_size (1
// when absent) before the engine run, with `finer_bars` the intrabar run.
BacktestResult run_with_graph_strategy_rules(BaseTradingEngine& engine, std::span<const Bar> bars,
                                             const FeatureTable& features, std::string_view strategy_text,
                                             std::optional<std::span<const Bar>> finer_bars = std::nullopt);
// The same run on a range of a table's rows, read in place: the results of a run on the sliced table.
BacktestResult run_with_graph_strategy_rules(BaseTradingEngine& engine, std::span<const Bar> bars,
                                             FeatureRowsView features, std::string_view strategy_text,
                                             std::optional<std::span<const Bar>> finer_bars = std::nullopt);
// The same run of a strategy already compiled: a grid point changes the levels of its config without reading the
// document again.
BacktestResult run_compiled_graph_strategy(BaseTradingEngine& engine, std::span<const Bar> bars,
                                           FeatureRowsView features, const CompiledStrategy& strategy,
                                           std::optional<std::span<const Bar>> finer_bars = std::nullopt);

}  // namespace zeph
