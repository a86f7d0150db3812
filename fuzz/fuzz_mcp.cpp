// An agent's message, from the posted bytes to the reply: the envelope reader, the dispatcher, each tool's argument
// checks and the builders that turn arguments into a route's path, query and body. Requests never reach a network:
// a stand-in client checks what would be sent and answers at once. Every message is answered by exactly one
// well-formed reply carrying the request's id (a null one for a body that is no request), or is a notification.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "mcp/dispatcher.h"
#include "mcp/http_client.h"
#include "server/extract.h"
#include "server/state.h"
#include "support/mcp_reply.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "mcp fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr std::string_view kCommunityBase = "http://127.0.0.1:9/community";

// Checks the request a tool would send and answers with a small success envelope holding arrays to compact.
class CheckingSender final : public zeph::McpHttpSender {
 public:
  explicit CheckingSender(std::string own_base) : own_base_(std::move(own_base)) {}
  void send(zeph::McpHttpCall call, Done done) override {
    const std::string_view url = call.url;
    if (!url.starts_with(own_base_ + "/api/") && !url.starts_with(std::string(kCommunityBase) + "/api/"))
      fail("request outside the known bases:", url);
    // Whatever the agent wrote goes into the path or query percent-encoded: no byte that would end or split them.
    for (unsigned char ch : url)
      if (ch <= 0x20 || ch == 0x7F || ch == '#') fail("raw byte in the URL:", url);
    if (call.method != "GET" && call.method != "POST" && call.method != "PATCH" && call.method != "DELETE" &&
        call.method != "PUT")
      fail("method", call.method);
    if (call.body && !zeph::parse_generic(*call.body)) fail("body is not JSON:", *call.body);
    done(zeph::ToolOutcome::answer(
        R"({"data":{"items":[1,2,3],"performance_metrics":{"total_return":0.5},"trade_statistics":{"total_trades":2}},)"
        R"("status":"success"})",
        200));
  }

 private:
  std::string own_base_;
};

struct Fixture {
  zeph::McpContext ctx;
  Fixture() {
    // No memory service, and the community tools configured so their builders run.
    ::setenv("MERVO_MNEMA", "off", 1);
    ::setenv("ZEPH_WEB_URL", std::string(kCommunityBase).c_str(), 1);
    ctx.state = zeph::AppStateCli::new_scratch(std::nullopt);
    ctx.http = std::make_shared<CheckingSender>(ctx.state->api_base_url);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::string body(reinterpret_cast<const char*>(data), size);
  // A body that is no request is answered too, with a JSON-RPC error.
  auto request = zeph::read_mcp_message(body);
  if (!request) {
    // A request refused inside its params (a repeated argument, a number past the double range) is answered on its
    // own id, the others with none. A body with a repeated key has no parsed value to find the id in: its text is
    // found by the endpoint's own scan, and only what the reply may carry is this model's.
    std::string refused_id = "null";
    if (request.error().find("\"code\":-32602") != std::string::npos) {
      const auto raw = zeph::raw_request_id(body);
      if (!raw || !(raw->starts_with('"') || zeph::fuzz::integer_text(*raw))) fail("-32602 without an id:", body);
      refused_id = *raw;
    }
    zeph::fuzz::check_mcp_reply(request.error(), refused_id);
    return 0;
  }
  // Loading a dataset reads whatever path it names: the one tool left to its own tests.
  if (request->method == "tools/call" && request->params && request->params->is_object()) {
    auto name = request->params->find("name");
    if (name != request->params->end() && *name == "load_dataset") return 0;
  }
  // A request without an id is a notification, which gets no reply; an id that is neither a string nor an integer,
  // or another protocol version, is answered with a null id. The id comes back byte for byte as it was written,
  // an integer of any length included: one past 64 bits (or past the double range) has only its text to compare.
  const bool notification = !request->id;
  const auto whole = zeph::parse_json(body);
  if (!whole) fail("a request that does not parse:", body);
  const zeph::JsonValue* id = whole->kind == zeph::JsonValue::Kind::Array
                                  ? (whole->items.size() > 1 ? &whole->items[1] : nullptr)
                                  : whole->find("id");
  const std::string_view id_text = id ? zeph::fuzz::written_text(body, *id) : std::string_view();
  const bool valid_id = id && (id->kind == zeph::JsonValue::Kind::String ||
                               (id->is_number() && zeph::fuzz::integer_text(id_text)));
  const std::string expected = valid_id && request->jsonrpc == "2.0" ? std::string(id_text) : "null";
  int replies = 0;
  zeph::dispatch_mcp_request(fixture.ctx, *request, [&](std::optional<std::string> reply) {
    ++replies;
    if (reply) zeph::fuzz::check_mcp_reply(*reply, expected);
    else if (!notification && !request->method.starts_with("notifications/")) fail("no reply for", request->method);
  });
  // The stand-in answers at once and no work leaves the thread, so the reply is in before dispatch returns.
  if (replies > 1 || (replies == 0 && !notification)) fail("replies", std::to_string(replies));
  return 0;
}
