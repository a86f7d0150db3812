// A setting given once acts alike on every path that runs a strategy: run-backtest's run is the reference, and
// each path (portfolio, Monte Carlo, walk-forward, report re-runs, both exit grids, sensitivity, the start-up run)
// must change its trades exactly as run-backtest's change. `zeph run` on a loopback port with small data slices.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "engine/settings_registry.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing::settings_paths {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kData = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";

std::vector<std::string> post(const std::string& body) {
  return {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
}

// Rows [first, first + count) of the example data, with its header.
void write_slice(const fs::path& to, std::size_t first, std::size_t count) {
  std::istringstream in(slurp(kData));
  std::string line, out;
  std::getline(in, line);
  out += line + "\n";
  for (std::size_t i = 0; i < first + count && std::getline(in, line); ++i)
    if (i >= first) out += line + "\n";
  write_text(to, out);
}

const json kSimple = json::parse(
    R"({"entry_long":"sma_20 > sma_50 && rsi_14 < 70","exit_long":"sma_20 < sma_50","stop_loss_pct":0.01})");
const json kGraph = json::parse(R"({"entry_rules":[{"condition":"rsi_14 < 40","direction":1},
  {"condition":"rsi_14 > 62","direction":-1}],"exit_rules":[{"condition":"rsi_14 > 55 && position_pnl_pct > 0"},
  {"condition":"rsi_14 > 70"}],"stop_loss_pct":0.02,"take_profit_pct":0.04})");

// One setting changed from its default, where a user gives it: on the load, or in the document.
struct SettingCase {
  std::string name;
  json load;
  json doc;
  bool graph_only = false;
};

// The setting's example value as JSON.
json example_of(const SettingSpec& s) {
  const std::string text(s.example);
  const json parsed = json::parse(text, nullptr, false);
  return parsed.is_discarded() ? json(text) : parsed;
}

// Every setting of the table a server run takes, at its example value, where the table says it is given; a new
// setting is a new case here without a line of this file.
std::vector<SettingCase> setting_cases() {
  std::vector<SettingCase> cases = {{"none", json::object(), json::object()}};
  for (const SettingSpec& s : engine_settings()) {
    if (s.example.empty()) continue;
    const json value = {{std::string(s.key), example_of(s)}};
    const bool graph_only = s.document_note.find("graph") != std::string_view::npos;
    if (s.load)
      cases.push_back({std::string(s.key), value, json::object(), graph_only});
    else if (s.document == DocumentUse::Read)
      cases.push_back({std::string(s.key), json::object(), value, graph_only});
  }
  return cases;
}
const std::vector<SettingCase> kCases = setting_cases();

// A value outside the setting's rule, found among values that break some rule.
std::optional<double> broken_value(const SettingSpec& s) {
  if (!s.rule) return std::nullopt;
  for (double v : {-1e9, 1e12, 0.0, 1.5, -0.5})
    if (s.rule(v)) return v;
  return std::nullopt;
}

class SettingsPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    write_slice(slice_, 0, 600);
    write_slice(window_, 0, 300);
    EnvOverrides env{
        {"HOME", home_.path().string()}, {"XDG_DATA_HOME", (home_.path() / "data").string()}, {"MERVO_MNEMA", "off"}};
    server_ =
        std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--port", "0", "--api-only"}, env, work_.path());
    port_ = server_->wait_for_port();
    ASSERT_TRUE(port_) << server_->err();
  }
  json call(const std::string& path, const json& body, int status = 200) {
    HttpResult r = curl(*port_, path, post(body.dump()));
    EXPECT_EQ(r.status, status) << path << " " << body.dump() << "\n" << r.body.substr(0, 400);
    json answer = json::parse(r.body, nullptr, false);
    return r.status == 200 && answer.is_object() && answer.contains("data") ? answer["data"] : answer;
  }
  void load(const fs::path& file, const json& options) {
    json body = options;
    body["path"] = file.string();
    call("/api/load-data", body);
  }
  // run-backtest's result: return, trade count, final capital and each trade's P&L.
  json reference(const json& doc) {
    const json d = call("/api/run-backtest", doc);
    const json& r = d["backtest_result"];
    json pnls = json::array();
    for (const json& t : d["extended_trades"]) pnls.push_back(t["profit"]);
    return {{"total_return", r["total_return"]}, {"trades", r["total_trades"]}, {"pnls", pnls}};
  }

  TempDir home_, work_;
  fs::path slice_ = work_.path() / "slice.csv";
  fs::path window_ = work_.path() / "window.csv";
  std::unique_ptr<ZephProcess> server_;
  std::optional<std::uint16_t> port_;
};

json with(json doc, const json& extra) {
  doc.update(extra);
  return doc;
}

// Each path against run-backtest, for every setting and both document forms; and every setting does act.
TEST_F(SettingsPaths, EveryPathHonoursEverySettingAsRunBacktestDoes) {
  std::size_t slice_runs = 0;
  std::map<std::string, bool> acts;  // the setting changed the trades of some strategy
  // Without levels of its own a position takes the automatic brackets.
  json bare = kSimple;
  bare.erase("stop_loss_pct");
  for (const json& strategy : {kSimple, kGraph, bare}) {
    const bool graph = strategy.contains("entry_rules");
    std::optional<json> plain;
    for (const SettingCase& c : kCases) {
      if (c.graph_only && !graph) continue;
      SCOPED_TRACE(c.name + (graph ? " graph" : " simple"));
      const json doc = with(strategy, c.doc);
      const double capital = doc.value("initial_capital", c.load.value("initial_capital", 100000.0));

      // Walk-forward's first training window is run-backtest on that window alone.
      load(window_, c.load);
      const json on_window = reference(doc);
      load(slice_, c.load);
      const json wf = call("/api/walk-forward", {{"strategy_json", doc}, {"train_size", 300}, {"test_size", 150}});
      const json& first = wf["results"][0];
      EXPECT_EQ(first["is_trades"], on_window["trades"]);
      EXPECT_NEAR(first["is_return"].get<double>(), on_window["total_return"].get<double>() * 100.0, 0.0051);

      const json ref = reference(doc);
      ++slice_runs;
      if (!plain)
        plain = ref;
      else
        acts[c.name] = acts[c.name] || ref["pnls"] != (*plain)["pnls"];

      // Monte Carlo of the strategy is Monte Carlo of run-backtest's trades.
      const json mc = call("/api/monte-carlo", {{"strategy_json", doc}, {"seed", 42}, {"iterations", 100}});
      const json mc_pnls = call(
          "/api/monte-carlo", {{"pnls", ref["pnls"]}, {"initial_capital", capital}, {"seed", 42}, {"iterations", 100}});
      EXPECT_EQ(mc, mc_pnls);

      const json pf = call("/api/portfolio", {{"strategies", {doc}}});
      EXPECT_EQ(pf["strategies"][0]["total_return"], ref["total_return"]) << pf.dump().substr(0, 300);
      EXPECT_EQ(pf["strategies"][0]["trades"], ref["trades"]);
    }
  }
  for (const SettingCase& c : kCases)
    if (c.name != "none") EXPECT_TRUE(acts[c.name]) << c.name << " changes no trade of any strategy";
  // Every run-backtest run above archived a report of its own: the archive's duplicate check tells each setting
  // a report records apart from its default, and never refreshes one run's report with another's.
  const json reports = json::parse(curl(*port_, "/api/reports").body)["data"];
  std::size_t on_slice = 0;
  for (const json& r : reports) on_slice += r.value("dataset_path", "") == slice_.string() ? 1 : 0;
  EXPECT_EQ(on_slice, slice_runs);
}

// The grid's points are run-backtest's runs of the request's body with the point's levels, costs and sizing, with
// and without a trailing-stop range.
TEST_F(SettingsPaths, GridPointsAreRunBacktestRuns) {
  const json body = {{"entry_rules", kGraph["entry_rules"]}, {"exit_rules", kGraph["exit_rules"]}};
  for (const SettingCase& c : kCases) {
    SCOPED_TRACE(c.name);
    load(slice_, c.load);
    json request = with(body, c.doc);
    request["tp_range"] = {{"start", 0.03}, {"end", 0.06}, {"step", 0.03}};
    request["sl_range"] = {{"start", 0.01}, {"end", 0.02}, {"step", 0.01}};
    const json grid = call("/api/optimize-exits", request);
    request["ts_range"] = {{"start", 0.0}, {"end", 0.0}, {"step", 1.0}};
    const json with_ts = call("/api/optimize-exits", request);
    ASSERT_EQ(grid["results"].size(), 4u);
    EXPECT_EQ(grid["results"], with_ts["results"]);
    for (const json& point : grid["results"]) {
      const json ref = reference(with(with(body, c.doc), point["parameters"]));
      EXPECT_EQ(point["total_return"], ref["total_return"]) << point["parameters"].dump();
      EXPECT_EQ(point["total_trades"], ref["trades"]);
    }
  }
}

// A body's own level that the grid does not vary, re-entry after a stop and the body's costs act at every point
// of both grid routes, with and without a trailing range, as run-backtest takes them; a key neither reads beside
// `entry_rules`, or a trailing stop that is no fraction, is refused by name.
TEST_F(SettingsPaths, GridBodiesAreReadAsRunBacktestReadsThem) {
  load(slice_, json::object());
  const json rules = {{"entry_rules", {{{"condition", "rsi_14 < 40"}, {"direction", 1}}}},
                      {"exit_rules", {{{"condition", "rsi_14 > 60"}, {"direction", 1}}}}};
  auto range = [](double a, double b, double step) { return json{{"start", a}, {"end", b}, {"step", step}}; };
  const std::vector<std::pair<json, json>> cases = {
      {{{"stop_loss_pct", 0.02}}, {{"tp_range", range(0.04, 0.04, 0.01)}}},
      {{{"take_profit_pct", 0.03}}, {{"sl_range", range(0.05, 0.05, 0.01)}}},
      {{{"reenter_same_bar_after_stop", true}, {"slippage", 0.003}},
       {{"tp_range", range(0.02, 0.04, 0.02)}, {"sl_range", range(0.01, 0.02, 0.01)}}},
  };
  for (const auto& [keys, ranges] : cases) {
    SCOPED_TRACE(keys.dump());
    const json body = with(rules, keys);
    const json grid = call("/api/optimize-exits", with(body, ranges));
    const json with_ts = call("/api/optimize-exits", with(with(body, ranges), {{"ts_range", range(0, 0, 1)}}));
    EXPECT_EQ(grid["results"], with_ts["results"]);
    double sharpe_sum = 0.0;
    for (const json& point : grid["results"]) {
      const json ref = reference(with(body, point["parameters"]));
      EXPECT_EQ(point["total_return"], ref["total_return"]) << point["parameters"].dump();
      EXPECT_EQ(point["total_trades"], ref["trades"]);
      sharpe_sum += point["sharpe_ratio"].get<double>();
    }
    // Sensitivity scores the same points.
    const json sens = call("/api/sensitivity", with(body, ranges));
    EXPECT_EQ(sens["iterations"], grid["results"].size());
    EXPECT_NEAR(sens["base_performance"].get<double>(), sharpe_sum / static_cast<double>(grid["results"].size()),
                1e-12);
  }
  // The body's level does act: without it the points differ.
  const json tp_only = {{"tp_range", range(0.04, 0.04, 0.01)}};
  EXPECT_NE(call("/api/optimize-exits", with(rules, tp_only))["results"][0]["total_trades"],
            call("/api/optimize-exits", with(with(rules, {{"stop_loss_pct", 0.02}}), tp_only))["results"][0]["total_trades"]);
  for (const json& bad : {json{{"entry_long", "rsi_14 < 30"}}, json{{"stop_loss", 10.0}},
                          json{{"trailing_stop_pct", 1.5}}, json{{"take_profit_pct", 2}}}) {
    const std::string key = bad.begin().key();
    SCOPED_TRACE(key);
    for (const char* route : {"/api/optimize-exits", "/api/sensitivity"})
      EXPECT_NE(call(route, with(with(rules, tp_only), bad), 400).dump().find(key), std::string::npos) << route;
  }
}

// Random bodies, sizes, holding limits, costs, spreads and timings: the grid's best point, sent back to
// run-backtest with its levels, is the same run to the last figure.
TEST_F(SettingsPaths, RandomGridBestPointsAreRunBacktestRuns) {
  std::mt19937_64 rng(20261214);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const std::vector<std::string> conditions = {"rsi_14 < 35", "rsi_14 < 45", "rsi_14 > 60", "rsi_14 > 70",
                                               "sma_20 > sma_50", "sma_20 < sma_50", "close > sma_20",
                                               "close < sma_50", "position_pnl_pct > 3", "bars_held > 5"};
  for (int group = 0; group < 4; ++group) {
    load(window_, {{"spread_bps", group % 2 == 0 ? 0.0 : 25.0},
                  {"signal_execution_timing", group < 2 ? "current_close" : "next_open"},
                  {"commission", 0.0005}});
    for (int k = 0; k < 10; ++k) {
      json entries = json::array(), exits = json::array();
      for (int i = 0, n = 1 + below(2); i < n; ++i)
        entries.push_back({{"condition", conditions[below(8)]}, {"direction", below(2) == 0 ? 1 : -1}});
      for (int i = 0, n = below(3); i < n; ++i) exits.push_back({{"condition", conditions[below(10)]}});
      json body = {{"entry_rules", entries}, {"exit_rules", exits}};
      if (below(2) == 0) body["max_hold_bars"] = 2 + below(30);
      if (below(2) == 0) body["position_size"] = uniform(0.2, 1.0);
      if (below(3) != 0) body["commission"] = uniform(0.0, 0.002);
      if (below(3) != 0) body["slippage"] = uniform(0.0, 0.001);
      SCOPED_TRACE(body.dump());
      json request = body;
      request["tp_range"] = {{"start", 0.02}, {"end", 0.04}, {"step", 0.02}};
      request["sl_range"] = {{"start", 0.01}, {"end", 0.02}, {"step", 0.01}};
      if (k % 2 == 1) request["ts_range"] = {{"start", 0.0}, {"end", 0.0}, {"step", 1.0}};
      const json grid = call("/api/optimize-exits", request);
      ASSERT_EQ(grid["results"].size(), 4u);
      const json& best = grid["results"][0];
      const json run = call("/api/run-backtest", with(body, best["parameters"]));
      EXPECT_EQ(best["total_return"], run["backtest_result"]["total_return"]);
      EXPECT_EQ(best["total_trades"], run["backtest_result"]["total_trades"]);
      EXPECT_EQ(best["metrics"], run["backtest_result"]["metrics"]);
    }
  }
}

// Settings out of their bounds, and settings a document cannot change (the dataset's, the command line's), are
// refused by every path that reads a document, naming the setting, rather than run without.
TEST_F(SettingsPaths, SettingsOutOfBoundsOrHeldElsewhereAreRefusedEverywhere) {
  load(slice_, json::object());
  const json grid = {{"entry_rules", kGraph["entry_rules"]},
                     {"exit_rules", kGraph["exit_rules"]},
                     {"tp_range", {{"start", 0.03}, {"end", 0.03}, {"step", 0.01}}}};
  // Each setting a document reads, outside its rule; each a document cannot change, at its example.
  std::vector<json> bads;
  for (const SettingSpec& s : engine_settings()) {
    if (s.document == DocumentUse::Read) {
      if (auto v = broken_value(s)) bads.push_back({{std::string(s.key), *v}});
    } else if (!s.example.empty()) {
      bads.push_back({{std::string(s.key), example_of(s)}});
    } else {
      bads.push_back({{std::string(s.key), 10}});
    }
  }
  for (const json& bad : bads) {
    const std::string key = bad.begin().key();
    SCOPED_TRACE(key);
    const json doc = with(kGraph, bad);
    auto names = [&](const json& answer) { return answer.dump().find(key) != std::string::npos; };
    EXPECT_TRUE(
        names(call("/api/walk-forward", {{"strategy_json", doc}, {"train_size", 300}, {"test_size", 150}}, 400)));
    EXPECT_TRUE(names(call("/api/monte-carlo", {{"strategy_json", doc}, {"seed", 1}}, 400)));
    EXPECT_TRUE(names(call("/api/optimize-exits", with(grid, bad), 400)));
    EXPECT_TRUE(names(call("/api/sensitivity", with(grid, bad), 400)));
    // run-backtest keeps its error envelope with status 200.
    const HttpResult run = curl(*port_, "/api/run-backtest", post(with(kSimple, bad).dump()));
    EXPECT_EQ(run.status, 200);
    EXPECT_EQ(json::parse(run.body).value("status", ""), "error") << run.body.substr(0, 300);
    EXPECT_TRUE(names(json::parse(run.body)));
  }
  // The load refuses, by name, each setting it takes outside its rule and each it does not take.
  for (const SettingSpec& s : engine_settings()) {
    std::optional<json> bad;
    if (!s.load)
      bad = s.example.empty() ? json(10) : example_of(s);
    else if (auto v = broken_value(s))
      bad = *v;
    if (!bad) continue;
    const json refused = call("/api/load-data", {{"path", slice_.string()}, {std::string(s.key), *bad}}, 400);
    EXPECT_NE(refused.dump().find(std::string(s.key)), std::string::npos) << s.key << " " << refused.dump();
  }
}

// `zeph rules-backtest` lays a document's own capital, costs and position size over its flags, as the server
// does: the same document, the same trades.
TEST_F(SettingsPaths, RulesBacktestReadsTheDocumentsSettingsAsTheServerDoes) {
  load(slice_, json::object());
  for (const json& strategy : {kSimple, kGraph}) {
    const json doc = with(strategy, {{"commission", 0.002}, {"slippage", 0.0005}, {"position_size", 0.5},
                                     {"initial_capital", 30000.0}});
    const fs::path rules = work_.path() / "doc.json", out = work_.path() / "out.json";
    write_text(rules, doc.dump());
    ZephProcess cmd({"rules-backtest", "--data", slice_.string(), "--rules", rules.string(), "--commission", "0.01",
                     "--output", out.string()},
                    {{"HOME", home_.path().string()}, {"MERVO_MNEMA", "off"}}, work_.path());
    ASSERT_EQ(cmd.wait_exit(), 0) << cmd.err();
    const json mine = json::parse(slurp(out));
    const json ref = reference(doc);
    EXPECT_EQ(mine["total_return"], ref["total_return"]) << doc.dump();
    EXPECT_EQ(mine["total_trades"], ref["trades"]);
    EXPECT_GT(ref["trades"].get<int>(), 3);
  }
  // A setting out of bounds in the document stops the command with its name.
  write_text(work_.path() / "bad.json", with(kSimple, {{"position_size", 2}}).dump());
  ZephProcess bad({"rules-backtest", "--data", slice_.string(), "--rules", (work_.path() / "bad.json").string()},
                  {{"HOME", home_.path().string()}, {"MERVO_MNEMA", "off"}}, work_.path());
  EXPECT_EQ(bad.wait_exit(), 1);
  EXPECT_NE(bad.err().find("position_size"), std::string::npos) << bad.err();
}

// The start-up run of `zeph run --rules` makes the run run-backtest makes of the same file on that server: the
// command's costs, spread and timing included.
TEST(StartUpRun, HonoursTheCommandsCostsSpreadAndTiming) {
  TempDir home, work;
  const fs::path slice = work.path() / "slice.csv", rules = work.path() / "ls.json";
  write_slice(slice, 0, 900);
  write_text(rules, kGraph.dump());
  ZephProcess p(
      {"run", "--port", "0", "--api-only", "--data", slice.string(), "--rules", rules.string(), "--commission", "0.001",
       "--slippage", "0.0005", "--spread-bps", "30", "--signal-execution-timing", "next_open"},
      {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}, {"MERVO_MNEMA", "off"}},
      work.path());
  auto port = p.wait_for_port();
  ASSERT_TRUE(port) << p.err();
  const HttpResult startup = curl(*port, "/api/dashboard-data?full=1");
  ASSERT_EQ(startup.status, 200) << startup.body.substr(0, 300);
  const json first = json::parse(startup.body)["data"];
  const HttpResult again = curl(*port, "/api/run-backtest", post(kGraph.dump()));
  ASSERT_EQ(again.status, 200);
  const json second = json::parse(again.body)["data"];
  EXPECT_EQ(first["backtest_result"]["total_return"], second["backtest_result"]["total_return"]);
  EXPECT_EQ(first["backtest_result"]["total_trades"], second["backtest_result"]["total_trades"]);
  EXPECT_GT(second["backtest_result"]["total_trades"].get<int>(), 5);
  double commission = 0.0;
  for (const json& t : first["extended_trades"]) commission += t["commission_amount"].get<double>();
  EXPECT_GT(commission, 0.0);
}

}  // namespace
}  // namespace zeph::testing::settings_paths
