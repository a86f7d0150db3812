// The one road by which the server runs a rules or graph strategy on the loaded dataset: payload normalisation,
// the state-free snapshot run, the service that stores, announces and archives the result, and the
// run-backtest route.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backtest_api/dashboard.h"
#include "base/json_reader.h"
#include "engine/bar.h"
#include "engine/config.h"
#include "engine/feature_table.h"
#include "engine/unchecked_exits.h"
#include "reports/report.h"
#include "server/http.h"
#include "strategy/compiled_rules.h"

namespace zeph {

class AppStateCli;
struct LoadedDataset;

inline constexpr std::string_view kZeroCostWarning =
    "zero-cost run: commission/slippage are 0 (dataset-load defaults) — returns overstate tradability; reload the "
    "dataset with a realistic commission (e.g. 0.0005 per side) before promoting a strategy";

inline constexpr std::string_view kTrailingStopUnread =
    "trailing_stop_pct is not applied: a strategy document runs without a trailing stop (run-backtest, walk-forward, "
    "Monte Carlo, the command line); only the exit grids (/api/optimize-exits, /api/sensitivity) apply one";

// A payload whose document is the object under `strategy` (see normalize_strategy_payload).
bool wraps_document(const nlohmann::json& payload);
// A flat payload (or one with `entry_rules`) as it is; else the object under `strategy`, taking the outer
// `initial_capital` when it lacks one.
nlohmann::json normalize_strategy_payload(const nlohmann::json& payload);
// The keys of a wrapped payload that nothing reads: beside `strategy`, whatever is no setting (a setting there is
// read or refused by name). None for a flat document, whose own reader speaks of its keys.
std::vector<std::string> keys_beside_document(const nlohmann::json& payload);
// Capital, commission and slippage of a run: the payload's where it gives usable numbers, else the config's.
ReportCosts resolve_run_costs(const nlohmann::json& normalized, const EngineConfig& config);

struct SnapshotRunResult {
  DashboardResultCli document;
  std::chrono::nanoseconds engine_time{0};
  nlohmann::json normalized;
  std::chrono::nanoseconds build_time{0};
  // What the command line would print as warnings for this document (keys it does not know, condition names no
  // column matches): a typo that never fires must not pass as a strategy that found no trades.
  std::vector<std::string> rule_warnings;
  // Everything the planner says of the document, each once (RulesRunPlan::document_warnings): what a path that
  // answers for many documents at once names of each, since none of their documents is answered.
  std::vector<std::string> document_warnings;
  // Main bars without finer bars on which open positions had no exit checked: their warning is among the
  // document's `exit_diagnostics.warnings`.
  UncheckedExitBars unchecked_exits;
};

// A text as its sender wrote it, parsed once, when it is first asked for (on the thread that plans the document, not
// the one that took the request; a sweep's rows share one); none when it is no JSON.
class SentText {
 public:
  explicit SentText(std::string text) : text_(std::move(text)) {}
  const JsonValue* parsed() const;

 private:
  std::string text_;
  mutable std::mutex mutex_;
  mutable bool tried_ = false;
  mutable std::optional<JsonValue> value_;
};

// The text a document was sent in (a request's body, the text of a `strategy_json` given as a string, a rules file)
// and the steps to the document inside it (none when the text is the document or holds it inline;
// `strategy_json`; `strategies`, 2). The planner reads the document in the order of its keys there, as the command
// line reads its file, so one document has one first fault on every path; and a refusal points where its sender
// wrote the key. A document planned without one is read in byte order and refused naming the key alone.
struct DocumentSource {
  std::shared_ptr<const SentText> sent;
  std::vector<JsonPathSegment> path;
  // The server wrote this text itself (a tool's arguments that the agent endpoint forwards, a sweep's row): its keys
  // stand in the order their sender gave them, but a position in it would point at nothing the sender can find.
  bool own_writing = false;
  // Top-level keys the server wrote into the document that its sender never gave (a sweep's grid values, written
  // under the names of the placeholders they fill): the planner warns of none of them.
  std::vector<std::string> rendering_keys{};
};
// The request's body, with the document at `path`: as its sender wrote it, or the server's own writing of a tool's
// arguments for a call the agent endpoint makes (body_places).
std::optional<DocumentSource> sent_document(const HttpRequest& req, std::vector<JsonPathSegment> path = {});
// A text that is the document itself.
std::optional<DocumentSource> document_text_source(std::string_view text);

// Where a payload's reading stopped, for a verdict that says which kind of mistake it was.
enum class RulesRefusalKind : std::uint8_t { Settings, RiskUnit, UnknownFeature, Syntax, Schema, Compilation };
struct RulesRefusal {
  RulesRefusalKind kind;
  std::string message;  // the text a run of the payload is refused with
  std::vector<std::string> unknown_features;
};
// A payload read and checked as every run reads it, before anything runs.
struct RulesRunPlan {
  nlohmann::json normalized;
  EngineConfig settings;
  std::string text;  // the normalized document's JSON
  bool graph = false;
  // Exits so wide they may never bind, absolute levels beyond every price of the data, a trailing stop no run reads.
  std::vector<std::string> warnings;
  // Keys the document's form reads nothing from (simple or graph, at the top level and inside graph rules), and a
  // simple document's graph-form keys: said beside a run's answer, never refused.
  std::vector<std::string> key_warnings;
  // A simple document's condition names that no column of the planned rows matches (none without a dataset): such
  // a condition never fires.
  std::vector<std::string> name_warnings;
  std::optional<CompiledRules> simple_rules;  // a simple document's four rules as its run compiles them

  // Everything the planner says of the document, each once, in one list: its keys, its condition names, its levels.
  // The `warnings` of every answer for one document that does not run it through run-backtest's service.
  std::vector<std::string> document_warnings() const;
};
// The one planner of a strategy document: every server path that runs a document (run-backtest and its services,
// validate-strategy, walk-forward, Monte Carlo, portfolio, sweep, the exit grids, the probes, the research steps, live
// signals) asks it before anything runs and runs the plan's text. It reads the document with the reader its run uses
// (graph or simple form) and compiles every rule of both sides, so what runs is what was checked. Of several faults it
// names one, by steps every path shares: among the document's keys, in the order `source` gives them (byte order
// without one), the first whose value is refused, by the settings' and levels' rules or the form's reader; then the
// first rule that does not compile; then the document as a whole. A value its reader refuses is named by its key path,
// at its place in `source` when one is given (never in the plan's text, which nobody sent). `bars` and `rows` are what
// the document will run on (empty without a dataset): a simple document's condition names are checked against the rows'
// columns, its absolute levels against the bars' prices.
std::expected<RulesRunPlan, RulesRefusal> plan_rules_run(std::span<const Bar> bars, FeatureRowsView rows,
                                                         const EngineConfig& config, const nlohmann::json& payload,
                                                         const DocumentSource* source = nullptr);

// The refusal a route gives for a result that is the engine's failure summary (`compile_error:`, `json_error:` …):
// the library and the command line report those inside the result, a route never answers one as a success.
std::optional<std::string> failure_summary_refusal(const BacktestResult& result);

// Synchronous, touches no shared state: safe on any thread, pool threads included. `rows` has one row per bar.
std::expected<SnapshotRunResult, std::string> run_rules_on_snapshot(std::span<const Bar> bars, FeatureRowsView rows,
                                                                    const EngineConfig& config,
                                                                    std::optional<std::span<const Bar>> intrabar_bars,
                                                                    const nlohmann::json& payload,
                                                                    const DocumentSource* source = nullptr);

// What a service run works on. Empty: the state's current snapshot, all of it. A window of a snapshot (walk-forward,
// report windows) gives its bars and rows; both must point into `snapshot`, which keeps them alive.
struct RulesRunData {
  std::shared_ptr<const LoadedDataset> snapshot;
  std::optional<std::span<const Bar>> bars;
  std::optional<FeatureRowsView> rows;
  // The settings to run with in place of the snapshot's (an archived report's own).
  std::optional<EngineConfig> config;
};

// Runs on the calling thread (a pool thread or the blocking pool; it never waits on other work), then stores the
// document as the current result, prints the phases line, sends NEW_STRATEGY and, with `archive`, files a report.
// The report takes the dataset path and provenance of the snapshot the run used.
// `source`: the text the payload was sent in, where a refusal of its document points.
std::expected<std::shared_ptr<const DashboardResultCli>, std::string> run_rules_into_dashboard(
    AppStateCli& state, const nlohmann::json& payload, bool archive, RulesRunData data = {},
    const DocumentSource* source = nullptr);

// The same run, also giving the id of the report it filed (new or refreshed in place); none without `archive`.
// A report that could not be saved leaves the list as the file holds it and gives the reason instead.
struct DashboardRun {
  std::shared_ptr<const DashboardResultCli> document;
  std::optional<std::string> report_id;
  std::optional<std::string> archive_error;  // "could not save reports.json: <system error>"
  std::vector<std::string> rule_warnings;
  std::vector<std::string> document_warnings;  // as SnapshotRunResult's
};
std::expected<DashboardRun, std::string> run_rules_into_dashboard_with_report(AppStateCli& state,
                                                                              const nlohmann::json& payload,
                                                                              bool archive, RulesRunData data = {},
                                                                              const DocumentSource* source = nullptr);

// Files the run as a backtest report (refreshing an unpinned one with the same strategy, costs and dataset) and
// gives the report's id, or the save's error (the list then back to what the file holds).
std::expected<std::string, std::string> archive_backtest_report(AppStateCli& state, const DashboardResultCli& doc, const nlohmann::json& normalized,
                                    const ReportCosts& costs, const LoadedDataset& snapshot);

// POST /api/run-backtest. The API key is checked by the route (bare 401) before this runs.
Reply run_backtest_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state);

// The NEW_STRATEGY event text.
std::string new_strategy_event(const DashboardResultCli& doc, const nlohmann::json& normalized);

}  // namespace zeph
