// Outgoing calls of the agent endpoint (to the server's own API and to the community service) and the small
// routines that shape what they send and what they answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/http_client.h"
#include "mcp/tool_result.h"

namespace zeph {

// ZEPH_MCP_FORWARD_TIMEOUT_SECS: "+"? digits as u64, else 300; clamped to [1, 86400] seconds.
std::chrono::seconds mcp_forward_timeout();
std::chrono::seconds parse_forward_timeout(std::optional<std::string_view> value, std::uint64_t fallback = 300);
// ZEPH_MCP_SERVICE_TIMEOUT_SECS, the whole-call limit of the outside services the tools call: read as the forward
// time-out is, default 30.
inline constexpr std::string_view kServiceTimeoutSetting = "ZEPH_MCP_SERVICE_TIMEOUT_SECS";
std::chrono::seconds mcp_service_timeout();

// Percent-encoding of one path segment or query value: unreserved characters kept, every other byte %XX.
std::string percent_encode(std::string_view text);
// A control character (U+0000-U+001F, U+007F) anywhere in the text.
bool has_control_character(std::string_view text);
// "{tool}: `{argument}` must not contain control characters."
std::string control_character_message(std::string_view tool, std::string_view argument);

std::expected<nlohmann::json, std::string> strategy_json_arg(const nlohmann::json& arguments);
std::string query_string_from_args(const nlohmann::json& arguments, const std::vector<std::string_view>& names);
// The agent's copy of a backtest answer: large arrays reduced to their length, a top-level "metrics" summary,
// shrunk to 40000 bytes by write_within (a text that is not JSON: its first 8000 characters). Reads the text once
// without building the arrays it drops.
std::string compact_backtest_json(std::string_view text);
inline constexpr std::size_t kCompactLimit = 40000;
// The value as compact JSON of at most `limit` bytes that always parses: when the whole text is longer, arrays keep
// fewer first and last entries (with the count left out between them), then the largest members other than
// "metrics" give way to their size.
std::string write_within(const nlohmann::json& value, std::size_t limit);
// The same answer through a whole parse of the text: the road for texts the streamed reading leaves alone.
std::string compact_backtest_json_whole(std::string_view text);
void strip_large_arrays(nlohmann::json& value);

// The first `n` code points of a text (whole text when shorter).
std::string_view first_code_points(std::string_view text, std::size_t n);

}  // namespace zeph
