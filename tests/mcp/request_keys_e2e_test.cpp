// An agent's keys as `zeph run` reads them: a key given twice refused by name (a raw client, as no SDK can send
// one), the settings beside a document judged alike by the backtest and its validation, a misspelt argument named
// in the tool's text, and the template's name held to its list (the official SDK).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp_session.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kKeysClients = fs::path(ZEPH_SOURCE_DIR) / "tests/mcp";
const fs::path kKeysFeatures = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";

class McpRequestKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    EnvOverrides env{
        {"HOME", home_.path().string()}, {"XDG_DATA_HOME", (home_.path() / "data").string()}, {"MERVO_MNEMA", "off"}};
    process_ = std::make_unique<ZephProcess>(
        std::vector<std::string>{"run", "--api-only", "--port", "0", "--data", kKeysFeatures.string()}, env);
    port_ = process_->wait_for_port().value_or(0);
    ASSERT_NE(port_, 0) << process_->err();
  }
  // The results of the calls [[name, arguments], ...] made in order by one SDK agent.
  json calls(const json& list) {
    json out = json::array();
    for (const auto& c : list) out.push_back({{"name", c[0]}, {"arguments", c[1]}});
    auto r = run_command(
        {"node", "sdk_calls.mjs", "http://127.0.0.1:" + std::to_string(port_) + "/api/mcp/sse", "", out.dump()},
        kKeysClients);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out) : json::array();
  }

  TempDir home_;
  std::unique_ptr<ZephProcess> process_;
  std::uint16_t port_ = 0;
};

TEST_F(McpRequestKeys, AKeyGivenTwiceIsRefusedByNameOnItsCall) {
  McpSession s(port_);
  ASSERT_FALSE(s.endpoint().empty()) << s.stream().received();
  const std::string twice = R"({"entry_long": "rsi_14 < 30", "entry_long": "rsi_14 < 40"})";
  // Inside `arguments`: the call's own mistake, answered on its id.
  const std::string message = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"ai_run_backtest",)"
                              R"("arguments":{"strategy_json":{"entry_long":"rsi_14 < 30","entry_long":"x"}}}})";
  EXPECT_EQ(s.post(message).status, 202);
  const json refused = s.reply(7);
  ASSERT_TRUE(refused.is_object()) << s.stream().received();
  EXPECT_EQ(refused["error"]["code"], -32602);
  EXPECT_EQ(refused["error"]["message"],
            "Invalid params: params.arguments.strategy_json: duplicate field `entry_long` at line 1 column 150");
  // Inside a document given as its JSON text, on both tools that read one.
  for (const auto& [id, tool] : {std::pair{8L, "ai_run_backtest"}, std::pair{9L, "validate_strategy"}}) {
    const json r = s.call_tool(id, tool, {{"strategy_json", twice}});
    EXPECT_TRUE(tool_failed(r)) << r;
    EXPECT_EQ(tool_text(r), std::string(tool) + ": strategy_json: duplicate field `entry_long` at line 1 column 42");
  }
}

TEST_F(McpRequestKeys, SettingsBesideADocumentAreJudgedAlikeByBothTools) {
  if (auto missing = mcp_clients_missing()) GTEST_SKIP() << *missing;
  const json sma = {{"entry_long", "sma_20 > sma_50"}, {"exit_long", "sma_20 < sma_50"}};
  const std::vector<std::pair<std::string, json>> settings = {
      {"commission", 0.5}, {"spread_bps", 5}, {"initial_capital", -1}, {"position_size", 2}, {"stop_loss_pct", 5}};
  json list = json::array();
  for (const auto& [key, value] : settings) {
    list.push_back(json::array({"validate_strategy", {{"strategy_json", sma.dump()}, {key, value}}}));
    list.push_back(json::array({"ai_run_backtest", {{"strategy_json", sma.dump()}, {key, value}}}));
  }
  const json r = calls(list);
  ASSERT_EQ(r.size(), 2 * settings.size());
  for (std::size_t k = 0; k < settings.size(); ++k) {
    const std::string& key = settings[k].first;
    const json verdict = json::parse(r[2 * k]["text"].get<std::string>())["data"];
    EXPECT_EQ(verdict["status"], "error") << key << " " << r[2 * k];
    const std::string message = verdict.value("message", "");
    EXPECT_NE(message.find(key), std::string::npos) << key << " " << message;
    const json& run = r[2 * k + 1];
    EXPECT_TRUE(run["isError"].get<bool>()) << key << " " << run;
    EXPECT_NE(run["text"].get<std::string>().find(message), std::string::npos) << key << " " << run;
  }
}

TEST_F(McpRequestKeys, MisspeltArgumentsAreNamedAndTheTemplateNameIsChecked) {
  if (auto missing = mcp_clients_missing()) GTEST_SKIP() << *missing;
  const json r = calls(json::array({
      {"run_feature_lab",
       {{"features", {"rsi_14"}},
        {"run_neural_validation", false},
        {"run_strategy_probe", false},
        {"stop_los_pct", 0.02}}},
      {"generate_template", {{"template_type", "python"}}},
      {"generate_template", {{"template_type", "graph"}}},
      {"get_dataset_info", {{"verbose", true}}},
  }));
  ASSERT_EQ(r.size(), 4u);
  auto unread = [](const std::string& key) {
    return "unknown field `" + key + "` is ignored: nothing in this request reads it";
  };
  EXPECT_FALSE(r[0]["isError"].get<bool>()) << r[0];
  EXPECT_EQ(json::parse(r[0]["text"].get<std::string>())["warnings"], json::array({unread("stop_los_pct")}));
  EXPECT_TRUE(r[1]["isError"].get<bool>()) << r[1];
  EXPECT_EQ(r[1]["text"], R"(generate_template: `template_type` must be one of "rules", "graph".)");
  EXPECT_EQ(json::parse(r[2]["text"].get<std::string>())["data"]["entry_rules"][0]["condition"], "close > sma_50");
  EXPECT_EQ(json::parse(r[3]["text"].get<std::string>())["warnings"], json::array({unread("verbose")})) << r[3];
}

}  // namespace
}  // namespace zeph::testing
