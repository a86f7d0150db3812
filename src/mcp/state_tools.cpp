// The agent tools that act on the server's state in place (see state_tools.h).
#include "mcp/state_tools.h"

#include <fmt/format.h>

#include <vector>

#include "base/ids.h"
#include "base/json_reader.h"
#include "data_api/data_api.h"
#include "mcp/arguments.h"
#include "server/extract.h"
#include "server/jobs.h"
#include "server/state.h"
#include "server/ui_events.h"

namespace zeph::mcp {

std::string execute_ui_action(const McpContext& ctx, const RpcId& id, const nlohmann::json& args) {
  const std::string* action = string_member(args, "action");
  if (!action) return tool_error(id, "execute_ui_action requires `action` (string).");
  enqueue_ui_action(ctx.state->ui_commands, ctx.state->events_tx, *action);
  return tool_result_reply(id, fmt::format("UI action '{}' queued.", *action), false);
}

std::string report_research_event(const McpContext& ctx, const RpcId& id, const nlohmann::json& args) {
  if (!string_member(args, "event_type"))
    return tool_error(id, "report_research_event requires `event_type` (string).");
  if (!string_member(args, "title")) return tool_error(id, "report_research_event requires `title` (string).");
  nlohmann::json event = args;
  event["type"] = "AGENT_RESEARCH_EVENT";
  if (event.value("source", nlohmann::json()).is_null()) event["source"] = "agent";
  if (event.value("timestamp", nlohmann::json()).is_null()) {
    const auto ms = unix_millis_now();
    event["timestamp"] = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
  }
  ctx.state->events_tx.send(compact(event));
  return tool_result_reply(id, "Research event broadcast to the MERVO app.", false);
}

std::string load_dataset(const McpContext& ctx, const RpcId& id, const nlohmann::json& args) {
  if (!string_member(args, "path"))
    return tool_error(id, "load_dataset requires `path` — absolute path to a CSV or .chunk file.");
  // The arguments are read as POST /api/load-data reads its body, so a key is typed, refused or named as unread in
  // one place; the keys it leaves unread are named after whatever the load answers.
  std::vector<std::string> unread;
  auto req = read_load_data_request(compact(args), BodyPlaces::KeyPathOnly, &unread);
  const std::vector<std::string> unread_words = unread_key_warnings(unread);
  auto answer = [&](std::string text, bool failed, std::vector<std::string> warnings = {}) {
    warnings.insert(warnings.end(), unread_words.begin(), unread_words.end());
    return tool_result_reply(id, with_warning_lines(std::move(text), warnings), failed);
  };
  if (!req) return answer("load_dataset: " + req.error().text, true);
  std::string restamp_error;
  auto loaded = do_load_dataset(*ctx.state, *req, &restamp_error);
  if (!loaded) return answer("Load error: " + loaded.error(), true);
  // The dataset stands, but the reports it re-stamped are not on disk: a failure, as POST /api/load-data says.
  if (!restamp_error.empty()) return answer(reports_not_restamped(restamp_error), true);
  auto summary = parse_generic(load_summary_json(**loaded));
  std::string rows = "0";
  std::string columns = "[]";
  if (summary && summary->is_object()) {
    if (auto it = summary->find("rows"); it != summary->end()) rows = compact(*it);
    if (auto it = summary->find("columns"); it != summary->end()) columns = compact(*it);
  }
  // What load-data's answer lists beside its success, the agent is told too, in the same order.
  return answer(fmt::format("Dataset loaded: {} bars. Available columns: {}", rows, columns), false,
                load_warnings(**loaded));
}

std::string cancel_job(const McpContext& ctx, const RpcId& id, const nlohmann::json& args) {
  const std::string* job = string_member(args, "id");
  if (!job) return tool_error(id, "cancel_job requires `id` (string) — call list_jobs for running job ids.");
  if (ctx.state->jobs->cancel(*job))
    return tool_result_reply(
        id, fmt::format("Cancellation requested for {}; the job stops at its next checkpoint.", *job), false);
  return tool_result_reply(id, fmt::format("No running job '{}'. It may have already finished — call list_jobs.", *job),
                           true);
}

}  // namespace zeph::mcp
