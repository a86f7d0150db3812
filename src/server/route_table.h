// The JSON API's route table: every method and path the API serves, which folder's handler serves it, and each
// other fact of the route (its body, its place in the endpoint catalogue), each written once on its row.
// Handler libraries install a factory per row; the router registers only installed rows, so a route whose
// handler is not built yet answers 404 like any unknown path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/router.h"

namespace zeph {

class AppStateCli;

// What a route's request body must be before the handler sees it.
enum class BodyKind {
  Any,   // no body (a GET), or one the handler reads and judges itself
  Json,  // the transport refuses another content type from the headers alone, before "100 Continue" invites the body
  None,  // the handler reads no body: the keys of a JSON object sent anyway are named in the answer as unread
};

// Where the endpoint catalogue shows a route. The catalogue is a guide to the main routes in the order a newcomer
// meets them, not a copy of the table, so its place is the row's own fact. Rows of one path that share a place make
// one entry whose method text joins their methods with "/" in table order ("GET/POST").
struct CatalogueListing {
  unsigned place = 0;                              // 1-based; 0: not listed
  std::string_view description;                    // on the entry's first row; later rows leave it empty
  std::array<std::string_view, 3> query_params{};  // none: written as null
};

// What a caller without the configured API key gets from a route that wants it.
enum class KeyRefusal : std::uint8_t {
  Envelope,  // 401 with the "Missing or invalid API key." envelope
  Bare,      // 401 with an empty body, which clients of the oldest routes expect
};

// The raw CSV of an upload may be larger than a JSON body; the upload route answers a longer one itself.
inline constexpr std::size_t kUploadBodyLimit = 2'500'000;

struct ApiRoute {
  std::string_view method;
  std::string_view path;     // under the API prefix
  std::string_view folder;   // the src/ folder whose handler serves it
  std::string_view handler;  // the handler function's name
  BodyKind body = BodyKind::Any;
  KeyCheck key_check = KeyCheck::Writes;
  KeyRefusal key_refusal = KeyRefusal::Envelope;
  std::size_t body_limit = kDefaultBodyLimit;
  CatalogueListing listing{};
  // What the request does when nothing in it says otherwise, where that cannot be undone (it deletes or removes
  // stored research): a key its reader does not take refuses the request before anything happens, since a misspelt
  // `dry_run` would otherwise delete what it only meant to preview. Empty: such a key is named in the answer.
  std::string_view destroys{};
  // The route answers a bare record of its own rather than the envelope: unread keys are not written into it.
  bool bare = false;

  // The row whose requests meet the API key as `check` says, refused as `refusal` says.
  constexpr ApiRoute keyed(KeyCheck check, KeyRefusal refusal = KeyRefusal::Envelope) const {
    ApiRoute r = *this;
    r.key_check = check;
    r.key_refusal = refusal;
    return r;
  }
  // The row whose handler may receive a body of up to `limit` bytes.
  constexpr ApiRoute body_up_to(std::size_t limit) const {
    ApiRoute r = *this;
    r.body_limit = limit;
    return r;
  }

  // The row whose default action `what` ("deletes the report") cannot be undone.
  constexpr ApiRoute destroying(std::string_view what) const {
    ApiRoute r = *this;
    r.destroys = what;
    return r;
  }

  // The row whose answer is a bare record of its own, which the request's unread keys are never written into.
  constexpr ApiRoute answering_bare() const {
    ApiRoute r = *this;
    r.bare = true;
    return r;
  }

  // The row listed at `place`; a later row of an entry names only the place.
  constexpr ApiRoute listed(unsigned place, std::string_view description = {},
                            std::array<std::string_view, 3> query_params = {}) const {
    ApiRoute r = *this;
    r.listing = {place, description, query_params};
    return r;
  }
};

inline constexpr BodyKind kJson = BodyKind::Json;
inline constexpr BodyKind kNoBody = BodyKind::None;

inline constexpr std::string_view kApiPrefix = "/api";

inline constexpr auto kApiRoutes = std::to_array<ApiRoute>({
    // A liveness probe must answer whoever asks, key or not.
    ApiRoute{"GET", "/health", "server", "health_handler_cli"}
        .keyed(KeyCheck::Never)
        .answering_bare()
        .listed(1, "System health monitoring node"),
    ApiRoute{"GET", "/endpoints", "server", "endpoints_handler_cli"}.listed(2, "Service discovery and routing matrix"),
    ApiRoute{"GET", "/dashboard-data", "backtest_api", "dashboard_data_handler_cli"}.listed(
        3, "Core performance and analytical summary"),
    ApiRoute{"GET", "/trades", "backtest_api", "trades_handler_cli"}.listed(
        4, "Transactional history and execution logs", {"side", "limit", "offset"}),
    {"GET", "/trades/:trade_id", "backtest_api", "trade_by_id_handler_cli"},
    {"GET", "/performance-metrics", "backtest_api", "performance_metrics_handler_cli"},
    {"GET", "/equity-curve", "backtest_api", "equity_curve_handler_cli"},
    {"GET", "/drawdown-curve", "backtest_api", "drawdown_curve_handler_cli"},
    {"GET", "/monthly-returns", "backtest_api", "monthly_returns_handler_cli"},
    ApiRoute{"GET", "/features", "backtest_api", "features_handler_cli"}.listed(
        5, "Dynamic data vectors available for analysis"),
    {"GET", "/graph/overview", "backtest_api", "graph_overview_handler_cli"},
    {"GET", "/graph/trades", "backtest_api", "graph_trades_handler_cli"},
    ApiRoute{"POST", "/optimize-exits", "backtest_api", "optimize_exits_handler_cli", kJson}
        .keyed(KeyCheck::Writes, KeyRefusal::Bare)
        .listed(12, "Optimize exits by sweeping TP/SL/TS ranges over fixed entry signals"),
    ApiRoute{"POST", "/sensitivity", "backtest_api", "sensitivity_handler_cli", kJson}.listed(
        13, "Parameter-importance (sensitivity) analysis over a TP/SL/TS sweep"),
    ApiRoute{"POST", "/portfolio", "backtest_api", "portfolio_handler_cli", kJson}.listed(
        14,
        "Portfolio / multi-strategy backtest: combine strategies by weight, returns portfolio metrics + correlation"),
    {"GET", "/optimize-progress", "backtest_api", "optimize_progress_handler_cli"},
    {"GET", "/events", "server", "ai_events_handler_cli"},
    {"POST", "/agent-research-event", "server", "agent_research_event_handler_cli", kJson},
    {"GET", "/ai-instructions", "mcp", "ai_instructions_handler_cli"},
    {"GET", "/graph/trades/:entry_id/path", "backtest_api", "graph_trade_path_handler_cli"},
    ApiRoute{"POST", "/run-backtest", "backtest_api", "run_backtest_handler_cli", kJson}
        .keyed(KeyCheck::Writes, KeyRefusal::Bare)
        .listed(6, "Run a backtest for a strategy ruleset (entry/exit conditions, TP/SL)"),
    ApiRoute{"POST", "/signal", "backtest_api", "signal_handler_cli", kJson}.listed(
        7,
        "Live trading signal: evaluate one bar (+ caller-computed features and caller-held position state) against a "
        "saved report strategy (report_id) or inline strategy_json; returns enter_long/enter_short/exit/hold with "
        "absolute TP/SL levels. Stateless \u2014 the external agent owns features, position and execution. Pass `bars` "
        "(array) instead of `bar` to replay the backtest loop over recent history as a pre-trading self-test."),
    // The agent endpoint starts work with every message and its stream carries the answers: both want the key.
    ApiRoute{"GET", "/mcp/sse", "mcp", "mcp_sse_handler"}
        .keyed(KeyCheck::Always)
        .listed(
            35,
            "MCP (SSE) server for AI agents: fetch_market_data, load_dataset, find_pattern_analogues, "
            "search_pattern_sketch, search_candlestick_patterns, discover_pattern_hypotheses, analyze_event_patterns, "
            "materialize_pattern_feature, run_pattern_experiment, ai_run_backtest, walk_forward, monte_carlo, "
            "sensitivity, portfolio, optimize_exits, run_strategy_sweep, get_feature_thresholds, execute_ui_action, "
            "get_strategy_schema, validate_strategy, generate_template, get_dataset_info, get_dashboard_data, "
            "get_metrics, get_trades, get_equity_curve, get_drawdown_curve, get_monthly_returns, get_features, "
            "get_graph, list_reports, get_report, prune_garbage_reports, verify_reports, link_report_to_hypothesis, "
            "save_report, open_report, delete_report, pin_report, clear_unpinned_reports, list_hypotheses, "
            "create_hypothesis, derive_hypothesis, update_hypothesis, delete_hypothesis, clear_rejected_hypotheses, "
            "curate_hypothesis_canvas, build_hypothesis_map, analyze_reports, build_agent_context, "
            "suggest_combinations, rl_train, rl_evaluate, rl_predict, rl_train_multi, rl_predict_multi"),
    ApiRoute{"POST", "/mcp/messages", "mcp", "mcp_messages_handler", kJson}.keyed(KeyCheck::Always),
    {"GET", "/ui_commands", "server", "ui_commands_handler_cli"},
    {"POST", "/ui-action", "server", "ui_action_post_handler_cli", kJson},
    ApiRoute{"POST", "/load-data", "data_api", "load_data_handler_cli", kJson}.listed(
        8, "Load a dataset by path (CSV or .chunk); the engine parses it natively"),
    ApiRoute{"POST", "/fetch-data", "data_api", "fetch_data_handler_cli", kJson}.listed(
        9,
        "Download OHLCV klines from the public Binance data API and load them as the active dataset (no local file "
        "needed)"),
    {"POST", "/compute-features", "data_api", "compute_features_handler_cli"},
    {"GET", "/jobs", "server", "list_jobs_handler_cli"},
    {"GET", "/jobs/:id/result", "server", "job_result_handler_cli"},
    {"POST", "/jobs/:id/cancel", "server", "cancel_job_handler_cli", kNoBody},
    ApiRoute{"POST", "/walk-forward", "research", "walk_forward_handler_cli", kJson}.listed(
        10, "Walk-forward / out-of-sample validation: per-window IS vs OOS + WFE (overfitting check)"),
    ApiRoute{"POST", "/monte-carlo", "research", "monte_carlo_handler_cli", kJson}.listed(
        11, "Monte Carlo robustness: bootstrap trades for risk-of-ruin + return/drawdown percentiles"),
    ApiRoute{"GET", "/strategy-schema", "research", "strategy_schema_handler_cli"}.listed(
        15, "JSON schema of the strategy rules format (for agents building strategies)"),
    ApiRoute{"POST", "/validate-strategy", "research", "validate_strategy_handler_cli", kJson}.listed(
        16, "Validate a strategy ruleset (parse + compile expressions) without running a backtest"),
    ApiRoute{"GET", "/strategy-template", "research", "strategy_template_handler_cli"}.listed(
        17, "Starter strategy template", {"type"}),
    ApiRoute{"GET", "/dataset-info", "data_api", "dataset_info_handler_cli"}.listed(
        18, "Stats for the currently loaded dataset (rows, time range, price range, columns)"),
    ApiRoute{"POST", "/patterns/analogues", "patterns", "pattern_analogues_handler_cli", kJson}.listed(
        21,
        "Find purged, non-overlapping historical price-shape analogues and summarize their forward-return "
        "distributions"),
    ApiRoute{"POST", "/patterns/sketch", "patterns", "pattern_sketch_handler_cli", kJson}.listed(
        22, "Search a user- or agent-drawn scale-free price shape while reserving an untouched tail for validation"),
    ApiRoute{"POST", "/patterns/candlesticks", "patterns", "candlestick_pattern_handler_cli", kJson}.listed(
        23, "Search scale-free OHLC geometry for combinations of one to ten candles and summarize forward outcomes"),
    {"POST", "/patterns/events", "patterns", "event_pattern_analysis_handler_cli", kJson},
    {"GET", "/patterns/library", "patterns", "pattern_library_list_handler_cli"},
    {"POST", "/patterns/library", "patterns", "pattern_library_save_handler_cli", kJson},
    ApiRoute{"DELETE", "/patterns/library/:id", "patterns", "pattern_library_delete_handler_cli", kNoBody}.destroying(
        "deletes the pattern signal"),
    ApiRoute{"POST", "/patterns/discover", "patterns", "pattern_hypothesis_discovery_handler_cli", kJson}.listed(
        24,
        "Mine bounded price-shape hypotheses with temporal holdout, deduplication, and optional Hypothesis Canvas "
        "persistence"),
    ApiRoute{"POST", "/patterns/materialize", "patterns", "pattern_feature_materialize_handler_cli", kJson}.listed(
        25,
        "Materialize a frozen motif as a causal rolling similarity column, embargoed until its discovery outcome was "
        "known"),
    ApiRoute{"POST", "/patterns/experiment", "patterns", "pattern_experiment_handler_cli", kJson}.listed(
        26,
        "Run a fixed-threshold motif strategy only after feature availability, compare a directional baseline, and "
        "optionally execute WFA/Monte Carlo"),
    {"POST", "/feature-predictiveness", "data_api", "feature_predictiveness_handler_cli", kJson},
    {"POST", "/feature-thresholds", "data_api", "feature_thresholds_handler_cli", kJson},
    {"POST", "/feature-lab/analyze", "feature_lab", "feature_lab_analyze_handler_cli", kJson},
    {"GET", "/feature-lab/registry", "feature_lab", "feature_lab_registry_handler_cli"},
    {"POST", "/feature-lab/promote", "feature_lab", "feature_lab_promote_handler_cli", kJson},
    ApiRoute{"POST", "/feature-lab/demote", "feature_lab", "feature_lab_demote_handler_cli", kJson}.destroying(
        "removes the feature from the registry"),
    {"POST", "/strategy-sweep", "research", "strategy_sweep_handler_cli", kJson},
    ApiRoute{"GET", "/research/autopilot", "autopilot", "research_runs_list_handler_cli"}.listed(
        19,
        "Start or list durable one-button Quick research runs: dataset profile, bounded hypotheses, cheap "
        "falsification, robustness and an honest evidence verdict"),
    ApiRoute{"POST", "/research/autopilot", "autopilot", "research_autopilot_start_handler_cli", kJson}.listed(19),
    ApiRoute{"POST", "/research/autopilot/upload", "autopilot", "research_autopilot_upload_handler_cli"}.body_up_to(
        kUploadBodyLimit),
    ApiRoute{"GET", "/research/autopilot/:id", "autopilot", "research_run_get_handler_cli"}.listed(
        20,
        "Inspect live progress, hypothesis rejection reasons, evidence components and the final verdict for one "
        "research run"),
    ApiRoute{"POST", "/convert", "data_api", "convert_handler_cli", kJson}.listed(
        27, "Convert a CSV to a binary .chunk (bars) or .fchunk (features) for fast mmap loading"),
    ApiRoute{"POST", "/rl/train", "rl", "rl_train_handler_cli", kJson}.listed(
        28,
        "Train a DQN agent on the loaded dataset (episodes/lr/gamma/reward_type/train_split); auto-archives the model "
        "as an RL report and returns in-sample + out-of-sample evaluation"),
    ApiRoute{"POST", "/rl/train-multi", "rl", "rl_train_multi_handler_cli", kJson}.listed(
        29,
        "Train a portfolio DQN across up to 4 symbols (each {name,path}); auto-archives an RL report with portfolio "
        "IS+OOS"),
    {"POST", "/rl/evaluate", "rl", "rl_evaluate_handler_cli", kJson},
    ApiRoute{"POST", "/rl/predict", "rl", "rl_predict_handler_cli", kJson}.listed(
        30,
        "Run a saved RL model (by report id) on the latest window of the loaded data (or an inline bars batch); "
        "returns the current signal (long/short/flat) + confidence"),
    {"POST", "/rl/predict-multi", "rl", "rl_predict_multi_handler_cli", kJson},
    {"GET", "/hypotheses", "notebook_api", "hypotheses_list_handler_cli"},
    {"POST", "/hypotheses", "notebook_api", "hypotheses_create_handler_cli", kJson},
    {"POST", "/hypotheses/analyze", "notebook_api", "hypotheses_analyze_handler_cli", kNoBody},
    ApiRoute{"POST", "/hypotheses/clear-rejected", "notebook_api", "hypotheses_clear_rejected_handler_cli", kNoBody}
        .destroying("deletes every rejected hypothesis card"),
    {"POST", "/hypotheses/curate", "notebook_api", "hypotheses_curate_handler_cli", kNoBody},
    {"GET", "/hypotheses/context", "notebook_api", "hypothesis_context_handler_cli"},
    {"GET", "/hypotheses/map", "notebook_api", "hypothesis_map_handler_cli"},
    {"GET", "/hypotheses/suggestions", "notebook_api", "hypothesis_suggestions_handler_cli"},
    {"PATCH", "/hypotheses/:id", "notebook_api", "hypothesis_patch_handler_cli", kJson},
    ApiRoute{"DELETE", "/hypotheses/:id", "notebook_api", "hypothesis_delete_handler_cli", kNoBody}.destroying(
        "deletes the hypothesis card"),
    {"GET", "/canvas-notes", "notebook_api", "canvas_notes_list_handler_cli"},
    {"POST", "/canvas-notes", "notebook_api", "canvas_notes_create_handler_cli", kJson},
    {"PATCH", "/canvas-notes/:id", "notebook_api", "canvas_note_patch_handler_cli", kJson},
    ApiRoute{"DELETE", "/canvas-notes/:id", "notebook_api", "canvas_note_delete_handler_cli", kNoBody}.destroying(
        "deletes the canvas note"),
    {"GET", "/canvas-settings", "notebook_api", "canvas_settings_get_handler_cli"},
    {"PATCH", "/canvas-settings", "notebook_api", "canvas_settings_patch_handler_cli", kJson},
    {"POST", "/canvas-settings", "notebook_api", "canvas_settings_patch_handler_cli", kJson},
    ApiRoute{"GET", "/reports", "reports_api", "reports_list_handler_cli"}.listed(
        31, "Curated backtest reports: list (GET) or archive a run (POST)"),
    ApiRoute{"POST", "/reports", "reports_api", "reports_create_handler_cli", kJson}.listed(31),
    ApiRoute{"POST", "/reports/clear-unpinned", "reports_api", "reports_clear_unpinned_handler_cli", kNoBody}
        .destroying("deletes every unpinned report")
        .listed(34, "Bulk-delete all reports that are not pinned"),
    ApiRoute{"POST", "/reports/prune-garbage", "reports_api", "reports_prune_garbage_handler_cli", kJson}.destroying(
        "deletes the reports it prunes unless `dry_run` is true"),
    {"POST", "/reports/verify", "reports_api", "reports_verify_handler_cli", kJson},
    {"GET", "/reports/inventory", "reports_api", "reports_inventory_handler_cli"},
    {"POST", "/reports/:id/link-hypothesis", "reports_api", "report_link_hypothesis_handler_cli", kJson},
    ApiRoute{"POST", "/reports/:id/open", "reports_api", "report_open_handler_cli", kNoBody}.listed(
        33, "Re-run a report's strategy (loading its dataset if needed) and show it on the dashboard"),
    {"POST", "/reports/:id/equity", "reports_api", "report_equity_handler_cli", kNoBody},
    {"GET", "/reports/:id", "reports_api", "report_get_handler_cli"},
    ApiRoute{"DELETE", "/reports/:id", "reports_api", "report_delete_handler_cli", kNoBody}
        .destroying("deletes the report")
        .listed(32, "Delete a report, or PATCH {pinned,name} to keep/rename it"),
    ApiRoute{"PATCH", "/reports/:id", "reports_api", "report_patch_handler_cli", kJson}.listed(32),
});
inline constexpr std::size_t kApiRouteCount = kApiRoutes.size();

// The row of a method and path, if the table has it.
std::optional<std::size_t> api_route_index(std::string_view method, std::string_view path);

// What the router applies to a row's requests before its handler: the row's key check and refusal, body limit and
// early content-type check.
RouteOptions api_route_options(std::size_t row);

// Makes a row's handler for one server state; called once per server start.
using HandlerFactory = std::function<Handler(const std::shared_ptr<AppStateCli>&)>;

class ApiHandlerRegistry {
 public:
  // Throws std::logic_error for a method and path that are not in the table, or a row installed twice: both are
  // mistakes of the installing code, found by the first test that starts a server.
  ApiHandlerRegistry& install(std::string_view method, std::string_view path, HandlerFactory make);
  const HandlerFactory* find(std::size_t row) const { return rows_[row] ? &rows_[row] : nullptr; }
  std::size_t installed() const;

 private:
  std::array<HandlerFactory, kApiRouteCount> rows_;
};

// Where `table` and the installed handlers disagree, one line each: a row whose method, path and handler name no
// installed handler was installed under ("no handler installed"), or a handler installed under a method, path and
// name the table lacks ("installed without a row"). Empty when every row is served and every handler has its row.
std::vector<std::string> route_table_mismatches(std::span<const ApiRoute> table, const ApiHandlerRegistry& handlers);

// One entry of the endpoint catalogue, gathered from the rows listed at one place.
struct CatalogueEntry {
  std::string path;     // under the API prefix
  std::string methods;  // "GET", or "GET/POST" for rows of one path sharing the place
  std::string_view description;
  std::array<std::string_view, 3> query_params{};
};

// The catalogue of `table`, in the order of the places, up to the first place no row takes.
std::vector<CatalogueEntry> api_catalogue(std::span<const ApiRoute> table);

// Where rows of `table` say things that cannot hold together, one line each: a body rule on a GET, a key refusal on
// a route that never checks the key, or a catalogue listing that would not show as written (after a gap in the
// places, without a description, a place shared with another path, a second description for one entry).
std::vector<std::string> route_table_inconsistencies(std::span<const ApiRoute> table);

// The router of every installed row, full paths under `prefix`, in table order.
Router create_api_router_cli(const std::shared_ptr<AppStateCli>& state, const ApiHandlerRegistry& handlers,
                             std::string_view prefix = kApiPrefix);

// The handlers of the server's own routes (health, catalogue, jobs, UI actions and events).
void install_core_routes(ApiHandlerRegistry& handlers);

}  // namespace zeph
