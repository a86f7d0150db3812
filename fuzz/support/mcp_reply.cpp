// The agent endpoint's reply shape.
#include "support/mcp_reply.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zeph::fuzz {

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "mcp reply: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

std::string_view written_text(std::string_view text, const JsonValue& v) {
  // A position is a line and the bytes before it on that line; lines end at '\n' only.
  const auto offset = [&](JsonPos p) {
    std::size_t at = 0;
    for (std::uint32_t line = 1; line < p.line; ++line) at = text.find('\n', at) + 1;
    return at + p.column;
  };
  const std::size_t begin = offset(v.begin);
  return text.substr(begin, offset(v.end) - begin);
}

bool integer_text(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

void check_mcp_reply(const std::string& text, std::string_view id_text) {
  auto parsed = zeph::parse_json(text);
  if (!parsed || parsed->kind != JsonValue::Kind::Object) fail("reply is not a JSON object:", text);
  // The id as the reply wrote it: an integer past 64 bits has no value to compare, only its digits.
  const JsonValue* id = parsed->find("id");
  if (!id || written_text(text, *id) != id_text) fail("id not echoed:", text);
  // Checked by its text above, the id is the one number of a reply that may be past the double range.
  nlohmann::json generic = zeph::to_generic(*parsed);
  nlohmann::json* reply = &generic;
  if ((*reply)["jsonrpc"] != "2.0") fail("jsonrpc", text);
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
