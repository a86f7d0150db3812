// A setting given once acts alike on every path that runs a strategy: run-backtest's run is the reference, and
// each path (every portfolio member, Monte Carlo, every walk-forward window, a sweep's rows and robustness steps,
// both exit grids, sensitivity) must give that run's figures. `zeph run` on a loopback port with small data
// slices; the commands, the start-up run and report re-runs are settings_commands_test.cpp's.
#include "settings_paths.h"

namespace zeph::testing::settings_paths {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Every setting changes the trades of some strategy on run-backtest, or the path tests below would prove nothing
// of it.
TEST_F(SettingsPaths, EverySettingChangesTheTradesOfSomeStrategy) {
  std::map<std::string, bool> acts;
  for (const json& strategy : path_strategies()) {
    const bool graph = strategy.contains("entry_rules");
    std::optional<json> plain;
    for (const SettingCase& c : kCases) {
      if (c.graph_only && !graph) continue;
      ensure_loaded(slice_, c.load);
      const json pnls = reference(with(strategy, c.doc))["pnls"];
      if (!plain)
        plain = pnls;
      else
        acts[c.key] = acts[c.key] || pnls != *plain;
    }
  }
  for (const auto& [key, did] : acts) EXPECT_TRUE(did) << key << " changes no trade of any strategy on run-backtest";
}

class SettingsPathsOf : public SettingsPaths, public ::testing::WithParamInterface<std::size_t> {};

// Each path against run-backtest, for every setting in each place it is given: a setting acts alike on every
// path and wherever it is given, and a report re-runs with it on a dataset loaded without it.
TEST_P(SettingsPathsOf, EveryPathHonoursEverySettingAsRunBacktestDoes) {
  std::size_t slice_runs = 0;
  const json strategy = path_strategies()[GetParam()];
  const bool graph = strategy.contains("entry_rules");
  std::map<std::string, json> by_key;  // run-backtest's run of the setting, given in the first place tried
  for (const SettingCase& c : kCases) {
    if (c.graph_only && !graph) continue;
    SCOPED_TRACE(c.name);
    auto at = [&](std::string_view path) { return fmt::format("{} on {}", c.name, path); };
    const json doc = with(strategy, c.doc);
    const double capital = doc.value("initial_capital", c.load.value("initial_capital", 100000.0));

    ensure_loaded(slice_, c.load);
    new_reports(slice_);
    const json ref = reference(doc);
    const std::vector<std::string> archived = new_reports(slice_);
    ++slice_runs;
    // Given on the load or in the document, a setting is the same run.
    if (!c.key.empty()) {
      const auto [seen, first_place] = by_key.emplace(c.key, ref);
      if (!first_place) EXPECT_EQ(ref, seen->second) << c.key << " acts otherwise on the load than in the document";
    }

    // Monte Carlo of the strategy is Monte Carlo of run-backtest's trades.
    const json mc = call("/api/monte-carlo", {{"strategy_json", doc}, {"seed", 42}, {"iterations", 100}});
    const json mc_pnls = call(
        "/api/monte-carlo", {{"pnls", ref["pnls"]}, {"initial_capital", capital}, {"seed", 42}, {"iterations", 100}});
    EXPECT_EQ(mc, mc_pnls) << at("monte-carlo");

    // Each member of a portfolio is run-backtest of its strategy, the later members as the first.
    const json pf = call("/api/portfolio", {{"strategies", {doc, doc}}});
    ASSERT_EQ(pf["strategies"].size(), 2u) << at("portfolio") << pf.dump().substr(0, 300);
    const json& performance = ref["performance"];
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_EQ(pf["strategies"][i], json({{"max_drawdown", performance["max_drawdown"]},
                                            {"name", fmt::format("strategy_{}", i + 1)},
                                            {"sharpe_ratio", performance["sharpe_ratio"]},
                                            {"total_return", performance["total_return"]},
                                            {"trades", ref["pnls"].size()},
                                            {"weight", 0.5}}))
          << at("portfolio") << ", member " << i + 1;

    // A sweep's row is run-backtest of its document; its robustness steps are the walk-forward and Monte Carlo
    // routes' answers for that document (each proven above).
    const json sweep = call("/api/strategy-sweep", {{"strategy_templates", {doc}},
                                                    {"robustness_top_n", 1},
                                                    {"seed", 42},
                                                    {"save_reports", false}});
    ASSERT_EQ(sweep["rows"].size(), 1u) << at("strategy-sweep") << sweep.dump().substr(0, 300);
    const json row_want = row_figures(ref);
    for (const json& row : {sweep["rows"][0], sweep["top_rows"][0]})
      for (const auto& [key, want] : row_want.items())
        EXPECT_EQ(row[key], want) << at("a strategy-sweep row") << ": " << key;
    const json& robust = sweep["top_rows"][0];
    EXPECT_EQ(robust["walk_forward"], call("/api/walk-forward", {{"strategy_json", doc}}))
        << at("a sweep's walk-forward");
    EXPECT_EQ(robust["monte_carlo"],
              call("/api/monte-carlo", {{"strategy_json", doc}, {"seed", 42}, {"iterations", 500}}))
        << at("a sweep's Monte Carlo");

    // The run's report re-runs as it ran on a dataset loaded with every setting at its default. (A run the
    // archive took for another, by its duplicate check, is counted below.)
    if (archived.size() != 1) continue;
    const std::string route = "/api/reports/" + archived[0] + "/equity";
    const json ran = call(route, json::object());
    load(slice_, json::object());
    EXPECT_EQ(call(route, json::object())["equity_curve"], ran["equity_curve"]) << at("a report's re-run");
  }
  // Every run-backtest run above archived a report of its own: the archive's duplicate check tells each setting
  // a report records apart from its default, and never refreshes one run's report with another's.
  const json reports = json::parse(curl(*port_, "/api/reports").body)["data"];
  std::size_t on_slice = 0;
  for (const json& r : reports) on_slice += r.value("dataset_path", "") == slice_.string() ? 1 : 0;
  EXPECT_EQ(on_slice, slice_runs) << "the archive's duplicate check took runs with different settings for one";
}
// Every walk-forward window, in-sample and out-of-sample, for every setting in each place it is given (a test of
// its own: each window is two more runs).
TEST_P(SettingsPathsOf, EveryWalkForwardWindowIsRunBacktestOnItsRows) {
  const json strategy = path_strategies()[GetParam()];
  std::vector<WalkForwardCase> cases;
  for (const SettingCase& c : kCases) {
    if (c.graph_only && !strategy.contains("entry_rules")) continue;
    const json doc = with(strategy, c.doc);
    ensure_loaded(slice_, c.load);
    cases.push_back({call("/api/walk-forward", {{"strategy_json", doc}, {"train_size", 300}, {"test_size", 150}}),
                     c.load, doc, c.name + " on walk-forward"});
  }
  expect_windows_are_runs(cases);
}
std::string strategy_name(const ::testing::TestParamInfo<std::size_t>& info) {
  static const std::array<const char*, 3> names = {"Simple", "Graph", "WithoutLevels"};
  return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(Strategies, SettingsPathsOf, ::testing::Range<std::size_t>(0, path_strategies().size()),
                         strategy_name);

// Where a route's request gives a setting, what the same setting given elsewhere must equal: the same route on a
// dataset loaded with it, or a document run on the route's dataset carrying it.
enum class SameAs { Nothing, Load, Document };

// A route whose own request reads settings, run on a fresh load of the slice: `load` goes on the load, `given` into
// the request, `doc` into the document the route's result is read through. What it answers, for comparing.
struct RequestRoute {
  SettingRoute route;
  std::string path;
  SameAs same_as;
  std::function<json(const json& given)> body;  // the request, for its refusals
  std::function<json(const json& load, const json& given, const json& doc)> run;
  // run-backtest's run of what the route runs, where the route's answer is one: the setting changes the route's
  // answer exactly where it changes this run (none: it always does).
  std::function<json(const json& given)> reference = {};
};

// Every route the table lists for some setting, with every setting it lists: a non-default value changes the
// route's answer, acts as the same value given on the load or in a document does there, and a value outside its
// rule is refused naming it. A route the table gives a setting to without a runner here fails by name.
class SettingsRequestOf : public SettingsPaths, public ::testing::WithParamInterface<SettingRoute> {};

TEST_P(SettingsRequestOf, EveryRequestThatReadsASettingHonoursIt) {
  const std::vector<Bar> bars = *load_csv_bars(slice_);
  json closes = json::array();
  for (std::size_t i = 100; i < 120; ++i) closes.push_back(bars[i].close);
  const json fetched_doc = json::parse(
      R"({"entry_rules":[{"condition":"close > open","direction":1}],"exit_rules":[{"condition":"bars_held > 3"}]})");
  const json grid_ranges = {{"tp_range", {{"start", 0.03}, {"end", 0.03}, {"step", 0.01}}},
                            {"sl_range", {{"start", 0.005}, {"end", 0.01}, {"step", 0.005}}}};
  auto graph_body = [&](const json& extra) {
    return with(with({{"entry_rules", kGraph["entry_rules"]}, {"exit_rules", kGraph["exit_rules"]}}, grid_ranges),
                extra);
  };
  auto experiment_body = [&](const json& extra) {
    return with({{"query_closes", closes},
                 {"available_from_timestamp", bars[150].timestamp},
                 {"direction", "long"},
                 {"similarity_threshold", 0.5},
                 {"run_robustness", false},
                 {"overwrite_feature", true}},
                extra);
  };
  auto fetch_body = [](const json& extra) { return with({{"symbol", "btc-usdt"}, {"bars", 300}}, extra); };
  auto lab_body = [](const json& extra) {
    return with({{"features", {"rsi_14", "sma_20"}},
                 {"run_neural_validation", false},
                 {"probe_top_k", 1}},
                extra);
  };
  const std::vector<RequestRoute> routes = {
      {SettingRoute::RunBacktest, "/api/run-backtest", SameAs::Document,
       [&](const json& g) { return with({{"strategy", kGraph}}, g); },
       [&](const json& l, const json& g, const json& d) {
         load(slice_, l);
         return call("/api/run-backtest", with({{"strategy", with(kGraph, d)}}, g))["backtest_result"];
       }},
      {SettingRoute::Portfolio, "/api/portfolio", SameAs::Nothing,
       [&](const json& g) { return with({{"strategies", {kGraph}}}, g); },
       [&](const json& l, const json& g, const json& d) {
         load(slice_, l);
         return call("/api/portfolio", with({{"strategies", {with(kGraph, d)}}}, g));
       }},
      {SettingRoute::MonteCarlo, "/api/monte-carlo", SameAs::Nothing,
       [&](const json& g) { return with({{"pnls", {120.0, -80.0, 45.0}}}, g); },
       [&](const json& l, const json& g, const json&) {
         load(slice_, l);
         return call("/api/monte-carlo", with({{"pnls", {120.0, -80.0, 45.0}}, {"seed", 3}, {"iterations", 50}}, g));
       }},
      {SettingRoute::ExitGrids, "/api/optimize-exits", SameAs::Load, graph_body,
       [&](const json& l, const json& g, const json& d) {
         load(slice_, l);
         return call("/api/optimize-exits", graph_body(with(d, g)))["results"];
       },
       [&](const json& g) {
         load(slice_, json::object());
         json point = with(kGraph, g);
         for (const char* level : {"take_profit_pct", "stop_loss_pct"}) point.erase(level);
         json runs = json::array();
         for (const double sl : {0.005, 0.01})
           runs.push_back(reference(with(point, {{"take_profit_pct", 0.03}, {"stop_loss_pct", sl}}))["pnls"]);
         return runs;
       }},
      {SettingRoute::PatternExperiment, "/api/patterns/experiment", SameAs::Load, experiment_body,
       [&](const json& l, const json& g, const json&) {
         load(slice_, l);
         return call("/api/patterns/experiment", experiment_body(g))["probe"];
       }},
      {SettingRoute::Autopilot, "/api/research/autopilot", SameAs::Document, [](const json& g) { return g; },
       [&](const json& l, const json& g, const json& d) {
         load(slice_, l);
         // The run's costs land in the loaded dataset, beside the indicator columns it computes (which the
         // document then reads): a run without settings is a run all the same.
         autopilot_run(g);
         return reference(with(kGraph, d))["pnls"];
       }},
      {SettingRoute::FetchData, "/api/fetch-data", SameAs::Load, fetch_body,
       [&](const json& l, const json& g, const json& d) {
         const std::string path = call("/api/fetch-data", fetch_body(g)).value("path", "");
         if (!l.empty()) load(path, l);
         return reference(with(fetched_doc, d))["pnls"];
       }},
      {SettingRoute::FeatureLab, "/api/feature-lab/analyze", SameAs::Nothing, lab_body,
       [&](const json& l, const json& g, const json&) {
         load(slice_, l);
         return call("/api/feature-lab/analyze", lab_body(g))["strategy_probes"];
       }},
  };
  const auto runner =
      std::find_if(routes.begin(), routes.end(), [&](const RequestRoute& x) { return x.route == GetParam(); });
  ASSERT_NE(runner, routes.end()) << setting_route_name(GetParam()) << " reads settings, and no test here runs it";
  {
    const RequestRoute& route = *runner;
    const json plain = route.run(json::object(), json::object(), json::object());
    for (const SettingSpec* s : route_settings(route.route)) {
      const std::string key(s->key);
      const std::string at = fmt::format("{} given to {}", key, route.path);
      SCOPED_TRACE(at);
      if (!s->example.empty()) {
        const json value = {{key, example_of(*s)}};
        const json given = route.run(json::object(), value, json::object());
        const bool acts = !route.reference || route.reference(value) != route.reference(json::object());
        EXPECT_EQ(given != plain, acts) << at << (acts ? " changes nothing" : " changes what run-backtest does not");
        if (route.same_as == SameAs::Load && s->load)
          EXPECT_EQ(given, route.run(value, json::object(), json::object()))
              << at << " acts otherwise than on the load";
        if (route.same_as == SameAs::Document && s->document == DocumentUse::Read)
          EXPECT_EQ(given, route.run(json::object(), json::object(), value))
              << at << " acts otherwise than in the strategy document";
      }
      if (auto bad = broken_value(*s)) {
        load(slice_, json::object());
        const HttpResult refused = curl(*port_, route.path, post(route.body({{key, *bad}}).dump()));
        EXPECT_EQ(refused.status, route.route == SettingRoute::RunBacktest ? 200 : 400) << at << " out of its rule";
        EXPECT_NE(refused.body.find(key + " must be"), std::string::npos)
            << at << " out of its rule is not refused naming it: " << refused.body.substr(0, 300);
      }
    }
  }
}

// One test per route whose own request reads a setting (each starts its own server, so they run side by side).
std::vector<SettingRoute> request_setting_routes() {
  std::vector<SettingRoute> out;
  for (std::size_t r = 0; r < kSettingRouteCount; ++r) {
    const auto route = static_cast<SettingRoute>(r);
    if (route != SettingRoute::LoadData && !route_settings(route).empty()) out.push_back(route);
  }
  return out;
}
std::string request_route_name(const ::testing::TestParamInfo<SettingRoute>& info) {
  std::string name(setting_route_name(info.param));
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}
INSTANTIATE_TEST_SUITE_P(Routes, SettingsRequestOf, ::testing::ValuesIn(request_setting_routes()), request_route_name);

// The grid request's array form (its own fields, then the settings the grids read in the table's order) carries
// every setting as the object form does.
TEST_F(SettingsPaths, GridArrayFormCarriesEverySettingAsTheObjectFormDoes) {
  load(slice_, json::object());
  const json tp = {{"start", 0.03}, {"end", 0.06}, {"step", 0.03}};
  const json sl = {{"start", 0.01}, {"end", 0.02}, {"step", 0.01}};
  const std::vector<const SettingSpec*> read = route_settings(SettingRoute::ExitGrids);
  for (const SettingSpec* s : read) {
    if (s->example.empty()) continue;
    const std::string key(s->key);
    const json object = {{"tp_range", tp},
                         {"sl_range", sl},
                         {"entry_rules", kGraph["entry_rules"]},
                         {"exit_rules", kGraph["exit_rules"]},
                         {key, example_of(*s)}};
    json array = json::array({tp, sl, nullptr, kGraph["entry_rules"], kGraph["exit_rules"]});
    for (const SettingSpec* t : read) array.push_back(t == s ? example_of(*s) : json(nullptr));
    EXPECT_EQ(call("/api/optimize-exits", array)["results"], call("/api/optimize-exits", object)["results"])
        << key << " in the grid request's array form";
  }
}

// The grid's points are run-backtest's runs of the request's body with the point's levels, costs and sizing, with
// and without a trailing-stop range.
TEST_F(SettingsPaths, GridPointsAreRunBacktestRuns) {
  const json body = {{"entry_rules", kGraph["entry_rules"]}, {"exit_rules", kGraph["exit_rules"]}};
  for (const SettingCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ensure_loaded(slice_, c.load);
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
  EXPECT_NE(
      call("/api/optimize-exits", with(rules, tp_only))["results"][0]["total_trades"],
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

}  // namespace
}  // namespace zeph::testing::settings_paths
