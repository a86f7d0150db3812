// An agent's keys as `zeph run` reads them: a key given twice refused by name (a raw client, as no SDK can send
// one), the settings beside a document judged alike by the backtest and its validation, a misspelt argument named
// in the tool's text, the template's name held to its list, and a value no reader takes named by its key path with
// no place in the server's own writing of the arguments (the official SDK).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "mcp/dispatcher.h"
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

// A value of the wrong type in a tool's arguments is named by its key path, with no line and column: the route reads
// the server's own writing of the arguments, where a place would point at nothing the agent sent. One row for every
// tool whose forward sends a body of the agent's values (a tool added without one fails here), each refused by the
// route's body reader where a value can get past the tool's schema, else by the schema check, which names the key
// alike. Arguments sent over many lines (a raw client: the SDK writes one line) are named the same; the same bytes
// sent to the route itself keep the place they give there.
TEST_F(McpRequestKeys, AToolsRefusalNamesTheKeyPathWithoutAPlace) {
  if (auto missing = mcp_clients_missing()) GTEST_SKIP() << *missing;
  const json simple = {{"entry_long", "rsi_14 < 30"}, {"exit_long", "rsi_14 > 70"}};
  const json graph = {{"entry_rules", json::array({{{"condition", "rsi_14 < 30"}, {"direction", 1}}})},
                      {"exit_rules", json::array({{{"condition", "rsi_14 > 70"}}})}};
  const json range = {{"start", 0.01}, {"end", 0.02}, {"step", 0.01}};
  json held = graph, step = graph, grid = graph;
  held["max_hold_bars"] = 10.5;
  step["tp_range"] = range;
  step["tp_range"]["step"] = "x";
  grid["tp_range"] = range;
  grid["max_hold_bars"] = "x";
  const json unnamed = json::array({{{"kind", 5}}});  // a constraint without its `feature`
  const json bar = {{"timestamp", "x"}, {"open", 1}, {"high", 1}, {"low", 1}, {"close", 1}, {"volume", 1}};
  const std::string body = "Failed to deserialize the JSON body into the target type: ";
  const std::vector<std::tuple<std::string, json, std::string>> rows = {
      {"start_research_autopilot", {{"goal", "discover"}, {"seed", -1}}, body + "seed: invalid value: integer `-1`"},
      {"fetch_market_data", {{"symbol", "BTCUSDT"}, {"bars", 1.5}}, body + "bars: invalid type: floating point `1.5`"},
      {"compute_indicators", {{"indicators", {5}}}, "every element of `indicators` must be a string."},
      {"walk_forward", {{"strategy_json", simple}, {"train_size", 1.5}}, body + "train_size: invalid type: floating"},
      {"monte_carlo", {{"strategy_json", simple}, {"iterations", 1.5}}, body + "iterations: invalid type: floating"},
      {"portfolio", {{"strategies", {simple}}, {"weights", {"x"}}}, body + "weights[0]: invalid type: string \"x\""},
      {"sensitivity", step, body + "tp_range.step: invalid type: string \"x\", expected f64"},
      {"optimize_exits", grid, body + "max_hold_bars: invalid type: string \"x\", expected usize"},
      {"validate_strategy", {{"strategy_json", held}}, "max_hold_bars: invalid type: floating point `10.5`"},
      {"ai_run_backtest", {{"strategy_json", held}}, "max_hold_bars: invalid type: floating point `10.5`"},
      {"evaluate_signal", {{"strategy_json", graph}, {"bars", {bar}}}, body + "bars[0].timestamp: invalid type"},
      {"find_pattern_analogues", {{"query_length", -1}}, "`query_length` must be at least 10."},
      {"search_pattern_sketch",
       {{"points", {1, 2, 3}}, {"constraints", unnamed}},
       body + "constraints[0]: missing field `feature`"},
      {"search_candlestick_patterns", {{"candles", {{{"open", "x"}}}}}, "`candles[0].open` must be a number."},
      {"discover_pattern_hypotheses", {{"top_n", -1}}, "`top_n` must be at least 1."},
      {"analyze_event_patterns", {{"channel_weights", {{"close", "x"}}}}, "`channel_weights.close` must be a number."},
      {"save_pattern_signal",
       {{"name", "n"},
        {"available_from_timestamp", 1},
        {"similarity_threshold", 0.5},
        {"direction", "long"},
        {"constraints", unnamed}},
       body + "constraints[0]: missing field `feature`"},
      {"materialize_pattern_feature",
       {{"available_from_timestamp", 1}, {"constraints", unnamed}},
       body + "constraints[0]: missing field `feature`"},
      {"run_pattern_experiment",
       {{"available_from_timestamp", 1}, {"direction", "long"}, {"constraints", unnamed}},
       body + "constraints[0]: missing field `feature`"},
      {"analyze_feature_predictiveness",
       {{"features", {"rsi_14"}}, {"horizons", {1.5}}},
       body + "horizons[0]: invalid type: floating point `1.5`"},
      {"get_feature_thresholds",
       {{"features", {"rsi_14"}}, {"quantiles", {"x"}}},
       "every element of `quantiles` must be a number."},
      {"run_feature_lab", {{"horizon", -1}}, body + "horizon: invalid value: integer `-1`"},
      {"analyze_feature_lab", {{"folds", -1}}, body + "folds: invalid value: integer `-1`"},
      {"validate_features", {{"top_n", -1}}, body + "top_n: invalid value: integer `-1`"},
      {"promote_feature", {{"feature", "rsi_14"}, {"score", "x"}}, "`score` must be a number."},
      {"demote_feature", {{"feature", 5}}, "`feature` must be a string."},
      {"run_strategy_sweep", {{"strategy_templates", {simple}}, {"seed", "x"}}, body + "seed: invalid type: string"},
      {"prune_garbage_reports", {{"min_trades", 1.5}}, "`min_trades` must be an integer."},
      {"verify_reports", {{"ids", {5}}}, "every element of `ids` must be a string."},
      {"link_report_to_hypothesis", {{"report_id", "r"}, {"hypothesis_id", 5}}, "`hypothesis_id` must be a string."},
      {"create_hypothesis", {{"title", "t"}, {"report_ids", {1}}}, "every element of `report_ids` must be a string."},
      {"update_hypothesis", {{"id", "h"}, {"evidence", {1}}}, "every element of `evidence` must be a string."},
      {"create_canvas_note",
       {{"title", "t"}, {"body", "b"}, {"tags", {1}}},
       "every element of `tags` must be a string."},
      {"update_canvas_note", {{"id", "n"}, {"tags", {1}}}, "every element of `tags` must be a string."},
      {"save_report", {{"strategy_json", simple}, {"trades", 1.5}}, body + "trades: invalid type: floating point"},
      {"pin_report", {{"id", "r"}, {"name", 5}}, "`name` must be a string."},
      {"convert_dataset", {{"input", "a"}, {"output", "b"}, {"features", "yes"}}, "`features` must be a boolean."},
      {"rl_train", {{"episodes", 1.5}}, body + "episodes: invalid type: floating point `1.5`"},
      {"rl_train_multi", {{"symbols", {5}}}, body + "symbols[0]: invalid type: integer `5`"},
      {"rl_predict_multi", {{"id", "m"}, {"symbols", {5}}}, body + "symbols[0]: invalid type: integer `5`"},
      {"rl_evaluate", {{"id", "m"}, {"bars", {5}}}, body + "bars[0]: invalid type: integer `5`"},
      {"rl_predict", {{"id", "m"}, {"bars", {5}}}, body + "bars[0]: invalid type: integer `5`"},
  };
  json list = json::array();
  std::set<std::string> covered;
  for (const auto& [tool, arguments, named] : rows) {
    list.push_back(json::array({tool, arguments}));
    covered.insert(tool);
  }
  for (std::string_view tool : routed_tool_names())
    if (sends_argument_body(tool)) EXPECT_TRUE(covered.contains(std::string(tool))) << tool << " has no row";
  const json r = calls(list);
  ASSERT_EQ(r.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [tool, arguments, named] = rows[i];
    const std::string text = r[i].value("text", r[i].dump());
    // validate_strategy answers its verdict as a success whose `data` says invalid.
    EXPECT_TRUE(r[i].value("isError", false) || text.find(R"("status":"error")") != std::string::npos) << tool << text;
    EXPECT_NE(text.find(named), std::string::npos) << tool << " answered: " << text;
    EXPECT_EQ(text.find(" at line "), std::string::npos) << tool << " answered: " << text;
  }

  // The arguments over many lines, the value on line 5: no place through MCP, the place in them over HTTP.
  const std::string over_lines = R"({
  "entry_rules": [{"condition": "rsi_14 < 30", "direction": 1}],
  "exit_rules": [{"condition": "rsi_14 > 70"}],
  "tp_range": {"start": 0.01, "end": 0.02, "step": 0.01},
  "max_hold_bars": "x"
})";
  const std::string refused = body + R"(max_hold_bars: invalid type: string "x", expected usize)";
  McpSession s(port_);
  ASSERT_FALSE(s.endpoint().empty()) << s.stream().received();
  long id = 30;
  for (const std::string tool : {"optimize_exits", "sensitivity"}) {
    ++id;
    const std::string message = R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) +
                                R"(, "method": "tools/call", "params": {"name": ")" + tool + R"(", "arguments": )" +
                                over_lines + "}}";
    EXPECT_EQ(s.post(message).status, 202);
    const json reply = s.reply(id);
    EXPECT_TRUE(tool_failed(reply)) << reply;
    EXPECT_EQ(tool_text(reply), refused) << tool;
    const std::string path = tool == "optimize_exits" ? "/api/optimize-exits" : "/api/sensitivity";
    const HttpResult http =
        curl(port_, path, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", over_lines});
    EXPECT_EQ(http.status, 422) << path;
    EXPECT_EQ(http.body, refused + " at line 5 column 22") << path;
  }
}

}  // namespace
}  // namespace zeph::testing
