// The JSON API's route table: every method and path the API serves, and which folder's handler serves it.
// Handler libraries install a factory per row; the router registers only installed rows, so a route whose
// handler is not built yet answers 404 like any unknown path.
#pragma once

#include <array>
#include <cstddef>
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
  Any,   // no body, or one the handler reads and judges itself
  Json,  // the transport refuses another content type from the headers alone, before "100 Continue" invites the body
};

struct ApiRoute {
  std::string_view method;
  std::string_view path;     // under the API prefix
  std::string_view folder;   // the src/ folder whose handler serves it
  std::string_view handler;  // the handler function's name
  BodyKind body = BodyKind::Any;
};

inline constexpr BodyKind kJson = BodyKind::Json;

inline constexpr std::size_t kApiRouteCount = 94;
inline constexpr std::array<ApiRoute, kApiRouteCount> kApiRoutes{{
    {"GET", "/health", "server", "health_handler_cli"},
    {"GET", "/endpoints", "server", "endpoints_handler_cli"},
    {"GET", "/dashboard-data", "backtest_api", "dashboard_data_handler_cli"},
    {"GET", "/trades", "backtest_api", "trades_handler_cli"},
    {"GET", "/trades/:trade_id", "backtest_api", "trade_by_id_handler_cli"},
    {"GET", "/performance-metrics", "backtest_api", "performance_metrics_handler_cli"},
    {"GET", "/equity-curve", "backtest_api", "equity_curve_handler_cli"},
    {"GET", "/drawdown-curve", "backtest_api", "drawdown_curve_handler_cli"},
    {"GET", "/monthly-returns", "backtest_api", "monthly_returns_handler_cli"},
    {"GET", "/features", "backtest_api", "features_handler_cli"},
    {"GET", "/graph/overview", "backtest_api", "graph_overview_handler_cli"},
    {"GET", "/graph/trades", "backtest_api", "graph_trades_handler_cli"},
    {"POST", "/optimize-exits", "backtest_api", "optimize_exits_handler_cli", kJson},
    {"POST", "/sensitivity", "backtest_api", "sensitivity_handler_cli", kJson},
    {"POST", "/portfolio", "backtest_api", "portfolio_handler_cli", kJson},
    {"GET", "/optimize-progress", "backtest_api", "optimize_progress_handler_cli"},
    {"GET", "/events", "server", "ai_events_handler_cli"},
    {"POST", "/agent-research-event", "server", "agent_research_event_handler_cli", kJson},
    {"GET", "/ai-instructions", "mcp", "ai_instructions_handler_cli"},
    {"GET", "/graph/trades/:entry_id/path", "backtest_api", "graph_trade_path_handler_cli"},
    {"POST", "/run-backtest", "backtest_api", "run_backtest_handler_cli", kJson},
    {"POST", "/signal", "backtest_api", "signal_handler_cli", kJson},
    {"GET", "/mcp/sse", "mcp", "mcp_sse_handler"},
    {"POST", "/mcp/messages", "mcp", "mcp_messages_handler", kJson},
    {"GET", "/ui_commands", "server", "ui_commands_handler_cli"},
    {"POST", "/ui-action", "server", "ui_action_post_handler_cli", kJson},
    {"POST", "/load-data", "data_api", "load_data_handler_cli", kJson},
    {"POST", "/fetch-data", "data_api", "fetch_data_handler_cli", kJson},
    {"POST", "/compute-features", "data_api", "compute_features_handler_cli"},
    {"GET", "/jobs", "server", "list_jobs_handler_cli"},
    {"GET", "/jobs/:id/result", "server", "job_result_handler_cli"},
    {"POST", "/jobs/:id/cancel", "server", "cancel_job_handler_cli"},
    {"POST", "/walk-forward", "research", "walk_forward_handler_cli", kJson},
    {"POST", "/monte-carlo", "research", "monte_carlo_handler_cli", kJson},
    {"GET", "/strategy-schema", "research", "strategy_schema_handler_cli"},
    {"POST", "/validate-strategy", "research", "validate_strategy_handler_cli", kJson},
    {"GET", "/strategy-template", "research", "strategy_template_handler_cli"},
    {"GET", "/dataset-info", "data_api", "dataset_info_handler_cli"},
    {"POST", "/patterns/analogues", "patterns", "pattern_analogues_handler_cli", kJson},
    {"POST", "/patterns/sketch", "patterns", "pattern_sketch_handler_cli", kJson},
    {"POST", "/patterns/candlesticks", "patterns", "candlestick_pattern_handler_cli", kJson},
    {"POST", "/patterns/events", "patterns", "event_pattern_analysis_handler_cli", kJson},
    {"GET", "/patterns/library", "patterns", "pattern_library_list_handler_cli"},
    {"POST", "/patterns/library", "patterns", "pattern_library_save_handler_cli", kJson},
    {"DELETE", "/patterns/library/:id", "patterns", "pattern_library_delete_handler_cli"},
    {"POST", "/patterns/discover", "patterns", "pattern_hypothesis_discovery_handler_cli", kJson},
    {"POST", "/patterns/materialize", "patterns", "pattern_feature_materialize_handler_cli", kJson},
    {"POST", "/patterns/experiment", "patterns", "pattern_experiment_handler_cli", kJson},
    {"POST", "/feature-predictiveness", "data_api", "feature_predictiveness_handler_cli", kJson},
    {"POST", "/feature-thresholds", "data_api", "feature_thresholds_handler_cli", kJson},
    {"POST", "/feature-lab/analyze", "feature_lab", "feature_lab_analyze_handler_cli", kJson},
    {"GET", "/feature-lab/registry", "feature_lab", "feature_lab_registry_handler_cli"},
    {"POST", "/feature-lab/promote", "feature_lab", "feature_lab_promote_handler_cli", kJson},
    {"POST", "/feature-lab/demote", "feature_lab", "feature_lab_demote_handler_cli", kJson},
    {"POST", "/strategy-sweep", "research", "strategy_sweep_handler_cli", kJson},
    {"GET", "/research/autopilot", "autopilot", "research_runs_list_handler_cli"},
    {"POST", "/research/autopilot", "autopilot", "research_autopilot_start_handler_cli", kJson},
    {"POST", "/research/autopilot/upload", "autopilot", "research_autopilot_upload_handler_cli"},
    {"GET", "/research/autopilot/:id", "autopilot", "research_run_get_handler_cli"},
    {"POST", "/convert", "data_api", "convert_handler_cli", kJson},
    {"POST", "/rl/train", "rl", "rl_train_handler_cli", kJson},
    {"POST", "/rl/train-multi", "rl", "rl_train_multi_handler_cli", kJson},
    {"POST", "/rl/evaluate", "rl", "rl_evaluate_handler_cli", kJson},
    {"POST", "/rl/predict", "rl", "rl_predict_handler_cli", kJson},
    {"POST", "/rl/predict-multi", "rl", "rl_predict_multi_handler_cli", kJson},
    {"GET", "/hypotheses", "notebook_api", "hypotheses_list_handler_cli"},
    {"POST", "/hypotheses", "notebook_api", "hypotheses_create_handler_cli", kJson},
    {"POST", "/hypotheses/analyze", "notebook_api", "hypotheses_analyze_handler_cli"},
    {"POST", "/hypotheses/clear-rejected", "notebook_api", "hypotheses_clear_rejected_handler_cli"},
    {"POST", "/hypotheses/curate", "notebook_api", "hypotheses_curate_handler_cli"},
    {"GET", "/hypotheses/context", "notebook_api", "hypothesis_context_handler_cli"},
    {"GET", "/hypotheses/map", "notebook_api", "hypothesis_map_handler_cli"},
    {"GET", "/hypotheses/suggestions", "notebook_api", "hypothesis_suggestions_handler_cli"},
    {"PATCH", "/hypotheses/:id", "notebook_api", "hypothesis_patch_handler_cli", kJson},
    {"DELETE", "/hypotheses/:id", "notebook_api", "hypothesis_delete_handler_cli"},
    {"GET", "/canvas-notes", "notebook_api", "canvas_notes_list_handler_cli"},
    {"POST", "/canvas-notes", "notebook_api", "canvas_notes_create_handler_cli", kJson},
    {"PATCH", "/canvas-notes/:id", "notebook_api", "canvas_note_patch_handler_cli", kJson},
    {"DELETE", "/canvas-notes/:id", "notebook_api", "canvas_note_delete_handler_cli"},
    {"GET", "/canvas-settings", "notebook_api", "canvas_settings_get_handler_cli"},
    {"PATCH", "/canvas-settings", "notebook_api", "canvas_settings_patch_handler_cli", kJson},
    {"POST", "/canvas-settings", "notebook_api", "canvas_settings_patch_handler_cli", kJson},
    {"GET", "/reports", "reports_api", "reports_list_handler_cli"},
    {"POST", "/reports", "reports_api", "reports_create_handler_cli", kJson},
    {"POST", "/reports/clear-unpinned", "reports_api", "reports_clear_unpinned_handler_cli"},
    {"POST", "/reports/prune-garbage", "reports_api", "reports_prune_garbage_handler_cli", kJson},
    {"POST", "/reports/verify", "reports_api", "reports_verify_handler_cli", kJson},
    {"GET", "/reports/inventory", "reports_api", "reports_inventory_handler_cli"},
    {"POST", "/reports/:id/link-hypothesis", "reports_api", "report_link_hypothesis_handler_cli", kJson},
    {"POST", "/reports/:id/open", "reports_api", "report_open_handler_cli"},
    {"POST", "/reports/:id/equity", "reports_api", "report_equity_handler_cli"},
    {"GET", "/reports/:id", "reports_api", "report_get_handler_cli"},
    {"DELETE", "/reports/:id", "reports_api", "report_delete_handler_cli"},
    {"PATCH", "/reports/:id", "reports_api", "report_patch_handler_cli", kJson},
}};

// The row of a method and path, if the table has it.
std::optional<std::size_t> api_route_index(std::string_view method, std::string_view path);

// How a row's requests meet the configured API key. The four routes that start work for a remote caller keep their
// own refusals (two of them a bare 401); every other non-GET route gets the standard 401 envelope.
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

// The router of every installed row, full paths under `prefix`, in table order.
Router create_api_router_cli(const std::shared_ptr<AppStateCli>& state, const ApiHandlerRegistry& handlers,
                             std::string_view prefix = "/api");

// The handlers of the server's own routes (health, catalogue, jobs, UI actions and events).
void install_core_routes(ApiHandlerRegistry& handlers);

}  // namespace zeph
