// The UI event stream as the web interface meets it: headless Chromium opens an EventSource on /api/events, takes
// one message, closes its stream and posts the message back as a UI action, all against the real `zeph run`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "fakes/headless_browser.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph {
namespace {

using namespace std::chrono_literals;

// UI commands also travel on the stream (the page's own "page_ready" among them), so the page waits for the
// research event and ignores the rest.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>events</title></head><body><script>
const post = (action) => fetch('/api/ui-action', {
  method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({action})});
const stream = new EventSource('/api/events');
stream.onopen = () => post('page_ready');
stream.onmessage = (e) => {
  if (JSON.parse(e.data).type !== 'AGENT_RESEARCH_EVENT') return;
  stream.close();
  post('echo:' + e.data);
};
</script></body></html>
)";

// Takes the UI command queue until an action that `wanted` accepts arrives; every poll is bounded.
std::optional<std::string> wait_for_action(std::uint16_t port, bool (*wanted)(const std::string&),
                                           std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto res = testing::curl(port, "/api/ui_commands");
    if (res.status == 200)
      for (const auto& action : nlohmann::json::parse(res.body, nullptr, false))
        if (action.is_string() && wanted(action.get_ref<const std::string&>())) return action.get<std::string>();
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

TEST(BrowserEvents, ChromiumReadsTheStreamOfZephRun) {
  if (testing::chromium_executable().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  testing::TempDir home, work, browser_dir;
  std::filesystem::create_directories(work / "dist");
  testing::write_text(work / "dist/index.html", kPage);
  testing::ZephProcess zeph({"run", "--port", "0"},
                            {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()}}, work.path());
  auto port = zeph.wait_for_port();
  ASSERT_TRUE(port) << zeph.out() << zeph.err();
  const auto server_log = [&] { return "\nzeph stdout:\n" + zeph.out() + "\nzeph stderr:\n" + zeph.err(); };

  auto browser = testing::open_headless_page("http://127.0.0.1:" + std::to_string(*port) + "/", browser_dir.path());
  ASSERT_TRUE(browser->started());
  auto ready = wait_for_action(
      *port, [](const std::string& a) { return a == "page_ready"; }, 300s);
  ASSERT_TRUE(ready) << "the page never opened its stream\n" << browser->output() << server_log();

  const std::string sent = R"({"event_type":"browser_check","title":"hello from the test","n":[1,2.5]})";
  auto posted = testing::curl(*port, "/api/agent-research-event",
                              {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", sent});
  ASSERT_EQ(posted.status, 200) << posted.body;

  auto echo = wait_for_action(
      *port, [](const std::string& a) { return a.starts_with("echo:"); }, 300s);
  ASSERT_TRUE(echo) << "the page never posted the event back\n" << browser->output() << server_log();
  auto event = nlohmann::json::parse(echo->substr(5));
  EXPECT_EQ(event["type"], "AGENT_RESEARCH_EVENT");
  EXPECT_EQ(event["event_type"], "browser_check");
  EXPECT_EQ(event["title"], "hello from the test");
  EXPECT_EQ(event["source"], "agent");
  EXPECT_EQ(event["n"], nlohmann::json::parse("[1,2.5]"));
  EXPECT_TRUE(event["timestamp"].is_number_unsigned());
  // The answer's data and the streamed message are one object.
  EXPECT_EQ(nlohmann::json::parse(posted.body)["data"], event);
}

// A page that waits for `open` before it does anything: on an idle server (no event to send) the stream must open
// at once. The page reports how long it took.
constexpr const char* kOpenPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>open</title></head><body><script>
const t0 = performance.now();
const stream = new EventSource('/api/events');
stream.onopen = () => {
  const ms = Math.round(performance.now() - t0);
  stream.close();
  fetch('/api/ui-action', {method: 'POST', headers: {'Content-Type': 'application/json'},
                           body: JSON.stringify({action: 'open_ms:' + ms})});
};
</script></body></html>
)";

TEST(BrowserEvents, StreamOpensAtOnceOnAnIdleServer) {
  if (testing::chromium_executable().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  testing::TempDir home, work, browser_dir;
  std::filesystem::create_directories(work / "dist");
  testing::write_text(work / "dist/index.html", kOpenPage);
  testing::ZephProcess zeph({"run", "--port", "0"},
                            {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()}}, work.path());
  auto port = zeph.wait_for_port();
  ASSERT_TRUE(port) << zeph.out() << zeph.err();
  auto browser = testing::open_headless_page("http://127.0.0.1:" + std::to_string(*port) + "/", browser_dir.path());
  ASSERT_TRUE(browser->started());
  auto opened = wait_for_action(
      *port, [](const std::string& a) { return a.starts_with("open_ms:"); }, 300s);
  ASSERT_TRUE(opened) << "the stream never opened\n" << browser->output();
  const int ms = std::stoi(opened->substr(8));
  std::printf("EventSource open after %d ms\n", ms);
  // A stream that held its head back would open only with its first keep-alive, 15 s on: opening before it is what
  // counts, however loaded the machine.
  EXPECT_LT(ms, 15000);
}

}  // namespace
}  // namespace zeph
