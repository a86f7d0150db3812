// Health, the endpoint catalogue, the job routes, UI actions, agent research events and the UI event stream.
#include "server/core_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ids.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "server/envelope.h"
#include "server/event_stream.h"
#include "server/extract.h"

namespace zeph {

struct UiActionRequest {
  std::string action;
};

template <>
struct JsonRecord<UiActionRequest> {
  static constexpr std::string_view name = "UiActionRequest";
  static constexpr auto fields = std::make_tuple(json_field("action", &UiActionRequest::action));
};

namespace {

struct HealthResponseCli {
  std::string status = "ok";
  std::string message = "healthy";
  std::string version = "0.2.17";
  bool api_key_required = false;
  std::int64_t timestamp = 0;
  std::uint64_t uptime_seconds = 0;
};

void write_json(JsonWriter& w, const HealthResponseCli& h) {
  w.begin_object();
  w.field("status", h.status);
  w.field("message", h.message);
  w.field("version", h.version);
  w.field("api_key_required", h.api_key_required);
  w.field("timestamp", h.timestamp);
  w.field("uptime_seconds", h.uptime_seconds);
  w.end_object();
}

struct CatalogueRow {
  std::string_view path;
  std::string_view method;
  std::string_view description;
  std::array<std::string_view, 3> query_params{};  // none: written as null
};

// The catalogue answers a fixed list on purpose: agents learn the main routes from it, not every route.
constexpr std::array<CatalogueRow, 35> kCatalogue{{
    {"/api/health", "GET", "System health monitoring node", {}},
    {"/api/endpoints", "GET", "Service discovery and routing matrix", {}},
    {"/api/dashboard-data", "GET", "Core performance and analytical summary", {}},
    {"/api/trades", "GET", "Transactional history and execution logs", {"side", "limit", "offset"}},
    {"/api/features", "GET", "Dynamic data vectors available for analysis", {}},
    {"/api/run-backtest", "POST", "Run a backtest for a strategy ruleset (entry/exit conditions, TP/SL)", {}},
    {"/api/signal",
     "POST",
     "Live trading signal: evaluate one bar (+ caller-computed features and caller-held position state) against a "
     "saved report strategy (report_id) or inline strategy_json; returns enter_long/enter_short/exit/hold with "
     "absolute TP/SL levels. Stateless \u2014 the external agent owns features, position and execution. Pass `bars` "
     "(array) instead of `bar` to replay the backtest loop over recent history as a pre-trading self-test.",
     {}},
    {"/api/load-data", "POST", "Load a dataset by path (CSV or .chunk); the engine parses it natively", {}},
    {"/api/fetch-data",
     "POST",
     "Download OHLCV klines from the public Binance data API and load them as the active dataset (no local file "
     "needed)",
     {}},
    {"/api/walk-forward",
     "POST",
     "Walk-forward / out-of-sample validation: per-window IS vs OOS + WFE (overfitting check)",
     {}},
    {"/api/monte-carlo",
     "POST",
     "Monte Carlo robustness: bootstrap trades for risk-of-ruin + return/drawdown percentiles",
     {}},
    {"/api/optimize-exits", "POST", "Optimize exits by sweeping TP/SL/TS ranges over fixed entry signals", {}},
    {"/api/sensitivity", "POST", "Parameter-importance (sensitivity) analysis over a TP/SL/TS sweep", {}},
    {"/api/portfolio",
     "POST",
     "Portfolio / multi-strategy backtest: combine strategies by weight, returns portfolio metrics + correlation",
     {}},
    {"/api/strategy-schema", "GET", "JSON schema of the strategy rules format (for agents building strategies)", {}},
    {"/api/validate-strategy",
     "POST",
     "Validate a strategy ruleset (parse + compile expressions) without running a backtest",
     {}},
    {"/api/strategy-template", "GET", "Starter strategy template", {"type"}},
    {"/api/dataset-info", "GET", "Stats for the currently loaded dataset (rows, time range, price range, columns)", {}},
    {"/api/research/autopilot",
     "GET/POST",
     "Start or list durable one-button Quick research runs: dataset profile, bounded hypotheses, cheap "
     "falsification, robustness and an honest evidence verdict",
     {}},
    {"/api/research/autopilot/:id",
     "GET",
     "Inspect live progress, hypothesis rejection reasons, evidence components and the final verdict for one "
     "research run",
     {}},
    {"/api/patterns/analogues",
     "POST",
     "Find purged, non-overlapping historical price-shape analogues and summarize their forward-return "
     "distributions",
     {}},
    {"/api/patterns/sketch",
     "POST",
     "Search a user- or agent-drawn scale-free price shape while reserving an untouched tail for validation",
     {}},
    {"/api/patterns/candlesticks",
     "POST",
     "Search scale-free OHLC geometry for combinations of one to ten candles and summarize forward outcomes",
     {}},
    {"/api/patterns/discover",
     "POST",
     "Mine bounded price-shape hypotheses with temporal holdout, deduplication, and optional Hypothesis Canvas "
     "persistence",
     {}},
    {"/api/patterns/materialize",
     "POST",
     "Materialize a frozen motif as a causal rolling similarity column, embargoed until its discovery outcome was "
     "known",
     {}},
    {"/api/patterns/experiment",
     "POST",
     "Run a fixed-threshold motif strategy only after feature availability, compare a directional baseline, and "
     "optionally execute WFA/Monte Carlo",
     {}},
    {"/api/convert", "POST", "Convert a CSV to a binary .chunk (bars) or .fchunk (features) for fast mmap loading", {}},
    {"/api/rl/train",
     "POST",
     "Train a DQN agent on the loaded dataset (episodes/lr/gamma/reward_type/train_split); auto-archives the model "
     "as an RL report and returns in-sample + out-of-sample evaluation",
     {}},
    {"/api/rl/train-multi",
     "POST",
     "Train a portfolio DQN across up to 4 symbols (each {name,path}); auto-archives an RL report with portfolio "
     "IS+OOS",
     {}},
    {"/api/rl/predict",
     "POST",
     "Run a saved RL model (by report id) on the latest window of the loaded data (or an inline bars batch); "
     "returns the current signal (long/short/flat) + confidence",
     {}},
    {"/api/reports", "GET/POST", "Curated backtest reports: list (GET) or archive a run (POST)", {}},
    {"/api/reports/:id", "DELETE/PATCH", "Delete a report, or PATCH {pinned,name} to keep/rename it", {}},
    {"/api/reports/:id/open",
     "POST",
     "Re-run a report's strategy (loading its dataset if needed) and show it on the dashboard",
     {}},
    {"/api/reports/clear-unpinned", "POST", "Bulk-delete all reports that are not pinned", {}},
    {"/api/mcp/sse",
     "GET",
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
     "suggest_combinations, rl_train, rl_evaluate, rl_predict, rl_train_multi, rl_predict_multi",
     {}},
}};

std::string catalogue_json() {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("endpoints");
  w.begin_array();
  for (const auto& row : kCatalogue) {
    w.begin_object();
    w.field("path", row.path);
    w.field("method", row.method);
    w.field("description", row.description);
    w.key("query_params");
    if (row.query_params[0].empty()) {
      w.null();
    } else {
      w.begin_array();
      for (auto p : row.query_params)
        if (!p.empty()) w.value(p);
      w.end_array();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

std::uint64_t unix_millis_or_zero() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_millis_now())); }

}  // namespace

Reply health_handler_cli(HttpRequest&, bool api_key_required, std::chrono::steady_clock::time_point started_at) {
  HealthResponseCli h;
  h.api_key_required = api_key_required;
  h.timestamp = unix_seconds_now();
  const auto up = std::chrono::steady_clock::now() - started_at;
  h.uptime_seconds = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  return json_response(200, to_json(h));
}

Reply endpoints_handler_cli(HttpRequest&) {
  // The rows never change; only the envelope's timestamp does.
  static const std::string data = catalogue_json();
  return success_envelope_raw(data);
}

Reply list_jobs_handler_cli(HttpRequest&, JobRegistry& jobs) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("jobs", jobs.list());
  w.field("max_concurrent", static_cast<std::uint64_t>(JobRegistry::kMaxRunning));
  w.end_object();
  return success_envelope_raw(out);
}

Reply job_result_handler_cli(HttpRequest& req, JobRegistry& jobs) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  return success_envelope(jobs.get_result(*id));
}

Reply cancel_job_handler_cli(HttpRequest& req, JobRegistry& jobs) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  if (!jobs.cancel(*id))
    return error_envelope(
        200,
        fmt::format("No running job '{}'. It may have already finished \u2014 call list_jobs for active jobs.", *id));
  nlohmann::json data = {{"cancel_requested", true},
                         {"id", *id},
                         {"note", "The job stops at its next checkpoint; it disappears from /api/jobs once it exits."}};
  return success_envelope(data);
}

Reply ai_events_handler_cli(HttpRequest&, const EventSender& events) {
  return event_stream_response(std::make_shared<ChannelEventSource>(events.subscribe(), ChannelStreamOptions{}));
}

Reply agent_research_event_handler_cli(HttpRequest& req, const EventSender& events) {
  auto body = json_body<nlohmann::json>(req);
  if (!body) return refuse(body.error());
  nlohmann::json& event = *body;
  if (!event.is_object()) return error_envelope(200, "event must be a JSON object");
  event["type"] = "AGENT_RESEARCH_EVENT";
  if (!event.contains("event_type")) event["event_type"] = "note";
  if (!event.contains("title")) event["title"] = "Agent update";
  if (!event.contains("source")) event["source"] = "agent";
  if (!event.contains("timestamp")) event["timestamp"] = unix_millis_or_zero();
  events.send(to_json(event));
  return success_envelope(event);
}

Reply ui_commands_handler_cli(HttpRequest&, UiCommandQueue& queue) {
  return json_response(200, to_json(queue.take_all()));
}

Reply ui_action_post_handler_cli(HttpRequest& req, UiCommandQueue& queue, const EventSender& events) {
  auto body = json_body<UiActionRequest>(req);
  if (!body) return refuse(body.error());
  std::string message = fmt::format("UI action '{}' queued.", body->action);
  enqueue_ui_action(queue, events, std::move(body->action));
  return success_message(message);
}

}  // namespace zeph
