// An argument nothing reads, on every tool an agent can call, through the official SDK against `zeph run`: sound
// arguments plus one misspelt key answer as they would without it and name the key once in the tool's text, by
// the tool or by the route it hands its arguments to, never by both; a tool that deletes or publishes unless told
// otherwise is refused for it instead, and a tool that sends every argument on names none. A tool without a row
// here fails the test.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "fakes/fake_community.h"
#include "fakes/fake_exchange.h"
#include "mcp/dispatcher.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kArgsClients = fs::path(ZEPH_SOURCE_DIR) / "tests/mcp";
const fs::path kArgsData = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";
const fs::path kArgsBars = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500.csv";
constexpr const char* kUnreadArgument = "nothing_reads_this";

// What a tool does with the argument nothing reads.
enum class Arg {
  Named,     // named once in its text, which answers as without it
  Failed,    // named once in a text that fails for the sound arguments too
  Refused,   // the tool deletes or publishes unless told otherwise: the call is refused naming it
  Carried,   // the tool sends every argument on (an agent's research event, a community request): none is unread
};

struct ToolRow {
  std::string tool;
  json arguments;  // sound, without the key; "{name}" in a string stands for an id the test made
  Arg arg = Arg::Named;
};

const json kRules = {{"entry_long", "rsi_14 < 35"}, {"exit_long", "rsi_14 > 60"}};
const json kGrid = {{"entry_rules", {{{"condition", "rsi_14 < 35"}, {"direction", 1}}}},
                    {"exit_rules", {{{"condition", "rsi_14 > 60"}, {"direction", 1}}}},
                    {"tp_range", {{"start", 0.02}, {"end", 0.04}, {"step", 0.02}}},
                    {"sl_range", {{"start", 0.01}, {"end", 0.02}, {"step", 0.01}}}};
const json kCandle = {{"open", 100}, {"high", 101}, {"low", 91}, {"close", 100.8}};
const json kCloses = {1455.22, 1399.42, 1402.11, 1403.45, 1441.47, 1457.6, 1438.56, 1432.25, 1449.68, 1465.15};

json symbols() { return json::array({{{"name", "SPX"}, {"path", kArgsBars.string()}}}); }

// Every tool, in the order the agent calls them: the ids a row names are made before, and the tools that delete or
// replace come last.
std::vector<ToolRow> tool_rows(const std::string& work) {
  const json small_net = {{"episodes", 1}, {"window_size", 10}, {"hidden", 8}};
  json multi = small_net;
  multi["symbols"] = symbols();
  const json lab = {{"features", {"rsi_14"}}, {"run_neural_validation", false}, {"run_strategy_probe", false}};
  return {
      {"get_ai_instructions", json::object()},
      {"load_dataset", {{"path", kArgsData.string()}}},
      {"compute_indicators", {{"indicators", {"RSI_7"}}}},
      {"get_dataset_info", json::object()},
      {"get_features", json::object()},
      {"ai_run_backtest", {{"strategy_json", kRules}}},
      {"get_dashboard_data", json::object()},
      {"get_metrics", json::object()},
      {"get_trades", {{"limit", 1}}},
      {"get_equity_curve", json::object()},
      {"get_drawdown_curve", json::object()},
      {"get_monthly_returns", json::object()},
      {"get_graph", json::object(), Arg::Failed},
      {"validate_strategy", {{"strategy_json", kRules}}},
      {"get_strategy_schema", json::object()},
      {"generate_template", json::object()},
      {"evaluate_signal",
       {{"strategy_json",
         {{"entry_rules", {{{"condition", "rsi_14 < 30"}, {"direction", 1}}}}, {"exit_rules", json::array()}}},
        {"bar", {{"timestamp", 5}, {"close", 100}, {"features", {{"rsi_14", 25}}}}}}},
      {"walk_forward", {{"strategy_json", kRules}, {"train_size", 1000}, {"test_size", 500}}},
      {"monte_carlo", {{"strategy_json", kRules}, {"iterations", 20}}},
      {"portfolio", {{"strategies", {kRules, kRules}}}},
      {"sensitivity", kGrid},
      {"optimize_exits", kGrid},
      {"run_strategy_sweep", {{"strategy_templates", {kRules}}}},
      {"list_jobs", json::object()},
      {"cancel_job", {{"id", "job_0_0"}}, Arg::Failed},
      {"get_job_result", {{"id", "job_0_0"}}},
      {"analyze_feature_predictiveness", {{"features", {"rsi_14"}}}},
      {"get_feature_thresholds", {{"features", {"rsi_14"}}}},
      {"run_feature_lab", lab},
      {"analyze_feature_lab", lab},
      {"validate_features", lab},
      {"promote_feature", {{"feature", "rsi_14"}}},
      {"list_promoted_features", json::object()},
      {"demote_feature", {{"feature", "rsi_14"}}, Arg::Refused},
      {"find_pattern_analogues", {{"query_length", 20}}},
      {"search_pattern_sketch", {{"preset", "spike"}}},
      {"search_candlestick_patterns", {{"candles", {kCandle}}}},
      {"discover_pattern_hypotheses", {{"top_n", 1}}},
      {"analyze_event_patterns", json::object()},
      {"save_pattern_signal",
       {{"name", "Hammer"},
        {"candles", {kCandle}},
        {"available_from_timestamp", 1700000000},
        {"similarity_threshold", 0.8},
        {"direction", "long"}}},
      {"list_pattern_signals", json::object()},
      {"materialize_pattern_feature", {{"query_closes", kCloses}, {"available_from_timestamp", 1300000000}}},
      {"run_pattern_experiment",
       {{"query_closes", kCloses},
        {"available_from_timestamp", 1300000000},
        {"direction", "long"},
        {"similarity_threshold", 0.5},
        {"feature_name", "unread_experiment"}}},
      {"rl_train", small_net},
      {"rl_evaluate", {{"id", "{rl}"}}},
      {"rl_predict", {{"id", "{rl}"}}},
      {"rl_train_multi", multi},
      {"rl_predict_multi", {{"id", "{rl_multi}"}}},
      {"start_research_autopilot", json::object()},
      {"list_research_runs", json::object()},
      {"get_research_run", {{"id", "rr_0_0"}}, Arg::Failed},
      {"execute_ui_action", {{"action", "refresh"}}},
      {"report_research_event", {{"event_type", "note"}, {"title", "checked"}}, Arg::Carried},
      {"convert_dataset", {{"input", kArgsBars.string()}, {"output", work + "/bars.chunk"}}},
      {"create_hypothesis", {{"title", "rsi dips revert"}}},
      {"list_hypotheses", json::object()},
      {"derive_hypothesis", {{"parent_id", "{hypothesis}"}, {"mutation", "tighter"}, {"title", "tighter dips"}}},
      {"update_hypothesis", {{"id", "{hypothesis}"}, {"summary", "checked"}}},
      {"build_hypothesis_map", json::object()},
      {"analyze_reports", json::object()},
      {"build_agent_context", json::object()},
      {"suggest_combinations", json::object()},
      {"curate_hypothesis_canvas", json::object()},
      {"clear_rejected_hypotheses", json::object(), Arg::Refused},
      {"create_canvas_note", {{"title", "note"}, {"body", "first"}}},
      {"list_canvas_notes", json::object()},
      {"update_canvas_note", {{"id", "{note}"}, {"body", "second"}}},
      {"save_report", {{"strategy_json", kRules}, {"name", "kept"}}},
      {"list_reports", json::object()},
      {"get_report", {{"id", "{report}"}}},
      {"pin_report", {{"id", "{report}"}}},
      {"link_report_to_hypothesis", {{"report_id", "{report}"}, {"hypothesis_id", "{hypothesis}"}}},
      {"verify_reports", {{"ids", {"{report}"}}}},
      {"open_report", {{"id", "{report}"}}},
      {"prune_garbage_reports", {{"dry_run", true}}, Arg::Refused},
      {"clear_unpinned_reports", json::object(), Arg::Refused},
      {"delete_report", {{"id", "{report}"}}, Arg::Refused},
      {"delete_canvas_note", {{"id", "{note}"}}, Arg::Refused},
      {"delete_hypothesis", {{"id", "{hypothesis}"}}, Arg::Refused},
      {"search_posts", json::object()},
      {"read_post", {{"slug", "s1"}}},
      {"get_post_template", json::object()},
      {"get_research_manifest_template", json::object()},
      {"validate_research_manifest", {{"researchManifest", json::object()}}, Arg::Carried},
      {"publish_post", {{"title", "T"}, {"content", "C"}}, Arg::Refused},
      {"update_post", {{"slug", "s1"}, {"title", "T2"}}, Arg::Carried},
      {"delete_post", {{"slug", "s1"}}, Arg::Refused},
      {"fetch_market_data", {{"symbol", "BTCUSDT"}, {"interval", "1h"}, {"bars", 50}}},
  };
}

// `value` with each "{name}" in its strings replaced by the id the test made.
json with_ids(const json& value, const std::map<std::string, std::string>& ids) {
  std::string text = value.dump();
  for (const auto& [name, id] : ids)
    for (std::size_t at; (at = text.find("{" + name + "}")) != std::string::npos;)
      text.replace(at, name.size() + 2, id);
  return json::parse(text);
}

int times_named(const std::string& text) {
  const std::string named = std::string("`") + kUnreadArgument + "`";
  int n = 0;
  for (std::size_t at = text.find(named); at != std::string::npos; at = text.find(named, at + 1)) ++n;
  return n;
}

class UnreadArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = mcp_clients_missing()) GTEST_SKIP() << *missing;
    const std::string market = exchange_.serve();
    ASSERT_FALSE(market.empty());
    gates_.close("autopilot");  // a started research run waits there, so it takes no core from the calls after it
    EnvOverrides env{{"HOME", home_.path().string()},
                     {"XDG_DATA_HOME", (home_.path() / "data").string()},
                     {"MERVO_MNEMA", "off"},
                     {"ZEPH_WEB_URL", community_.base_url()},
                     {"ZEPH_MARKET_DATA_URL", market},
                     gates_.env()};
    process_ = std::make_unique<ZephProcess>(
        std::vector<std::string>{"run", "--api-only", "--port", "0", "--data", kArgsData.string()}, env);
    port_ = process_->wait_for_port().value_or(0);
    ASSERT_NE(port_, 0) << process_->err();
  }
  // The results of the calls [{name, arguments}, ...] made in order by one SDK agent.
  json calls(const json& list) {
    auto r = run_command(
        {"node", "sdk_calls.mjs", "http://127.0.0.1:" + std::to_string(port_) + "/api/mcp/sse", "", list.dump()},
        kArgsClients);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out) : json::array();
  }

  FakeCommunity community_;
  FakeExchange exchange_{1704067200000, 3600000, 200};
  TempDir home_, work_;
  TestGates gates_;
  std::unique_ptr<ZephProcess> process_;
  std::uint16_t port_ = 0;
};

TEST_F(UnreadArguments, EveryToolNamesAnArgumentNothingReads) {
  const std::vector<ToolRow> rows = tool_rows(work_.path().string());
  std::set<std::string> tools, listed;
  for (std::string_view name : routed_tool_names()) tools.emplace(name);
  for (const ToolRow& row : rows) EXPECT_TRUE(listed.insert(row.tool).second) << row.tool << " twice";
  EXPECT_EQ(listed, tools);

  // The ids the rows name, made first.
  const json made = calls(json::array({
      {{"name", "save_report"}, {"arguments", {{"strategy_json", kRules}, {"name", "named"}}}},
      {{"name", "create_hypothesis"}, {"arguments", {{"title", "trend pays"}}}},
      {{"name", "create_canvas_note"}, {"arguments", {{"title", "n"}, {"body", "b"}}}},
      {{"name", "rl_train"}, {"arguments", {{"episodes", 1}, {"window_size", 10}, {"hidden", 8}}}},
      {{"name", "rl_train_multi"},
       {"arguments", {{"symbols", symbols()}, {"episodes", 1}, {"window_size", 10}, {"hidden", 8}}}},
  }));
  ASSERT_EQ(made.size(), 5u);
  std::map<std::string, std::string> ids;
  const std::pair<const char*, const char*> id_of[] = {
      {"report", "id"}, {"hypothesis", "id"}, {"note", "id"}, {"rl", "report_id"}, {"rl_multi", "report_id"}};
  for (std::size_t i = 0; i < made.size(); ++i) {
    const json answer = json::parse(made[i]["text"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << made[i];
    ids[id_of[i].first] = answer["data"].value(id_of[i].second, std::string());
    ASSERT_FALSE(ids[id_of[i].first].empty()) << made[i];
  }

  EventTap events(port_);
  json list = json::array();
  for (const ToolRow& row : rows) {
    json args = with_ids(row.arguments, ids);
    args[kUnreadArgument] = 1;
    list.push_back({{"name", row.tool}, {"arguments", args}});
  }
  const json r = calls(list);
  ASSERT_EQ(r.size(), rows.size()) << process_->err();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string text = r[i].value("text", r[i].dump());
    SCOPED_TRACE(rows[i].tool);
    const bool failed = rows[i].arg == Arg::Failed || rows[i].arg == Arg::Refused;
    EXPECT_EQ(r[i].value("isError", !failed), failed) << text.substr(0, 2000);
    EXPECT_EQ(times_named(text), rows[i].arg == Arg::Carried ? 0 : 1) << text.substr(0, 2000);
    if (rows[i].arg == Arg::Refused)
      EXPECT_NE(text.find(std::string("unknown field `") + kUnreadArgument + "` is refused"), std::string::npos)
          << text.substr(0, 2000);
  }
  // What a community tool sends on reaches the service as given.
  int carried_to_service = 0;
  for (const FakeRequest& sent : community_.requests())
    carried_to_service += sent.body.find(std::string("\"") + kUnreadArgument + "\":1") != std::string::npos;
  EXPECT_EQ(carried_to_service, 2);
  // A carried argument reaches the event the tool broadcasts.
  const std::string sent = events.until(mark_events(port_, "unread-arguments-done"));
  EXPECT_NE(sent.find(std::string("\"") + kUnreadArgument + "\":1"), std::string::npos) << sent.substr(0, 4000);
}

}  // namespace
}  // namespace zeph::testing
