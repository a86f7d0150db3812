// JSON-RPC dispatch and the tool routing table.
#include "mcp/dispatcher.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <span>

#include "base/blocking_wait.h"
#include "base/numeric.h"
#include "engine/settings_registry.h"
#include "mcp/arguments.h"
#include "mcp/community.h"
#include "mcp/instructions.h"
#include "mcp/outgoing.h"
#include "mcp/state_tools.h"
#include "mcp/tool_result.h"
#include "server/exception_answer.h"
#include "server/extract.h"
#include "server/route_defaults.h"
#include "server/state.h"

namespace zeph {

// Defined in the generated catalogue source: the catalogue file's bytes.
extern const unsigned char kToolCatalogueJson[];
extern const std::size_t kToolCatalogueJsonSize;

namespace {

using mcp::compact;
using mcp::member;
using mcp::string_member;

// How a tool reaches its answer: a request to the server's own API, work inside the server, or the community
// service.
enum class Road : std::uint8_t { Forward, InProcess, Community };
// What a forward sends: no body, the arguments exactly as they came, `{}`, or an object built from chosen arguments.
enum class BodyKind : std::uint8_t { None, Arguments, Empty, Built };

// A builder or query refuses with the tool error's whole text.
using BodyFn = std::expected<nlohmann::json, std::string> (*)(std::string_view tool, const nlohmann::json& args);
using QueryFn = std::expected<std::string, std::string> (*)(std::string_view tool, const nlohmann::json& args);
using CheckFn = bool (*)(const nlohmann::json& args);

struct ToolRoute {
  std::string_view name;
  Road road;
  std::string_view method = "";
  // "{id}" stands for the string argument `id_arg`, percent-encoded; a call without it is refused with `message`.
  std::string_view path = "";
  BodyKind body = BodyKind::None;
  BodyFn build = nullptr;
  QueryFn query = nullptr;
  CheckFn check = nullptr;  // refused with `message` when false
  std::string_view id_arg = "id";
  std::string_view message = "";
  // The tool's text for a bare 404 (no body), which would tell an agent nothing; empty: "HTTP 404". "{key}" stands
  // for the string argument `key`.
  std::string_view not_found = "";
  // A tool that hands every argument on: to a route's reader, which names what it leaves unread, or into what it
  // sends (an event, a community request), where each one is read.
  bool hands_arguments_on = false;
  // An argument the tool reads although its schema does not list it.
  std::string_view also_reads = "";
  // A community tool's default action that cannot be undone (a forwarded tool's is its route's): an argument
  // nothing reads refuses the call before anything is sent.
  std::string_view destroys = "";
};

template <std::size_t N>
using Keys = std::array<std::string_view, N>;

constexpr Keys<1> kSymbol{"symbol"};
constexpr Keys<1> kTitle{"title"};
constexpr Keys<2> kTitleBody{"title", "body"};
constexpr Keys<2> kReportAndHypothesis{"report_id", "hypothesis_id"};
constexpr Keys<1> kHypothesisId{"hypothesis_id"};
constexpr Keys<1> kIndicators{"indicators"};
constexpr Keys<1> kIds{"ids"};
constexpr Keys<9> kReportFields{"name",   "dataset_path", "dataset_name", "return_pct", "sharpe",
                                "max_dd", "trades",       "win_rate",     "wfe"};
constexpr Keys<11> kCardFields{"title",           "summary",   "status",   "family",  "report_ids", "evidence",
                               "next_experiment", "parent_id", "mutation", "lessons", "flags"};
constexpr Keys<12> kNewCardFields{"title",      "summary",  "status",          "family",
                                  "report_ids", "evidence", "next_experiment", "parent_id",
                                  "mutation",   "lessons",  "flags",           "allow_duplicate"};
constexpr Keys<6> kNoteFields{"note_type", "title", "body", "hypothesis_id", "report_ids", "tags"};
constexpr Keys<5> kHypothesisQuery{"q", "family", "status", "limit", "offset"};
constexpr Keys<5> kMapQuery{"q", "family", "status", "limit", "include_archived"};
constexpr Keys<3> kPruneThresholds{"min_sharpe", "min_return_pct", "min_trades"};
constexpr std::string_view kStrategyJson = "strategy_json";
constexpr std::string_view kReportNotFound = "report '{id}' not found";
constexpr std::string_view kHypothesisNotFound = "hypothesis '{id}' not found";
constexpr std::string_view kNoteNotFound = "canvas note '{id}' not found";
constexpr std::string_view kStrategyConfig = "strategy_config";

template <const auto& K>
bool strings(const nlohmann::json& args) {
  for (std::string_view key : K)
    if (!string_member(args, key)) return false;
  return true;
}

// Present with any value, null included.
template <const auto& K>
bool present(const nlohmann::json& args) {
  for (std::string_view key : K)
    if (!member(args, key)) return false;
  return true;
}

void copy_present(nlohmann::json& out, const nlohmann::json& args, std::span<const std::string_view> keys) {
  for (std::string_view key : keys)
    if (const nlohmann::json* m = member(args, key)) out[std::string(key)] = *m;
}

template <const auto& K>
std::expected<nlohmann::json, std::string> copied(std::string_view, const nlohmann::json& args) {
  nlohmann::json out = nlohmann::json::object();
  copy_present(out, args, K);
  return out;
}

// Each key with its value, or null when absent.
template <const auto& K>
std::expected<nlohmann::json, std::string> or_null(std::string_view, const nlohmann::json& args) {
  nlohmann::json out = nlohmann::json::object();
  for (std::string_view key : K) {
    const nlohmann::json* m = member(args, key);
    out[std::string(key)] = m ? *m : nlohmann::json();
  }
  return out;
}

// The resolved strategy under `Key`, joined by the listed arguments that are present.
template <const std::string_view& Key, const auto& K>
std::expected<nlohmann::json, std::string> strategy_and(std::string_view tool, const nlohmann::json& args) {
  auto strategy = strategy_json_arg(args);
  if (!strategy) return std::unexpected(fmt::format("{}: {}", tool, strategy.error()));
  nlohmann::json out = nlohmann::json::object();
  out[std::string(Key)] = std::move(*strategy);
  copy_present(out, args, K);
  return out;
}

// Every argument as given, `strategy_json` resolved: the route reads (or refuses by name) each one the agent gave.
std::expected<nlohmann::json, std::string> strategy_and_rest(std::string_view tool, const nlohmann::json& args) {
  auto strategy = strategy_json_arg(args);
  if (!strategy) return std::unexpected(fmt::format("{}: {}", tool, strategy.error()));
  nlohmann::json out = args;
  out[std::string(kStrategyJson)] = std::move(*strategy);
  return out;
}

// The document that run-backtest is asked about: `strategy_json` resolved, with every other argument put into it,
// for the route to honour or refuse by name, never dropped on the way. The backtest and its validation read their
// arguments here alike, so a setting one refuses the other never calls valid.
std::expected<nlohmann::json, std::string> strategy_with_settings(std::string_view tool, const nlohmann::json& args) {
  auto strategy = strategy_json_arg(args);
  if (!strategy) return std::unexpected(fmt::format("{}: {}", tool, strategy.error()));
  if (strategy->is_object())
    for (const auto& [key, value] : args.items()) {
      if (key == kStrategyJson || value.is_null()) continue;
      if (strategy->contains(key))
        return std::unexpected(
            fmt::format("{}: `{}` is given both beside and inside `strategy_json`; give it once.", tool, key));
      (*strategy)[key] = value;
    }
  return std::move(*strategy);
}

// The document in `strategy_json` as the agent wrote it: the object, or the JSON text of a string, parsed.
JsonValue sent_document_order(const JsonValue& args) {
  const JsonValue* s = args.find(kStrategyJson);
  if (!s) return {};
  if (s->kind != JsonValue::Kind::String) return *s;
  auto parsed = parse_json(s->s);
  return parsed ? std::move(*parsed) : JsonValue{};
}

// strategy_and_rest's body as the agent ordered it: the arguments as written, the document in its own order.
JsonValue rest_order(const JsonValue& args) {
  JsonValue order = args;
  for (JsonValue::Member& m : order.members)
    if (m.key == kStrategyJson) m.value = sent_document_order(args);
  return order;
}

// strategy_with_settings's body as the agent ordered it: the document's keys, then the arguments put into it.
JsonValue settings_order(const JsonValue& args) {
  JsonValue order = sent_document_order(args);
  if (order.kind != JsonValue::Kind::Object) return order;
  std::vector<std::string_view> inside;
  for (const JsonValue::Member& m : order.members) inside.push_back(m.key);
  std::sort(inside.begin(), inside.end());
  // A key both inside and beside the document is refused, or is a null that the document's own value stands for.
  for (const JsonValue::Member& m : args.members)
    if (m.key != kStrategyJson && !std::binary_search(inside.begin(), inside.end(), std::string_view(m.key)))
      order.members.push_back(m);
  return order;
}

// A `dry_run` that is not a boolean is refused: reading "true" (a string) as false would delete reports the agent
// only meant to preview.
std::expected<nlohmann::json, std::string> prune_body(std::string_view tool, const nlohmann::json& args) {
  auto out = or_null<kPruneThresholds>(tool, args);
  const nlohmann::json* dry_run = member(args, "dry_run");
  if (dry_run && !dry_run->is_boolean()) return std::unexpected(fmt::format("{}: `dry_run` must be a boolean.", tool));
  (*out)["dry_run"] = dry_run && dry_run->get<bool>();
  return out;
}

std::expected<nlohmann::json, std::string> pin_body(std::string_view, const nlohmann::json& args) {
  nlohmann::json out = nlohmann::json::object();
  const nlohmann::json* pinned = member(args, "pinned");
  out["pinned"] = pinned && !pinned->is_null() ? *pinned : nlohmann::json(true);
  if (const nlohmann::json* name = member(args, "name")) out["name"] = *name;
  return out;
}

template <const auto& K>
std::expected<std::string, std::string> listed_query(std::string_view, const nlohmann::json& args) {
  return query_string_from_args(args, std::vector<std::string_view>(K.begin(), K.end()));
}

// A whole, non-negative number exactly as read (never through a double, so every u64 is sent as given).
std::optional<std::uint64_t> count_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* m = member(args, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
  // A whole float (5.0) is the count it writes; past 2^53 a float no longer says which whole number it meant.
  if (m->is_number_float()) {
    const double d = m->get<double>();
    if (d >= 0 && d <= 9007199254740992.0 && d == std::trunc(d)) return saturating_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> trades_query(std::string_view tool, const nlohmann::json& args) {
  std::string out;
  auto part = [&](std::string_view key, std::string_view value) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += value;
  };
  if (const std::string* side = string_member(args, "side")) {
    if (has_control_character(*side)) return std::unexpected(control_character_message(tool, "side"));
    part("side", percent_encode(*side));
  }
  for (std::string_view key : {std::string_view("limit"), std::string_view("offset")}) {
    const nlohmann::json* m = member(args, key);
    if (!m || m->is_null()) continue;
    auto n = count_arg(args, key);
    if (!n) return std::unexpected(fmt::format("{}: `{}` must be a whole number of at least 0.", tool, key));
    part(key, std::to_string(*n));
  }
  return out;
}

std::expected<std::string, std::string> template_query(std::string_view tool, const nlohmann::json& args) {
  const std::string* type = string_member(args, "template_type");
  if (!type) return std::string("type=rules");
  if (has_control_character(*type)) return std::unexpected(control_character_message(tool, "template_type"));
  return "type=" + percent_encode(*type);
}

constexpr ToolRoute post(std::string_view name, std::string_view path) {
  return {name, Road::Forward, "POST", path, BodyKind::Arguments};
}
constexpr ToolRoute get(std::string_view name, std::string_view path, QueryFn query = nullptr) {
  return {name, Road::Forward, "GET", path, BodyKind::None, nullptr, query};
}
// A view of the last backtest's result, which the route answers with a bare 404 until a backtest has run.
constexpr ToolRoute result_view(std::string_view name, std::string_view path, QueryFn query = nullptr) {
  return {name,
          Road::Forward,
          "GET",
          path,
          BodyKind::None,
          nullptr,
          query,
          nullptr,
          "id",
          "",
          "no backtest result: run a backtest first (ai_run_backtest)"};
}
constexpr ToolRoute built(std::string_view name, std::string_view method, std::string_view path, BodyFn build,
                          std::string_view message = "", CheckFn check = nullptr, std::string_view not_found = "") {
  return {name, Road::Forward, method, path, BodyKind::Built, build, nullptr, check, "id", message, not_found};
}
constexpr ToolRoute by_id(std::string_view name, std::string_view method, std::string_view path, BodyKind body,
                          std::string_view message) {
  return {name, Road::Forward, method, path, body, nullptr, nullptr, nullptr, "id", message};
}
constexpr ToolRoute found_by_id(std::string_view name, std::string_view method, std::string_view path, BodyKind body,
                                std::string_view message, std::string_view not_found) {
  return {name, Road::Forward, method, path, body, nullptr, nullptr, nullptr, "id", message, not_found};
}
constexpr ToolRoute in_process_row(std::string_view name) { return {name, Road::InProcess}; }
constexpr ToolRoute in_process_handing_on(std::string_view name) {
  ToolRoute r{name, Road::InProcess};
  r.hands_arguments_on = true;
  return r;
}
constexpr ToolRoute community_row(std::string_view name) { return {name, Road::Community}; }
constexpr ToolRoute community_sending_every_argument(std::string_view name) {
  ToolRoute r{name, Road::Community};
  r.hands_arguments_on = true;
  return r;
}
constexpr ToolRoute community_destroying(std::string_view name, std::string_view what,
                                         std::string_view also_reads = "") {
  ToolRoute r{name, Road::Community};
  r.destroys = what;
  r.also_reads = also_reads;
  return r;
}

// Every name that tools/call accepts, in catalogue order; the two feature-lab aliases follow `run_feature_lab`.
constexpr auto kToolRoutes = std::to_array<ToolRoute>({
    in_process_row("get_ai_instructions"),
    post("start_research_autopilot", "/api/research/autopilot"),
    get("list_research_runs", "/api/research/autopilot"),
    found_by_id("get_research_run", "GET", "/api/research/autopilot/{id}", BodyKind::None,
                "get_research_run requires `id` (string).", "research run '{id}' not found"),
    in_process_handing_on("ai_run_backtest"),
    in_process_row("execute_ui_action"),
    in_process_handing_on("report_research_event"),
    in_process_handing_on("load_dataset"),
    {"fetch_market_data", Road::Forward, "POST", "/api/fetch-data", BodyKind::Arguments, nullptr, nullptr,
     &strings<kSymbol>, "id", "fetch_market_data requires `symbol` (e.g. 'BTCUSDT')."},
    built("compute_indicators", "POST", "/api/compute-features", &or_null<kIndicators>),
    get("list_jobs", "/api/jobs"),
    in_process_row("cancel_job"),
    by_id("get_job_result", "GET", "/api/jobs/{id}/result", BodyKind::None, "get_job_result requires `id` (string)."),
    built("walk_forward", "POST", "/api/walk-forward", &strategy_and_rest),
    built("monte_carlo", "POST", "/api/monte-carlo", &strategy_and_rest),
    community_row("search_posts"),
    community_row("read_post"),
    in_process_row("get_post_template"),
    community_row("get_research_manifest_template"),
    community_sending_every_argument("validate_research_manifest"),
    community_destroying("publish_post", "publishes the post unless `publish` is false", "coverImage"),
    community_sending_every_argument("update_post"),
    community_destroying("delete_post", "deletes the post"),
    post("portfolio", "/api/portfolio"),
    post("sensitivity", "/api/sensitivity"),
    post("optimize_exits", "/api/optimize-exits"),
    get("get_strategy_schema", "/api/strategy-schema"),
    built("validate_strategy", "POST", "/api/validate-strategy", &strategy_with_settings),
    post("evaluate_signal", "/api/signal"),
    get("generate_template", "/api/strategy-template", &template_query),
    get("get_dataset_info", "/api/dataset-info"),
    post("find_pattern_analogues", "/api/patterns/analogues"),
    post("search_pattern_sketch", "/api/patterns/sketch"),
    post("search_candlestick_patterns", "/api/patterns/candlesticks"),
    post("discover_pattern_hypotheses", "/api/patterns/discover"),
    post("analyze_event_patterns", "/api/patterns/events"),
    get("list_pattern_signals", "/api/patterns/library"),
    post("save_pattern_signal", "/api/patterns/library"),
    post("materialize_pattern_feature", "/api/patterns/materialize"),
    post("run_pattern_experiment", "/api/patterns/experiment"),
    post("analyze_feature_predictiveness", "/api/feature-predictiveness"),
    post("get_feature_thresholds", "/api/feature-thresholds"),
    post("run_feature_lab", "/api/feature-lab/analyze"),
    post("analyze_feature_lab", "/api/feature-lab/analyze"),
    post("validate_features", "/api/feature-lab/analyze"),
    get("list_promoted_features", "/api/feature-lab/registry"),
    post("promote_feature", "/api/feature-lab/promote"),
    post("demote_feature", "/api/feature-lab/demote"),
    post("run_strategy_sweep", "/api/strategy-sweep"),
    get("get_dashboard_data", "/api/dashboard-data"),
    result_view("get_metrics", "/api/performance-metrics"),
    result_view("get_trades", "/api/trades", &trades_query),
    result_view("get_equity_curve", "/api/equity-curve"),
    result_view("get_drawdown_curve", "/api/drawdown-curve"),
    result_view("get_monthly_returns", "/api/monthly-returns"),
    get("get_features", "/api/features"),
    get("get_graph", "/api/graph/overview"),
    get("list_reports", "/api/reports/inventory"),
    found_by_id("get_report", "GET", "/api/reports/{id}", BodyKind::None, "get_report requires `id` from list_reports.",
                kReportNotFound),
    built("prune_garbage_reports", "POST", "/api/reports/prune-garbage", &prune_body),
    built("verify_reports", "POST", "/api/reports/verify", &or_null<kIds>),
    {"link_report_to_hypothesis", Road::Forward, "POST", "/api/reports/{id}/link-hypothesis", BodyKind::Built,
     &copied<kHypothesisId>, nullptr, &strings<kReportAndHypothesis>, "report_id",
     "link_report_to_hypothesis requires `report_id` and `hypothesis_id` strings.",
     "report '{report_id}' or hypothesis '{hypothesis_id}' not found"},
    get("list_hypotheses", "/api/hypotheses", &listed_query<kHypothesisQuery>),
    built("create_hypothesis", "POST", "/api/hypotheses", &copied<kNewCardFields>,
          "create_hypothesis requires `title`.", &present<kTitle>),
    in_process_row("derive_hypothesis"),
    built("update_hypothesis", "PATCH", "/api/hypotheses/{id}", &copied<kCardFields>,
          "update_hypothesis requires `id` (string).", nullptr, kHypothesisNotFound),
    found_by_id("delete_hypothesis", "DELETE", "/api/hypotheses/{id}", BodyKind::None,
                "delete_hypothesis requires `id` (string).", kHypothesisNotFound),
    {"clear_rejected_hypotheses", Road::Forward, "POST", "/api/hypotheses/clear-rejected", BodyKind::Empty},
    {"curate_hypothesis_canvas", Road::Forward, "POST", "/api/hypotheses/curate", BodyKind::Empty},
    get("list_canvas_notes", "/api/canvas-notes"),
    built("create_canvas_note", "POST", "/api/canvas-notes", &copied<kNoteFields>,
          "create_canvas_note requires `title` and `body`.", &present<kTitleBody>),
    built("update_canvas_note", "PATCH", "/api/canvas-notes/{id}", &copied<kNoteFields>,
          "update_canvas_note requires `id` (string).", nullptr, kNoteNotFound),
    found_by_id("delete_canvas_note", "DELETE", "/api/canvas-notes/{id}", BodyKind::None,
                "delete_canvas_note requires `id` (string).", kNoteNotFound),
    get("build_hypothesis_map", "/api/hypotheses/map", &listed_query<kMapQuery>),
    {"analyze_reports", Road::Forward, "POST", "/api/hypotheses/analyze", BodyKind::Empty},
    get("build_agent_context", "/api/hypotheses/context"),
    get("suggest_combinations", "/api/hypotheses/suggestions"),
    built("save_report", "POST", "/api/reports", &strategy_and<kStrategyConfig, kReportFields>),
    found_by_id("open_report", "POST", "/api/reports/{id}/open", BodyKind::Empty,
                "open_report requires `id` (string) — call list_reports for report ids.", kReportNotFound),
    found_by_id("delete_report", "DELETE", "/api/reports/{id}", BodyKind::None,
                "delete_report requires `id` (string) — call list_reports for report ids.", kReportNotFound),
    built("pin_report", "PATCH", "/api/reports/{id}", &pin_body,
          "pin_report requires `id` (string) — call list_reports for report ids.", nullptr, kReportNotFound),
    {"clear_unpinned_reports", Road::Forward, "POST", "/api/reports/clear-unpinned", BodyKind::Empty},
    post("convert_dataset", "/api/convert"),
    post("rl_train", "/api/rl/train"),
    post("rl_train_multi", "/api/rl/train-multi"),
    post("rl_predict_multi", "/api/rl/predict-multi"),
    post("rl_evaluate", "/api/rl/evaluate"),
    post("rl_predict", "/api/rl/predict"),
});

// The text of a body sent as `kind` (made by `build`) with its keys in the order the agent gave them (`sent`: the
// arguments as written), where known: a route reads a document in that order, as the command line reads its file,
// and so names the same first fault. Bodies built of chosen arguments hold no document and keep byte order.
std::string agent_order_text(BodyKind kind, BodyFn build, const nlohmann::json& body, const JsonValue* sent) {
  if (!sent) return compact(body);
  if (kind == BodyKind::Arguments) return to_json_in_order(body, sent);
  std::optional<JsonValue> order;
  if (build == &strategy_and_rest) order = rest_order(*sent);
  if (build == &strategy_with_settings) order = settings_order(*sent);
  return to_json_in_order(body, order ? &*order : nullptr);
}

struct ForwardRequest {
  std::string method;
  std::string path;  // with its query
  std::optional<std::string> body;
};

// The row whose route is given every argument in its body (as the body, or put into the document it sends), for
// its own reader to judge every key.
bool sends_arguments(const ToolRoute& row) {
  return row.body == BodyKind::Arguments || row.build == &strategy_and_rest || row.build == &strategy_with_settings;
}

// The tool that reads its arguments itself, so it names those its schema does not list: every other hands each
// argument to a reader that names what it leaves unread, once.
bool names_unlisted_arguments(const ToolRoute& row) {
  switch (row.road) {
    case Road::Forward:
      return !sends_arguments(row);
    case Road::Community:
    case Road::InProcess:
      return !row.hands_arguments_on;
  }
  return true;
}

// The arguments of a tool that reads them itself that nothing reads: those its schema does not list, but for one
// it reads all the same.
std::vector<std::string> unread_arguments(const ToolRoute& row, const nlohmann::json& arguments) {
  if (!names_unlisted_arguments(row)) return {};
  std::vector<std::string> out = unlisted_arguments(row.name, arguments);
  if (!row.also_reads.empty()) std::erase(out, row.also_reads);
  return out;
}

// What the tool does by default that cannot be undone: a community tool's own words, a forward's its route's.
std::string_view destroys(const ToolRoute& row) {
  if (row.road != Road::Forward) return row.destroys;
  // The route's row by its method and path: "/api/reports/{id}" is the table's "/api/reports/:id".
  std::string path(row.path);
  if (const std::size_t at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, ":id");
  return api_route_destroys(row.method, path);
}

// The forwarded row whose body holds argument values: the arguments, or a body built of them.
bool sends_values(const ToolRoute& row) {
  return row.road == Road::Forward && (row.body == BodyKind::Arguments || row.body == BodyKind::Built);
}

// The one request a forwarded row sends for these arguments, or the tool error text that refuses the call.
std::expected<ForwardRequest, std::string> forward_request(const ToolRoute& row, const nlohmann::json& args,
                                                           const JsonValue* sent) {
  if (row.check && !row.check(args)) return std::unexpected(std::string(row.message));
  ForwardRequest out;
  out.method = row.method;
  out.path = row.path;
  if (const std::size_t at = out.path.find("{id}"); at != std::string::npos) {
    const std::string* id = string_member(args, row.id_arg);
    if (!id) return std::unexpected(std::string(row.message));
    if (has_control_character(*id)) return std::unexpected(control_character_message(row.name, row.id_arg));
    out.path.replace(at, 4, percent_encode(*id));
  }
  if (row.query) {
    auto query = row.query(row.name, args);
    if (!query) return std::unexpected(std::move(query.error()));
    if (!query->empty()) out.path += '?' + *query;
  }
  switch (row.body) {
    case BodyKind::None:
      break;
    case BodyKind::Arguments:
      out.body = agent_order_text(row.body, row.build, args, sent);
      break;
    case BodyKind::Empty:
      out.body = "{}";
      break;
    case BodyKind::Built: {
      auto body = row.build(row.name, args);
      if (!body) return std::unexpected(std::move(body.error()));
      out.body = agent_order_text(row.body, row.build, *body, sent);
      break;
    }
  }
  return out;
}

const ToolRoute* find_route(std::string_view name) {
  for (const auto& r : kToolRoutes)
    if (r.name == name) return &r;
  return nullptr;
}

McpHttpCall own_call(const McpContext& ctx, std::string method, std::string_view path) {
  McpHttpCall call;
  call.method = std::move(method);
  call.url = ctx.state->api_base_url + std::string(path);
  call.api_key = ctx.state->api_key;
  call.timeout = mcp_forward_timeout();
  call.cancelled = ctx.cancelled;
  call.caller = ctx.caller;
  call.own_route = true;
  call.service = "the server's own route";
  call.timeout_setting = "ZEPH_MCP_FORWARD_TIMEOUT_SECS";
  return call;
}

// A call that stopped waiting has not stopped its route: the job the route started goes on, and the agent can
// only find it again by its id.
void name_running_job(const McpContext& ctx, ToolOutcome& outcome) {
  if (outcome.kind != ToolOutcome::Kind::Error || ctx.caller.empty() || !ctx.state || !ctx.state->jobs) return;
  if (ctx.cancelled && ctx.cancelled->load()) return;
  if (auto job = ctx.state->jobs->job_of_caller(ctx.caller))
    outcome.text += fmt::format(
        "; its job '{}' keeps running: list_jobs shows it, get_job_result gives its result once done, cancel_job "
        "stops it",
        *job);
}

// The not-found text with each "{key}" replaced by the string argument `key`.
std::string fill_arguments(std::string_view text, const nlohmann::json& args) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('{', at);
    const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) break;
    out += text.substr(at, open - at);
    const std::string* value = string_member(args, text.substr(open + 1, close - open - 1));
    out += value ? std::string_view(*value) : text.substr(open, close - open + 1);
    at = close + 1;
  }
  out += text.substr(std::min(at, text.size()));
  return out;
}

using Done = std::function<void(std::string)>;

std::string task_failure_reply(const McpContext& ctx, const RpcId& id, const std::exception& e) {
  const std::uint64_t n = ctx.task_seq ? ctx.task_seq->fetch_add(1) + 1 : 0;
  return mcp_result(id, ToolOutcome::task_failure(fmt::format("task {} failed: {}", n, exception_text(e))));
}

// Runs a step of a tool; a step that throws answers the call with a task failure.
template <class F>
void guarded(const McpContext& ctx, const RpcId& id, const Done& done, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    done(task_failure_reply(ctx, id, e));
  }
}

// The call goes out and the caller's thread moves on; `then` runs when the answer (or the failure) is in.
void send(const McpContext& ctx, McpHttpCall call, McpHttpSender::Done then) {
  if (!call.admit) call.admit = ctx.admit;
  if (ctx.http) return ctx.http->send(std::move(call), std::move(then));
  then(mcp_http(call));
}

void work(const McpContext& ctx, std::function<void()> fn) {
  if (ctx.run_work) return ctx.run_work(std::move(fn));
  fn();
}

// Answers up to this size become replies where they arrived; larger ones are parsed or escaped on a worker, so the
// thread that drives every call in flight never spends milliseconds on one.
constexpr std::size_t kInlineAnswerBytes = 64 * 1024;

// `make` turns the outcome into the reply text.
void answer_with(const McpContext& ctx, const RpcId& id, ToolOutcome outcome, Done done,
                 std::function<std::string(ToolOutcome&)> make) {
  const bool large = outcome.text.size() > kInlineAnswerBytes;
  auto run = [ctx, id, outcome = std::move(outcome), done = std::move(done), make = std::move(make)]() mutable {
    guarded(ctx, id, done, [&] { done(make(outcome)); });
  };
  if (large)
    work(ctx, std::move(run));
  else
    run();
}

void forward(const McpContext& ctx, const RpcId& id, std::string method, std::string_view path,
             std::optional<std::string> body, Done done, std::string not_found = {}) {
  McpHttpCall call = own_call(ctx, std::move(method), path);
  call.body = std::move(body);
  send(ctx, std::move(call), [ctx, id, done = std::move(done), not_found](ToolOutcome outcome) mutable {
    name_running_job(ctx, outcome);
    answer_with(ctx, id, std::move(outcome), std::move(done), [id, not_found](ToolOutcome& o) {
      if (!not_found.empty() && o.kind == ToolOutcome::Kind::Text && o.http_status == 404 && o.text.empty())
        return tool_result_reply(id, not_found, true);
      return mcp_result(id, o);
    });
  });
}

// ---- in-process tools ----

void ai_run_backtest(const McpContext& ctx, const RpcId& id, const nlohmann::json& args, const JsonValue* sent,
                     Done done) {
  auto strategy = strategy_with_settings("ai_run_backtest", args);
  if (!strategy) return done(tool_error(id, strategy.error()));
  McpHttpCall call = own_call(ctx, "POST", "/api/run-backtest");
  call.body = agent_order_text(BodyKind::Built, &strategy_with_settings, *strategy, sent);
  send(ctx, std::move(call), [ctx, id, done = std::move(done)](ToolOutcome outcome) mutable {
    answer_with(ctx, id, std::move(outcome), std::move(done), [id](ToolOutcome& o) {
      if (o.kind != ToolOutcome::Kind::Text) return mcp_result(id, o);
      if (o.http_status >= 300 && o.text.empty())
        return tool_result_reply(id, fmt::format("HTTP {}", o.http_status), true);
      std::string text = compact_backtest_json(o.text);
      const bool failed = o.http_status >= 300 || text.find(R"("status":"error")") != std::string::npos;
      return tool_result_reply(id, text, failed);
    });
  });
}

// The parent's family, read from the hypotheses list answer; empty when it cannot be found.
std::string parent_family(const ToolOutcome& lookup, const std::string& parent) {
  if (lookup.kind != ToolOutcome::Kind::Text || lookup.http_status >= 300) return {};
  auto doc = parse_generic(lookup.text);
  if (!doc || !doc->is_object()) return {};
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_array()) return {};
  for (const auto& card : *data) {
    const std::string* cid = string_member(card, "id");
    if (!cid || *cid != parent) continue;
    const std::string* f = string_member(card, "family");
    return f ? *f : std::string();
  }
  return {};
}

void derive_hypothesis(const McpContext& ctx, const RpcId& id, const nlohmann::json& args, Done done) {
  const std::string* parent = string_member(args, "parent_id");
  const std::string* mutation = string_member(args, "mutation");
  const std::string* title = string_member(args, "title");
  if (!parent || !mutation || !title)
    return done(tool_error(id, "derive_hypothesis requires `parent_id`, `mutation`, and `title`."));
  nlohmann::json card = nlohmann::json::object();
  card["title"] = *title;
  card["parent_id"] = *parent;
  card["mutation"] = *mutation;
  const std::string* status = string_member(args, "status");
  card["status"] = status ? *status : std::string("active");
  for (const char* key : {"summary", "report_ids", "evidence", "next_experiment", "flags"})
    if (const nlohmann::json* m = member(args, key)) card[key] = *m;
  send(ctx, own_call(ctx, "GET", "/api/hypotheses"),
       [ctx, id, done = std::move(done), card = std::move(card), parent = *parent](ToolOutcome lookup) mutable {
         // The list is parsed on a worker when large; the card's POST then goes out like any forward.
         const bool large = lookup.text.size() > kInlineAnswerBytes;
         auto post = [ctx, id, done, card = std::move(card), parent, lookup = std::move(lookup)]() mutable {
           guarded(ctx, id, done, [&] {
             card["family"] = parent_family(lookup, parent);
             forward(ctx, id, "POST", "/api/hypotheses", compact(card), done);
           });
         };
         if (large)
           work(ctx, std::move(post));
         else
           post();
       });
}

void in_process(const McpContext& ctx, const RpcId& id, std::string_view name, const nlohmann::json& args,
                const JsonValue* sent, Done done) {
  if (name == "get_ai_instructions") {
    // Reads the stores and asks the memory service: a worker's job.
    return work(ctx, [ctx, id, done = std::move(done)] {
      guarded(ctx, id, done, [&] {
        const std::string context = context_text(research_plan_of(ctx));
        done(tool_result_reply(id, instructions_tool_text(context, feature_list_text(*ctx.state)), false));
      });
    });
  }
  if (name == "ai_run_backtest") return ai_run_backtest(ctx, id, args, sent, std::move(done));
  if (name == "derive_hypothesis") return derive_hypothesis(ctx, id, args, std::move(done));
  if (name == "load_dataset")
    return work(ctx, [ctx, id, args, done = std::move(done)] {
      WaitBudget budget;  // the call's waits for the dataset and the reports' lock, all together
      guarded(ctx, id, done, [&] { done(mcp::load_dataset(ctx, id, args)); });
    });
  // The rest only touch a queue or a lock for a moment and answer where they are called.
  if (name == "execute_ui_action") return done(mcp::execute_ui_action(ctx, id, args));
  if (name == "report_research_event") return done(mcp::report_research_event(ctx, id, args));
  if (name == "cancel_job") return done(mcp::cancel_job(ctx, id, args));
  done(tool_result_reply(id, post_template_text(), false));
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

// The error text for a prompt name that is not ours; nothing for ours, or for no name (the one prompt).
bool is_protocol_method(std::string_view method) {
  return method == "initialize" || method == "ping" || method == "tools/list" || method == "prompts/list" ||
         method == "prompts/get";
}

std::optional<std::string> unknown_prompt(const std::optional<nlohmann::json>& params) {
  if (!params || !params->is_object()) return std::nullopt;
  auto name = params->find("name");
  if (name == params->end() || name->is_null()) return std::nullopt;
  if (name->is_string() && name->get_ref<const std::string&>() == "quant_researcher") return std::nullopt;
  return fmt::format("Unknown prompt: '{}'. prompts/list names the one prompt, 'quant_researcher'.",
                     name->is_string() ? name->get_ref<const std::string&>() : compact(*name));
}

// The tools whose arguments are a settings-reading route's request: each takes every setting its route reads, and
// one the catalogue does not describe in its own words is described by the settings table, so a new setting
// reaches these schemas without a line here.
constexpr std::pair<std::string_view, SettingRoute> kSettingTools[] = {
    {"load_dataset", SettingRoute::LoadData},
    {"fetch_market_data", SettingRoute::FetchData},
    {"start_research_autopilot", SettingRoute::Autopilot},
    {"run_pattern_experiment", SettingRoute::PatternExperiment},
    {"run_feature_lab", SettingRoute::FeatureLab},
    {"monte_carlo", SettingRoute::MonteCarlo},
    {"portfolio", SettingRoute::Portfolio},
};

void add_route_settings(nlohmann::json& tools) {
  for (nlohmann::json& tool : tools) {
    if (!tool.is_object()) continue;
    const std::string name = tool.value("name", std::string());
    for (const auto& [tool_name, route] : kSettingTools) {
      if (tool_name != name) continue;
      nlohmann::json& properties = tool["inputSchema"]["properties"];
      for (const SettingSpec& s : engine_settings())
        if (reads_setting(s, route) && !properties.contains(s.key))
          properties[std::string(s.key)] = setting_json_schema(s);
    }
  }
}

}  // namespace

const std::string& tool_catalogue_text() {
  static const std::string text = [] {
    const std::string_view raw(reinterpret_cast<const char*>(kToolCatalogueJson), kToolCatalogueJsonSize);
    auto tools = parse_generic(raw);
    if (!tools) throw std::logic_error("tool catalogue does not parse: " + tools.error().text());
    add_route_settings(*tools);
    nlohmann::json result = nlohmann::json::object();
    result["tools"] = std::move(*tools);
    return compact(result);
  }();
  return text;
}

std::vector<std::string_view> routed_tool_names() {
  std::vector<std::string_view> out;
  out.reserve(kToolRoutes.size());
  for (const auto& r : kToolRoutes) out.push_back(r.name);
  return out;
}

bool sends_argument_body(std::string_view tool) {
  const ToolRoute* row = find_route(tool);
  return row && sends_values(*row);
}

std::string_view tool_destroys(std::string_view tool) {
  const ToolRoute* row = find_route(tool);
  return row ? destroys(*row) : std::string_view();
}

bool route_tool_call_async(const McpContext& ctx, const RpcId& id, std::string_view name, const nlohmann::json& given,
                           std::function<void(std::string)> done, const JsonValue* sent, const CallKeysUnread* beside) {
  const ToolRoute* route = find_route(name);
  if (!route) return false;
  static const nlohmann::json kNoArguments = nlohmann::json::object();
  static const CallKeysUnread kNothingBeside;
  const nlohmann::json& arguments = given.is_null() ? kNoArguments : given;
  const CallKeysUnread& outside = beside ? *beside : kNothingBeside;
  const std::vector<std::string> unread = unread_arguments(*route, arguments);
  const std::string_view cannot_undo = destroys(*route);
  // Whatever the call answers, a refusal included, says which of its arguments nothing read.
  if (!unread.empty() && cannot_undo.empty())
    done = [done = std::move(done), words = unread_key_warnings(unread)](std::string reply) {
      done(with_tool_warnings(std::move(reply), words));
    };
  guarded(ctx, id, done, [&] {
    // Arguments that are no object name nothing: run on them, a tool would act on its defaults (a prune that
    // deletes, a search sent out) for a call that asked for none of it.
    if (!arguments.is_object())
      return done(jsonrpc_error(id, -32602, "Invalid params: a tool's `arguments` must be an object."));
    // A misspelt `dry_run` or `publish` is no sign the agent meant the default: nothing is deleted or sent on it.
    // Nor is one put beside the arguments, in the message or on its URL, where no tool reads anything.
    if (!cannot_undo.empty() && (!unread.empty() || !outside.empty()))
      return done(tool_error(id, fmt::format("{}: {}", name,
                                             unread_key_refusal_text({{unread, KeyPlace::Body},
                                                                      {outside.params, KeyPlace::CallParams},
                                                                      {outside.message, KeyPlace::Message},
                                                                      {outside.query, KeyPlace::Query}},
                                                                     cannot_undo))));
    // Every tool reads its arguments by its catalogue schema: a value of another type, outside its list or under
    // its minimum is refused by its key, never read as absent (a string `limit` as "all trades", "false" as
    // publishing a draft) or sent on as given.
    if (auto wrong = argument_type_error(name, arguments)) return done(tool_error(id, *wrong));
    switch (route->road) {
      case Road::Forward: {
        auto request = forward_request(*route, arguments, sent);
        if (!request) return done(tool_error(id, request.error()));
        return forward(ctx, id, std::move(request->method), request->path, std::move(request->body), done,
                       fill_arguments(route->not_found, arguments));
      }
      case Road::Community: {
        auto call = community_request(name, id, arguments);
        if (!call) return done(std::move(call.error()));
        return send(ctx, std::move(*call), [ctx, id, done, name = std::string(name)](ToolOutcome outcome) mutable {
          answer_with(ctx, id, std::move(outcome), std::move(done),
                      [id, name](ToolOutcome& o) { return community_reply(name, id, std::move(o)); });
        });
      }
      case Road::InProcess:
        return in_process(ctx, id, name, arguments, sent, done);
    }
  });
  return true;
}

namespace {

// Waits for an asynchronous answer on the calling thread (tests, tools and fuzzing call the dispatcher this way).
template <class T, class Start>
T wait_for(Start&& start) {
  std::promise<T> promise;
  auto future = promise.get_future();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  start([&promise, answered](T value) {
    if (!answered->exchange(true)) promise.set_value(std::move(value));
  });
  return future.get();
}

}  // namespace

std::optional<std::string> route_tool_call(const McpContext& ctx, const RpcId& id, std::string_view name,
                                           const nlohmann::json& arguments) {
  if (!find_route(name)) return std::nullopt;
  return wait_for<std::string>(
      [&](std::function<void(std::string)> done) { route_tool_call_async(ctx, id, name, arguments, std::move(done)); });
}

void dispatch_mcp_request(const McpContext& ctx, const McpRequest& request, ReplyFn reply) {
  // Whatever goes wrong inside a tool, the agent hears exactly once.
  auto once = std::make_shared<std::atomic<bool>>(false);
  ReplyFn done = [once, reply = std::move(reply)](std::optional<std::string> text) {
    if (!once->exchange(true)) reply(std::move(text));
  };
  // Not a request by the JSON-RPC rules: an error with a null id, as the id cannot be trusted.
  if (!mcp_request_is_valid(request)) return done(jsonrpc_error(RpcId(), -32600, "Invalid Request"));
  // A notification (no id) is never answered, and nothing it asks for is run but what the transport does for it
  // (withdrawing a request): a tool call without an id would do work whose outcome nobody hears.
  if (!request.id) return done(std::nullopt);
  const RpcId id = request.id_text ? RpcId::verbatim(*request.id_text) : RpcId(*request.id);
  const std::string& method = request.method;
  if (method.starts_with("notifications/")) return done(std::nullopt);
  // JSON-RPC's params are an object or an array when given; the methods that read none still refuse another
  // shape. tools/call answers its own, as it reads the name from them.
  const bool params_shaped =
      !request.params || request.params->is_null() || request.params->is_object() || request.params->is_array();
  if (!params_shaped && is_protocol_method(method))
    return done(jsonrpc_error(id, -32602, "Invalid params: `params` must be an object or an array."));
  if (method == "initialize") return done(jsonrpc_success(id, initialize_result()));
  if (method == "ping") return done(jsonrpc_success(id, "{}"));
  if (method == "tools/list") return done(jsonrpc_success(id, tool_catalogue_text()));
  if (method == "prompts/list")
    return done(jsonrpc_success(id, R"json({"prompts":[{"description":"Initialize agent as Quant Researcher )json"
                                    R"json((fetches context from daemon)","name":"quant_researcher"}]})json"));
  if (method == "prompts/get") {
    if (auto unknown = unknown_prompt(request.params)) return done(jsonrpc_error(id, -32602, *unknown));
    return work(ctx, [ctx, id, done] {
      guarded(
          ctx, id, [&](std::string text) { done(std::move(text)); },
          [&] { done(jsonrpc_success(id, prompt_result(ctx))); });
    });
  }
  if (method != "tools/call") return done(jsonrpc_error(id, -32601, "Method not found"));
  if (!request.params || request.params->is_null())
    return done(jsonrpc_error(id, -32602, "tools/call requires params {name, arguments}"));
  const nlohmann::json& params = *request.params;
  std::string name;
  nlohmann::json arguments = nlohmann::json::object();
  if (params.is_object()) {
    if (const std::string* n = string_member(params, "name")) name = *n;
    if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  }
  if (!route_tool_call_async(
          ctx, id, name, arguments, [done](std::string text) { done(std::move(text)); }, request.arguments_sent.get(),
          &request.unread_keys))
    done(jsonrpc_error(id, -32602, fmt::format("Unknown tool: '{}'. Call tools/list for available tools.", name)));
}

std::optional<std::string> handle_mcp_request(const McpContext& ctx, const McpRequest& request) {
  return wait_for<std::optional<std::string>>([&](std::function<void(std::optional<std::string>)> done) {
    dispatch_mcp_request(ctx, request, std::move(done));
  });
}

}  // namespace zeph
