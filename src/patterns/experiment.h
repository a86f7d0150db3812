// The pattern experiment: a frozen pattern, materialised as a causal feature, traded once on the bars after its
// availability time beside a directional baseline, optionally stressed by walk-forward and Monte Carlo, judged by
// fixed gates, archived as a report and written onto a hypothesis card.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/settings_registry.h"
#include "patterns/features.h"
#include "patterns/measures.h"
#include "server/http.h"

namespace zeph {

class AppStateCli;

struct PatternExperimentRequest {
  std::optional<std::string> report_name;
  std::optional<std::string> pattern_id;
  std::vector<double> query_closes;
  std::map<std::string, std::vector<double>> channels;
  std::map<std::string, double> channel_weights;
  std::vector<PatternSketchConstraint> constraints;
  std::vector<CandlestickPatternCandle> candles;
  std::int64_t available_from_timestamp = 0;
  std::string direction;
  double similarity_threshold = 0.9;
  std::uint64_t max_hold_bars = 12;
  std::optional<double> stop_loss_pct;
  std::optional<double> take_profit_pct;
  double position_size = 1.0;
  std::optional<double> commission;
  std::optional<double> slippage;
  std::optional<std::string> feature_name;
  bool overwrite_feature = false;
  bool run_robustness = true;
  std::uint64_t min_post_availability_bars = 200;
  std::uint64_t monte_carlo_iterations = 1000;
  // Keys the Monte Carlo paths: a fixed default, so that the same request gives the same verdict.
  std::uint64_t seed = 42;
  std::optional<std::string> hypothesis_id;
  bool update_canvas = false;
  // Any other setting the table lists for the experiment (the fields above keep the experiment's own defaults and
  // clamps).
  EngineOverrides settings;
};
template <>
struct JsonRecord<PatternExperimentRequest>
    : RouteSettingsBeside<PatternExperimentRequest, SettingRoute::PatternExperiment> {
  using R = PatternExperimentRequest;
  static constexpr std::string_view name = "PatternExperimentRequest";
  static constexpr auto fields = std::make_tuple(
      json_field("report_name", &R::report_name, JsonDefault), json_field("pattern_id", &R::pattern_id, JsonDefault),
      json_field("query_closes", &R::query_closes, JsonDefault), json_field("channels", &R::channels, JsonDefault),
      json_field("channel_weights", &R::channel_weights, JsonDefault),
      json_field("constraints", &R::constraints, JsonDefault), json_field("candles", &R::candles, JsonDefault),
      json_field("available_from_timestamp", &R::available_from_timestamp), json_field("direction", &R::direction),
      json_field("similarity_threshold", &R::similarity_threshold, JsonDefault),
      json_field("max_hold_bars", &R::max_hold_bars, JsonDefault),
      json_field("stop_loss_pct", &R::stop_loss_pct, JsonDefault),
      json_field("take_profit_pct", &R::take_profit_pct, JsonDefault),
      json_field("position_size", &R::position_size, JsonDefault),
      json_field("commission", &R::commission, JsonDefault), json_field("slippage", &R::slippage, JsonDefault),
      json_field("feature_name", &R::feature_name, JsonDefault),
      json_field("overwrite_feature", &R::overwrite_feature, JsonDefault),
      json_field("run_robustness", &R::run_robustness, JsonDefault),
      json_field("min_post_availability_bars", &R::min_post_availability_bars, JsonDefault),
      json_field("monte_carlo_iterations", &R::monte_carlo_iterations, JsonDefault),
      json_field("seed", &R::seed, JsonDefault),
      json_field("hypothesis_id", &R::hypothesis_id, JsonDefault),
      json_field("update_canvas", &R::update_canvas, JsonDefault));
};

// The traded document: one entry rule on the feature at the frozen threshold, no rule exits.
nlohmann::json pattern_experiment_strategy(std::string_view feature_name, int direction, std::uint64_t max_hold_bars,
                                           std::optional<double> stop_loss_pct, std::optional<double> take_profit_pct,
                                           double similarity_threshold, double position_size);
// Holds the same direction over the whole slice.
nlohmann::json pattern_directional_baseline_strategy(int direction, std::uint64_t post_availability_bars,
                                                     double position_size);

// One run's figures as the verdict reads them, read once from the run's metrics row.
struct PatternRunFigures {
  std::uint64_t trades = 0;
  double return_pct = 0.0;
  double sharpe = 0.0;
  double max_drawdown_pct = 100.0;
  double win_rate_pct = 0.0;
};
// The figures as the row gives them, with the defaults for what it lacks: trades 0 unless a non-negative integer,
// return, Sharpe and win rate 0, drawdown 100.
PatternRunFigures read_pattern_run(const nlohmann::json& metrics_row);

// What the runs left for the judgement (hand-made figures in tests).
struct PatternEvidence {
  PatternRunFigures probe;     // of the pattern run
  PatternRunFigures baseline;  // of the baseline run
  // The metrics rows themselves (sweep_metrics_from_dashboard), written into the answer and the report as they
  // stand; the judgement reads only the figures above.
  nlohmann::json probe_row;
  nlohmann::json baseline_row;
  std::uint64_t post_availability_bars = 0;
  std::uint64_t minimum_required_bars = 20;
  EngineConfig costs;  // the settings the runs used; the judgement asks only whether they charge costs
  bool run_robustness = true;
  nlohmann::json walk_forward;  // null when not run or failed
  nlohmann::json monte_carlo;   // null when not run or failed
  std::vector<std::string> robustness_errors;
};

struct PatternGates {
  std::uint64_t trades = 0;
  double return_pct = 0.0;
  double sharpe = 0.0;
  double max_drawdown_pct = 100.0;
  double baseline_return_pct = 0.0;
  double baseline_sharpe = 0.0;
  bool beats_on_return_or_sharpe = false;
  bool has_explicit_costs = false;
  bool enough_bars = false;
  bool probe_pass = false;
  bool walk_forward_pass = false;
  bool monte_carlo_pass = false;
  bool robustness_complete = false;
  std::string verdict;
};

bool walk_forward_passes(const nlohmann::json& walk_forward);
bool monte_carlo_passes(const nlohmann::json& monte_carlo);
// Every gate and the verdict (first applicable row of the verdict table).
PatternGates judge_pattern_experiment(const PatternEvidence& evidence);
// The nine reasons texts.
std::vector<std::string> pattern_experiment_reasons(const PatternGates& g, std::uint64_t post_availability_bars);

// POST /api/patterns/experiment: the whole request on the calling thread (one blocking task; the called bodies run
// their work inline, fanning out only on the data-parallel pool).
HttpResponse pattern_experiment_handler_cli(AppStateCli& state, const PatternExperimentRequest& req);

}  // namespace zeph
