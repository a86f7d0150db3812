// A request's levels and documents checked where every path reads them, as a user meets it: `zeph run` with the
// S&P 500 feature file, spoken to with curl. Bounds refused by name, `strategy_json` of the wrong type refused by
// name, and validate-strategy's verdict held to what run-backtest does with the same payload.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "base/json_reader.h"
#include "engine/request_bounds.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kChecksData = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";
const json kChecksSma = {{"entry_long", "sma_20 > sma_50"}, {"exit_long", "sma_20 < sma_50"}};

class RequestChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    EnvOverrides env{{"HOME", home_.path().string()},
                     {"XDG_DATA_HOME", (home_.path() / "data").string()},
                     {"MERVO_MNEMA", "off"}};
    proc_ = std::make_unique<ZephProcess>(
        std::vector<std::string>{"run", "--port", "0", "--api-only", "--data", kChecksData.string()}, env, work_.path());
    port_ = proc_->wait_for_port();
    ASSERT_TRUE(port_) << proc_->out() << proc_->err();
  }
  // The status and the envelope of a POST. The body goes through a file: a list at its cap is longer than one
  // command-line argument may be.
  std::pair<int, json> post(const std::string& path, const json& body) {
    const fs::path file = work_.path() / "body.json";
    write_text(file, body.dump());
    HttpResult r = curl(*port_, path,
                        {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@" + file.string()});
    return {r.status, r.body.empty() ? json() : json::parse(r.body)};
  }

  TempDir home_, work_;
  std::unique_ptr<ZephProcess> proc_;
  std::optional<std::uint16_t> port_;
};

TEST_F(RequestChecks, LevelsCountsAndDocumentsOfTheWrongTypeAreRefusedByName) {
  const std::string object = "`strategy_json` must be a JSON object (the strategy document), got ";
  auto sweep = [](json tmpl) { return json{{"strategy_templates", {std::move(tmpl)}}}; };
  auto with = [](json body, const char* key, json v) {
    body[key] = std::move(v);
    return body;
  };
  struct Case {
    std::string path;
    json body;
    std::string message;  // the whole message, or its start when it ends in a space
  };
  const std::vector<Case> cases = {
      {"/api/feature-lab/analyze", {{"stop_loss_pct", 5}},
       "stop_loss_pct=5 means 500%, which is likely a unit mistake. Use decimal fractions: for 5.00% pass 0.050000."},
      {"/api/feature-lab/analyze", {{"stop_loss_pct", -1}},
       "stop_loss_pct must be greater than 0 and expressed as a decimal fraction (0.02 = 2%)"},
      {"/api/feature-lab/analyze", {{"take_profit_pct", 1e20}}, "take_profit_pct=100000000000000000000 means "},
      {"/api/feature-lab/analyze", {{"max_hold_bars", -1}}, "max_hold_bars must be a whole number of 0 or more, got -1"},
      {"/api/signal", {{"strategy_json", kChecksSma}, {"initial_capital", -1}},
       "initial_capital must be a finite number above 0, got -1"},
      {"/api/patterns/experiment", {{"available_from_timestamp", 0}, {"direction", "long"}, {"stop_loss_pct", 2}},
       "stop_loss_pct=2 means 200%, which is likely a unit mistake. Use decimal fractions: for 2.00% pass 0.020000."},
      {"/api/monte-carlo", {{"strategy_json", 5}}, object + "integer `5`"},
      {"/api/monte-carlo", {{"strategy_json", "x"}}, object + "string \"x\""},
      {"/api/monte-carlo", {{"strategy_json", json::array()}}, object + "sequence"},
      {"/api/walk-forward", {{"strategy_json", true}}, object + "boolean `true`"},
      {"/api/walk-forward", {{"strategy_json", 5}, {"train_size", 100}}, object + "integer `5`"},
      {"/api/signal", {{"strategy_json", 5}},
       "`strategy_json` must be a JSON object (the strategy document) or its JSON text, got integer `5`"},
      {"/api/strategy-sweep", sweep(with(kChecksSma, "stop_loss_pct", "0.05")),
       "strategy_templates[0]: stop_loss_pct must be a decimal fraction (0.02 = 2%), not \"0.05\""},
      {"/api/strategy-sweep", sweep(with(kChecksSma, "commission", "0.01")),
       "strategy_templates[0]: `commission` must be a number, got \"0.01\""},
      {"/api/strategy-sweep", sweep({{"strategy_json", 5}}), "strategy_templates[0]: " + object + "integer `5`"},
  };
  for (const Case& c : cases) {
    const auto [status, e] = post(c.path, c.body);
    EXPECT_EQ(status, 400) << c.path << " " << c.body << " -> " << e;
    const std::string message = e.value("message", "");
    if (c.message.ends_with(' '))
      EXPECT_TRUE(message.starts_with(c.message)) << c.path << " " << c.body << " -> " << e;
    else
      EXPECT_EQ(message, c.message) << c.path << " " << c.body;
  }
  // The bounds keep what they always took: a stop in (0, 1), a holding limit of 0, a positive capital.
  for (const json& body : {json{{"stop_loss_pct", 0.5}, {"max_hold_bars", 0}, {"features", {"rsi_14"}},
                                {"run_neural_validation", false}, {"run_strategy_probe", false}}})
    EXPECT_EQ(post("/api/feature-lab/analyze", body).first, 200) << body;
  const json in_bounds = post("/api/signal", {{"strategy_json", kChecksSma}, {"initial_capital", 5000}}).second;
  EXPECT_EQ(in_bounds["message"].get<std::string>().find("initial_capital"), std::string::npos) << in_bounds;
}

// Every capped count and list of the request bounds' table, given one past its cap on every route its row names:
// refused by name with the cap before any work (compute-features answers its errors with 200, as it always has);
// the cap itself keeps the bound, and the README lists every cap.
TEST_F(RequestChecks, EveryCappedCountAndListIsRefusedByNameOnItsRoutes) {
  // What a route needs beside the capped key for its body to read at all.
  const std::map<std::string, json> base = {
      {"fetch-data", {{"symbol", "BTCUSDT"}}},
      {"feature-thresholds", {{"features", {"rsi_14"}}}},
      {"strategy-sweep", {{"strategy_templates", {kChecksSma}}}},
  };
  // An entry of the list's own type, as short as it can be: a million numbers must fit the body limit.
  auto entry = [](std::string_view key) -> json {
    if (key == "pnls" || key == "quantiles" || key == "horizons") return 0;
    return "rsi_14";
  };
  auto with_fields = [](std::string_view key, const std::string& json_text) {
    auto v = parse_json(json_text);
    EXPECT_TRUE(v.has_value()) << json_text;
    const std::string_view fields[] = {key};
    return v ? request_bound_refusal(*v, fields, {}) : std::nullopt;
  };
  int asked = 0;
  for (const RequestBound& b : request_bounds()) {
    if (b.cap == 0) continue;
    const std::string key(b.key);
    std::vector<std::pair<json, std::string>> asks;
    if (b.bound == Bound::List) {
      asks.push_back({json(std::vector<json>(b.cap + 1, entry(key))),
                      fmt::format("{} may hold at most {} entries, got {}", key, b.cap, b.cap + 1)});
      if (b.entry_cap != 0)
        asks.push_back(
            {json::array({entry(key), b.entry_cap + 1}),
             fmt::format("{}[1] must be a whole number from 0 to {}, got {}", key, b.entry_cap, b.entry_cap + 1)});
      EXPECT_FALSE(request_bound_refusal(*parse_json(json{{key, std::vector<json>(b.cap, entry(key))}}.dump()),
                                         std::array{b.key}, b.record))
          << key;
    } else {
      asks.push_back({b.cap + 1, fmt::format("{} must be a whole number from 0 to {}, got {}", key, b.cap, b.cap + 1)});
      EXPECT_FALSE(request_bound_error(b.key, static_cast<double>(b.cap), b.record)) << key;
    }
    // A row scoped to one record leaves the same key of other records alone.
    if (!b.record.empty()) EXPECT_FALSE(with_fields(b.key, json{{key, asks[0].first}}.dump())) << key;
    std::string_view routes = b.routes;
    ASSERT_FALSE(routes.empty()) << key;
    while (!routes.empty()) {
      const std::size_t comma = routes.find(", ");
      const std::string route(routes.substr(0, comma));
      routes = comma == std::string_view::npos ? std::string_view() : routes.substr(comma + 2);
      for (const auto& [value, message] : asks) {
        json body = base.contains(route) ? base.at(route) : json::object();
        body[key] = value;
        const auto [status, e] = post("/api/" + route, body);
        EXPECT_EQ(status, route == "compute-features" ? 200 : 400) << route << " " << key << " -> " << e;
        EXPECT_EQ(e.value("status", ""), "error") << route << " " << key;
        EXPECT_EQ(e.value("message", ""), message) << route << " " << key;
        ++asked;
      }
    }
  }
  EXPECT_GT(asked, 10);
  EXPECT_NE(slurp(fs::path(ZEPH_SOURCE_DIR) / "README.md").find(request_caps_markdown()), std::string::npos)
      << "README.md's list of request caps differs from the table's; it should read:\n"
      << request_caps_markdown();
}

// Random payloads, valid and not, each given to validate-strategy and to run-backtest: the verdict says whether the
// run went ahead, and a refusal is the run's own words.
TEST_F(RequestChecks, ValidateStrategySaysWhatRunBacktestDoes) {
  const json simple = kChecksSma;
  const json graph = {{"entry_rules", {{{"condition", "rsi_14 < 30"}, {"direction", 1}}}},
                      {"exit_rules", {{{"condition", "rsi_14 > 55"}, {"direction", 1}}}}};
  const std::vector<std::pair<std::string, json>> changes = {
      {"commission", "0.01"},     {"commission", 0.001},      {"commission", 0.5},
      {"position_size", "0.5"},   {"position_size", 0.5},     {"position_size", 2},
      {"spread_bps", 5},          {"stop_loss_pct", 0.02},    {"stop_loss_pct", 5},
      {"stop_loss_pct", "0.02"},  {"take_profit_pct", 0.3},   {"initial_capital", -1},
      {"initial_capital", 5000},  {"reenter_same_bar_after_stop", "yes"}, {"signal_execution_timing", "next_open"},
      {"entry_long", "close >"},  {"entry_rules", {{{"condition", "no_such_column > 1"}}}},
  };
  // Whether a payload runs or is refused does not depend on the file's length: the payloads run on the file's first
  // 400 bars (past every indicator's warm-up), which keeps forty backtests on a loaded machine short.
  const fs::path head = work_.path() / "sp500_features_head.csv";
  {
    std::istringstream lines(slurp(kChecksData));
    std::string text, line;
    for (int n = 0; n <= 400 && std::getline(lines, line); ++n) text += line + "\n";
    write_text(head, text);
  }
  ASSERT_EQ(post("/api/load-data", {{"path", head.string()}}).first, 200);
  std::mt19937 rng(7);
  int valid = 0;
  for (int i = 0; i < 40; ++i) {
    json doc = rng() % 2 ? simple : graph;
    for (unsigned k = rng() % 3; k > 0; --k) {
      const auto& [key, value] = changes[rng() % changes.size()];
      doc[key] = value;
    }
    if (rng() % 4 == 0) doc = rng() % 2 ? json{{"strategy", doc}, {"initial_capital", 5000}}
                                        : json{{"strategy", doc}, {"commission", 0.001}};
    const auto [vs, verdict] = post("/api/validate-strategy", doc);
    ASSERT_EQ(vs, 200) << doc << " -> " << verdict;
    const auto [rs, run] = post("/api/run-backtest", doc);
    const bool ran = rs == 200 && run.value("status", "") == "success";
    EXPECT_EQ(verdict["data"]["status"] == "valid", ran) << doc << "\n" << verdict << "\n" << run.dump().substr(0, 300);
    if (!ran) EXPECT_EQ(verdict["data"]["message"], run["message"]) << doc;
    valid += ran;
  }
  // Both kinds were asked.
  EXPECT_GT(valid, 4);
  EXPECT_LT(valid, 36);
}

}  // namespace
}  // namespace zeph::testing
