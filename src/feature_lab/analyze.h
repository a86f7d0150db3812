// The feature lab analysis: every candidate column of the loaded dataset through statistics, the neural check and
// the strategy probe, answered as a ranked leaderboard with candidate lists, plus one agent-research event.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "engine/settings_registry.h"
#include "research/outcome.h"

namespace zeph {

class AppStateCli;

struct FeatureLabAnalyzeRequest {
  std::vector<std::string> features;
  std::uint64_t horizon = 4;
  std::uint64_t folds = 4;
  bool run_neural_validation = true;
  std::uint64_t neural_top_k = 5;
  std::uint64_t neural_epochs = 35;
  std::uint64_t neural_seeds = 3;
  std::uint64_t top_n = 25;
  bool run_strategy_probe = true;
  std::uint64_t probe_top_k = 5;
  bool run_robustness = false;
  std::vector<std::string> dataset_paths;
  std::int64_t max_hold_bars = 48;
  double take_profit_pct = 0.02;
  double stop_loss_pct = 0.015;
  bool include_registry = false;
  bool compact = false;
  std::optional<std::uint64_t> max_seconds;
  // Any other setting the table lists for the analysis: the probes' documents take them (the holding limit above
  // keeps the lab's own default and signed reading).
  EngineOverrides settings;
};
template <>
struct JsonRecord<FeatureLabAnalyzeRequest>
    : RouteSettingsBeside<FeatureLabAnalyzeRequest, SettingRoute::FeatureLab> {
  using R = FeatureLabAnalyzeRequest;
  static constexpr std::string_view name = "FeatureLabAnalyzeRequest";
  static constexpr auto fields = std::make_tuple(
      json_field("features", &R::features, JsonDefault), json_field("horizon", &R::horizon, JsonDefault),
      json_field("folds", &R::folds, JsonDefault),
      json_field("run_neural_validation", &R::run_neural_validation, JsonDefault),
      json_field("neural_top_k", &R::neural_top_k, JsonDefault),
      json_field("neural_epochs", &R::neural_epochs, JsonDefault),
      json_field("neural_seeds", &R::neural_seeds, JsonDefault), json_field("top_n", &R::top_n, JsonDefault),
      json_field("run_strategy_probe", &R::run_strategy_probe, JsonDefault),
      json_field("probe_top_k", &R::probe_top_k, JsonDefault),
      json_field("run_robustness", &R::run_robustness, JsonDefault),
      json_field("dataset_paths", &R::dataset_paths, JsonDefault | JsonFilePath),
      json_field("max_hold_bars", &R::max_hold_bars, JsonDefault),
      json_field("take_profit_pct", &R::take_profit_pct, JsonDefault),
      json_field("stop_loss_pct", &R::stop_loss_pct, JsonDefault),
      json_field("include_registry", &R::include_registry, JsonDefault),
      json_field("compact", &R::compact, JsonDefault), json_field("max_seconds", &R::max_seconds));
};

// The eleven keys an agent needs of a row, null where the row lacks one.
nlohmann::json compact_feature_row(const nlohmann::json& row);

// Work limits, checked before any column is read.
inline constexpr std::uint64_t kMaxFeatureLabCells = 2'000'000'000;
inline constexpr std::uint64_t kMaxNeuralSampleSteps = 1'000'000'000;

// The handler body; runs on the calling thread (the route puts it on the blocking pool). The analysis is a job
// ("feature_lab"): listed, cancellable and bounded by `max_seconds`, so it takes one of the heavy slots and a
// cancel stops it at its next column, seed, epoch or probe.
ResearchOutcome feature_lab_analyze_handler_cli(AppStateCli& state, const FeatureLabAnalyzeRequest& request);

}  // namespace zeph
