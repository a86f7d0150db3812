// Monte Carlo resampling of a strategy's trade results: bootstrap equity paths, each from its own seeded generator,
// summarised into return, drawdown, ruin and tail-risk figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "engine/request_bounds.h"
#include "engine/settings_registry.h"
#include "research/outcome.h"

namespace zeph {

class AppStateCli;
struct DocumentSource;

struct MonteCarloRequest {
  std::optional<nlohmann::json> strategy_json;
  std::optional<std::vector<double>> pnls;
  std::optional<std::uint64_t> iterations;
  std::optional<std::uint64_t> max_seconds;
  std::optional<std::uint64_t> seed;
  nlohmann::json remainder;  // every other top-level key: an inline strategy
  // The settings the table lists for Monte Carlo, over the strategy document's (the capital also starts the paths
  // of given P&Ls).
  EngineOverrides settings;

  std::optional<nlohmann::json> resolve_strategy() const;
};
template <>
struct JsonRecord<MonteCarloRequest> : RouteSettingsRecord<MonteCarloRequest, SettingRoute::MonteCarlo> {
  static constexpr std::string_view name = "MonteCarloRequest";
  // A setting this route does not read is refused by name, never dropped.
  static std::optional<JsonKeyRefusal> refused_key(const JsonValue& body) {
    if (auto r = strategy_json_refusal(body, StrategyJsonForm::Object)) return r;
    return unread_setting_of<MonteCarloRequest>(body, SettingRoute::MonteCarlo, DocumentForm::Inline);
  }
  static constexpr auto fields = std::make_tuple(
      json_field("strategy_json", &MonteCarloRequest::strategy_json), json_field("pnls", &MonteCarloRequest::pnls),
      json_field("iterations", &MonteCarloRequest::iterations),
      json_field("max_seconds", &MonteCarloRequest::max_seconds), json_field("seed", &MonteCarloRequest::seed),
      json_field("remainder", &MonteCarloRequest::remainder, JsonCapture));
  static constexpr JsonForms forms = JsonForms::ObjectOnly;
  // The other keys are the inline document only when they make one and no `strategy_json` is given.
  static void unread_captured(const MonteCarloRequest& r, std::vector<std::string>& keys) {
    if (!r.remainder.is_object() || (!r.strategy_json && r.resolve_strategy())) return;
    for (const auto& [key, value] : r.remainder.items()) keys.push_back(key);
  }
};

inline constexpr std::uint64_t kMonteCarloMinPaths = 100;
inline constexpr std::uint64_t kMonteCarloMaxPaths = 50'000;
inline constexpr std::uint64_t kMonteCarloDefaultPaths = 2'000;

// One path's outcome.
struct McPath {
  double final_equity = 0.0;
  double max_drawdown = 0.0;
  bool ruined = false;
};

// Path i of a run seeded with `seed`: its generator is keyed by seed + i (wrapping).
McPath monte_carlo_path(std::span<const double> pnls, double initial_capital, std::uint64_t path_seed) noexcept;

// The whole simulation on the data-parallel pool (the calling thread takes part). A set cancel flag stops paths
// that have not started; the error then names the job, the first path not run and the path count.
std::expected<nlohmann::json, std::string> simulate_monte_carlo(std::span<const double> pnls, double initial_capital,
                                                                std::uint64_t paths, std::uint64_t seed,
                                                                const std::atomic<bool>* cancel = nullptr,
                                                                std::string_view job_id = {});

// The handler body: runs on the calling thread (it never waits on the blocking pool). `snapshot`, when given, is
// the dataset a strategy runs on; otherwise the one loaded now.
// `source`: the text the request was sent in, where a refusal of its document points.
ResearchOutcome monte_carlo_handler_cli(AppStateCli& state, const MonteCarloRequest& request,
                                        std::shared_ptr<const LoadedDataset> snapshot = nullptr,
                                        const DocumentSource* source = nullptr);

}  // namespace zeph
