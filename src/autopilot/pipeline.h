// One bounded research run from dataset to verdict: costs and indicator columns on the loaded dataset, profile,
// twelve screened hypotheses, walk-forward and Monte Carlo on at most five survivors, and an explained verdict,
// every step recorded in the run and announced on the event stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "engine/settings_registry.h"
#include "research/sweep.h"

namespace zeph {

class AppStateCli;

struct ResearchAutopilotRequest {
  std::optional<std::string> dataset_path;  // also read as `dataset_id`
  std::string goal = "discover";
  std::string budget = "quick";
  std::uint64_t seed = 42;
  // The run's costs: the research defaults rather than the table's (a run without costs would flatter every
  // strategy).
  double commission = 0.0005;
  double slippage = 0.0001;
  EngineOverrides settings;  // any other setting the table lists for the autopilot
};
template <>
struct JsonRecord<ResearchAutopilotRequest>
    : RouteSettingsBeside<ResearchAutopilotRequest, SettingRoute::Autopilot> {
  static constexpr std::string_view name = "ResearchAutopilotRequest";
  static constexpr auto fields =
      std::make_tuple(json_field("dataset_path", &ResearchAutopilotRequest::dataset_path, JsonDefault | JsonFilePath),
                      json_field("goal", &ResearchAutopilotRequest::goal, JsonDefault),
                      json_field("budget", &ResearchAutopilotRequest::budget, JsonDefault),
                      json_field("seed", &ResearchAutopilotRequest::seed, JsonDefault),
                      json_field("commission", &ResearchAutopilotRequest::commission, JsonDefault),
                      json_field("slippage", &ResearchAutopilotRequest::slippage, JsonDefault));
};

// The costs a research run records: every recorded setting `o` gives, and the units of its fee fractions. A run
// starts with the request's and lists every recorded setting once the dataset's lie under them.
nlohmann::json research_run_costs(const EngineOverrides& o);

// Where tests step into a run: called with the name of each step before it runs ("dataset", "profile",
// "hypotheses", "screening", "robustness", "verdict", "complete").
using AutopilotStepHook = std::function<void(std::string_view step)>;

// The strategy sweep as the pipeline calls it; tests put a stand-in in its place.
using AutopilotSweep = std::function<std::expected<SweepResult, ResearchFailure>(
    AppStateCli&, const StrategySweepRequest&, const std::atomic<bool>* cancel,
    std::shared_ptr<const LoadedDataset> pinned)>;

struct AutopilotSeams {
  AutopilotStepHook hook;  // tests only
  AutopilotSweep sweep;    // tests only; empty: run_strategy_sweep
  // Called after each change that did not end the run, which is then only in memory: the run task writes the file
  // on its own thread. Empty: every change is written before the pipeline goes on.
  std::function<void()> progress_changed;
  // Called as a sweep begins: what is unwritten should go to disk now, while the sweep runs, rather than after a
  // delay that could leave the write still going when the run ends and must write its end.
  std::function<void()> progress_due;
};

inline constexpr std::string_view kDatasetChangedError =
    "The loaded dataset changed during the research run; start it again";

// Runs the pipeline on the calling thread. A requested stop ends it between steps (and cancels a running sweep)
// with an error; every change it makes to the run applies only while the run is still queued or running.
// The change that ends the run (completed) is on disk before it returns.
std::expected<void, std::string> run_autopilot(AppStateCli& state, const std::string& run_id,
                                               const ResearchAutopilotRequest& request, std::stop_token stop,
                                               const AutopilotSeams& seams = {});

}  // namespace zeph
