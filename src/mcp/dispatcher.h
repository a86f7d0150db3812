// The agent endpoint's JSON-RPC dispatcher: protocol methods answered here, tool calls routed by name to a forward
// to the server's own API, an in-process tool or the community service.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "mcp/http_client.h"
#include "mcp/tool_result.h"

namespace zeph {

class AppStateCli;
class McpHttpSender;

// The keys a tool call carries outside its `arguments`, which no tool reads. A tool that deletes unless told
// otherwise is refused for any of them, as for a misspelt argument: an agent that put `dry_run` there meant it.
struct CallKeysUnread {
  std::vector<std::string> params;   // the params' keys beside `name`, `arguments` and `_meta`
  std::vector<std::string> message;  // the message's keys beside `jsonrpc`, `id`, `method` and `params`
  std::vector<std::string> query;    // the message URL's query keys that the transport does not read
  bool empty() const { return params.empty() && message.empty() && query.empty(); }
};

struct McpRequest {
  std::string jsonrpc;
  // Missing or null: no id. An integer past every number type is a float here (an infinity past the double range):
  // id_text says what it was, and the reply echoes that.
  std::optional<nlohmann::json> id;
  std::string method;
  std::optional<nlohmann::json> params;
  // The id member's text exactly as the body wrote it ("null" included); read from the body by raw_request_id, not
  // by the record reader. Absent: the body had no id member, or the request came from inside the process.
  std::optional<std::string> id_text;
  // A tool call's `arguments` object as the body wrote it, its keys in the agent's order (which the generic value
  // does not keep); null for any other request, or one from inside the process.
  std::shared_ptr<const JsonValue> arguments_sent;
  // The keys beside those a tool call reads: a tools/call body's in the order written, and the URL's query keys that
  // the transport posting the message leaves unread. Empty for a request from inside the process.
  CallKeysUnread unread_keys;
};
template <>
struct JsonRecord<McpRequest> {
  static constexpr std::string_view name = "McpRequest";
  static constexpr auto fields =
      std::make_tuple(json_field("jsonrpc", &McpRequest::jsonrpc), json_field("id", &McpRequest::id, JsonOutOfRangeKept),
                      json_field("method", &McpRequest::method), json_field("params", &McpRequest::params));
};

// The text of the request's id member as the body wrote it: the top-level "id" of an object, the second value of
// the array form. Nothing when there is none. The body is one the record reader accepted.
std::optional<std::string> raw_request_id(std::string_view body);
// The request a posted body carries (its id's text kept), or the JSON-RPC error reply that answers a body which is
// no request: -32700 for text that is not JSON, -32600 for JSON that is not one request object, a batch among them
// (one error says batches are not supported). An array whose first value is a string is the positional form.
std::expected<McpRequest, std::string> read_mcp_message(std::string_view body);
// A JSON-RPC 2.0 request: `jsonrpc` "2.0", and an id (if any) that is a string or an integer.
bool mcp_request_is_valid(const McpRequest& request);

// "{tool}: `{key}` must be {type}." for the first argument whose JSON type the tool's catalogue schema does not
// allow (a null passes, as an absent argument); nothing when all fit.
std::optional<std::string> argument_type_error(std::string_view tool, const nlohmann::json& arguments);
// The arguments the tool's catalogue schema does not list, in the order given: a tool that builds its request from
// its listed arguments reads nothing from them.
std::vector<std::string> unlisted_arguments(std::string_view tool, const nlohmann::json& arguments);
// "{tool}: `{key}` is required ({type})." for the first key the tool's catalogue schema requires that is absent or
// null; nothing when all are given.
std::optional<std::string> missing_argument_error(std::string_view tool, const nlohmann::json& arguments);

// The research plan of the agent context pack (with its memory section when the memory service answers), built
// from the saved reports and hypotheses.
using ResearchPlanFn = std::function<nlohmann::json(AppStateCli& state)>;

struct McpContext {
  std::shared_ptr<AppStateCli> state{};
  ResearchPlanFn research_plan{};
  // Numbers the failed tool tasks in their messages ("task {n} failed: {what}").
  std::shared_ptr<std::atomic<std::uint64_t>> task_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Where the tools' requests go; null: each request runs on the thread that makes it.
  std::shared_ptr<McpHttpSender> http{};
  // Runs work that computes or reads files (a dataset load, the research plan, a large answer's compaction) away
  // from the thread that asked; empty: on that thread.
  std::function<void(std::function<void()>)> run_work{};
  // Set when the agent withdraws the request being answered: the calls it makes are dropped in flight.
  std::shared_ptr<const std::atomic<bool>> cancelled{};
  // The name the request's calls to the server's own routes carry (kCallerHeader), by which its job is found and
  // withdrawn; empty: none.
  std::string caller{};
  // Room for the request's answers as they arrive (McpHttpCall::admit): its session's bound on the bytes it holds.
  std::function<Admission(std::size_t bytes)> admit{};
};

// The reply as compact text, or nothing (notifications). Never fails for a tool's failure: that is a tool result
// with isError true.
using ReplyFn = std::function<void(std::optional<std::string>)>;

// Answers one message: `reply` runs exactly once, where the answer is complete. Nothing here waits: a tool that
// calls a route or a service hands its request to `ctx.http` and answers from its completion.
void dispatch_mcp_request(const McpContext& ctx, const McpRequest& request, ReplyFn reply);
// The same, waiting on the calling thread for the answer.
std::optional<std::string> handle_mcp_request(const McpContext& ctx, const McpRequest& request);

// The catalogue result {"tools":[...]} as compact text, built once.
const std::string& tool_catalogue_text();

// Every name that tools/call accepts, in catalogue order (the two feature-lab aliases included).
std::vector<std::string_view> routed_tool_names();
// Whether the tool's forward sends a body holding the agent's argument values (the arguments themselves, or a body
// built from them) for the route's body reader to judge: the server's own writing of them, whose refusals name the
// key path without a place.
bool sends_argument_body(std::string_view tool);

// What the tool does by default that cannot be undone ("deletes every unpinned report"); empty for a tool that
// deletes or sends nothing unless asked, or for no tool.
std::string_view tool_destroys(std::string_view tool);

// Runs one tool by name; false (and `done` never runs) when no tool bears the name. `sent`: the arguments as the agent
// wrote them, whose key order the requests the tool sends keep (read only during the call). `beside`: the call's keys
// outside its arguments (read only before the call starts).
bool route_tool_call_async(const McpContext& ctx, const RpcId& id, std::string_view name,
                           const nlohmann::json& arguments, std::function<void(std::string)> done,
                           const JsonValue* sent = nullptr, const CallKeysUnread* beside = nullptr);
// The same, waiting for the reply; nothing when no tool bears the name.
std::optional<std::string> route_tool_call(const McpContext& ctx, const RpcId& id, std::string_view name,
                                           const nlohmann::json& arguments);

}  // namespace zeph
