// What a research handler body gives its caller: the answer's data, or the status and message of its refusal.
// The route turns it into the envelope; in-process callers (feature lab, pattern experiments, the autopilot, the
// sweep's robustness step) read the same two forms.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/bar.h"
#include "engine/config.h"
#include "engine/feature_table.h"
#include "engine/records.h"
#include "server/http.h"

namespace zeph {

struct LoadedDataset;

struct ResearchFailure {
  int status = 400;
  std::string message;
  // What the planner said of the document the refused work ran (a condition that never fires, the likely reason
  // it found nothing to work on): the envelope's top-level `warnings`.
  std::vector<std::string> warnings{};
};

using ResearchOutcome = std::expected<nlohmann::json, ResearchFailure>;

// 200 with the data, or the failure's status with the error envelope (and the failure's warnings).
HttpResponse research_response(const ResearchOutcome& outcome);

// One backtest of a planned strategy text (plan_rules_run's) on bars and their rows with the settings resolved for
// it (the dataset's under the document's, see document_settings), as run-backtest makes it but without intrabar
// bars. `graph` picks the runner. `rows` is read in place: a window of a snapshot costs no copy. An engine failure
// summary is the refusal's text, never a result.
std::expected<BacktestResult, std::string> research_backtest(std::span<const Bar> bars, FeatureRowsView rows,
                                                             const EngineConfig& settings,
                                                             std::string_view strategy_text, bool graph);

// A strategy document is a graph document when it is an object with a top-level `entry_rules`.
inline bool is_graph_strategy(const nlohmann::json& doc) { return doc.is_object() && doc.contains("entry_rules"); }

// The loaded dataset when it can run a backtest (bars, rows, engine settings), else null.
std::shared_ptr<const LoadedDataset> runnable_snapshot(std::shared_ptr<const LoadedDataset> snapshot);

}  // namespace zeph
