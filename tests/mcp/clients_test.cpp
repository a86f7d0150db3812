// The official MCP clients against `zeph run`: the TypeScript SDK (two agents at once, then one with a key) and the
// inspector CLI, as installed from tests/mcp's lock file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "mcp/dispatcher.h"
#include "mcp_session.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kClients = fs::path(ZEPH_SOURCE_DIR) / "tests/mcp";

// What every client must be shown by tools/list.
std::size_t catalogue_tool_count() { return json::parse(tool_catalogue_text())["tools"].size(); }

class McpClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = mcp_clients_missing()) GTEST_SKIP() << *missing;
  }
  std::uint16_t start(EnvOverrides extra = {}) {
    extra.emplace("HOME", home_.path().string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    extra.emplace("MERVO_MNEMA", "off");
    process_ = std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--api-only", "--port", "0"}, extra);
    return process_->wait_for_port().value_or(0);
  }
  // The example dataset with its indicator columns, loaded over HTTP.
  int load_example(std::uint16_t port) {
    const fs::path features = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";
    return curl(port, "/api/load-data",
                {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                 json{{"path", features.string()}}.dump()})
        .status;
  }
  std::string sse_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/api/mcp/sse"; }
  TempDir home_;
  std::unique_ptr<ZephProcess> process_;
};

TEST_F(McpClients, TwoSdkAgentsEachGetOnlyTheirOwnReplies) {
  const auto port = start();
  ASSERT_NE(port, 0);
  auto r = run_command({"node", "sdk_clients.mjs", sse_url(port)}, kClients);
  ASSERT_EQ(r.status, 0) << r.err;
  const json agents = json::parse(r.out);
  ASSERT_EQ(agents.size(), 2u);
  for (const auto& a : agents) {
    EXPECT_EQ(a["tools"], catalogue_tool_count());
    EXPECT_EQ(a["first"], "get_ai_instructions");
    EXPECT_EQ(a["text"], "UI action 'open_" + a["name"].get<std::string>() + "' queued.");
    EXPECT_EQ(a["isError"], false);
    EXPECT_EQ(a["injected"], "400 sessionId is required");
    EXPECT_EQ(a["errors"], json::array()) << a;
  }
}

// A service that takes connections (the kernel completes them in the listen queue) and never answers.
class StalledService {
 public:
  StalledService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 512) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~StalledService() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
  return n;
}

// An SDK agent that aborts a long call (the SDK sends notifications/cancelled) stops the job the call started, and
// no reply for it ever reaches the agent.
TEST_F(McpClients, AnAbortedCallStopsItsJobAndGetsNoReply) {
  // The analysis is held at its gate until its cancel comes, so only the cancel can end it, however slow the machine.
  TestGates gates;
  gates.close("job_feature_lab");
  const auto port = start({gates.env()});
  ASSERT_NE(port, 0);
  ASSERT_EQ(load_example(port), 200);
  auto r = run_command({"node", "sdk_cancel.mjs", "http://127.0.0.1:" + std::to_string(port), "analyze_feature_lab",
                        R"({"neural_epochs":200,"neural_seeds":7,"folds":8})"},
                       kClients);
  ASSERT_EQ(r.status, 0) << r.err;
  const json out = json::parse(r.out);
  std::cout << "the aborted call's job left /api/jobs after " << out["leftMs"] << " ms\n";
  EXPECT_TRUE(out["started"].get<bool>()) << r.out;
  EXPECT_TRUE(gates.wait_held("job_feature_lab")) << "the analysis was never held";
  // Held until cancelled, the job can only have left the list by the cancel (about 2 s on an idle machine).
  EXPECT_LT(out["leftMs"].get<double>(), 600000.0) << "the job never left the list";
  EXPECT_TRUE(out["outcome"].get<std::string>().starts_with("rejected: ")) << r.out;
  EXPECT_EQ(out["errors"], json::array());
  EXPECT_FALSE(out["afterIsError"].get<bool>());
}

// One agent's hundred calls to a stalled service: another agent's in-process calls still answer at once, the
// server holds no thread more than when idle, and each stalled call ends with the service's time-out message.
TEST_F(McpClients, StalledCallsOfOneAgentStallNoOneAndHoldNoThread) {
  StalledService stalled;
  ASSERT_NE(stalled.port(), 0);
  const auto port = start({{"ZEPH_WEB_URL", stalled.url()}, {"ZEPH_MCP_SERVICE_TIMEOUT_SECS", "12"}});
  ASSERT_NE(port, 0);
  // Idle, after one call has set up whatever the first call sets up.
  auto warm = run_command(
      {"node", "sdk_calls.mjs", sse_url(port), "", R"([{"name":"execute_ui_action","arguments":{"action":"warm"}}])"},
      kClients);
  ASSERT_EQ(warm.status, 0) << warm.err;
  const std::size_t idle = thread_count(process_->pid());

  constexpr int kCalls = 100;
  auto run = std::async(std::launch::async, [&] {
    return run_command({"node", "sdk_stall.mjs", sse_url(port), std::to_string(kCalls), "read_post", R"({"slug":"x"})"},
                       kClients);
  });
  // Counted all the while the script runs: its calls are in flight for most of it, until their 12 s limit.
  std::size_t busiest = 0;
  while (run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    busiest = std::max(busiest, thread_count(process_->pid()));
  auto r = run.get();
  ASSERT_EQ(r.status, 0) << r.err;
  const json out = json::parse(r.out);
  std::cout << "threads idle " << idle << ", with " << kCalls << " stalled calls " << busiest << "; B's calls (ms) "
            << out["bMs"] << "\n";
  EXPECT_LE(busiest, idle);
  EXPECT_EQ(out["errors"], json::array());
  EXPECT_EQ(out["bTexts"][4], "UI action 'b_4' queued.");
  // None of B's calls waits on A's: B was done while every one of A's was still waiting for its 12 s limit.
  ASSERT_EQ(out["a"].size(), static_cast<std::size_t>(kCalls));
  double first_a = 1e300;
  for (const auto& a : out["a"]) first_a = std::min(first_a, a["at"].get<double>());
  EXPECT_LT(out["bDoneAt"].get<double>(), first_a) << out["bMs"];
  for (const auto& a : out["a"]) {
    EXPECT_TRUE(a["isError"].get<bool>());
    EXPECT_EQ(a["text"],
              "Error: the community knowledge base did not answer within 12 s (the "
              "ZEPH_MCP_SERVICE_TIMEOUT_SECS limit; " +
                  stalled.url() + "/api/articles/x)");
    EXPECT_GE(a["ms"].get<double>(), 11900.0);
  }
}

// A call longer than the client would wait for a POST's answer still reaches the agent: the POST is answered at
// once and the reply comes on the stream, here after the stalled service's 10 s limit. The client gives a POST 8 s,
// so a POST held for the call would be cut.
TEST_F(McpClients, ACallLongerThanAPostCanWaitReachesTheAgent) {
  StalledService stalled;
  ASSERT_NE(stalled.port(), 0);
  const auto port = start({{"ZEPH_WEB_URL", stalled.url()}, {"ZEPH_MCP_SERVICE_TIMEOUT_SECS", "10"}});
  ASSERT_NE(port, 0);
  auto r = run_command({"node", "sdk_long_call.mjs", "http://127.0.0.1:" + std::to_string(port), "read_post",
                        R"({"slug":"x"})", "8000", "600000"},
                       kClients);
  ASSERT_EQ(r.status, 0) << r.err;
  const json out = json::parse(r.out);
  std::cout << "the call took " << out["ms"] << " ms, the slowest POST " << out["slowestPostMs"] << " ms\n";
  EXPECT_EQ(out.value("text", ""),
            "Error: the community knowledge base did not answer within 10 s (the "
            "ZEPH_MCP_SERVICE_TIMEOUT_SECS limit; " +
                stalled.url() + "/api/articles/x)")
      << r.out;
  EXPECT_GE(out["ms"].get<double>(), 9900.0);
  EXPECT_LT(out["slowestPostMs"].get<double>(), out["ms"].get<double>()) << "a POST waited for the call";
  EXPECT_EQ(out["errors"], json::array());
}

// An agent that reads its stream gets every answer of calls made at once, though together they pass its session's
// bound many times over: an answer waits for room while the ones before it are written, it does not cut a reader.
TEST_F(McpClients, AReadingSessionGetsConcurrentAnswersPastItsBound) {
  constexpr std::size_t kBound = 4'000'000;
  const auto port = start({{"ZEPH_MCP_SESSION_QUEUE_BYTES", std::to_string(kBound)}});
  ASSERT_NE(port, 0);
  ASSERT_EQ(load_and_trade_zigzag(port, home_.path() / "zigzag.csv", 24000), 200);
  auto r = run_command({"node", "sdk_concurrent.mjs", sse_url(port), "3", "get_trades", "{}"}, kClients);
  ASSERT_EQ(r.status, 0) << r.err;
  const json out = json::parse(r.out);
  ASSERT_EQ(out["results"].size(), 3u) << r.out;
  for (const auto& result : out["results"]) {
    EXPECT_EQ(result["isError"], false) << result["head"];
    EXPECT_GT(result["bytes"].get<std::size_t>(), kBound / 2) << result["head"];  // any two together pass the bound
  }
  EXPECT_EQ(out["errors"], json::array());
  EXPECT_EQ(process_->err().find("stream cut"), std::string::npos) << process_->err();
}

// Withdrawing the call of each heavy tool stops the job behind it, as POST /api/jobs/<id>/cancel would. Each job is
// held at its gate until its cancel comes, so it is still running when the call is withdrawn however fast the build
// (a Monte Carlo's paths are capped, and an optimised build on eight cores ran them before the client looked).
TEST_F(McpClients, AnAbortedCallOfEachHeavyToolStopsItsJob) {
  TestGates gates;
  const auto port = start({{"MERVO_MAX_GRID_POINTS", "1000000"}, gates.env()});
  ASSERT_NE(port, 0);
  ASSERT_EQ(load_example(port), 200);
  const json rules = {{"entry_long", "close > sma_20"}, {"exit_long", "close < sma_20"}};
  json grid = json::parse(R"({"entry_rules": [{"condition": "sma_20 > sma_50 && rsi_14 < 45", "direction": 1}],
                               "exit_rules": [{"condition": "rsi_14 > 70", "direction": 1}]})");
  grid["tp_range"] = {{"start", 0.001}, {"end", 0.3}, {"step", 0.001}};
  grid["sl_range"] = {{"start", 0.001}, {"end", 0.3}, {"step", 0.001}};
  const std::pair<std::string, json> heavy[] = {
      {"optimize_exits", grid},
      {"sensitivity", grid},
      {"monte_carlo", {{"strategy_json", rules}, {"iterations", 100000000}}},
      {"walk_forward", {{"strategy_json", rules}, {"train_size", 100}, {"test_size", 1}, {"step_size", 1}}},
      {"rl_train", {{"episodes", 100000}, {"window_size", 10}}},
  };
  for (const auto& [tool, args] : heavy) {
    gates.close("job_" + tool);  // the tools are named as their jobs' kinds
    auto r = run_command({"node", "sdk_cancel.mjs", "http://127.0.0.1:" + std::to_string(port), tool, args.dump()},
                         kClients);
    ASSERT_EQ(r.status, 0) << tool << ": " << r.err;
    const json out = json::parse(r.out);
    std::cout << tool << ": the aborted call's job left /api/jobs after " << out["leftMs"] << " ms\n";
    EXPECT_TRUE(out["started"].get<bool>()) << tool << ": " << r.out;
    EXPECT_TRUE(gates.wait_held("job_" + tool)) << tool << ": its job was never held";
    // Held until cancelled, the job can only have left the list by the cancel (about 2 s on an idle machine).
    EXPECT_LT(out["leftMs"].get<double>(), 600000.0) << tool << ": the job never left the list";
    EXPECT_TRUE(out["outcome"].get<std::string>().starts_with("rejected: ")) << tool << ": " << r.out;
    EXPECT_EQ(out["errors"], json::array()) << tool;
  }
}

TEST_F(McpClients, SdkAgentSendsTheKeyToAKeyedServer) {
  const auto port = start({{"MERVO_API_KEY", "sekret"}});
  ASSERT_NE(port, 0);
  auto refused = run_command({"node", "sdk_clients.mjs", sse_url(port)}, kClients);
  EXPECT_NE(refused.status, 0);
  auto r = run_command({"node", "sdk_clients.mjs", sse_url(port), "sekret"}, kClients);
  ASSERT_EQ(r.status, 0) << r.err;
  const json agents = json::parse(r.out);
  EXPECT_EQ(agents[0]["tools"], catalogue_tool_count());
  EXPECT_EQ(agents[0]["text"], "UI action 'open_keyed' queued.");
}

TEST_F(McpClients, InspectorCliListsAndCalls) {
  const auto port = start();
  ASSERT_NE(port, 0);
  // The CLI reads its own package.json relative to where it runs.
  const fs::path build = kClients / "node_modules/@modelcontextprotocol/inspector-cli/build";
  auto list = run_command({"node", "index.js", sse_url(port), "--method", "tools/list"}, build);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(json::parse(list.out)["tools"].size(), catalogue_tool_count());
  auto call = run_command({"node", "index.js", sse_url(port), "--method", "tools/call", "--tool-name",
                           "execute_ui_action", "--tool-arg", "action=switch_mode_autopilot"},
                          build);
  ASSERT_EQ(call.status, 0) << call.err;
  const json result = json::parse(call.out);
  EXPECT_EQ(result["content"][0]["text"], "UI action 'switch_mode_autopilot' queued.");
  EXPECT_EQ(result["isError"], false);
}

}  // namespace
}  // namespace zeph::testing
