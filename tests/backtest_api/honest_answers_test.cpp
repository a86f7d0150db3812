// Answers that mean what they say, as a user following the README meets them: `zeph run` on a loopback port with
// the S&P 500 feature file, spoken to with curl. Units of the exit grids, the dataset's columns, one loader for the
// start-up dataset, refused inputs, rule warnings, and the small texts around them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>

#include "finer_bars_gap.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kRoot(ZEPH_SOURCE_DIR);
const fs::path kFeatures = kRoot / "examples/sp500_features.csv";
const fs::path kBars = kRoot / "examples/sp500.csv";
const fs::path kGraph = kRoot / "examples/rules_graph.json";

std::vector<std::string> post(const std::string& body) {
  return {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
}

json range(double start, double end, double step) { return {{"start", start}, {"end", end}, {"step", step}}; }

// The README's exit-grid example, with the column name of the example file that has it.
json readme_grid() {
  return {{"entry_rules", {{{"condition", "rsi_14 < 35"}, {"direction", 1}}}},
          {"exit_rules", {{{"condition", "rsi_14 > 60"}}}},
          {"tp_range", range(0.02, 0.10, 0.02)},
          {"sl_range", range(0.01, 0.05, 0.01)},
          {"ts_range", range(0.0, 0.0, 1.0)}};
}

const json kSma = {{"entry_long", "sma_20 > sma_50"}, {"exit_long", "sma_20 < sma_50"}};

class HonestServer : public ::testing::Test {
 protected:
  void start(std::vector<std::string> more = {}, bool api_only = true) {
    EnvOverrides env{{"HOME", home_.path().string()},
                     {"XDG_DATA_HOME", (home_.path() / "data").string()},
                     {"MERVO_MNEMA", "off"}};
    std::vector<std::string> args{"run", "--port", "0"};
    if (api_only) args.push_back("--api-only");
    args.insert(args.end(), more.begin(), more.end());
    proc_ = std::make_unique<ZephProcess>(args, env, work_.path());
    port_ = proc_->wait_for_port();
    ASSERT_TRUE(port_) << proc_->out() << proc_->err();
  }
  HttpResult call(const std::string& path, const json& body) { return curl(*port_, path, post(body.dump())); }
  json envelope(const std::string& path, const json& body) {
    HttpResult r = call(path, body);
    return r.body.empty() ? json() : json::parse(r.body);
  }
  json ok(const std::string& path, const json& body) {
    HttpResult r = call(path, body);
    json e = r.body.empty() ? json() : json::parse(r.body);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    EXPECT_EQ(e.value("status", ""), "success") << path << " " << r.body;
    return e.is_object() ? e["data"] : json();
  }
  json get(const std::string& path) { return json::parse(curl(*port_, path).body)["data"]; }
  void load(const fs::path& p, json extra = json::object()) {
    extra["path"] = p.string();
    ok("/api/load-data", extra);
  }

  TempDir home_, work_;
  std::unique_ptr<ZephProcess> proc_;
  std::optional<std::uint16_t> port_;
};

TEST_F(HonestServer, ExitGridsTakeFractionsAndRefuseLevelsOfOneOrMore) {
  start({"--data", kFeatures.string()});

  // The README's grid finds levels in its own unit: its best point, the body with its levels sent to
  // run-backtest, makes the same trades and the same return.
  const json grid = ok("/api/optimize-exits", readme_grid());
  ASSERT_EQ(grid["results"].size(), 25u);
  const json& best = grid["results"][0];
  const double tp = best["parameters"]["take_profit_pct"], sl = best["parameters"]["stop_loss_pct"];
  EXPECT_GE(tp, 0.02);
  EXPECT_LE(tp, 0.10 + 1e-12);
  EXPECT_GE(sl, 0.01);
  EXPECT_LE(sl, 0.05 + 1e-12);
  const json body = readme_grid();
  json doc = {{"entry_rules", body["entry_rules"]}, {"exit_rules", body["exit_rules"]}, {"take_profit_pct", tp},
              {"stop_loss_pct", sl}};
  const json run = ok("/api/run-backtest", doc);
  EXPECT_EQ(run["backtest_result"]["total_trades"], best["total_trades"]);
  EXPECT_EQ(run["backtest_result"]["total_return"], best["total_return"]);
  // Hundreds of thousands of trades is what per-cent levels read as fractions made of this example.
  EXPECT_LT(best["total_trades"].get<std::uint64_t>(), 1000u);

  // Sensitivity groups the same fractions.
  const json sens = ok("/api/sensitivity", readme_grid());
  EXPECT_EQ(sens["iterations"], 25);

  // 3.0 is 300 %: refused in the signal grid, the graph grid and sensitivity with run-backtest's words.
  json graph_body = readme_grid();
  graph_body.erase("ts_range");
  for (const auto& [path, base] : {std::pair{"/api/optimize-exits", readme_grid()},
                                   std::pair{"/api/optimize-exits", graph_body},
                                   std::pair{"/api/sensitivity", readme_grid()}}) {
    json body = base;
    body["tp_range"] = range(0.02, 3.0, 2.98);
    HttpResult r = call(path, body);
    EXPECT_EQ(r.status, 400) << path << " " << r.body;
    EXPECT_NE(r.body.find("take_profit_pct=3 means 300%, which is likely a unit mistake"), std::string::npos)
        << path << " " << r.body;
  }
  const json same_words = envelope("/api/run-backtest", {{"entry_long", "close > 0"}, {"take_profit_pct", 3.0}});
  EXPECT_NE(same_words.value("message", "").find("take_profit_pct=3 means 300%"), std::string::npos) << same_words;
}

// With finer bars the take-profit and stop-loss are judged on them and the trailing value is not read: the grid's
// rows that differ only in it repeat one another, and the answer says why.
TEST_F(HonestServer, ExitGridSaysTrailingValuesChangeNothingOnFinerBars) {
  start();
  json grid = readme_grid();
  grid["tp_range"] = range(0.04, 0.06, 0.02);
  grid["sl_range"] = range(0.02, 0.02, 0.01);
  grid["ts_range"] = range(0.01, 0.03, 0.02);
  load(kFeatures);
  EXPECT_FALSE(ok("/api/optimize-exits", grid).contains("warnings"));
  load(kFeatures, {{"intrabar_path", (kRoot / "examples/sp500_intraday.csv").string()}});
  const json answer = ok("/api/optimize-exits", grid);
  ASSERT_EQ(answer["results"].size(), 4u);
  EXPECT_EQ(answer["warnings"], json::array({"the loaded dataset has finer (intrabar) bars: at a point with a "
                                             "take-profit or a stop-loss they judge the levels and the trailing stop "
                                             "is not read, so points that differ only in ts_range give the same "
                                             "result"}));
  std::map<std::pair<double, double>, std::set<double>> returns;
  for (const json& r : answer["results"])
    returns[{r["parameters"]["take_profit_pct"].get<double>(), r["parameters"]["stop_loss_pct"].get<double>()}].insert(
        r["total_return"].get<double>());
  for (const auto& [levels, seen] : returns) EXPECT_EQ(seen.size(), 1u) << levels.first;
  EXPECT_EQ(ok("/api/sensitivity", grid)["warnings"], answer["warnings"]);

  // Automatic brackets give every entry both levels, so a grid over the trailing stop alone repeats one row too.
  json trailing_only = readme_grid();
  trailing_only.erase("tp_range");
  trailing_only.erase("sl_range");
  trailing_only["ts_range"] = range(0.01, 0.03, 0.02);
  load(kFeatures, {{"intrabar_path", (kRoot / "examples/sp500_intraday.csv").string()}, {"dynamic_tp_sl", true}});
  const json bracketed = ok("/api/optimize-exits", trailing_only);
  ASSERT_EQ(bracketed["results"].size(), 2u);
  EXPECT_EQ(bracketed["results"][0]["total_return"], bracketed["results"][1]["total_return"]);
  EXPECT_EQ(bracketed["warnings"], answer["warnings"]);
  EXPECT_EQ(ok("/api/sensitivity", trailing_only)["warnings"], answer["warnings"]);
}

// Finer bars that end halfway leave the later main bars without exit checks: the start-up run of `run --rules`,
// run-backtest (in `exit_diagnostics.warnings`, after a load with `intrabar_path`) and the exit grids (in their
// `warnings`, at how many points) say it in the words of `zeph rules-backtest`; finer bars for every bar draw none.
TEST_F(HonestServer, FinerBarsThatEndEarlyAreWarnedOfAsOnTheCommandLine) {
  namespace gap = finer_gap;
  const fs::path bars = work_.path() / "bars.csv", half = work_.path() / "half.csv", all = work_.path() / "all.csv",
                 doc_file = work_.path() / "graph.json";
  write_text(bars, gap::main_csv());
  write_text(half, gap::finer_csv(gap::kCoveredBars));
  write_text(all, gap::finer_csv(gap::kMainBars));
  write_text(doc_file, gap::kGraph);
  const CommandResult cli = run_zeph({"rules-backtest", "--data", bars.string(), "--rules", doc_file.string(),
                                      "--intrabar-data", half.string(), "--no-dynamic-tp-sl"});
  ASSERT_EQ(cli.status, 0) << cli.err;
  const std::string prefix = "zeph: warning: ";
  ASSERT_EQ(cli.err.rfind(prefix, 0), 0u) << cli.err;
  const std::string said = cli.err.substr(prefix.size(), cli.err.size() - prefix.size() - 1);
  EXPECT_NE(said.find(" main bars that held an open position had no intrabar bar"), std::string::npos) << said;

  start({"--data", bars.string(), "--intrabar-data", half.string(), "--rules", doc_file.string()});
  EXPECT_NE(proc_->err().find(prefix + said + "\n"), std::string::npos) << proc_->err();

  const json doc = json::parse(gap::kGraph);
  json grid = doc;
  grid.erase("take_profit_pct");
  grid["tp_range"] = range(0.01, 0.03, 0.02);  // 1 % is taken on the finer bars; 3 % never is
  const auto warnings_of = [&](const json& answer) { return answer.value("warnings", json::array()); };
  for (const fs::path& finer : {all, half}) {
    SCOPED_TRACE(finer.filename().string());
    load(bars, {{"intrabar_path", finer.string()}});
    const json run = ok("/api/run-backtest", doc);
    const json grid_answer = ok("/api/optimize-exits", grid);
    ASSERT_EQ(grid_answer["results"].size(), 2u);
    const json unchecked = finer == all ? json::array() : json::array({said});
    const json grid_unchecked =
        finer == all ? json::array() : json::array({"at 1 of the 2 grid points, up to " + said});
    json run_said = json::array();
    for (const json& w : run["exit_diagnostics"]["warnings"])
      if (w.get<std::string>().find("intrabar") != std::string::npos) run_said.push_back(w);
    EXPECT_EQ(run_said, unchecked) << run["exit_diagnostics"]["warnings"];
    EXPECT_EQ(warnings_of(grid_answer), grid_unchecked);
    EXPECT_EQ(warnings_of(ok("/api/sensitivity", grid)), grid_unchecked);
  }
}

// A range that plans no honest grid is refused by its own key on both grids: a step that does not advance (one
// point), an end below the start (no points, yet a success), and a negative level, which would run as none where
// the body's own level is refused. A 0 stays the body's own level.
TEST_F(HonestServer, ExitGridRangesAreRefusedByTheirKey) {
  start({"--data", kFeatures.string()});
  const std::string start_rule =
      " must be 0 (the body's own level) or above, expressed as a decimal fraction (0.02 = 2%), got ";
  const std::vector<std::tuple<const char*, json, std::string>> cases = {
      {"tp_range", range(0.02, 0.04, 0),
       "tp_range.step must be above 0 (the distance between the range's values), got 0"},
      {"sl_range", range(0.02, 0.04, -0.01),
       "sl_range.step must be above 0 (the distance between the range's values), got -0.01"},
      {"tp_range", range(0.04, 0.04, -1),
       "tp_range.step must be above 0 (the distance between the range's values), got -1"},
      {"ts_range", range(0.05, 0.01, 0.01), "ts_range.end must be at least ts_range.start (0.05), got 0.01"},
      {"tp_range", range(-0.01, 0.02, 0.01), "tp_range.start" + start_rule + "-0.01"},
      {"sl_range", range(-0.05, -0.01, 0.01), "sl_range.start" + start_rule + "-0.05"},
  };
  for (const char* path : {"/api/optimize-exits", "/api/sensitivity"}) {
    for (const auto& [key, value, message] : cases) {
      json body = readme_grid();
      body[key] = value;
      HttpResult r = call(path, body);
      EXPECT_EQ(r.status, 400) << path << " " << body << " " << r.body;
      EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", ""), message) << path << " " << body;
    }
  }
  // A 0 is the body's own level, and a range of one value with a step of 0 names a single level.
  json zero = readme_grid();
  zero["sl_range"] = range(0.0, 0.01, 0.01);
  zero["ts_range"] = range(0.0, 0.0, 0.0);
  EXPECT_EQ(ok("/api/optimize-exits", zero)["results"].size(), 10u);
  zero["tp_range"] = range(0.04, 0.04, 0.0);
  EXPECT_EQ(ok("/api/optimize-exits", zero)["results"].size(), 2u);
}

// The README's order: sp500.csv loaded, RSI_14 computed, then the grid. A condition name no column matches makes
// every point a zero-trade run, which the answer says in `rule_warnings` as run-backtest's does.
// The grid runs its body as run-backtest does, so a condition name no column matches is refused as run-backtest
// refuses it, not answered as a grid of zero-trade points.
TEST_F(HonestServer, ExitGridRefusesAConditionNameNoColumnMatches) {
  start();
  load(kBars);
  ok("/api/compute-features", {{"indicators", {"RSI_14"}}});
  json readme = readme_grid();
  readme["entry_rules"][0]["condition"] = "RSI_14 < 35";
  readme["exit_rules"][0]["condition"] = "RSI_14 > 60";
  const json grid = ok("/api/optimize-exits", readme);
  EXPECT_GT(grid["results"][0]["total_trades"].get<int>(), 0);

  const HttpResult lower = call("/api/optimize-exits", readme_grid());
  EXPECT_EQ(lower.status, 400) << lower.body;
  EXPECT_EQ(json::parse(lower.body)["message"], "strategy references unknown feature(s): rsi_14");
}

TEST_F(HonestServer, LoadedColumnsIncludeWarmUpIndicatorsAndTheGraphExampleRuns) {
  start();
  const json summary = ok("/api/load-data", {{"path", kFeatures.string()}});
  const json nine = {"close", "high", "low", "open", "rsi_14", "sma_20", "sma_50", "timestamp", "volume"};
  EXPECT_EQ(summary["columns"], nine);
  EXPECT_EQ(summary["provenance"]["columns"], nine);
  EXPECT_EQ(get("/api/dataset-info")["columns"], nine);
  EXPECT_EQ(get("/api/features"), nine);

  // The graph example reads all three indicators: over HTTP it makes the command line's trades.
  const fs::path out = work_.path() / "graph.json";
  const auto cli = run_zeph({"rules-backtest", "--data", kFeatures.string(), "--rules", kGraph.string(), "--output",
                             out.string()});
  ASSERT_EQ(cli.status, 0) << cli.err;
  const json file = json::parse(slurp(out));
  const json http = ok("/api/run-backtest", json::parse(slurp(kGraph)));
  ASSERT_GT(file["total_trades"].get<int>(), 0);
  EXPECT_EQ(http["trade_statistics"]["total_trades"], file["total_trades"]);
  EXPECT_DOUBLE_EQ(http["backtest_result"]["final_capital"].get<double>(), file["final_capital"].get<double>());

  // Holds are counted in bars: the example's 40-bar limit bounds every trade.
  const json& diag = http["exit_diagnostics"];
  EXPECT_LE(diag["median_hold_bars"].get<double>(), 40.0) << diag;
  EXPECT_LE(diag["average_hold_bars"].get<double>(), 40.0) << diag;
  EXPECT_GT(diag["median_hold_bars"].get<double>(), 0.0) << diag;
}

TEST_F(HonestServer, StartupDatasetIsLoadedLikeAnHttpLoad) {
  start({"--data", kFeatures.string()});
  const json info = get("/api/dataset-info");
  ASSERT_TRUE(info["provenance"].is_object()) << info;
  EXPECT_EQ(info["columns"].size(), 9u);

  const json first = ok("/api/run-backtest", kSma);
  load(kFeatures);
  const json second = ok("/api/run-backtest", kSma);
  EXPECT_EQ(first["trade_statistics"]["total_trades"], second["trade_statistics"]["total_trades"]);
  EXPECT_DOUBLE_EQ(first["performance_metrics"]["total_return"].get<double>(),
                   second["performance_metrics"]["total_return"].get<double>());
  // Its report knows the file, so the drift check can re-run it.
  const json reports = get("/api/reports");
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) EXPECT_EQ(r.value("dataset_path", ""), kFeatures.string()) << r;
}

TEST_F(HonestServer, AutopilotRunsOnTheStartupDataset) {
  start({"--data", kFeatures.string()});
  const json started = ok("/api/research/autopilot", json::object());
  ASSERT_TRUE(started.contains("run_id") || started.contains("id")) << started;
  const std::string id = started.contains("run_id") ? started["run_id"] : started["id"];
  json run;
  // The run's own budget (300 s) ends it; the bound only keeps a broken build from hanging.
  wait_until(
      [&] {
        run = get("/api/research/autopilot/" + id);
        const std::string status = run.value("status", "");
        return status != "running" && status != "queued";
      },
      600s, 200ms);
  EXPECT_EQ(run.value("status", ""), "completed") << run.dump().substr(0, 2000);
  EXPECT_TRUE(run.contains("verdict") && !run["verdict"].is_null()) << run.dump().substr(0, 2000);
}

TEST_F(HonestServer, ValuesThatCannotBeMeantAreRefusedAtEveryEntry) {
  start({"--data", kFeatures.string()});
  const json strategy = {{"entry_long", "close > 0"}};
  auto with = [](json body, const char* key, json v) {
    body[key] = std::move(v);
    return body;
  };
  const json grid = readme_grid();
  const json portfolio = {{"strategies", {kSma, strategy}}};
  struct Case {
    std::string path;
    json body;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"/api/load-data", {{"path", kFeatures.string()}, {"initial_capital", -100}}, "initial_capital must be"},
      {"/api/load-data", {{"path", kFeatures.string()}, {"commission", -0.5}}, "commission must be"},
      {"/api/load-data", {{"path", kFeatures.string()}, {"commission", 0.1}}, "commission must be"},
      {"/api/load-data", {{"path", kFeatures.string()}, {"slippage", -0.001}}, "slippage must be"},
      {"/api/fetch-data", {{"symbol", "BTCUSDT"}, {"slippage", 0.5}}, "slippage must be"},
      {"/api/run-backtest", with(strategy, "initial_capital", -100), "initial_capital must be"},
      {"/api/run-backtest", with(strategy, "initial_capital", 0), "initial_capital must be"},
      {"/api/run-backtest", with(strategy, "commission", 0.2), "commission must be"},
      {"/api/optimize-exits", with(grid, "slippage", 0.1), "slippage must be"},
      {"/api/sensitivity", with(grid, "initial_capital", -1), "initial_capital must be"},
      {"/api/monte-carlo", {{"pnls", {1.0, -1.0}}, {"initial_capital", 0}}, "initial_capital must be"},
      {"/api/portfolio", with(portfolio, "initial_capital", -5), "initial_capital must be"},
      {"/api/portfolio", with(portfolio, "weights", {1}), "weights must have one entry per strategy"},
      {"/api/portfolio", with(portfolio, "weights", {-1, 1}), "weights must be finite and not negative"},
      {"/api/portfolio", with(portfolio, "weights", {0, 0}), "weights must not sum to 0"},
  };
  for (const Case& c : cases) {
    HttpResult r = call(c.path, c.body);
    const json e = r.body.empty() ? json() : json::parse(r.body);
    EXPECT_EQ(e.value("status", ""), "error") << c.path << " " << c.body << " -> " << r.body;
    EXPECT_NE(e.value("message", "").find(c.words), std::string::npos) << c.path << " " << r.body;
    // run-backtest keeps its failures in 200 envelopes; every other route answers 400.
    EXPECT_EQ(r.status, c.path == "/api/run-backtest" ? 200 : 400) << c.path << " " << r.body;
  }
  // A maker's rebate is a cost that can be meant.
  load(kFeatures, {{"commission", -0.0002}});
  EXPECT_EQ(ok("/api/run-backtest", kSma)["trade_statistics"]["total_trades"].is_number(), true);
}

TEST_F(HonestServer, SimpleRulesTyposComeBackAsWarningsAndTheGraphTemplateRuns) {
  start({"--data", kFeatures.string()});
  const json typo = {{"entry_long", "rsl_14 < 30"}, {"exit_long", "rsi_14 > 50"}, {"stoploss_pct", 0.02}};
  const json run = ok("/api/run-backtest", typo);
  ASSERT_TRUE(run["warnings"].is_array()) << run.dump().substr(0, 500);
  const std::string warnings = run["warnings"].dump();
  EXPECT_NE(warnings.find("condition name `rsl_14`"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("unknown field `stoploss_pct`"), std::string::npos) << warnings;
  // The server's own payload options are no typos; a clean document gets no list at all.
  const json clean = ok("/api/run-backtest", {{"entry_long", "rsi_14 < 30"}, {"exit_long", "rsi_14 > 50"},
                                             {"position_size", 0.5}, {"reenter_same_bar_after_stop", true}});
  EXPECT_FALSE(clean.contains("warnings")) << clean["warnings"];

  const json verdict = ok("/api/validate-strategy", typo);
  EXPECT_NE(verdict["warnings"].dump().find("condition name `rsl_14`"), std::string::npos) << verdict;

  const json tmpl = get("/api/strategy-template?type=graph");
  EXPECT_EQ(ok("/api/validate-strategy", tmpl)["status"], "valid") << tmpl;
  EXPECT_GT(ok("/api/run-backtest", tmpl)["trade_statistics"]["total_trades"].get<int>(), 0);
}

TEST_F(HonestServer, VerifyLoadsTheUsersDatasetBack) {
  start();
  load(kFeatures);
  ok("/api/run-backtest", kSma);  // archived with the feature file as its dataset
  load(kBars, {{"initial_capital", 5000}});
  const json verified = ok("/api/reports/verify", json::object());
  EXPECT_EQ(verified["verified"], 1) << verified;
  const json info = get("/api/dataset-info");
  EXPECT_EQ(info["columns"].size(), 6u) << info;
  EXPECT_NE(info["provenance"]["dataset_sha256"], nullptr);
  // With its own settings: a run answers with the capital that load gave.
  EXPECT_DOUBLE_EQ(ok("/api/run-backtest", {{"entry_long", "close > 0"}})["backtest_result"]["initial_capital"], 5000.0);
}

TEST_F(HonestServer, UnknownRoutesAndAMissingUiSayWhat) {
  start({}, false);
  EXPECT_NE(proc_->err().find("No UI folder"), std::string::npos) << proc_->err();
  EXPECT_EQ(proc_->out().find("Static:"), std::string::npos) << proc_->out();
  const HttpResult root = curl(*port_, "/");
  EXPECT_EQ(root.status, 404);
  EXPECT_NE(root.body.find("only the API"), std::string::npos) << root.body;

  const HttpResult missing = curl(*port_, "/api/no-such-route");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["status"], "error") << missing.body;
  const HttpResult wrong = curl(*port_, "/api/health", {"-X", "DELETE"});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_NE(json::parse(wrong.body)["message"].get<std::string>().find("allowed: GET"), std::string::npos)
      << wrong.body;
}

}  // namespace
}  // namespace zeph::testing
