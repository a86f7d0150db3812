// The one reply form of every tool call and the JSON-RPC envelopes around it. Replies are written straight to
// compact text (members in byte order: "error"/"id"/"jsonrpc"/"result"), so a 57 KB catalogue is copied once,
// never parsed and re-rendered.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zeph {

// A request's id as its reply writes it. From a request's body it is the id's text exactly as sent, so an id that
// no number type holds (a 30-digit integer) comes back as it went; from a value, that value written compactly.
class RpcId {
 public:
  RpcId() = default;
  RpcId(const nlohmann::json& id);                    // NOLINT: implicit on purpose, in-process callers pass a value
  RpcId(long long id) : text_(std::to_string(id)) {}  // NOLINT: and a number
  static RpcId verbatim(std::string text);
  const std::string& text() const { return text_; }

 private:
  std::string text_ = "null";
};

// What a tool's work produced; the input of mcp_result.
struct ToolOutcome {
  enum class Kind : std::uint8_t { Text, Error, TaskFailure } kind = Kind::Text;
  std::string text;
  // The status of the HTTP answer the text came from, when it came from one; 0 otherwise.
  long http_status = 0;

  static ToolOutcome answer(std::string t, long status = 0) { return {Kind::Text, std::move(t), status}; }
  static ToolOutcome error(std::string m) { return {Kind::Error, std::move(m), 0}; }
  static ToolOutcome task_failure(std::string d) { return {Kind::TaskFailure, std::move(d), 0}; }
};

// The four markers of a failed answer, found by plain substring search.
bool text_marks_error(std::string_view text);

std::string jsonrpc_success(const RpcId& id, std::string_view result_json);
std::string jsonrpc_error(const RpcId& id, int code, std::string_view message);
// {"content":[{"text":T,"type":"text"}],"isError":b} inside a success reply.
std::string tool_result_reply(const RpcId& id, std::string_view text, bool is_error);

// Text: flagged by the markers, or by an HTTP status of 300 or more (an empty body then reads "HTTP <code>").
// Error message and task failure: "Error: " and the text, flagged.
std::string mcp_result(const RpcId& id, const ToolOutcome& outcome);
// A refused call: the message unchanged, flagged.
std::string tool_error(const RpcId& id, std::string_view message);

// A tool's text followed by one "warning: …" line per warning.
std::string with_warning_lines(std::string text, const std::vector<std::string>& warnings);
// A tool reply (as tool_result_reply and mcp_result write it) whose text says `warnings` too: in the text's top-level
// `warnings` list when the text is a JSON object, else as "warning: …" lines after it. A JSON-RPC error, which has no
// text, stays as it is.
std::string with_tool_warnings(std::string reply, const std::vector<std::string>& warnings);

}  // namespace zeph
