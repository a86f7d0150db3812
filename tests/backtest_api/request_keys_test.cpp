// What a request's keys do on every route, as a user meets it with curl against `zeph run` on the S&P 500 feature
// file: a key given twice is refused by name wherever it stands, a key nothing reads is named in the answer, and a
// query value outside its list is refused, never read as another.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kKeysData = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";

class RequestKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    EnvOverrides env{
        {"HOME", home_.path().string()}, {"XDG_DATA_HOME", (home_.path() / "data").string()}, {"MERVO_MNEMA", "off"}};
    proc_ = std::make_unique<ZephProcess>(
        std::vector<std::string>{"run", "--port", "0", "--api-only", "--data", kKeysData.string()}, env, work_.path());
    port_ = proc_->wait_for_port();
    ASSERT_TRUE(port_) << proc_->out() << proc_->err();
  }
  HttpResult post(const std::string& path, const std::string& body) {
    return curl(*port_, path, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body});
  }
  fs::path reports_file() const { return home_.path() / "data/mervo/reports.json"; }

  TempDir home_, work_;
  std::unique_ptr<ZephProcess> proc_;
  std::optional<std::uint16_t> port_;
};

// The document a user pastes twice into, at every depth a route reads one, refused with the reader's words and
// where the second key stands; nothing runs and nothing is archived.
TEST_F(RequestKeys, AKeyGivenTwiceIsRefusedByNameOnEveryRoute) {
  const std::string doc = R"({"entry_long": "rsi_14 < 30", "entry_long": "rsi_14 < 40", "exit_long": "rsi_14 > 60"})";
  const std::string deser = "Failed to deserialize the JSON body into the target type: ";
  const struct {
    std::string path;
    std::string body;
    std::string answer;
  } cases[] = {
      {"/api/run-backtest", doc, deser + "duplicate field `entry_long` at line 1 column 42"},
      {"/api/validate-strategy", doc, deser + "duplicate field `entry_long` at line 1 column 42"},
      {"/api/run-backtest", R"({"strategy": )" + doc + "}",
       deser + "strategy: duplicate field `entry_long` at line 1 column 55"},
      {"/api/monte-carlo", R"({"strategy_json": )" + doc + R"(, "iterations": 100})",
       deser + "strategy_json: duplicate field `entry_long` at line 1 column 60"},
      {"/api/walk-forward", R"({"strategy_json": )" + doc + "}",
       deser + "strategy_json: duplicate field `entry_long` at line 1 column 60"},
      {"/api/strategy-sweep", R"({"strategy_templates": [)" + doc + "]}",
       deser + "strategy_templates[0]: duplicate field `entry_long` at line 1 column 66"},
      {"/api/feature-lab/analyze", R"({"features": ["rsi_14"], "horizon": 5, "horizon": 6})",
       deser + "duplicate field `horizon` at line 1 column 48"},
      {"/api/signal", R"({"strategy_json": {"entry_long": "rsi_14 < 30"}, "strategy_json": {}})",
       deser + "duplicate field `strategy_json` at line 1 column 64"},
  };
  for (const auto& c : cases) {
    const HttpResult r = post(c.path, c.body);
    EXPECT_EQ(r.status, 422) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.path << " " << c.body;
  }
  // The same document once per key runs.
  const HttpResult once = post("/api/run-backtest", R"({"entry_long": "rsi_14 < 40", "exit_long": "rsi_14 > 60"})");
  EXPECT_EQ(once.status, 200) << once.body;
  const json runs = json::parse(slurp(reports_file()));
  EXPECT_EQ(runs.size(), 1u) << "a refused document archived a report";
}

// A number past the double range is JSON, so no parse error, but no number a route can hold: refused by its path
// wherever it stands (a setting, a document's field, an integer field, a rule, a key nothing reads), and nothing
// runs or is archived.
TEST_F(RequestKeys, ANumberPastTheDoubleRangeIsRefusedByItsPath) {
  const std::string deser = "Failed to deserialize the JSON body into the target type: ";
  const std::string range = "invalid value: number out of range, expected ";
  const std::string rules = R"("entry_long": "rsi_14 < 30", "exit_long": "rsi_14 > 60")";
  const std::string grid = R"("entry_rules": [{"condition": "rsi_14 < 35", "direction": 1}], )"
                           R"("exit_rules": [{"condition": "rsi_14 > 60", "direction": 1}], )"
                           R"("tp_range": {"start": 0.02, "end": 0.04, "step": 0.02}, )"
                           R"("sl_range": {"start": 0.01, "end": 0.02, "step": 0.01})";
  const std::string digits = std::string(400, '9');
  const struct {
    std::string path;
    std::string body;
    std::string answer;  // before " at line 1 column C", C being just after the number
  } cases[] = {
      {"/api/run-backtest", "{" + rules + R"(, "initial_capital": 1e400})", deser + "initial_capital: " + range + "f64"},
      {"/api/run-backtest", R"({"strategy": {)" + rules + R"(, "take_profit_pct": -1E400}})",
       deser + "strategy.take_profit_pct: " + range + "f64"},
      {"/api/monte-carlo", R"({"strategy_json": {)" + rules + R"(}, "iterations": )" + digits + "}",
       deser + "iterations: " + range + "u64"},
      {"/api/optimize-exits", R"({"entry_rules": [{"condition": "rsi_14 < 35", "direction": 1e400}]})",
       deser + "entry_rules[0].direction: " + range + "f64"},
      {"/api/optimize-exits", "{" + grid + R"(, "note": 1e999})", deser + "note: " + range + "f64"},
  };
  for (const auto& c : cases) {
    const std::size_t end = c.body.find_last_of("0123456789") + 1;
    const HttpResult r = post(c.path, c.body);
    EXPECT_EQ(r.status, 422) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.answer + " at line 1 column " + std::to_string(end)) << c.path << " " << c.body;
  }
  const std::string reports = fs::exists(reports_file()) ? slurp(reports_file()) : "[]";
  EXPECT_EQ(json::parse(reports).size(), 0u) << "a refused request archived a report: " << reports;
}

// A misspelt key is named in the answer of the route that reads its body with a typed reader, whatever the answer
// holds; keys the route does read draw no word, and a route's own warnings stay.
TEST_F(RequestKeys, AKeyNothingReadsIsNamedInTheAnswer) {
  auto unread = [](const std::string& key) {
    return "unknown field `" + key + "` is ignored: nothing in this request reads it";
  };
  const std::string lab = R"({"features": ["rsi_14"], "run_neural_validation": false, "run_strategy_probe": false)";
  const HttpResult misspelt = post("/api/feature-lab/analyze", lab + R"(, "stop_los_pct": 0.02, "folds": 3})");
  ASSERT_EQ(misspelt.status, 200) << misspelt.body;
  EXPECT_EQ(json::parse(misspelt.body)["warnings"], json::array({unread("stop_los_pct")}));
  const HttpResult clean = post("/api/feature-lab/analyze", lab + R"(, "stop_loss_pct": 0.02})");
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_FALSE(json::parse(clean.body).contains("warnings")) << clean.body;

  // Beside a wrapped document, run-backtest and its validation name the same keys; the document's own stay its
  // reader's to speak of.
  const std::string wrapped =
      R"({"strategy": {"entry_long": "rsi_14 < 30", "exit_long": "rsi_14 > 60"}, "initial_capital": 5000, "nmae": "x"})";
  for (std::string path : {"/api/run-backtest", "/api/validate-strategy"}) {
    const HttpResult r = post(path, wrapped);
    ASSERT_EQ(r.status, 200) << path << " " << r.body;
    EXPECT_EQ(json::parse(r.body)["warnings"], json::array({unread("nmae")})) << path;
  }
  // The research routes take a document inline or under `strategy_json`: beside the latter, the other keys are
  // named; inline, they are the document.
  const std::string doc = R"({"entry_long": "rsi_14 < 30", "exit_long": "rsi_14 > 60"})";
  const struct {
    std::string path;
    std::string body;
    json warnings;
  } research[] = {
      {"/api/walk-forward", R"({"strategy_json": )" + doc + R"(, "trian_size": 100})",
       json::array({unread("trian_size")})},
      {"/api/monte-carlo", R"({"strategy_json": )" + doc + R"(, "iterations": 100, "sede": 3})",
       json::array({unread("sede")})},
      {"/api/monte-carlo", R"({"entry_long": "rsi_14 < 30", "exit_long": "rsi_14 > 60", "iterations": 100})", nullptr},
  };
  for (const auto& c : research) {
    const HttpResult r = post(c.path, c.body);
    ASSERT_EQ(r.status, 200) << c.path << " " << r.body;
    EXPECT_EQ(json::parse(r.body).value("warnings", json()), c.warnings) << c.path << " " << c.body;
  }
}

// One rule for the template's name on both paths: the two names, or nothing for the rules template; any other value
// is refused naming it and the names there are.
TEST_F(RequestKeys, TheTemplateTypeIsOneOfItsTwoNames) {
  const std::string refused = "Failed to deserialize query string: type: unknown variant `";
  const struct {
    std::string query;
    int status;
    std::string answer;  // the refusal, or the template's first entry rule condition
  } cases[] = {
      {"", 200, "RSI_14 < 30"},
      {"?type=rules", 200, "RSI_14 < 30"},
      {"?type=graph", 200, "close > sma_50"},
      {"?type=gr%61ph", 200, "close > sma_50"},
      {"?template_type=graph", 200, "RSI_14 < 30"},
      {"?type=python", 400, refused + "python`, expected `rules` or `graph`"},
      {"?type=RULES", 400, refused + "RULES`, expected `rules` or `graph`"},
      {"?type=Graph", 400, refused + "Graph`, expected `rules` or `graph`"},
      {"?type=", 400, refused + "`, expected `rules` or `graph`"},
      {"?type", 400, refused + "`, expected `rules` or `graph`"},
      {"?type=graph%20", 400, refused + "graph `, expected `rules` or `graph`"},
  };
  for (const auto& c : cases) {
    const HttpResult r = curl(*port_, "/api/strategy-template" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status == 200)
      EXPECT_EQ(json::parse(r.body)["data"]["entry_rules"][0]["condition"], c.answer) << c.query;
    else
      EXPECT_EQ(r.body, c.answer) << c.query;
  }
}

}  // namespace
}  // namespace zeph::testing
