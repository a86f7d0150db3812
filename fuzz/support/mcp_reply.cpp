// The agent endpoint's reply shape.
#include "support/mcp_reply.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json_reader.h"

namespace zeph::fuzz {

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "mcp reply: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

void check_mcp_reply(const std::string& text, const nlohmann::json& id) {
  auto reply = zeph::parse_generic(text);
  if (!reply || !reply->is_object()) fail("reply is not a JSON object:", text);
  if ((*reply)["jsonrpc"] != "2.0") fail("jsonrpc", text);
  if ((*reply)["id"] != id) fail("id not echoed:", text);
  if (reply->contains("error")) {
    const auto& e = (*reply)["error"];
    if (!e["code"].is_number_integer() || !e["message"].is_string() || e.size() != 2) fail("error shape", text);
    return;
  }
  const auto& result = (*reply)["result"];
  if (result.contains("content")) {
    const auto& content = result["content"];
    if (!content.is_array() || content.size() != 1 || content[0]["type"] != "text" || !content[0]["text"].is_string() ||
        !result["isError"].is_boolean())
      fail("tool result shape", text);
  }
}

}  // namespace zeph::fuzz
