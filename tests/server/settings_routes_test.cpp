// Every research route against the settings table: a setting the table does not list for a route is refused with
// 400 naming it, through the running server; what the table lists is what the route's request record reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "autopilot/pipeline.h"
#include "backtest_api/exit_grid.h"
#include "backtest_api/portfolio.h"
#include "data/klines.h"
#include "data_api/data_api.h"
#include "engine/settings_registry.h"
#include "feature_lab/analyze.h"
#include "patterns/experiment.h"
#include "research/monte_carlo.h"
#include "research/sweep.h"
#include "research/walk_forward.h"
#include "rl/routes.h"
#include "strategy/run_settings.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

using nlohmann::json;

struct RouteCase {
  SettingRoute route;
  const char* path;
  json base;  // what the body holds beside the setting
};

const json kStrategy = {{"entry_long", "close > 0"}, {"exit_long", "close < 0"}};
// The grids' request record needs both rule lists: a body without them is the body reader's refusal, whatever else
// it holds.
const json kGridBody = {{"entry_rules", {{{"condition", "close > 0"}, {"direction", 1}}}},
                        {"exit_rules", json::array()}};

std::vector<RouteCase> route_cases() {
  return {
      {SettingRoute::LoadData, "/api/load-data", json::object()},
      {SettingRoute::FetchData, "/api/fetch-data", json::object()},
      {SettingRoute::RunBacktest, "/api/run-backtest", {{"strategy", kStrategy}}},
      {SettingRoute::Portfolio, "/api/portfolio", json::object()},
      {SettingRoute::WalkForward, "/api/walk-forward", {{"strategy_json", kStrategy}}},
      {SettingRoute::MonteCarlo, "/api/monte-carlo", {{"strategy_json", kStrategy}}},
      {SettingRoute::MonteCarlo, "/api/monte-carlo", {{"pnls", {1.0, -1.0}}}},
      {SettingRoute::StrategySweep, "/api/strategy-sweep", json::object()},
      {SettingRoute::ExitGrids, "/api/optimize-exits", kGridBody},
      {SettingRoute::ExitGrids, "/api/sensitivity", kGridBody},
      {SettingRoute::PatternExperiment, "/api/patterns/experiment", json::object()},
      {SettingRoute::Autopilot, "/api/research/autopilot", json::object()},
      {SettingRoute::FeatureLab, "/api/feature-lab/analyze", json::object()},
      {SettingRoute::RlTrain, "/api/rl/train", json::object()},
      {SettingRoute::RlTrainMulti, "/api/rl/train-multi", json::object()},
      {SettingRoute::RlEvaluate, "/api/rl/evaluate", json::object()},
  };
}

json value_for(const SettingSpec& s) {
  switch (s.type) {
    case SettingType::Bool: return false;
    case SettingType::Timing: return "next_open";
    case SettingType::Count: return 5;
    case SettingType::Number: return s.key == "initial_capital" || s.key == "contract_size" ? 1000.0 : 0.001;
  }
  return nullptr;
}

// The record of each route reads exactly the settings the table lists for it (run-backtest's wrapper is no
// record: its one own key is checked through the server below).
template <class T>
void expect_record_reads_table(SettingRoute route) {
  static constexpr auto names = detail::field_names<T>();
  if constexpr (requires { JsonRecord<T>::settings_route; }) {
    // The record reads the table's settings of its route, and no setting is a field of its own beside them.
    EXPECT_EQ(JsonRecord<T>::settings_route, route);
    for (const SettingSpec& s : engine_settings())
      EXPECT_EQ(std::find(names.begin(), names.end(), s.key), names.end()) << setting_route_name(route) << " / " << s.key;
  } else if constexpr (requires { JsonRecord<T>::settings_route_beside_fields; }) {
    // The record keeps some of its route's settings as fields of its own (their defaults and clamps are the
    // route's) and reads every other one the table lists from the table: none may be a field it does not read.
    EXPECT_EQ(JsonRecord<T>::settings_route_beside_fields, route);
    for (const SettingSpec& s : engine_settings())
      if (std::find(names.begin(), names.end(), s.key) != names.end())
        EXPECT_TRUE(reads_setting(s, route)) << setting_route_name(route) << " / " << s.key;
  } else {
    for (const SettingSpec& s : engine_settings()) {
      const bool field = std::find(names.begin(), names.end(), s.key) != names.end();
      EXPECT_EQ(field, reads_setting(s, route)) << setting_route_name(route) << " / " << s.key;
    }
  }
}

TEST(SettingsRoutes, EachRequestRecordReadsWhatTheTableLists) {
  expect_record_reads_table<LoadDataRequest>(SettingRoute::LoadData);
  expect_record_reads_table<FetchDataRequest>(SettingRoute::FetchData);
  expect_record_reads_table<PortfolioRequest>(SettingRoute::Portfolio);
  expect_record_reads_table<WalkForwardRequest>(SettingRoute::WalkForward);
  expect_record_reads_table<MonteCarloRequest>(SettingRoute::MonteCarlo);
  expect_record_reads_table<StrategySweepRequest>(SettingRoute::StrategySweep);
  expect_record_reads_table<OptimizationRequestCli>(SettingRoute::ExitGrids);
  expect_record_reads_table<PatternExperimentRequest>(SettingRoute::PatternExperiment);
  expect_record_reads_table<ResearchAutopilotRequest>(SettingRoute::Autopilot);
  expect_record_reads_table<FeatureLabAnalyzeRequest>(SettingRoute::FeatureLab);
  expect_record_reads_table<RlTrainRequest>(SettingRoute::RlTrain);
  expect_record_reads_table<RlTrainMultiRequest>(SettingRoute::RlTrainMulti);
  expect_record_reads_table<RlEvaluateRequest>(SettingRoute::RlEvaluate);
}

class SettingsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--port", "0", "--api-only"},
                                            EnvOverrides{{"HOME", home_.path().string()},
                                                         {"XDG_DATA_HOME", (home_.path() / "data").string()},
                                                         {"MERVO_MNEMA", "off"}},
                                            home_.path());
    port_ = server_->wait_for_port();
    ASSERT_TRUE(port_) << server_->err();
  }
  HttpResult post(const std::string& path, const json& body) {
    return curl(*port_, path,
                {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump()});
  }
  static std::string message_of(const HttpResult& r) {
    const json j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("message") && j["message"].is_string() ? j["message"].get<std::string>()
                                                                              : r.body;
  }

  TempDir home_;
  std::unique_ptr<ZephProcess> server_;
  std::optional<std::uint16_t> port_;
};

TEST_F(SettingsServer, EverySettingARouteDoesNotReadIsRefusedNamingIt) {
  for (const RouteCase& c : route_cases()) {
    for (const SettingSpec& s : engine_settings()) {
      json body = c.base;
      body[std::string(s.key)] = value_for(s);
      const HttpResult r = post(c.path, body);
      const std::string message = message_of(r);
      const std::string named = fmt::format("`{}` is not", s.key);
      const std::string where = fmt::format("{} {} {}", c.path, s.key, body.dump());
      if (reads_setting(s, c.route)) {
        EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr(named))) << where;
        continue;
      }
      // run-backtest keeps its error envelope with status 200.
      EXPECT_EQ(r.status, c.route == SettingRoute::RunBacktest ? 200 : 400) << where << "\n" << r.body;
      EXPECT_THAT(message, ::testing::HasSubstr(named)) << where;
    }
    // A seed is refused wherever nothing is drawn at random (run-backtest's document keeps its extra keys).
    if (c.route == SettingRoute::RunBacktest) continue;
    json body = c.base;
    body["seed"] = 7;
    const bool draws = c.route == SettingRoute::MonteCarlo || c.route == SettingRoute::StrategySweep ||
                       c.route == SettingRoute::PatternExperiment || c.route == SettingRoute::Autopilot ||
                       c.route == SettingRoute::RlTrain || c.route == SettingRoute::RlTrainMulti;
    const HttpResult r = post(c.path, body);
    if (draws) {
      EXPECT_THAT(message_of(r), ::testing::Not(::testing::HasSubstr("`seed` is not"))) << c.path;
    } else {
      EXPECT_EQ(r.status, 400) << c.path << "\n" << r.body;
      EXPECT_THAT(message_of(r), ::testing::HasSubstr("`seed` is not read by")) << c.path;
    }
  }
}

TEST_F(SettingsServer, InlineDocumentsKeepTheirSettingsAndBesideTheDocumentTheyAreRefused) {
  const HttpResult loaded =
      post("/api/load-data", {{"path", (source_dir() / "examples/sp500_features.csv").string()}});
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  // The body is the document: its commission is the document's, and the run goes ahead.
  json inline_doc = kStrategy;
  inline_doc["commission"] = 0.001;
  for (const char* path : {"/api/walk-forward", "/api/monte-carlo"}) {
    const HttpResult r = post(path, inline_doc);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
  }
  // Beside `strategy_json` the same key is refused with the advice to move it inside.
  const HttpResult beside = post("/api/walk-forward", {{"strategy_json", kStrategy}, {"commission", 0.001}});
  EXPECT_EQ(beside.status, 400);
  EXPECT_EQ(message_of(beside),
            "`commission` is not read by walk-forward beside `strategy_json`: give it inside the strategy document");
  // Inside the document a dataset's setting is refused with the document's words, naming where it is given.
  json spread = kStrategy;
  spread["spread_bps"] = 5;
  const HttpResult held = post("/api/monte-carlo", {{"strategy_json", spread}});
  EXPECT_THAT(message_of(held), ::testing::HasSubstr("`spread_bps` is not a strategy document setting"));
}

// A dataset's setting in a document is refused with advice that works; the spread has bounds wherever it enters.
TEST_F(SettingsServer, DatasetSettingsAdviseWhatWorksAndTheSpreadIsBounded) {
  const std::string data = (source_dir() / "examples/sp500_features.csv").string();
  ASSERT_EQ(post("/api/load-data", {{"path", data}}).status, 200);
  json doc = kStrategy;
  doc["dynamic_tp_sl"] = true;
  const std::string advice = message_of(post("/api/run-backtest", doc));
  EXPECT_THAT(advice, ::testing::HasSubstr("`dynamic_tp_sl` is not a strategy document setting"));
  EXPECT_THAT(advice, ::testing::HasSubstr("load-data (`dynamic_tp_sl`)"));
  EXPECT_THAT(advice, ::testing::Not(::testing::HasSubstr("zeph run --dynamic-tp-sl")));
  // The advice is taken: the load's key turns the brackets on.
  ASSERT_EQ(post("/api/load-data", {{"path", data}, {"dynamic_tp_sl", true}}).status, 200);

  for (const auto& [value, text] : std::vector<std::pair<json, std::string>>{
           {-10, "spread_bps must be a finite number in [0, 1000), got -10"},
           {1e9, "spread_bps must be a finite number in [0, 1000), got 1000000000"},
           {1000, "spread_bps must be a finite number in [0, 1000), got 1000"}}) {
    const HttpResult r = post("/api/load-data", {{"path", data}, {"spread_bps", value}});
    EXPECT_EQ(r.status, 400) << value;
    EXPECT_EQ(message_of(r), text);
  }
  EXPECT_EQ(post("/api/load-data", {{"path", data}, {"spread_bps", 999.5}}).status, 200);
  const CommandResult flag = run_zeph({"run", "--port", "0", "--api-only", "--spread-bps", "-10"});
  EXPECT_EQ(flag.status, 2);
  EXPECT_THAT(flag.err, ::testing::HasSubstr("invalid value '-10' for '--spread-bps': must be a finite number in [0, 1000)"));
}

// A document's setting of the wrong type is refused by name on every path that runs a document, never run as if it
// were not given; a stored document that carries one re-runs as it ran, without it.
TEST_F(SettingsServer, ADocumentsSettingOfTheWrongTypeIsRefusedByName) {
  const std::string data = (source_dir() / "examples/sp500_features.csv").string();
  ASSERT_EQ(post("/api/load-data", {{"path", data}}).status, 200);
  const json graph = {{"entry_rules", json::array({{{"condition", "rsi_14 < 40"}, {"direction", 1}}})},
                      {"exit_rules", json::array({{{"condition", "rsi_14 > 60"}, {"direction", 1}}})}};
  const std::pair<const char*, json> wrong[] = {{"commission", "0.01"}, {"reenter_same_bar_after_stop", "yes"}};
  for (const auto& [key, value] : wrong) {
    const std::string text = fmt::format("`{}` must be", key);
    for (const json& base : {kStrategy, graph}) {
      json doc = base;
      doc[key] = value;
      const std::pair<const char*, json> paths[] = {{"/api/run-backtest", doc},
                                                    {"/api/walk-forward", doc},
                                                    {"/api/monte-carlo", {{"strategy_json", doc}}}};
      for (const auto& [path, body] : paths)
        EXPECT_THAT(message_of(post(path, body)), ::testing::HasSubstr(text)) << path << " " << body.dump();
    }
    json doc = graph;
    doc[key] = value;
    const std::filesystem::path file = home_.path() / "wrong.json";
    write_text(file, doc.dump());
    const CommandResult cli = run_zeph({"rules-backtest", "--data", data, "--rules", file.string()});
    EXPECT_NE(cli.status, 0) << key;
    EXPECT_THAT(cli.out + cli.err, ::testing::HasSubstr(text)) << key;
    EXPECT_EQ(as_ran(json{{key, value}, {"entry_long", "close > 0"}}), (json{{"entry_long", "close > 0"}}));
  }
}

}  // namespace
}  // namespace zeph::testing
