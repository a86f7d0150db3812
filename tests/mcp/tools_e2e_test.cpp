// The tool families as an agent meets them: the official SDK against `zeph run` on a scratch store with the S&P 500
// example, each answer compared with what the route itself says.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "fakes/fake_community.h"
#include "fakes/fake_exchange.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kClients = fs::path(ZEPH_SOURCE_DIR) / "tests/mcp";
const fs::path kFeatures = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";

class McpTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = mcp_clients_missing()) GTEST_SKIP() << *missing;
  }
  void start(EnvOverrides extra = {}) {
    extra.emplace("HOME", home_.path().string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    extra.emplace("MERVO_MNEMA", "off");
    extra.emplace(gates_.env());
    process_ = std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--api-only", "--port", "0"}, extra);
    port_ = process_->wait_for_port().value_or(0);
    ASSERT_NE(port_, 0) << process_->err();
  }
  // The results of the calls [[name, arguments], ...] made in order by one SDK agent.
  json calls(const json& list) {
    json out = json::array();
    for (const auto& c : list) out.push_back({{"name", c[0]}, {"arguments", c[1]}});
    auto r = run_command(
        {"node", "sdk_calls.mjs", "http://127.0.0.1:" + std::to_string(port_) + "/api/mcp/sse", key_, out.dump()},
        kClients);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out) : json::array();
  }
  json one(const std::string& name, const json& args) {
    json r = calls(json::array({json::array({name, args})}));
    return r.empty() ? json() : r[0];
  }
  HttpResult post(const std::string& path, const std::string& body) {
    std::vector<std::string> extra{"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
    if (!key_.empty()) extra.insert(extra.end(), {"-H", "x-api-key: " + key_});
    return curl(port_, path, extra);
  }
  fs::path reports_file() const { return home_.path() / "data/mervo/reports.json"; }

  TempDir home_;
  TestGates gates_;
  std::unique_ptr<ZephProcess> process_;
  std::uint16_t port_ = 0;
  std::string key_;
};

json text_json(const json& result) { return json::parse(result["text"].get<std::string>()); }
// The same answer apart from when it was written.
json timeless(const std::string& text) { return json::parse(mask_timestamps(text)); }

const fs::path kCatalogue = fs::path(ZEPH_SOURCE_DIR) / "src/mcp/tool_catalogue.json";

// A value the schema allows: its list's first, its minimum, else of its first type, empty where it can be.
json plain_value(const json& property) {
  if (property.contains("enum")) return property["enum"][0];
  if (property.contains("minimum")) return property["minimum"];
  const json type = property.contains("type") ? property["type"] : json("string");
  const std::string first = type.is_array() ? type[0].get<std::string>() : type.get<std::string>();
  if (first == "array") return json::array();
  if (first == "object") return json::object();
  if (first == "boolean") return false;
  if (first == "number" || first == "integer") return 1;
  return "x";
}

// Whatever the number of trades, the agent's copy of a backtest parses, fits 40000 bytes and keeps its metrics; an
// answer too long whole keeps its first and last trades and counts the ones between.
TEST_F(McpTools, BacktestAnswersParseAtEveryTradeCount) {
  start();
  const std::vector<std::pair<json, int>> cases = {
      {{{"entry_long", "close > 0"}}, 1},
      {{{"entry_long", "rsi_14 < 32"}, {"exit_long", "rsi_14 > 60"}}, 33},
      {{{"entry_long", "rsi_14 < 33"}, {"exit_long", "rsi_14 > 52"}}, 45},
      {{{"entry_long", "rsi_14 < 33.2"}, {"exit_long", "rsi_14 > 50"}}, 50},
      {{{"entry_long", "rsi_14 < 33.5"}, {"exit_long", "rsi_14 > 51"}}, 52},
      {{{"entry_long", "close > open * 1.01"}, {"exit_long", "close < open"}}, 502},
  };
  json list = json::array({json::array({"load_dataset", {{"path", kFeatures.string()}}})});
  for (const auto& [strategy, trades] : cases)
    list.push_back(json::array({"ai_run_backtest", {{"strategy_json", strategy}}}));
  const json r = calls(list);
  ASSERT_EQ(r.size(), cases.size() + 1);
  std::vector<int> shortened;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const int trades = cases[k].second;
    const std::string text = r[k + 1]["text"];
    EXPECT_FALSE(r[k + 1]["isError"].get<bool>()) << trades;
    EXPECT_LE(text.size(), 40000u) << trades;
    const json answer = json::parse(text);
    EXPECT_EQ(answer["metrics"]["trades"], trades);
    EXPECT_EQ(answer["data"]["trade_statistics"]["total_trades"], trades);
    const json& extended = answer["data"]["extended_trades"];
    if (trades > 50) {
      EXPECT_EQ(extended, (json{{"_omitted_array_len", trades}}));
    } else if (extended.size() < static_cast<std::size_t>(trades)) {
      // Shortened: the first and last trades with the count of those left out between them.
      shortened.push_back(trades);
      const std::size_t kept = extended.size() - 1;
      EXPECT_EQ(extended[kept / 2 + kept % 2], (json{{"_omitted_entries", trades - static_cast<int>(kept)}}));
      const json whole = json::parse(post("/api/run-backtest", cases[k].first.dump()).body)["data"]["extended_trades"];
      EXPECT_EQ(extended.front(), whole.front());
      EXPECT_EQ(extended.back(), whole.back());
    } else {
      EXPECT_EQ(extended.size(), static_cast<std::size_t>(trades));
    }
  }
  // The answers of 45 and 50 trades are too long whole (as 42 to 50 trades were before they were cut).
  EXPECT_EQ(shortened, (std::vector<int>{45, 50}));
}

TEST_F(McpTools, DataBacktestReportsAndNotebook) {
  start();
  const json strategy = {{"entry_long", "close > 0"}};
  const json r = calls(json::array({
      {"load_dataset", {{"path", kFeatures.string()}}},
      {"ai_run_backtest", {{"strategy_json", strategy}}},
      {"get_trades", {{"side", "long"}, {"limit", 1}}},
      {"validate_strategy", {{"strategy_json", strategy.dump()}}},
      {"validate_strategy", {{"strategy_json", {{"entry_long", "close >"}}}}},
      {"compute_indicators", {{"indicators", {"RSI_7"}}}},
      {"get_dataset_info", json::object()},
      {"save_report", {{"strategy_json", strategy.dump()}, {"name", "buy and hold"}}},
  }));
  ASSERT_EQ(r.size(), 8u);
  for (int i : {0, 1, 2, 3, 5, 6, 7}) EXPECT_EQ(r[i]["isError"], false) << i << r[i];
  EXPECT_TRUE(r[0]["text"].get<std::string>().starts_with("Dataset loaded: 5105 bars.")) << r[0];

  // Held from the first bar to the last: the capital grows with the close.
  const json run = text_json(r[1]);
  const auto bars = [] {
    std::ifstream in(kFeatures);
    std::string line, first, last;
    std::getline(in, line);
    std::getline(in, first);
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    auto close = [](const std::string& row) {
      std::size_t at = 0;
      for (int i = 0; i < 4; ++i) at = row.find(',', at) + 1;
      return std::stod(row.substr(at, row.find(',', at) - at));
    };
    return std::pair{close(first), close(last)};
  }();
  const double capital = run["metrics"]["final_capital"];
  const double expected = run["data"]["backtest_result"]["initial_capital"].get<double>() * bars.second / bars.first;
  EXPECT_NEAR(capital, expected, 1e-6 * expected) << run["metrics"];

  const json trades = text_json(r[2]);
  EXPECT_EQ(timeless(r[2]["text"]), timeless(curl(port_, "/api/trades?side=long&limit=1").body));
  EXPECT_EQ(trades["data"]["trades"].size(), 1u);
  EXPECT_EQ(text_json(r[3])["data"]["status"], "valid") << r[3];
  EXPECT_NE(r[4]["text"].get<std::string>().find("error"), std::string::npos) << r[4];
  EXPECT_NE(r[6]["text"].get<std::string>().find("RSI_7"), std::string::npos) << r[6];

  const std::string id = text_json(r[7])["data"]["id"];
  const json rep = calls(json::array({
      {"get_report", {{"id", id}}},
      {"pin_report", {{"id", id}}},
      {"open_report", {{"id", id}}},
      {"delete_report", {{"id", id}}},
      {"get_report", {{"id", id}}},
  }));
  ASSERT_EQ(rep.size(), 5u);
  const json report = text_json(rep[0])["data"];
  EXPECT_EQ(report["id"], id);
  EXPECT_EQ(report["name"], "buy and hold");
  EXPECT_EQ(report["strategy_config"], strategy);
  EXPECT_EQ(report["return_pct"], run["metrics"]["return_pct"]) << report;
  for (int i : {1, 2, 3}) EXPECT_EQ(rep[i]["isError"], false) << rep[i];
  EXPECT_EQ(rep[4]["isError"], true);
  EXPECT_EQ(rep[4]["text"], "report '" + id + "' not found") << rep[4];

  const json h = one("create_hypothesis", {{"title", "trend pays"}, {"family", "trend"}});
  ASSERT_EQ(h["isError"], false) << h;
  const std::string hid = text_json(h)["data"]["id"];
  const json nb = calls(json::array({
      {"derive_hypothesis", {{"parent_id", hid}, {"mutation", "tighter stop"}, {"title", "trend with stop"}}},
      {"save_report", {{"strategy_json", strategy}, {"name", "linked"}}},
      {"list_hypotheses", {{"q", "trend pays"}}},
      {"create_canvas_note", {{"title", "note"}, {"body", "first"}}},
  }));
  ASSERT_EQ(nb.size(), 4u);
  EXPECT_EQ(text_json(nb[0])["data"]["family"], "trend") << nb[0];
  const std::string rid = text_json(nb[1])["data"]["id"];
  const json listed = text_json(nb[2])["data"];
  ASSERT_TRUE(listed.is_array()) << nb[2];
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["id"], hid);
  const std::string nid = text_json(nb[3])["data"]["id"];
  const json after = calls(json::array({
      {"link_report_to_hypothesis", {{"report_id", rid}, {"hypothesis_id", hid}}},
      {"update_canvas_note", {{"id", nid}, {"body", "second"}}},
      {"list_canvas_notes", json::object()},
      {"delete_canvas_note", {{"id", nid}}},
      {"list_canvas_notes", json::object()},
  }));
  ASSERT_EQ(after.size(), 5u);
  for (const auto& a : after) EXPECT_EQ(a["isError"], false) << a;
  EXPECT_NE(after[0]["text"].get<std::string>().find(hid), std::string::npos) << after[0];
  EXPECT_NE(after[2]["text"].get<std::string>().find("second"), std::string::npos) << after[2];
  EXPECT_EQ(after[4]["text"].get<std::string>().find(nid), std::string::npos) << after[4];
}

TEST_F(McpTools, HeavyToolsAnswerAsTheirRoutes) {
  start();
  ASSERT_EQ(one("load_dataset", {{"path", kFeatures.string()}})["isError"], false);
  const json strategy = {{"entry_long", "sma_20 > sma_50"}, {"exit_long", "sma_20 < sma_50"}};
  const json r = calls(json::array({
      {"walk_forward", {{"strategy_json", strategy}, {"train_size", 1000}, {"test_size", 500}}},
      {"monte_carlo", {{"strategy_json", strategy}, {"iterations", 50}, {"seed", 9}}},
      {"run_feature_lab", {{"features", {"sma_20", "rsi_14"}}, {"run_neural_validation", false}}},
      {"find_pattern_analogues", {{"query_length", 20}}},
  }));
  ASSERT_EQ(r.size(), 4u) << process_->err();
  const HttpResult wf =
      post("/api/walk-forward", json{{"strategy_json", strategy}, {"train_size", 1000}, {"test_size", 500}}.dump());
  EXPECT_EQ(timeless(r[0]["text"]), timeless(wf.body));
  const json mc = text_json(r[1]);
  EXPECT_EQ(mc["status"], "success") << r[1];
  const HttpResult lab =
      post("/api/feature-lab/analyze", R"({"features":["sma_20","rsi_14"],"run_neural_validation":false})");
  EXPECT_EQ(timeless(r[2]["text"]), timeless(lab.body));
  const HttpResult analogues = post("/api/patterns/analogues", R"({"query_length":20})");
  ASSERT_EQ(analogues.status, 200) << analogues.body;
  EXPECT_EQ(timeless(r[3]["text"]), timeless(analogues.body));
  EXPECT_EQ(r[3]["isError"], false);
}

// Every argument an agent gives is honoured or refused by its key, through the running server: a value of the
// wrong type never runs the tool without it (a dataset loaded without its commission, a draft published, all trades
// for a string limit), and the settings a tool lists reach its route (a Monte Carlo run repeats from its seed).
TEST_F(McpTools, ArgumentsAreHonouredOrRefusedByName) {
  FakeCommunity community;
  start({{"ZEPH_WEB_URL", community.base_url()}});
  const json strategy = {{"entry_long", "rsi_14 < 32"}, {"exit_long", "rsi_14 > 60"}};
  const std::string path = kFeatures.string();
  const std::vector<std::pair<std::string, json>> refused = {
      {"load_dataset: `commission` must be a number.", {{"path", path}, {"commission", "0.001"}}},
      {"load_dataset: `slippage` must be a number.", {{"path", path}, {"slippage", "0.0005"}}},
      {"load_dataset: `initial_capital` must be a number.", {{"path", path}, {"initial_capital", "5000"}}},
      {"load_dataset: `spread_bps` must be a number.", {{"path", path}, {"spread_bps", "2"}}},
      {"load_dataset: `dynamic_tp_sl` must be a boolean.", {{"path", path}, {"dynamic_tp_sl", "true"}}},
      {"load_dataset: `signal_execution_timing` must be a string.", {{"path", path}, {"signal_execution_timing", 1}}},
      {"load_dataset: `features_path` must be a string.", {{"path", path}, {"features_path", 2}}},
      {"load_dataset: `intrabar_path` must be a string.", {{"path", path}, {"intrabar_path", false}}},
      {"publish_post: `title` is required (a string).", {{"content", "C"}}},
      {"publish_post: `title` is required (a string).", {{"title", nullptr}, {"content", "C"}}},
      {"publish_post: `title` must be a string.", {{"title", 7}, {"content", "C"}}},
      {"publish_post: `content` is required (a string).", {{"title", "T"}, {"content", nullptr}}},
      {"publish_post: `publish` must be a boolean.", {{"title", "T"}, {"content", "C"}, {"publish", "false"}}},
      {"get_trades: `limit` must be a number.", {{"limit", "5"}}},
      {"get_trades: `side` must be a string.", {{"side", -1}}},
      {"get_trades: `offset` must be a number.", {{"offset", "1"}}},
      {"search_posts: `query` must be a string.", {{"query", 14}}},
      {"search_posts: `limit` must be a number.", {{"query", "q"}, {"limit", "3"}}},
      {"generate_template: `template_type` must be a string.", {{"template_type", 2}}},
      {"derive_hypothesis: `status` must be a string.",
       {{"parent_id", "h"}, {"mutation", "m"}, {"title", "t"}, {"status", 3}}},
      {"list_hypotheses: `limit` must be a number.", {{"limit", "abc"}}},
      {"build_hypothesis_map: `limit` must be a number.", {{"limit", "abc"}}},
      {"evaluate_signal: `strategy_json` must be a string or an object.", {{"strategy_json", 42}}},
      {"prune_garbage_reports: `min_trades` must be an integer.", {{"min_trades", 1e20}}},
      {"monte_carlo: `seed` must be an integer.", {{"strategy_json", strategy}, {"seed", "9"}}},
  };
  json list = json::array();
  for (const auto& [text, args] : refused) list.push_back({text.substr(0, text.find(':')), args});
  const json mc_args = {{"strategy_json", strategy}, {"iterations", 300}, {"seed", 9}, {"initial_capital", 5000}};
  for (const auto& call : json::array({
           {"load_dataset", {{"path", path}, {"commission", 0.001}}},
           {"ai_run_backtest", {{"strategy_json", strategy}}},
           {"ai_run_backtest", {{"strategy_json", strategy}, {"commission", 0}}},
           {"monte_carlo", mc_args},
           {"monte_carlo", mc_args},
       }))
    list.push_back(call);
  const json r = calls(list);
  ASSERT_EQ(r.size(), refused.size() + 5) << process_->err();
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(r[i]["text"], refused[i].first) << list[i];
    EXPECT_EQ(r[i]["isError"], true) << list[i];
  }
  // Nothing of the refused posts and searches reached the service.
  EXPECT_TRUE(community.requests().empty());

  const std::size_t k = refused.size();
  EXPECT_TRUE(r[k]["text"].get<std::string>().starts_with("Dataset loaded: 5105 bars.")) << r[k];
  // The load's commission is charged; one given beside the document is the run's.
  const json charged = text_json(r[k + 1])["metrics"];
  const json free = text_json(r[k + 2])["metrics"];
  EXPECT_GT(charged["total_commission"].get<double>(), 0.0) << charged;
  EXPECT_EQ(free["total_commission"], 0.0) << free;
  EXPECT_EQ(charged["trades"], free["trades"]);
  // The seed and the capital reach the route: the same figures twice, and as HTTP gives them.
  const json mc = text_json(r[k + 3]);
  ASSERT_EQ(mc["status"], "success") << r[k + 3];
  EXPECT_EQ(timeless(r[k + 3]["text"]), timeless(r[k + 4]["text"]));
  EXPECT_EQ(timeless(r[k + 3]["text"]), timeless(post("/api/monte-carlo", mc_args.dump()).body));
  EXPECT_EQ(mc["data"]["initial_capital"], 5000.0) << mc;

  // Over HTTP the query string's refusal names its key too.
  for (const char* route : {"/api/hypotheses?limit=abc", "/api/hypotheses/map?limit=abc"}) {
    const HttpResult q = curl(port_, route);
    EXPECT_EQ(q.status, 400) << route;
    EXPECT_EQ(q.body, "Failed to deserialize query string: limit: invalid digit found in string") << route;
  }
}

TEST_F(McpTools, TrainingOutlivesTheForwardAndKeepsItsResult) {
  start({{"ZEPH_MCP_FORWARD_TIMEOUT_SECS", "1"}});
  ASSERT_EQ(one("load_dataset", {{"path", kFeatures.string()}})["isError"], false);
  // Held past the forward's limit, whatever the machine's speed.
  gates_.close("rl_train");
  const json train = one("rl_train", {{"episodes", 1}, {"window_size", 10}});
  gates_.open("rl_train");
  EXPECT_EQ(train["isError"], true);
  const json jobs = text_json(one("list_jobs", json::object()));
  std::string job;
  for (const auto& j : jobs["data"]["jobs"]) job = j.value("id", std::string());
  ASSERT_FALSE(job.empty()) << jobs;
  // The message names the setting that cut the wait and the job that goes on.
  const std::string text = train["text"];
  EXPECT_TRUE(
      text.starts_with("Error: the server's own route did not answer within 1 s (the "
                       "ZEPH_MCP_FORWARD_TIMEOUT_SECS limit; "))
      << text;
  EXPECT_NE(text.find("its job '" + job + "' keeps running"), std::string::npos) << text;
  json result;
  wait_until(
      [&] {
        result = one("get_job_result", {{"id", job}});
        return result["text"].get<std::string>().find("\"completed\"") != std::string::npos;
      },
      std::chrono::minutes(10), std::chrono::milliseconds(100));
  EXPECT_NE(result["text"].get<std::string>().find("\"completed\""), std::string::npos) << result;
  EXPECT_EQ(result["isError"], false);
}

// Each tool's schema says what its route requires: called with its required keys alone nothing is missing, and
// without any one of them the refusal names that key. Tools without required keys are called with none.
TEST_F(McpTools, SchemasRequireWhatTheRoutesRequire) {
  start();
  ASSERT_EQ(one("load_dataset", {{"path", kFeatures.string()}})["isError"], false);
  const json catalogue = json::parse(slurp(kCatalogue));
  // Calls that run minutes of work with no arguments at all: their routes require nothing either way.
  const std::set<std::string> long_without_arguments = {"rl_train",          "start_research_autopilot",
                                                        "run_feature_lab",   "analyze_feature_lab",
                                                        "validate_features", "run_strategy_sweep"};
  json list = json::array();
  std::vector<std::pair<std::string, std::string>> expect;  // tool, missing key ("" when none may be)
  // The community tools' requirements are the outside service's, checked against its fake elsewhere.
  const std::set<std::string> community = {
      "search_posts", "read_post",  "get_research_manifest_template", "validate_research_manifest", "publish_post",
      "update_post",  "delete_post"};
  for (const auto& tool : catalogue) {
    const std::string name = tool["name"];
    if (community.contains(name)) continue;
    const json& schema = tool["inputSchema"];
    const json required = schema.value("required", json::array());
    json given = json::object();
    for (const auto& key : required)
      given[key.get<std::string>()] = plain_value(schema["properties"][key.get<std::string>()]);
    if (required.empty() && long_without_arguments.contains(name)) continue;
    list.push_back({name, given});
    expect.emplace_back(name, "");
    for (const auto& key : required) {
      json less = given;
      less.erase(key.get<std::string>());
      list.push_back({name, less});
      expect.emplace_back(name, key.get<std::string>());
    }
  }
  const json r = calls(list);
  ASSERT_EQ(r.size(), expect.size());
  for (std::size_t i = 0; i < expect.size(); ++i) {
    const auto& [name, key] = expect[i];
    const std::string text = r[i]["text"];
    if (key.empty()) {
      EXPECT_EQ(text.find("missing field `"), std::string::npos) << name << " " << list[i][1] << ": " << text;
    } else {
      EXPECT_TRUE(r[i]["isError"].get<bool>()) << name << " without " << key << ": " << text;
      EXPECT_NE(text.find("`" + key + "`"), std::string::npos) << name << " without " << key << ": " << text;
    }
  }
}

TEST_F(McpTools, KeyedForwardsAndPruneRefusal) {
  key_ = "sekret";
  start({{"MERVO_API_KEY", key_}});
  ASSERT_EQ(one("load_dataset", {{"path", kFeatures.string()}})["isError"], false);
  const json r = calls(json::array({
      {"evaluate_signal", {{"strategy_json", {{"entry_long", "close > 0"}}}}},
      {"optimize_exits", {{"entry_rules", json::array()}}},
      {"save_report", {{"strategy_json", {{"entry_long", "close > 0"}}}, {"name", "kept"}}},
  }));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["text"].get<std::string>().find("Missing or invalid API key"), std::string::npos) << r[0];
  EXPECT_EQ(timeless(r[0]["text"]),
            timeless(post("/api/signal", R"({"strategy_json":{"entry_long":"close > 0"}})").body));
  EXPECT_NE(r[1]["text"], "HTTP 401") << r[1];
  const std::string before = slurp(reports_file());
  ASSERT_NE(before.find("kept"), std::string::npos);
  const json refused = one("prune_garbage_reports", {{"dry_run", "true"}, {"min_trades", 1000}});
  EXPECT_EQ(refused["text"], "prune_garbage_reports: `dry_run` must be a boolean.");
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(slurp(reports_file()), before);
  const json misspelt = one("prune_garbage_reports", {{"dryrun", true}, {"min_trades", 1000}});
  EXPECT_EQ(misspelt["text"],
            "prune_garbage_reports: unknown field `dryrun` is refused: nothing in this request reads it, and this "
            "request deletes the reports it prunes unless `dry_run` is true; nothing was done");
  EXPECT_EQ(misspelt["isError"], true);
  EXPECT_EQ(slurp(reports_file()), before);
}

// Arguments that are no object name nothing a tool could read: every tool refuses them as invalid params before it
// runs or sends anything (a prune with `42` deleted every report, a search went out to the community service, an
// indicator run changed the loaded dataset).
TEST_F(McpTools, ArgumentsThatAreNoObjectRunAndSendNothing) {
  FakeCommunity community;
  FakeExchange exchange(1704067200000, 3600000, 200);
  const std::string market = exchange.serve();
  ASSERT_FALSE(market.empty());
  start({{"ZEPH_WEB_URL", community.base_url()}, {"ZEPH_MARKET_DATA_URL", market}});
  const json strategy = {{"entry_long", "close > 0"}};
  json setup = json::array({json::array({"load_dataset", {{"path", kFeatures.string()}}})});
  for (const char* name : {"a", "b", "c"})
    setup.push_back(json::array({"save_report", {{"strategy_json", strategy}, {"name", name}}}));
  for (const auto& r : calls(setup)) ASSERT_EQ(r["isError"], false) << r;
  const std::string reports = slurp(reports_file());
  const std::string dataset = curl(port_, "/api/dataset-info").body;

  json list = json::array();
  for (const auto& tool : json::parse(slurp(kCatalogue)))
    for (const json& shape : {json(42), json("x"), json::array(), json(true), json::array({"graph"})})
      list.push_back({tool["name"], shape});
  const json r = calls(list);
  ASSERT_EQ(r.size(), list.size()) << process_->err();
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i]["error"]["code"], -32602) << list[i] << r[i];
    EXPECT_NE(r[i]["error"]["message"].get<std::string>().find("`arguments` must be an object"), std::string::npos)
        << r[i];
  }
  EXPECT_EQ(slurp(reports_file()), reports);
  EXPECT_EQ(timeless(curl(port_, "/api/dataset-info").body), timeless(dataset));
  EXPECT_TRUE(community.requests().empty());
  EXPECT_TRUE(exchange.targets().empty());
  // No arguments at all are none given: the tool runs on its defaults.
  EXPECT_EQ(one("get_dataset_info", json(nullptr))["isError"], false);
}

// A declared list is checked as a type is: a value outside it is refused naming the key and the values it may
// take, before it is sent (a status the community service would store, a side that matches no trade).
TEST_F(McpTools, ValuesOutsideTheirListAreRefusedByName) {
  FakeCommunity community;
  start({{"ZEPH_WEB_URL", community.base_url()}});
  const json strategy = {{"entry_long", "rsi_14 < 32"}, {"exit_long", "rsi_14 > 60"}};
  const json r = calls(json::array({
      {"load_dataset", {{"path", kFeatures.string()}}},
      {"ai_run_backtest", {{"strategy_json", strategy}}},
      {"update_post", {{"slug", "s1"}, {"status", "zzz"}}},
      {"get_trades", {{"side", "bogus"}}},
      {"get_trades", {{"side", "LONG"}, {"limit", 1}}},
      {"search_pattern_sketch", {{"preset", "spike"}, {"top_k", 0}}},
  }));
  ASSERT_EQ(r.size(), 6u) << process_->err();
  EXPECT_EQ(r[2]["text"], R"(update_post: `status` must be one of "draft", "published".)");
  EXPECT_EQ(r[2]["isError"], true);
  EXPECT_TRUE(community.requests().empty());
  // The trade list's sides are the route's own list, so the refusal is the same over HTTP.
  const HttpResult bogus = curl(port_, "/api/trades?side=bogus");
  EXPECT_EQ(bogus.status, 400);
  EXPECT_EQ(timeless(r[3]["text"]), timeless(bogus.body));
  EXPECT_EQ(r[3]["isError"], true);
  EXPECT_NE(bogus.body.find(R"(`side` must be one of \"long\", \"short\")"), std::string::npos) << bogus.body;
  EXPECT_EQ(text_json(r[4])["data"]["pagination"]["count"], 1) << r[4];
  EXPECT_EQ(r[5]["text"], "search_pattern_sketch: `top_k` must be at least 1.");
  // A reward that no training knows is refused by name, never trained as the portfolio reward.
  for (const char* route : {"/api/rl/train", "/api/rl/train-multi"}) {
    const HttpResult rl = post(route, R"({"reward_type":"sharpe_ratio","episodes":1,"symbols":[]})");
    EXPECT_EQ(rl.status, 400) << route;
    EXPECT_NE(rl.body.find(R"(`reward_type` must be one of \"portfolio\", \"log\")"), std::string::npos) << rl.body;
  }
}

// A null is an absent key for every optional key of every tool, and for the route a tool forwards to: nothing is
// refused for being null ("invalid type: null"), over the agent endpoint and over HTTP alike. Run without a
// dataset, so the heavy tools stop at once after reading their arguments.
TEST_F(McpTools, NullIsAbsentForEveryOptionalKey) {
  FakeCommunity community;
  start({{"ZEPH_WEB_URL", community.base_url()}, {"ZEPH_MARKET_DATA_URL", "http://127.0.0.1:9"}});
  json list = json::array();
  for (const auto& tool : json::parse(slurp(kCatalogue))) {
    const json& schema = tool["inputSchema"];
    const json required = schema.value("required", json::array());
    json args = json::object();
    for (const auto& key : required) {
      const std::string name = key.get<std::string>();
      args[name] = plain_value(schema["properties"][name]);
    }
    for (const auto& [key, property] : schema["properties"].items())
      if (!args.contains(key)) args[key] = nullptr;
    list.push_back({tool["name"], args});
  }
  const json r = calls(list);
  ASSERT_EQ(r.size(), list.size()) << process_->err();
  for (std::size_t i = 0; i < r.size(); ++i) {
    const std::string text = r[i].value("text", r[i].dump());
    EXPECT_EQ(text.find("invalid type: null"), std::string::npos) << list[i] << " " << text;
    EXPECT_FALSE(r[i].contains("error")) << list[i] << r[i];
  }
  // The routes the issue found refusing a null, asked directly.
  const std::pair<const char*, const char*> routes[] = {
      {"/api/research/autopilot", R"({"seed":null,"commission":null,"slippage":null,"goal":null,"budget":null})"},
      {"/api/patterns/analogues", R"({"query_length":null,"top_k":null,"candidate_stride":null})"},
      {"/api/patterns/sketch", R"({"preset":"spike","top_k":null,"query_length":null})"},
      {"/api/feature-lab/analyze", R"({"neural_epochs":null,"probe_top_k":null,"run_neural_validation":null})"},
  };
  for (const auto& [route, body] : routes) {
    const HttpResult h = post(route, body);
    EXPECT_EQ(h.body.find("invalid type: null"), std::string::npos) << route << " " << h.body;
  }
}

// An agent's levels, settings and documents are refused by name, as over HTTP; validate-strategy says what a run
// of the same document says.
TEST_F(McpTools, LevelsAndDocumentsAreRefusedByName) {
  start();
  const json sma = {{"entry_long", "sma_20 > sma_50"}, {"exit_long", "sma_20 < sma_50"}};
  auto with = [](json body, const char* key, json v) {
    body[key] = std::move(v);
    return body;
  };
  const json r = calls(json::array({
      {"load_dataset", {{"path", kFeatures.string()}}},
      {"run_feature_lab", {{"stop_loss_pct", 5}}},
      {"run_feature_lab", {{"take_profit_pct", 1e20}}},
      {"run_feature_lab", {{"max_hold_bars", -1}}},
      {"evaluate_signal", {{"strategy_json", sma}, {"initial_capital", -1}}},
      {"run_strategy_sweep", {{"strategy_templates", {with(sma, "stop_loss_pct", "0.05")}}}},
      {"monte_carlo", {{"strategy_json", 5}}},
      {"walk_forward", {{"strategy_json", true}}},
      {"validate_strategy", {{"strategy_json", with(sma, "commission", "0.01")}}},
      {"validate_strategy", {{"strategy_json", with(sma, "position_size", "0.5")}}},
      {"validate_strategy", {{"strategy_json", with(sma, "spread_bps", 5)}}},
      {"ai_run_backtest", {{"strategy_json", with(sma, "spread_bps", 5)}}},
  }));
  ASSERT_EQ(r.size(), 12u);
  const std::vector<std::pair<int, std::string>> refused = {
      {1, "stop_loss_pct"}, {2, "take_profit_pct"}, {3, "max_hold_bars"}, {4, "initial_capital"},
      {5, "stop_loss_pct"}, {6, "strategy_json"},   {7, "strategy_json"},
  };
  for (const auto& [i, key] : refused) {
    EXPECT_EQ(r[i]["isError"], true) << i << r[i];
    EXPECT_NE(r[i]["text"].get<std::string>().find(key), std::string::npos) << i << r[i];
  }
  for (const auto& [i, key] : std::vector<std::pair<int, std::string>>{
           {8, "`commission` must be a number"}, {9, "`position_size` must be a number"}, {10, "`spread_bps`"}}) {
    const json verdict = text_json(r[i])["data"];
    EXPECT_EQ(verdict["status"], "error") << i << r[i];
    EXPECT_TRUE(verdict["message"].get<std::string>().starts_with(key)) << i << r[i];
  }
  EXPECT_NE(r[11]["text"].get<std::string>().find(text_json(r[10])["data"]["message"].get<std::string>()),
            std::string::npos)
      << r[11];
}

// The counts and lists an agent can give without end, each past its cap, a grid range that plans no honest grid,
// and a report document that is none: refused by name through the tools as the routes refuse them.
TEST_F(McpTools, CountsRangesAndSavedDocumentsAreRefusedByName) {
  start();
  const json rules = {{"entry_rules", {{{"condition", "rsi_14 < 35"}, {"direction", 1}}}},
                      {"exit_rules", {{{"condition", "rsi_14 > 60"}, {"direction", 1}}}}};
  json zero_step = rules;
  zero_step["tp_range"] = {{"start", 0.02}, {"end", 0.04}, {"step", 0}};
  const json r = calls(json::array({
      {"load_dataset", {{"path", kFeatures.string()}}},
      {"run_feature_lab", {{"folds", 1e9}}},
      {"run_feature_lab", {{"horizon", 1e9}}},
      {"compute_indicators", {{"indicators", std::vector<std::string>(501, "RSI_14")}}},
      {"analyze_feature_predictiveness", {{"horizons", std::vector<int>(11, 1)}}},
      {"optimize_exits", zero_step},
      {"save_report", {{"strategy_json", "42"}}},
  }));
  ASSERT_EQ(r.size(), 7u);
  const std::vector<std::pair<int, std::string>> refused = {
      {1, "folds must be a whole number from 0 to 1000, got 1000000000"},
      {2, "horizon must be a whole number from 0 to 100000, got 1000000000"},
      {3, "indicators may hold at most 500 entries, got 501"},
      {4, "horizons may hold at most 10 entries, got 11"},
      {5, "tp_range.step must be above 0 (the distance between the range's values), got 0"},
      {6, "`strategy_config` must be a JSON object (the strategy document) or its JSON text, got integer `42`"},
  };
  for (const auto& [i, message] : refused) {
    EXPECT_EQ(r[i]["isError"], true) << i << r[i];
    EXPECT_NE(r[i]["text"].get<std::string>().find(message), std::string::npos) << i << r[i];
  }
}

// A path holding a NUL byte names another file than the system would open: the tools refuse it by name, as their
// routes do, and no file is written or loaded.
TEST_F(McpTools, PathsHoldingANulByteAreRefusedByName) {
  start();
  TempDir dir;
  write_text(dir / "nulprobe.csv", "kept");
  const std::string nul("\0", 1);
  const json r = calls(json::array({
      {"load_dataset", {{"path", kFeatures.string()}}},
      {"convert_dataset",
       {{"input", kFeatures.string()}, {"output", (dir / "nulprobe.csv").string() + nul + ".chunk"}}},
      {"load_dataset", {{"path", kFeatures.string() + nul + "/../../etc/x.csv"}}},
      {"load_dataset", {{"path", kFeatures.string()}, {"features_path", (dir / "nulprobe.csv").string() + nul}}},
  }));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]["isError"], false) << r[0];
  for (const auto& [i, key] :
       std::vector<std::pair<int, std::string>>{{1, "output"}, {2, "path"}, {3, "features_path"}}) {
    EXPECT_EQ(r[i]["isError"], true) << i << r[i];
    EXPECT_NE(r[i]["text"].get<std::string>().find(key + ": a file path cannot hold a NUL byte (\\u0000)"),
              std::string::npos)
        << i << r[i];
  }
  EXPECT_EQ(slurp(dir / "nulprobe.csv"), "kept");
  // The first load stands.
  const auto info = json::parse(curl(port_, "/api/dataset-info").body);
  EXPECT_TRUE(r[0]["text"].get<std::string>().starts_with(
      "Dataset loaded: " + std::to_string(info["data"]["total_bars"].get<std::uint64_t>()) + " bars."))
      << r[0];
}

}  // namespace
}  // namespace zeph::testing
