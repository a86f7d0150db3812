// Exit-parameter grids on the loaded dataset (take-profit, stop-loss, trailing stop), the sensitivity of a
// strategy's Sharpe ratio to each of them, and the stream that shows a grid advancing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "engine/bar.h"
#include "engine/config.h"
#include "engine/feature_table.h"
#include "engine/optimizer.h"
#include "engine/settings_registry.h"
#include "engine/unchecked_exits.h"
#include "server/http.h"
#include "server/route_table.h"

namespace zeph {

class AppStateCli;

inline constexpr std::uint64_t kDefaultGridCap = 100'000;

// MERVO_MAX_GRID_POINTS: unset gives the default; anything but a positive integer is an error for `run`.
std::expected<std::uint64_t, std::string> max_grid_points_from_env();

struct ParamSpecCli {
  std::string name;
  double start = 0.0;
  double end = 0.0;
  double step = 0.0;
};

template <>
struct JsonRecord<ParamSpecCli> {
  static constexpr std::string_view name = "ParamSpecCli";
  static constexpr auto fields =
      std::make_tuple(json_field("name", &ParamSpecCli::name, JsonDefault), json_field("start", &ParamSpecCli::start),
                      json_field("end", &ParamSpecCli::end), json_field("step", &ParamSpecCli::step));
};

struct OptimizationRequestCli {
  std::optional<ParamSpecCli> tp_range;
  std::optional<ParamSpecCli> sl_range;
  std::optional<ParamSpecCli> ts_range;
  std::vector<nlohmann::json> entry_rules;
  std::vector<nlohmann::json> exit_rules;
  EngineOverrides settings;  // the settings table's for the grids (capital, costs, sizing, holding limit, re-entry)
};

template <>
struct JsonRecord<OptimizationRequestCli>
    : RouteSettingsRecord<OptimizationRequestCli, SettingRoute::ExitGrids> {
  using R = OptimizationRequestCli;
  static constexpr std::string_view name = "OptimizationRequestCli";
  static constexpr auto fields = std::make_tuple(
      json_field("tp_range", &R::tp_range), json_field("sl_range", &R::sl_range), json_field("ts_range", &R::ts_range),
      json_field("entry_rules", &R::entry_rules), json_field("exit_rules", &R::exit_rules));
};

ParamSpec to_param_spec(const ParamSpecCli& r);

// The values of each range (an absent one is the single value 0) and the number of points, or nullopt when the
// grid has more than `cap` points. No list grows past cap + 1 values, whatever the range.
struct GridPlan {
  std::vector<double> tp;
  std::vector<double> sl;
  std::vector<double> ts;
  std::uint64_t points = 0;
};
std::optional<GridPlan> plan_grid(const std::optional<ParamSpec>& tp, const std::optional<ParamSpec>& sl,
                                  const std::optional<ParamSpec>& ts, std::uint64_t cap);

// The document a grid runs: a body object as run-backtest reads it (every key it reads, the body's own levels,
// costs, sizing, holding limit, re-entry and trailing stop included), without the grid's ranges. What it holds is
// the planner's to judge, as on every path.
nlohmann::json grid_body_document(const nlohmann::json& body);

// The grid: the document run as a graph strategy, as run-backtest runs it, once per point of the plan (take-profit
// outermost, trailing stop innermost), with the point's take-profit and stop-loss written into it (a 0 keeps the
// document's own) and its trailing stop (a fraction of the best price since entry; a 0 keeps the document's
// `trailing_stop_pct`) as the engine's exit rule; each point's engine has `settings`. A point's figures are
// those of that full run. Points run on the pool; the cancel flag is read before each one (a set flag skips
// it). Sorted by total return, highest first, stable, NaN last. With `unchecked`, the points whose positions met
// main bars without intrabar bars are added to it.
std::vector<OptimizationResult> graph_exit_grid(std::span<const Bar> bars, const FeatureTable& features,
                                                std::optional<std::span<const Bar>> intrabar,
                                                const nlohmann::json& strategy, const GridPlan& plan,
                                                const EngineConfig& settings, std::atomic<std::uint64_t>& progress,
                                                const std::atomic<bool>* cancel,
                                                UncheckedExitPoints* unchecked = nullptr);

struct SensitivityAnswer {
  double base_performance = 0.0;
  std::map<std::string, double> importance_scores;
  std::uint64_t iterations = 0;
  std::map<std::string, double> performance_variance;
};
// Groups the results' Sharpe ratios by each parameter's value (six decimals) and measures each parameter's stray.
SensitivityAnswer analyze_sensitivity(std::span<const OptimizationResult> results);

// The JSON of one progress report: {"percentage", "progress", "total"}.
std::string optimize_progress_event(std::uint64_t progress, std::uint64_t total);

Reply optimize_exits_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state, std::uint64_t cap);
Reply sensitivity_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state, std::uint64_t cap);
Reply optimize_progress_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state,
                                    std::chrono::milliseconds interval = std::chrono::milliseconds(100));

}  // namespace zeph
