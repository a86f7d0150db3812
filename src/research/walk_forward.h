// Walk-forward analysis: the same strategy backtested on the training and the test segment of rolling or anchored
// windows, compared by length-aware (annualised) returns.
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
#include "engine/stability.h"
#include "research/outcome.h"

namespace zeph {

class AppStateCli;
struct DocumentSource;

struct WalkForwardRequest {
  std::optional<nlohmann::json> strategy_json;
  std::optional<std::uint64_t> train_size;
  std::optional<std::uint64_t> test_size;
  std::optional<std::uint64_t> step_size;
  bool anchored = false;
  std::optional<std::uint64_t> max_seconds;
  nlohmann::json remainder;

  // `strategy_json`, else the other keys when they hold a rule key (kRuleKeys), else none.
  std::optional<nlohmann::json> resolve_strategy() const;
};
template <>
struct JsonRecord<WalkForwardRequest> {
  static constexpr std::string_view name = "WalkForwardRequest";
  // A setting this route does not read is refused by name, never dropped.
  static std::optional<JsonKeyRefusal> refused_key(const JsonValue& body) {
    if (auto r = strategy_json_refusal(body, StrategyJsonForm::Object)) return r;
    return unread_setting_of<WalkForwardRequest>(body, SettingRoute::WalkForward, DocumentForm::Inline);
  }
  static constexpr auto fields = std::make_tuple(json_field("strategy_json", &WalkForwardRequest::strategy_json),
                                                 json_field("train_size", &WalkForwardRequest::train_size),
                                                 json_field("test_size", &WalkForwardRequest::test_size),
                                                 json_field("step_size", &WalkForwardRequest::step_size),
                                                 json_field("anchored", &WalkForwardRequest::anchored, JsonDefault),
                                                 json_field("max_seconds", &WalkForwardRequest::max_seconds),
                                                 json_field("remainder", &WalkForwardRequest::remainder, JsonCapture));
  static constexpr JsonForms forms = JsonForms::ObjectOnly;
  // The other keys are the inline document only when they make one and no `strategy_json` is given.
  static void unread_captured(const WalkForwardRequest& r, std::vector<std::string>& keys) {
    if (!r.remainder.is_object() || (!r.strategy_json && r.resolve_strategy())) return;
    for (const auto& [key, value] : r.remainder.items()) keys.push_back(key);
  }
};

inline constexpr std::size_t kMaxWalkForwardWindows = 10'000;

struct WalkForwardPlan {
  std::uint64_t train = 0;
  std::uint64_t test = 0;
  std::uint64_t step = 0;
  std::vector<WfaWindow> windows;
};
// Sizes after their defaults and floors, and the windows over `bars` bars.
WalkForwardPlan plan_walk_forward(const WalkForwardRequest& request, std::uint64_t bars);

// A return (percent) over `bars` bars of `bar_seconds` each, as a yearly rate.
double annualize_return(double return_pct, std::uint64_t bars, double bar_seconds);

// Mean spacing of the bars in seconds, at least 1; 3600 for fewer than two bars.
double bar_spacing_seconds(std::span<const Bar> bars);

// Every window on the data-parallel pool over slices of one dataset, then the summary. A set cancel flag stops
// windows that have not started; the error names the job, the first window not run and the window count.
std::expected<nlohmann::json, std::string> run_walk_forward_windows(std::span<const Bar> bars, const FeatureTable& rows,
                                                                    const EngineConfig& config,
                                                                    const WalkForwardPlan& plan, bool anchored,
                                                                    std::string_view strategy_text, bool graph,
                                                                    const std::atomic<bool>* cancel = nullptr,
                                                                    std::string_view job_id = {});

// The handler body: runs on the calling thread. `snapshot`, when given, is the dataset it analyses; otherwise the
// one loaded now. `source`: the text the request was sent in, where a refusal of its document points.
ResearchOutcome walk_forward_handler_cli(AppStateCli& state, const WalkForwardRequest& request,
                                         std::shared_ptr<const LoadedDataset> snapshot = nullptr,
                                         const DocumentSource* source = nullptr);

}  // namespace zeph
