// The community knowledge-base client: seven tools that call the outside service at ZEPH_WEB_URL, and the post
// template answered in-process.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/http_client.h"

namespace zeph {

// The request one of the seven service tools sends, or the reply that refuses the call before anything is sent.
std::expected<McpHttpCall, std::string> community_request(std::string_view name, const RpcId& id,
                                                          const nlohmann::json& arguments);
// The tool's reply from what the service answered.
std::string community_reply(std::string_view name, const RpcId& id, ToolOutcome outcome);
inline constexpr std::string_view kCommunityService = "the community knowledge base";
bool is_community_tool(std::string_view name);

// Drops "content" and "backtestResults" from every object of an "articles" array; a JSON answer is re-written
// compactly, anything else returned unchanged.
std::string compact_articles(std::string_view text);

// The post template document, compact.
const std::string& post_template_text();

inline constexpr std::string_view kCommunityNotConfigured =
    "the community knowledge base is not configured (set ZEPH_WEB_URL)";

}  // namespace zeph
