// The shape every reply of the agent endpoint must have, for the targets that drive it.
#pragma once

#include <string>
#include <string_view>

#include "base/json_reader.h"

namespace zeph::fuzz {

// The bytes of `text` that the parsed value `v` was read from, found by the positions the reader records.
std::string_view written_text(std::string_view text, const JsonValue& v);

// Whether a written number is an integer: digits only, after an optional minus. Such an id is echoed whatever its
// length; any other number is no id.
bool integer_text(std::string_view text);

// Aborts unless `text` is one JSON-RPC reply whose id is written exactly `id_text` ("null" for none): an error with
// an integer code and a message, or a result (a tool's result being one text content item and its error flag).
void check_mcp_reply(const std::string& text, std::string_view id_text);

}  // namespace zeph::fuzz
