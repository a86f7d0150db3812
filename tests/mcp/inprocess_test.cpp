// The endpoint inside the test process, where its timings can be set: keep-alive comments on a quiet stream, and
// tool calls that outnumber the server's blocking threads while each waits on a route that needs one.
#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <thread>

#include "mcp/transport.h"
#include "mcp_session.h"
#include "server/envelope.h"
#include "server/route_table.h"
#include "server/serve.h"
#include "server/state.h"
#include "test_support.h"

namespace zeph::testing {
namespace {

using nlohmann::json;

// The endpoint with the given keep-alive interval, served and started on an ephemeral port.
auto serve(const std::shared_ptr<AppStateCli>& state, ApiHandlerRegistry& handlers, std::chrono::milliseconds keep_alive,
           unsigned blocking_threads = 0) {
  install_mcp_routes(handlers);
  ServeOptionsCli options;
  options.port = 0;
  options.api_only = true;
  options.transport.blocking_threads = blocking_threads;
  options.transport.stream_keepalive = keep_alive;
  auto bound = bind_server_cli(state, handlers, options);
  if (bound) bound->server->start();
  return bound;
}

TEST(McpInProcess, KeepAliveAndMoreSlowForwardsThanBlockingThreads) {
  TempDir dir;
  auto state = AppStateCli::new_with_api_key(std::nullopt, dir.path());
  ApiHandlerRegistry handlers;
  install_core_routes(handlers);
  // A route that holds a blocking thread for a while stands in for a heavy one.
  handlers.install("GET", "/strategy-schema", [](const std::shared_ptr<AppStateCli>&) -> Handler {
    return [](HttpRequest&) {
      return Reply::blocking([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return success_envelope(std::string("slow"));
      });
    };
  });
  auto bound = serve(state, handlers, std::chrono::milliseconds(150), 2);
  ASSERT_TRUE(bound) << bound.error();
  const std::uint16_t port = bound->port;

  // Taken before the stream opens: no comment can come before it, however late this thread sees the stream.
  const auto opened = std::chrono::steady_clock::now();
  McpSession s(port);
  ASSERT_FALSE(s.session_id().empty());
  const std::string comment = ": keep-alive\n\n";
  auto count = [&](const std::string& in) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = in.find(comment, at)) != std::string::npos; at += comment.size()) ++n;
    return n;
  };
  EXPECT_TRUE(s.stream().wait([&](const std::string& in) { return count(in) >= 2; }, std::chrono::seconds(120)));
  EXPECT_TRUE(s.stream().received().ends_with("\n\n" + comment)) << s.stream().received();
  // One comment per quiet interval, never two at the same mark.
  s.stream().wait([](const std::string&) { return false; }, std::chrono::milliseconds(1500));
  const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
  EXPECT_LE(count(s.stream().received()), static_cast<std::size_t>(quiet.count() / 150 + 1)) << quiet.count();

  constexpr int kCalls = 6;
  std::vector<std::future<int>> posts;
  for (int i = 0; i < kCalls; ++i)
    posts.push_back(std::async(std::launch::async, [&, i] {
      return s
          .post(json{{"jsonrpc", "2.0"},
                     {"id", 100 + i},
                     {"method", "tools/call"},
                     {"params", {{"name", "get_strategy_schema"}}}}
                    .dump())
          .status;
    }));
  for (int i = 0; i < kCalls; ++i) {
    const json r = s.reply(100 + i);
    ASSERT_FALSE(r.is_null()) << i;
    EXPECT_FALSE(tool_failed(r)) << r;
    EXPECT_NE(tool_text(r).find("\"data\":\"slow\""), std::string::npos);
  }
  for (auto& p : posts) EXPECT_EQ(p.get(), 202);
  bound->server->stop();
}

// A quiet stream hears a keep-alive a full interval after its last write, not sooner (counting from the open). The
// last write comes after the ping was posted, so from the post to the keep-alive's arrival is at least an interval
// however slow the machine; counting from the open, the keep-alive would come half an interval after the post.
TEST(McpInProcess, KeepAliveFollowsTheLastWriteByOneInterval) {
  TempDir dir;
  auto state = AppStateCli::new_with_api_key(std::nullopt, dir.path());
  ApiHandlerRegistry handlers;
  install_core_routes(handlers);
  constexpr int kInterval = 4000;
  auto bound = serve(state, handlers, std::chrono::milliseconds(kInterval));
  ASSERT_TRUE(bound) << bound.error();

  McpSession s(bound->port);
  ASSERT_FALSE(s.session_id().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(kInterval / 2));  // the quiet half interval before the write
  const auto posted = std::chrono::steady_clock::now();
  s.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_FALSE(s.reply(1).is_null());
  // The first keep-alive after the reply (one before it means the pause above outlasted an interval).
  const std::size_t reply = s.stream().received().find(R"({"id":1,"jsonrpc":"2.0","result":{}})");
  ASSERT_TRUE(
      s.stream().wait([&](const std::string& in) { return in.find(": keep-alive\n\n", reply) != std::string::npos; },
                      std::chrono::seconds(120)));
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - posted);
  std::cout << "keep-alive " << after.count() << " ms after the post (interval " << kInterval << " ms)\n";
  EXPECT_GE(after.count(), kInterval * 3 / 4);
  bound->server->stop();
}

}  // namespace
}  // namespace zeph::testing
