// The agent endpoint's JSON-RPC dispatcher: protocol methods answered here, tool calls routed by name to a forward
// to the server's own API, an in-process tool or the community service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"

namespace zeph {

class AppStateCli;

struct McpRequest {
  std::string jsonrpc;
  std::optional<nlohmann::json> id;  // missing or null: no id
  std::string method;
  std::optional<nlohmann::json> params;
};
template <>
struct JsonRecord<McpRequest> {
  static constexpr std::string_view name = "McpRequest";
  static constexpr auto fields =
      std::make_tuple(json_field("jsonrpc", &McpRequest::jsonrpc), json_field("id", &McpRequest::id),
                      json_field("method", &McpRequest::method), json_field("params", &McpRequest::params));
};

// The research plan of the agent context pack (with its memory section when the memory service answers), built
// from the saved reports and hypotheses.
using ResearchPlanFn = std::function<nlohmann::json(AppStateCli& state)>;

struct McpContext {
  std::shared_ptr<AppStateCli> state;
  ResearchPlanFn research_plan;
  // Numbers the failed tool tasks in their messages ("task {n} failed: {what}").
  std::shared_ptr<std::atomic<std::uint64_t>> task_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The reply as compact text, or nothing (notifications). Never throws for a tool's failure: that is a tool
// result with isError true.
std::optional<std::string> handle_mcp_request(const McpContext& ctx, const McpRequest& request);

// The catalogue result {"tools":[...]} as compact text, built once.
const std::string& tool_catalogue_text();

// Every name that tools/call accepts, in catalogue order (the two feature-lab aliases included).
std::vector<std::string_view> routed_tool_names();

// Runs one tool by name; nothing when no tool bears the name.
std::optional<std::string> route_tool_call(const McpContext& ctx, const nlohmann::json& id, std::string_view name,
                                           const nlohmann::json& arguments);

}  // namespace zeph
