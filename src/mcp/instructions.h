// The agent-facing texts: the instructions route, the get_ai_instructions tool and the research prompt. Each is a
// fixed text around two live parts, the research plan and the loaded dataset's feature list.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "mcp/dispatcher.h"
#include "server/http.h"

namespace zeph {

inline constexpr std::string_view kNoFeaturesText = "No features available. Load a dataset first!";

// Byte-sorted feature names of the loaded dataset's first row joined with ", ", or kNoFeaturesText.
std::string feature_list_text(const AppStateCli& state);
// The research plan pretty-printed ("{}" when it cannot be written).
std::string context_text(const nlohmann::json& research_plan);

std::string instructions_route_text(std::string_view context, std::string_view features);
std::string instructions_tool_text(std::string_view context, std::string_view features);
std::string research_prompt_text(std::string_view context, std::string_view features);

// The research plan through the context's provider, or an empty object.
nlohmann::json research_plan_of(const McpContext& ctx);

// GET /api/ai-instructions: the route text in the success envelope.
Reply ai_instructions_handler_cli(HttpRequest& req, const McpContext& ctx);

}  // namespace zeph
