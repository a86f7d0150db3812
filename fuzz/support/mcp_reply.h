// The shape every reply of the agent endpoint must have, for the targets that drive it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zeph::fuzz {

// Aborts unless `text` is one JSON-RPC reply carrying `id`: an error with an integer code and a message, or a
// result (a tool's result being one text content item and its error flag).
void check_mcp_reply(const std::string& text, const nlohmann::json& id);

}  // namespace zeph::fuzz
