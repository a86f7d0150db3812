// Tool results and JSON-RPC replies as compact text.
#include "mcp/tool_result.h"

#include <fmt/format.h>

#include "base/json_scan.h"
#include "base/json_writer.h"
#include "server/extract.h"

namespace zeph {

// Matching is by exact bytes, so the JSON markers are found only in compact text with no space
// after the colon. The status markers stop at the first digit: `"statusCode":4` matches 404 and
// 422 alike.
bool text_marks_error(std::string_view text) {
  return text.find(R"("status":"error")") != std::string_view::npos ||
         text.find("not available") != std::string_view::npos ||
         text.find(R"("statusCode":4)") != std::string_view::npos ||
         text.find(R"("statusCode":5)") != std::string_view::npos;
}

RpcId::RpcId(const nlohmann::json& id) {
  // The member starts out as "null", which has to go before the writer adds the value's text.
  text_.clear();
  JsonWriter w(text_);
  w.value(id);
}

// Nothing is checked or quoted here, and replies paste the text in raw, so it must already be one
// complete JSON value: a string id comes with its quotes.
RpcId RpcId::verbatim(std::string text) {
  RpcId id;
  id.text_ = std::move(text);
  return id;
}

namespace {

void append_id_and_version(std::string& out, const RpcId& id) {
  out += "\"id\":";
  out += id.text();
  out += ",\"jsonrpc\":\"2.0\"";
}

}  // namespace

std::string jsonrpc_success(const RpcId& id, std::string_view result_json) {
  std::string out;
  // The fixed parts take 33 bytes, which leaves 15 for the id; a longer id only costs a
  // reallocation.
  out.reserve(result_json.size() + 48);
  out += '{';
  append_id_and_version(out, id);
  out += ",\"result\":";
  out += result_json;
  out += '}';
  return out;
}

std::string jsonrpc_error(const RpcId& id, int code, std::string_view message) {
  std::string out = fmt::format("{{\"error\":{{\"code\":{},\"message\":", code);
  append_json_string(out, message);
  out += "},";
  append_id_and_version(out, id);
  out += '}';
  return out;
}

std::string tool_result_reply(const RpcId& id, std::string_view text, bool is_error) {
  std::string result;
  result.reserve(text.size() + 64);
  result += "{\"content\":[{\"text\":";
  append_json_string(result, text);
  result += ",\"type\":\"text\"}],\"isError\":";
  result += is_error ? "true" : "false";
  result += '}';
  return jsonrpc_success(id, result);
}

std::string mcp_result(const RpcId& id, const ToolOutcome& outcome) {
  switch (outcome.kind) {
    case ToolOutcome::Kind::Error:
    case ToolOutcome::Kind::TaskFailure:
      return tool_result_reply(id, "Error: " + outcome.text, true);
    case ToolOutcome::Kind::Text:
      break;
  }
  // A refusal by status must not pass as success just because its body lacks the words we look for.
  if (outcome.http_status >= 300) {
    if (outcome.text.empty()) return tool_result_reply(id, fmt::format("HTTP {}", outcome.http_status), true);
    return tool_result_reply(id, outcome.text, true);
  }
  // A status of 0 (no HTTP answer) also ends here, so such a text is judged by its markers alone.
  return tool_result_reply(id, outcome.text, text_marks_error(outcome.text));
}

std::string tool_error(const RpcId& id, std::string_view message) { return tool_result_reply(id, message, true); }

std::string with_warning_lines(std::string text, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) text += (text.empty() ? "warning: " : "\nwarning: ") + w;
  return text;
}

std::string with_tool_warnings(std::string reply, const std::vector<std::string>& warnings) {
  // Quotes inside a string are escaped, so this run of bytes stands only where tool_result_reply put the text.
  static constexpr std::string_view kText = R"("result":{"content":[{"text":)";
  if (warnings.empty()) return reply;
  const std::size_t at = reply.find(kText);
  if (at == std::string::npos) return reply;
  // The range from `start` to `end` takes in both quotes of the encoded text, so it parses as a
  // JSON string by itself and can be swapped for another encoded one. What follows it, `isError`
  // included, stays as it was: a warning never turns a success into a failure.
  const std::size_t start = at + kText.size();
  const std::size_t end = json_scan::skip_string(reply, start);
  std::string text = nlohmann::json::parse(std::string_view(reply).substr(start, end - start)).get<std::string>();
  if (!add_answer_warnings(text, warnings)) text = with_warning_lines(std::move(text), warnings);
  std::string encoded;
  append_json_string(encoded, text);
  reply.replace(start, end - start, encoded);
  return reply;
}

}  // namespace zeph
