// The official MCP clients against `zeph run`: the TypeScript SDK (two agents at once, then one with a key) and the
// inspector CLI, as installed from tests/mcp's lock file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kClients = fs::path(ZEPH_SOURCE_DIR) / "tests/mcp";

class McpClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kClients / "node_modules/@modelcontextprotocol/sdk/package.json"))
      GTEST_SKIP() << "the MCP clients are not installed (scripts/install-deps.sh runs npm ci when node is there)";
  }
  std::uint16_t start(EnvOverrides extra = {}) {
    extra.emplace("HOME", home_.path().string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    extra.emplace("MERVO_MNEMA", "off");
    process_ = std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--api-only", "--port", "0"}, extra);
    return process_->wait_for_port().value_or(0);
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
    EXPECT_EQ(a["tools"], 86);
    EXPECT_EQ(a["first"], "get_ai_instructions");
    EXPECT_EQ(a["text"], "UI action 'open_" + a["name"].get<std::string>() + "' queued.");
    EXPECT_EQ(a["isError"], false);
    EXPECT_EQ(a["errors"], json::array()) << a;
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
  EXPECT_EQ(agents[0]["tools"], 86);
  EXPECT_EQ(agents[0]["text"], "UI action 'open_keyed' queued.");
}

TEST_F(McpClients, InspectorCliListsAndCalls) {
  const auto port = start();
  ASSERT_NE(port, 0);
  // The CLI reads its own package.json relative to where it runs.
  const fs::path build = kClients / "node_modules/@modelcontextprotocol/inspector-cli/build";
  auto list = run_command({"node", "index.js", sse_url(port), "--method", "tools/list"}, build);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(json::parse(list.out)["tools"].size(), 86u);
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
