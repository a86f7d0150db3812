// The agent tools that act on the server's state in place, with no route between: the UI's queue, the event
// channel, the loaded dataset and the job registry.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "mcp/dispatcher.h"
#include "mcp/tool_result.h"

namespace zeph::mcp {

// Each answers the call with its whole reply.
std::string execute_ui_action(const McpContext& ctx, const RpcId& id, const nlohmann::json& args);
std::string report_research_event(const McpContext& ctx, const RpcId& id, const nlohmann::json& args);
// Reads the files and holds the load: run it on a worker.
std::string load_dataset(const McpContext& ctx, const RpcId& id, const nlohmann::json& args);
std::string cancel_job(const McpContext& ctx, const RpcId& id, const nlohmann::json& args);

}  // namespace zeph::mcp
