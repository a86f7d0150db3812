// What outside services answer, read by the code that consumes it: the agent tools' forwarded answers from the
// server's own API and the community knowledge base's answers (any status, any body, or no answer at all), and
// the memory service's recall and advisory answers over a real loopback connection. Every tool call ends in
// exactly one well-formed reply; a recall is a small JSON section of at most five facts; an advisory is whole
// UTF-8 text.
//
// Input: one byte choosing the consumer (a tool, or the memory service's recall or advisory), one byte choosing
// the status, then the body the service answers with.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_http_server.h"
#include "mcp/dispatcher.h"
#include "mcp/http_client.h"
#include "notebook/mnema_bridge.h"
#include "server/state.h"
#include "support/mcp_reply.h"
#include "support/sandbox.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "outside answers fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// 0: no answer at all (refused, reset or timed out).
constexpr std::array<int, 16> kStatuses{200, 200, 200, 201, 204, 302, 400, 401, 404, 409, 412, 429, 500, 502, 503, 0};

// What the service answers to the current input.
struct Answer {
  std::mutex mu;
  int status = 200;
  std::string body;
};
Answer& answer() {
  static Answer a;
  return a;
}

class AnsweringSender final : public zeph::McpHttpSender {
 public:
  void send(zeph::McpHttpCall, Done done) override {
    Answer& a = answer();
    std::lock_guard lock(a.mu);
    if (a.status == 0)
      done(zeph::ToolOutcome::error("Request failed: Couldn't connect to server"));
    else
      done(zeph::ToolOutcome::answer(a.body, a.status));
  }
};

// Arguments that get each tool past its own checks to the call; the others take none.
nlohmann::json arguments_for(std::string_view tool) {
  static const nlohmann::json strategy = {{"entry_long", "rsi_14 < 30"}, {"exit_long", "rsi_14 > 60"}};
  for (std::string_view t : {"ai_run_backtest", "monte_carlo", "walk_forward", "evaluate_signal"})
    if (tool == t) return {{"strategy_json", strategy}};
  if (tool == "save_report") return {{"name", "r"}, {"strategy_json", strategy}};
  for (std::string_view t : {"read_post", "update_post", "delete_post"})
    if (tool == t) return {{"slug", "a-post"}};
  if (tool == "search_posts") return {{"query", "momentum"}, {"limit", 5}};
  if (tool == "publish_post") return {{"title", "t"}, {"content", "c"}};
  if (tool == "link_report_to_hypothesis") return {{"hypothesis_id", "h1"}, {"report_id", "r1"}};
  if (tool == "promote_feature" || tool == "demote_feature") return {{"feature", "rsi_14"}};
  if (tool == "execute_ui_action") return {{"action", "refresh"}};
  if (tool == "compute_indicators") return {{"indicators", {"RSI_14"}}};
  for (std::string_view t : {"get_report", "delete_report", "open_report", "get_job_result", "cancel_job",
                             "get_research_run", "delete_hypothesis", "delete_canvas_note", "rl_predict", "pin_report"})
    if (tool == t) return {{"id", "x1"}};
  return nlohmann::json::object();
}

bool whole_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

struct Fixture {
  zeph::McpContext ctx;
  std::vector<std::string_view> tools;
  zeph::testing::FakeHttpServer memory{[](const zeph::testing::FakeRequest& req) -> std::string {
    if (req.target == "/ready") return zeph::testing::http_answer(200, "{}");
    Answer& a = answer();
    std::lock_guard lock(a.mu);
    return a.status == 0 ? std::string() : zeph::testing::http_answer(a.status, a.body);
  }};
  // Each call is minutes after the last, so no answer comes from the bridge's cache and a failed call does not
  // keep the next inputs from the service.
  std::atomic<std::int64_t> minutes{0};
  zeph::MnemaBridge bridge{
      zeph::MnemaConfig{memory.base_url(), "fuzz", false}, [this] { return (minutes += 3) * 60'000; },
      [this] { return std::chrono::steady_clock::time_point(std::chrono::minutes(minutes += 3)); }};

  Fixture() {
    zeph::fuzz::confine_to_scratch();
    // The community tools are configured, so their calls are made; the stand-in answers them.
    ::setenv("ZEPH_WEB_URL", (std::string(zeph::fuzz::kClosedLoopbackUrl) + "/community").c_str(), 1);
    ctx.state = zeph::AppStateCli::new_scratch(std::nullopt);
    ctx.http = std::make_shared<AnsweringSender>();
    // Loading a dataset reads a path, not an answer.
    for (std::string_view t : zeph::routed_tool_names())
      if (t != "load_dataset") tools.push_back(t);
  }
};

void check_recall(const std::optional<nlohmann::json>& section) {
  if (!section) return;
  if (!section->is_object() || !(*section)["facts"].is_array()) fail("recall shape", section->dump());
  const auto& facts = (*section)["facts"];
  if (facts.empty() || facts.size() > 5) fail("recall fact count", section->dump());
  for (const auto& f : facts)
    if (!f["gist"].is_string() || !whole_utf8(f["gist"].get_ref<const std::string&>())) fail("gist");
  (void)section->dump();  // throws on text that is not UTF-8
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size < 2) return 0;
  {
    Answer& a = answer();
    std::lock_guard lock(a.mu);
    a.status = kStatuses[data[1] % kStatuses.size()];
    a.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  }
  const std::size_t pick = data[0] % (fixture.tools.size() + 2);
  if (pick == fixture.tools.size()) {
    check_recall(fixture.bridge.fetch_brain_section({"trading strategy family momentum", "breakouts"}));
    return 0;
  }
  if (pick == fixture.tools.size() + 1) {
    if (auto advice = fixture.bridge.similar_idea_advisory("buy the dip after three down days")) {
      if (!advice->starts_with("MNEMA: ") || !whole_utf8(*advice)) fail("advisory", *advice);
    }
    return 0;
  }

  zeph::McpRequest request;
  request.jsonrpc = "2.0";
  request.id = nlohmann::json(7);
  request.method = "tools/call";
  const std::string_view tool = fixture.tools[pick];
  request.params = nlohmann::json{{"name", tool}, {"arguments", arguments_for(tool)}};
  int replies = 0;
  zeph::dispatch_mcp_request(fixture.ctx, request, [&](std::optional<std::string> reply) {
    ++replies;
    if (!reply) fail("no reply for", tool);
    zeph::fuzz::check_mcp_reply(*reply, "7");
  });
  if (replies != 1) fail("replies", std::to_string(replies));
  return 0;
}
