// JSON-RPC dispatch and the tool routing table.
#include "mcp/dispatcher.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "base/ids.h"
#include "base/json_writer.h"
#include "data_api/data_api.h"
#include "mcp/community.h"
#include "mcp/instructions.h"
#include "mcp/outgoing.h"
#include "mcp/tool_result.h"
#include "server/state.h"
#include "server/ui_events.h"

namespace zeph {

// Defined in the generated catalogue source: the catalogue file's bytes.
extern const unsigned char kToolCatalogueJson[];
extern const std::size_t kToolCatalogueJsonSize;

namespace {

enum class Road : std::uint8_t { PostArguments, GetNone, NotYet, InProcess, Community };

struct ToolRoute {
  std::string_view name;
  Road road;
  std::string_view path;  // forwards only
};

// Every name that tools/call accepts. Forwards here send the arguments (or nothing) to a fixed path; tools whose
// request is built from chosen arguments, a query or an id in the path are refused until they are built.
constexpr std::array<ToolRoute, 88> kToolRoutes{{
    {"get_ai_instructions", Road::InProcess, ""},
    {"start_research_autopilot", Road::PostArguments, "/api/research/autopilot"},
    {"list_research_runs", Road::GetNone, "/api/research/autopilot"},
    {"get_research_run", Road::NotYet, ""},
    {"ai_run_backtest", Road::InProcess, ""},
    {"execute_ui_action", Road::InProcess, ""},
    {"report_research_event", Road::InProcess, ""},
    {"load_dataset", Road::InProcess, ""},
    {"fetch_market_data", Road::PostArguments, "/api/fetch-data"},
    {"compute_indicators", Road::NotYet, ""},
    {"list_jobs", Road::GetNone, "/api/jobs"},
    {"cancel_job", Road::InProcess, ""},
    {"get_job_result", Road::NotYet, ""},
    {"walk_forward", Road::NotYet, ""},
    {"monte_carlo", Road::NotYet, ""},
    {"search_posts", Road::Community, ""},
    {"read_post", Road::Community, ""},
    {"get_post_template", Road::InProcess, ""},
    {"get_research_manifest_template", Road::Community, ""},
    {"validate_research_manifest", Road::Community, ""},
    {"publish_post", Road::Community, ""},
    {"update_post", Road::Community, ""},
    {"delete_post", Road::Community, ""},
    {"portfolio", Road::PostArguments, "/api/portfolio"},
    {"sensitivity", Road::PostArguments, "/api/sensitivity"},
    {"optimize_exits", Road::PostArguments, "/api/optimize-exits"},
    {"get_strategy_schema", Road::GetNone, "/api/strategy-schema"},
    {"validate_strategy", Road::NotYet, ""},
    {"evaluate_signal", Road::PostArguments, "/api/signal"},
    {"generate_template", Road::NotYet, ""},
    {"get_dataset_info", Road::GetNone, "/api/dataset-info"},
    {"find_pattern_analogues", Road::PostArguments, "/api/patterns/analogues"},
    {"search_pattern_sketch", Road::PostArguments, "/api/patterns/sketch"},
    {"search_candlestick_patterns", Road::PostArguments, "/api/patterns/candlesticks"},
    {"discover_pattern_hypotheses", Road::PostArguments, "/api/patterns/discover"},
    {"analyze_event_patterns", Road::PostArguments, "/api/patterns/events"},
    {"list_pattern_signals", Road::GetNone, "/api/patterns/library"},
    {"save_pattern_signal", Road::PostArguments, "/api/patterns/library"},
    {"materialize_pattern_feature", Road::PostArguments, "/api/patterns/materialize"},
    {"run_pattern_experiment", Road::PostArguments, "/api/patterns/experiment"},
    {"analyze_feature_predictiveness", Road::PostArguments, "/api/feature-predictiveness"},
    {"get_feature_thresholds", Road::PostArguments, "/api/feature-thresholds"},
    {"run_feature_lab", Road::PostArguments, "/api/feature-lab/analyze"},
    {"analyze_feature_lab", Road::PostArguments, "/api/feature-lab/analyze"},
    {"validate_features", Road::PostArguments, "/api/feature-lab/analyze"},
    {"list_promoted_features", Road::GetNone, "/api/feature-lab/registry"},
    {"promote_feature", Road::PostArguments, "/api/feature-lab/promote"},
    {"demote_feature", Road::PostArguments, "/api/feature-lab/demote"},
    {"run_strategy_sweep", Road::PostArguments, "/api/strategy-sweep"},
    {"get_dashboard_data", Road::GetNone, "/api/dashboard-data"},
    {"get_metrics", Road::GetNone, "/api/performance-metrics"},
    {"get_trades", Road::NotYet, ""},
    {"get_equity_curve", Road::GetNone, "/api/equity-curve"},
    {"get_drawdown_curve", Road::GetNone, "/api/drawdown-curve"},
    {"get_monthly_returns", Road::GetNone, "/api/monthly-returns"},
    {"get_features", Road::GetNone, "/api/features"},
    {"get_graph", Road::GetNone, "/api/graph/overview"},
    {"list_reports", Road::GetNone, "/api/reports/inventory"},
    {"get_report", Road::NotYet, ""},
    {"prune_garbage_reports", Road::NotYet, ""},
    {"verify_reports", Road::NotYet, ""},
    {"link_report_to_hypothesis", Road::NotYet, ""},
    {"list_hypotheses", Road::NotYet, ""},
    {"create_hypothesis", Road::NotYet, ""},
    {"derive_hypothesis", Road::InProcess, ""},
    {"update_hypothesis", Road::NotYet, ""},
    {"delete_hypothesis", Road::NotYet, ""},
    {"clear_rejected_hypotheses", Road::NotYet, ""},
    {"curate_hypothesis_canvas", Road::NotYet, ""},
    {"list_canvas_notes", Road::GetNone, "/api/canvas-notes"},
    {"create_canvas_note", Road::NotYet, ""},
    {"update_canvas_note", Road::NotYet, ""},
    {"delete_canvas_note", Road::NotYet, ""},
    {"build_hypothesis_map", Road::NotYet, ""},
    {"analyze_reports", Road::NotYet, ""},
    {"build_agent_context", Road::GetNone, "/api/hypotheses/context"},
    {"suggest_combinations", Road::GetNone, "/api/hypotheses/suggestions"},
    {"save_report", Road::NotYet, ""},
    {"open_report", Road::NotYet, ""},
    {"delete_report", Road::NotYet, ""},
    {"pin_report", Road::NotYet, ""},
    {"clear_unpinned_reports", Road::NotYet, ""},
    {"convert_dataset", Road::PostArguments, "/api/convert"},
    {"rl_train", Road::PostArguments, "/api/rl/train"},
    {"rl_train_multi", Road::PostArguments, "/api/rl/train-multi"},
    {"rl_predict_multi", Road::PostArguments, "/api/rl/predict-multi"},
    {"rl_evaluate", Road::PostArguments, "/api/rl/evaluate"},
    {"rl_predict", Road::PostArguments, "/api/rl/predict"},
}};

std::string compact(const nlohmann::json& v) {
  std::string out;
  JsonWriter w(out);
  w.value(v);
  return out;
}

const nlohmann::json* member(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& args, const char* key) {
  const nlohmann::json* m = member(args, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

McpHttpCall own_call(const McpContext& ctx, std::string method, std::string_view path) {
  McpHttpCall call;
  call.method = std::move(method);
  call.url = ctx.state->api_base_url + std::string(path);
  call.api_key = ctx.state->api_key;
  call.timeout = mcp_forward_timeout();
  return call;
}

std::string forward(const McpContext& ctx, const nlohmann::json& id, std::string method, std::string_view path,
                    std::optional<std::string> body) {
  McpHttpCall call = own_call(ctx, std::move(method), path);
  call.body = std::move(body);
  return mcp_result(id, mcp_http(call));
}

// ---- in-process tools ----

std::string ai_run_backtest(const McpContext& ctx, const nlohmann::json& id, const nlohmann::json& args) {
  auto strategy = strategy_json_arg(args);
  if (!strategy) return tool_error(id, "ai_run_backtest: " + strategy.error());
  McpHttpCall call = own_call(ctx, "POST", "/api/run-backtest");
  call.body = compact(*strategy);
  ToolOutcome outcome = mcp_http(call);
  if (outcome.kind != ToolOutcome::Kind::Text) return mcp_result(id, outcome);
  if (outcome.http_status >= 300 && outcome.text.empty())
    return tool_result_reply(id, fmt::format("HTTP {}", outcome.http_status), true);
  std::string text = compact_backtest_json(outcome.text);
  const bool failed = outcome.http_status >= 300 || text.find(R"("status":"error")") != std::string::npos;
  return tool_result_reply(id, text, failed);
}

std::string execute_ui_action(const McpContext& ctx, const nlohmann::json& id, const nlohmann::json& args) {
  const std::string* action = string_member(args, "action");
  if (!action) return tool_error(id, "execute_ui_action requires `action` (string).");
  enqueue_ui_action(ctx.state->ui_commands, ctx.state->events_tx, *action);
  return tool_result_reply(id, fmt::format("UI action '{}' queued.", *action), false);
}

std::string report_research_event(const McpContext& ctx, const nlohmann::json& id, const nlohmann::json& args) {
  if (!string_member(args, "event_type"))
    return tool_error(id, "report_research_event requires `event_type` (string).");
  if (!string_member(args, "title")) return tool_error(id, "report_research_event requires `title` (string).");
  nlohmann::json event = args;
  event["type"] = "AGENT_RESEARCH_EVENT";
  if (!event.contains("source")) event["source"] = "agent";
  if (!event.contains("timestamp")) {
    const auto ms = unix_millis_now();
    event["timestamp"] = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
  }
  ctx.state->events_tx.send(compact(event));
  return tool_result_reply(id, "Research event broadcast to the MERVO app.", false);
}

std::string load_dataset(const McpContext& ctx, const nlohmann::json& id, const nlohmann::json& args) {
  const std::string* path = string_member(args, "path");
  if (!path) return tool_error(id, "load_dataset requires `path` — absolute path to a CSV or .chunk file.");
  LoadDataRequest req;
  req.path = *path;
  auto text = [&](const char* k) -> std::optional<std::string> {
    const std::string* s = string_member(args, k);
    return s ? std::optional<std::string>(*s) : std::nullopt;
  };
  auto number = [&](const char* k) -> std::optional<double> {
    const nlohmann::json* m = member(args, k);
    return m && m->is_number() ? std::optional<double>(m->get<double>()) : std::nullopt;
  };
  req.features_path = text("features_path");
  req.intrabar_path = text("intrabar_path");
  req.initial_capital = number("initial_capital");
  req.commission = number("commission");
  req.slippage = number("slippage");
  req.signal_execution_timing = text("signal_execution_timing");
  if (const nlohmann::json* m = member(args, "dynamic_tp_sl"); m && m->is_boolean()) req.dynamic_tp_sl = m->get<bool>();
  auto loaded = do_load_dataset(*ctx.state, req);
  if (!loaded) return tool_result_reply(id, "Load error: " + loaded.error(), true);
  auto summary = parse_generic(load_summary_json(**loaded));
  std::string rows = "0";
  std::string columns = "[]";
  if (summary && summary->is_object()) {
    if (auto it = summary->find("rows"); it != summary->end()) rows = compact(*it);
    if (auto it = summary->find("columns"); it != summary->end()) columns = compact(*it);
  }
  return tool_result_reply(id, fmt::format("Dataset loaded: {} bars. Available columns: {}", rows, columns), false);
}

std::string cancel_job(const McpContext& ctx, const nlohmann::json& id, const nlohmann::json& args) {
  const std::string* job = string_member(args, "id");
  if (!job) return tool_error(id, "cancel_job requires `id` (string) — call list_jobs for running job ids.");
  if (ctx.state->jobs->cancel(*job))
    return tool_result_reply(
        id, fmt::format("Cancellation requested for {}; the job stops at its next checkpoint.", *job), false);
  return tool_result_reply(id, fmt::format("No running job '{}'. It may have already finished — call list_jobs.", *job),
                           true);
}

std::string derive_hypothesis(const McpContext& ctx, const nlohmann::json& id, const nlohmann::json& args) {
  const std::string* parent = string_member(args, "parent_id");
  const std::string* mutation = string_member(args, "mutation");
  const std::string* title = string_member(args, "title");
  if (!parent || !mutation || !title)
    return tool_error(id, "derive_hypothesis requires `parent_id`, `mutation`, and `title`.");
  std::string family;
  ToolOutcome lookup = mcp_http(own_call(ctx, "GET", "/api/hypotheses"));
  if (lookup.kind == ToolOutcome::Kind::Text && lookup.http_status < 300) {
    if (auto doc = parse_generic(lookup.text); doc && doc->is_object()) {
      auto data = doc->find("data");
      if (data != doc->end() && data->is_array())
        for (const auto& card : *data) {
          const std::string* cid = string_member(card, "id");
          if (!cid || *cid != *parent) continue;
          if (const std::string* f = string_member(card, "family")) family = *f;
          break;
        }
    }
  }
  nlohmann::json card = nlohmann::json::object();
  card["title"] = *title;
  card["parent_id"] = *parent;
  card["mutation"] = *mutation;
  card["family"] = family;
  const std::string* status = string_member(args, "status");
  card["status"] = status ? *status : std::string("active");
  for (const char* key : {"summary", "report_ids", "evidence", "next_experiment", "flags"})
    if (const nlohmann::json* m = member(args, key)) card[key] = *m;
  return forward(ctx, id, "POST", "/api/hypotheses", compact(card));
}

std::string in_process(const McpContext& ctx, const nlohmann::json& id, std::string_view name,
                       const nlohmann::json& args) {
  if (name == "get_ai_instructions") {
    const std::string context = context_text(research_plan_of(ctx));
    return tool_result_reply(id, instructions_tool_text(context, feature_list_text(*ctx.state)), false);
  }
  if (name == "ai_run_backtest") return ai_run_backtest(ctx, id, args);
  if (name == "execute_ui_action") return execute_ui_action(ctx, id, args);
  if (name == "report_research_event") return report_research_event(ctx, id, args);
  if (name == "load_dataset") return load_dataset(ctx, id, args);
  if (name == "cancel_job") return cancel_job(ctx, id, args);
  if (name == "get_post_template") return tool_result_reply(id, post_template_text(), false);
  return derive_hypothesis(ctx, id, args);
}

const std::string& initialize_result() {
  static const std::string text = R"({"capabilities":{"prompts":{},"tools":{}},"protocolVersion":"2024-11-05",)"
                                  R"("serverInfo":{"name":"zeph-mcp","version":"0.2.17"}})";
  return text;
}

std::string prompt_result(const McpContext& ctx) {
  const std::string features = feature_list_text(*ctx.state);
  const std::string context = context_text(research_plan_of(ctx));
  std::string out = R"({"description":"Quant Researcher Prompt","messages":[{"content":{"text":)";
  append_json_string(out, research_prompt_text(context, features));
  out += R"(,"type":"text"},"role":"user"}]})";
  return out;
}

}  // namespace

const std::string& tool_catalogue_text() {
  static const std::string text = [] {
    const std::string_view raw(reinterpret_cast<const char*>(kToolCatalogueJson), kToolCatalogueJsonSize);
    auto tools = parse_generic(raw);
    if (!tools) throw std::logic_error("tool catalogue does not parse: " + tools.error().text());
    nlohmann::json result = nlohmann::json::object();
    result["tools"] = std::move(*tools);
    return compact(result);
  }();
  return text;
}

std::optional<std::string> route_tool_call(const McpContext& ctx, const nlohmann::json& id, std::string_view name,
                                           const nlohmann::json& arguments) {
  const ToolRoute* route = nullptr;
  for (const auto& r : kToolRoutes)
    if (r.name == name) {
      route = &r;
      break;
    }
  if (!route) return std::nullopt;
  switch (route->road) {
    case Road::PostArguments:
      return forward(ctx, id, "POST", route->path, compact(arguments));
    case Road::GetNone:
      return forward(ctx, id, "GET", route->path, std::nullopt);
    case Road::NotYet:
      return tool_error(id, fmt::format("`{}` is not available in this build yet.", name));
    case Road::Community:
      return community_tool_call(name, id, arguments);
    case Road::InProcess:
      return in_process(ctx, id, name, arguments);
  }
  return std::nullopt;
}

std::optional<std::string> handle_mcp_request(const McpContext& ctx, const McpRequest& request) {
  const nlohmann::json id = request.id.value_or(nlohmann::json());
  const std::string& method = request.method;
  // Notifications are never answered, whatever they carry.
  if (method.starts_with("notifications/")) return std::nullopt;
  if (method == "initialize") return jsonrpc_success(id, initialize_result());
  if (method == "ping") return jsonrpc_success(id, "{}");
  if (method == "tools/list") return jsonrpc_success(id, tool_catalogue_text());
  if (method == "prompts/list")
    return jsonrpc_success(id, R"json({"prompts":[{"description":"Initialize agent as Quant Researcher )json"
                               R"json((fetches context from daemon)","name":"quant_researcher"}]})json");
  if (method == "prompts/get") return jsonrpc_success(id, prompt_result(ctx));
  if (method != "tools/call") return jsonrpc_error(id, -32601, "Method not found");
  if (!request.params || request.params->is_null())
    return jsonrpc_error(id, -32602, "tools/call requires params {name, arguments}");
  const nlohmann::json& params = *request.params;
  std::string name;
  nlohmann::json arguments = nlohmann::json::object();
  if (params.is_object()) {
    if (const std::string* n = string_member(params, "name")) name = *n;
    if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  }
  std::optional<std::string> reply;
  try {
    reply = route_tool_call(ctx, id, name, arguments);
  } catch (const std::exception& e) {
    const std::uint64_t n = ctx.task_seq ? ctx.task_seq->fetch_add(1) + 1 : 0;
    return mcp_result(id, ToolOutcome::task_failure(fmt::format("task {} failed: {}", n, e.what())));
  }
  if (!reply)
    return jsonrpc_error(id, -32602, fmt::format("Unknown tool: '{}'. Call tools/list for available tools.", name));
  return reply;
}

}  // namespace zeph
