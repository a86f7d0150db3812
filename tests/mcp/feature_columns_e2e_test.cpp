// An agent on a feature file whose indicators start empty (warm-up): the official SDK against `zeph run` sees every
// column and runs the graph example with the trades the command line makes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kClients = fs::path(ZEPH_SOURCE_DIR) / "tests/mcp";
const fs::path kFeatures = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";
const fs::path kGraph = fs::path(ZEPH_SOURCE_DIR) / "examples/rules_graph.json";

TEST(McpFeatureColumns, WarmUpColumnsAreListedAndTheGraphExampleRuns) {
  if (auto missing = mcp_clients_missing()) GTEST_SKIP() << *missing;
  TempDir home, work;
  ZephProcess server({"run", "--api-only", "--port", "0"},
                     {{"HOME", home.path().string()},
                      {"XDG_DATA_HOME", (home.path() / "data").string()},
                      {"MERVO_MNEMA", "off"}});
  const auto port = server.wait_for_port();
  ASSERT_TRUE(port) << server.err();

  const json strategy = json::parse(slurp(kGraph));
  const json calls = {{{"name", "load_dataset"}, {"arguments", {{"path", kFeatures.string()}}}},
                      {{"name", "get_features"}, {"arguments", json::object()}},
                      {{"name", "ai_run_backtest"}, {"arguments", {{"strategy_json", strategy}}}}};
  auto r = run_command({"node", "sdk_calls.mjs", "http://127.0.0.1:" + std::to_string(*port) + "/api/mcp/sse", "",
                        calls.dump()},
                       kClients);
  ASSERT_EQ(r.status, 0) << r.err;
  const json results = json::parse(r.out);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& res : results) EXPECT_FALSE(res["isError"].get<bool>()) << res["text"];
  const std::string features = results[1]["text"];
  for (const char* name : {"rsi_14", "sma_20", "sma_50"}) EXPECT_NE(features.find(name), std::string::npos) << features;

  const fs::path out = work.path() / "graph.json";
  const auto cli = run_zeph(
      {"rules-backtest", "--data", kFeatures.string(), "--rules", kGraph.string(), "--output", out.string()});
  ASSERT_EQ(cli.status, 0) << cli.err;
  const json file = json::parse(slurp(out));
  const json answer = json::parse(results[2]["text"].get<std::string>());
  const std::string text = answer.dump();
  // The agent's compact answer carries the trade count under the dashboard's statistics.
  const json* stats = nullptr;
  for (const json* at : {&answer, answer.contains("data") ? &answer["data"] : nullptr})
    if (at && at->contains("trade_statistics")) stats = &(*at)["trade_statistics"];
  ASSERT_NE(stats, nullptr) << text.substr(0, 1000);
  EXPECT_EQ((*stats)["total_trades"], file["total_trades"]) << text.substr(0, 1000);
}

}  // namespace
}  // namespace zeph::testing
