// An exit grid's points against the runs they stand for: random bodies (both rule styles, with and without
// conditions that read the position or the portfolio, costs, sizes, holding limits, body levels, re-entry),
// random dataset settings and random points; every point's figures (and the main bars it leaves without exit
// checks where finer bars end early) equal run-backtest's run of the body with the point's parameters added, and
// the engine's run for figures makes the full run's trades.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <nlohmann/json.hpp>
#include <random>

#include "backtest_api/exit_grid.h"
#include "backtest_api/rules_service.h"
#include "base/json_writer.h"
#include "data/bar_files.h"
#include "engine/engine_settings.h"
#include "engine/performance.h"
#include "strategy/graph_run.h"
#include "strategy/run_settings.h"
#include "test_support.h"

namespace zeph::grid_points {
namespace {

using nlohmann::json;

struct Example {
  std::vector<Bar> bars;
  FeatureTable features;
  Example() {
    const auto csv = testing::source_dir() / "examples/sp500_features.csv";
    bars = *load_csv_bars(csv);
    features = *load_csv_features(csv);
  }
};
const Example& example() {
  static const Example e;
  return e;
}

// Two finer bars per main bar (open to the middle, middle to close), inside the main bar's window.
std::vector<Bar> finer_of(std::span<const Bar> bars) {
  std::vector<Bar> out;
  for (const Bar& b : bars) {
    const double mid = (b.open + b.close) / 2.0;
    out.push_back({b.timestamp, b.open, b.high, b.low, mid, b.volume / 2.0});
    out.push_back({b.timestamp + 60, mid, b.high, b.low, b.close, b.volume / 2.0});
  }
  return out;
}

struct Reference {
  double total_return;
  std::uint64_t trades;
  MetricMap metrics;
  UncheckedExitBars unchecked;
};

// run-backtest's run of `payload` (the route's own function), or the engine's run of the document with a
// trailing stop where run-backtest cannot take one.
Reference reference(std::span<const Bar> bars, const FeatureTable& rows, std::optional<std::span<const Bar>> finer,
                    const EngineConfig& dataset, const json& payload, double trailing) {
  if (trailing > 0.0) {
    auto settings = document_settings(dataset, payload);
    EXPECT_TRUE(settings);
    ExitController controller;
    controller.trailing_stop_pct = trailing * 100.0;
    BaseTradingEngine engine = make_engine(*settings, controller);
    const BacktestResult r = run_with_graph_strategy_rules(engine, bars, rows, to_json(payload), finer);
    return {r.total_return, r.total_trades, r.metrics, engine.unchecked_exit_bars};
  }
  auto run = run_rules_on_snapshot(bars, FeatureRowsView(rows), dataset, finer, payload);
  EXPECT_TRUE(run) << (run ? "" : run.error());
  const BacktestResult& r = run->document.backtest_result;
  return {r.total_return, r.total_trades, r.metrics, run->unchecked_exits};
}

// Bitwise, NaN equal to NaN.
bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// What the points made: their trades, and how many met main bars without exit checks.
struct GridTally {
  std::uint64_t trades = 0;
  std::uint64_t unchecked_points = 0;
};

GridTally check_grid_against_runs(std::span<const Bar> bars, const FeatureTable& rows,
                                      std::optional<std::span<const Bar>> finer, const EngineConfig& dataset,
                                      const json& body, const GridPlan& plan) {
  const json doc = grid_body_document(body);
  auto settings = document_settings(dataset, doc);
  EXPECT_TRUE(settings) << (settings ? "" : settings.error());
  std::atomic<std::uint64_t> progress{0};
  UncheckedExitPoints unchecked;
  const std::vector<OptimizationResult> points =
      graph_exit_grid(bars, rows, finer, doc, plan, *settings, progress, nullptr, &unchecked);
  UncheckedExitPoints want_unchecked;
  EXPECT_EQ(points.size(), plan.points);
  EXPECT_EQ(progress.load(), plan.points);
  std::uint64_t trades = 0;
  for (const OptimizationResult& p : points) {
    json payload = body;
    double trailing = body.value("trailing_stop_pct", 0.0);
    for (const auto& [key, value] : p.parameters) {
      if (key == "trailing_stop_pct")
        trailing = value;
      else
        payload[key] = value;
    }
    SCOPED_TRACE(payload.dump());
    const Reference want = reference(bars, rows, finer, dataset, payload, trailing);
    EXPECT_TRUE(same(p.total_return, want.total_return)) << p.total_return << " vs " << want.total_return;
    EXPECT_EQ(p.total_trades, want.trades);
    EXPECT_EQ(p.metrics.size(), want.metrics.size());
    for (const auto& [key, value] : want.metrics) {
      auto it = p.metrics.find(key);
      EXPECT_NE(it, p.metrics.end()) << key;
      if (it == p.metrics.end()) continue;
      EXPECT_TRUE(same(it->second, value)) << key << ": " << it->second << " vs " << value;
    }
    EXPECT_TRUE(same(p.sharpe_ratio, want.metrics.at("sharpe_ratio")));
    want_unchecked.add(want.unchecked);
    trades += p.total_trades;
  }
  // The main bars left without exit checks, over the points, are those of the runs the points stand for.
  EXPECT_EQ(unchecked.points, want_unchecked.points);
  EXPECT_EQ(unchecked.widest.count, want_unchecked.widest.count);
  EXPECT_EQ(unchecked.widest.first, want_unchecked.widest.first);
  EXPECT_EQ(unchecked.widest.last, want_unchecked.widest.last);
  return {trades, unchecked.points};
}

GridPlan plan_of(std::vector<double> tp, std::vector<double> sl, std::vector<double> ts) {
  GridPlan p{std::move(tp), std::move(sl), std::move(ts), 0};
  p.points = p.tp.size() * p.sl.size() * p.ts.size();
  return p;
}

// The bodies: a body level the grid does not vary, and re-entry after a stop with slippage.
TEST(GridPoints, BodyLevelsAndReentryAreRunBacktests) {
  const Example& e = example();
  EngineConfig dataset;
  dataset.initial_capital = 100000;
  const json rules = {{"entry_rules", {{{"condition", "rsi_14 < 40"}, {"direction", 1}}}},
                      {"exit_rules", {{{"condition", "rsi_14 > 60"}, {"direction", 1}}}}};
  json stop = rules, take = rules, reenter = rules;
  stop["stop_loss_pct"] = 0.02;
  take["take_profit_pct"] = 0.03;
  reenter["reenter_same_bar_after_stop"] = true;
  reenter["slippage"] = 0.003;
  check_grid_against_runs(e.bars, e.features, std::nullopt, dataset, stop, plan_of({0.04}, {0.0}, {0.0}));
  check_grid_against_runs(e.bars, e.features, std::nullopt, dataset, take, plan_of({0.0}, {0.05}, {0.0}));
  check_grid_against_runs(e.bars, e.features, std::nullopt, dataset, reenter,
                          plan_of({0.02, 0.04}, {0.01, 0.02}, {0.0, 0.01}));
  // The body's trailing stop is every point's when the grid does not vary it.
  json trail = rules;
  trail["trailing_stop_pct"] = 0.015;
  check_grid_against_runs(e.bars, e.features, std::nullopt, dataset, trail, plan_of({0.04}, {0.02}, {0.0, 0.03}));
}

TEST(GridPoints, RandomBodiesAndPointsAreTheRunsTheyStandFor) {
  const Example& e = example();
  std::mt19937_64 rng(68);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const std::vector<std::string> on_bars = {"rsi_14 < 35",     "rsi_14 < 45",     "rsi_14 > 60",   "rsi_14 > 70",
                                            "sma_20 > sma_50", "sma_20 < sma_50", "close > sma_20", "close < sma_50"};
  const std::vector<std::string> on_position = {"position_pnl_pct > 2", "bars_held > 5", "position_pnl_pct < -1",
                                                "current_balance > 101000"};
  GridTally tally;
  for (int k = 0; k < 24; ++k) {
    const bool reads_position = k % 3 == 2;
    const bool graph_style = k % 2 == 1;
    auto condition = [&](bool exit) {
      if (reads_position && (exit || below(3) == 0)) return on_position[static_cast<std::size_t>(below(4))];
      return on_bars[static_cast<std::size_t>(below(8))];
    };
    json entries = json::array(), exits = json::array();
    for (int i = 0, n = 1 + below(2); i < n; ++i) {
      const int side = below(3) == 0 ? -1 : 1;
      if (graph_style)
        entries.push_back({{"condition", condition(false)}, {"signal", side > 0 ? "go_long" : "go_short"}});
      else
        entries.push_back({{"condition", condition(false)}, {"direction", side}});
    }
    for (int i = 0, n = below(3); i < n; ++i) {
      if (graph_style)
        exits.push_back({{"condition", condition(true)}, {"reason", "rule"}});
      else
        exits.push_back({{"condition", condition(true)}, {"direction", below(3) - 1}});
    }
    json body = {{"entry_rules", entries}, {"exit_rules", exits}};
    if (below(2) == 0) body["max_hold_bars"] = 2 + below(30);
    if (below(2) == 0) body["position_size"] = uniform(0.2, 1.0);
    if (below(3) != 0) body["commission"] = uniform(0.0, 0.002);
    if (below(3) != 0) body["slippage"] = uniform(0.0, 0.002);
    if (below(4) == 0) body["initial_capital"] = uniform(5000.0, 200000.0);
    if (below(3) == 0) body["stop_loss_pct"] = uniform(0.005, 0.05);
    if (below(3) == 0) body["take_profit_pct"] = uniform(0.01, 0.08);
    if (below(2) == 0) body["reenter_same_bar_after_stop"] = below(2) == 0;

    EngineConfig dataset;
    dataset.initial_capital = 100000;
    dataset.commission = dataset.bracket_fee_rate = dataset.market_fee_rate = below(2) == 0 ? 0.0 : 0.0005;
    dataset.spread_bps = below(3) == 0 ? uniform(0.0, 30.0) : 0.0;
    dataset.dynamic_tp_sl = below(3) == 0;
    const int timing = below(3);
    dataset.signal_execution_timing = timing == 0   ? SignalExecutionTiming::CurrentClose
                                      : timing == 1 ? SignalExecutionTiming::NextOpen
                                                    : SignalExecutionTiming::NextClose;

    auto values = [&](double lo, double hi) {
      std::vector<double> v;
      for (int i = 0, n = 1 + below(3); i < n; ++i) v.push_back(below(4) == 0 ? 0.0 : uniform(lo, hi));
      return v;
    };
    const GridPlan plan = plan_of(values(0.01, 0.08), values(0.005, 0.04), values(0.005, 0.03));

    // Every fourth body on the whole file: longer than the block of bars a grid's points run side by side.
    const std::size_t count = k % 4 == 0 ? e.bars.size() : 600 + static_cast<std::size_t>(below(900));
    const std::size_t first =
        count == e.bars.size() ? 0 : static_cast<std::size_t>(below(static_cast<int>(e.bars.size() - count)));
    const std::vector<Bar> bars(e.bars.begin() + static_cast<std::ptrdiff_t>(first),
                                e.bars.begin() + static_cast<std::ptrdiff_t>(first + count));
    const FeatureTable rows = e.features.slice(first, count);
    // Every other body's finer bars end two thirds of the way: positions then meet main bars without exit checks.
    std::vector<Bar> finer = finer_of(bars);
    if (k % 2 == 1) finer.resize(finer.size() / 3 * 2);
    std::optional<std::span<const Bar>> intrabar;
    if (below(4) == 0) intrabar = std::span<const Bar>(finer);
    SCOPED_TRACE(::testing::Message() << "body " << k << " " << body.dump() << " rows " << first << "+" << count
                                      << " intrabar " << intrabar.has_value() << " timing " << timing);
    const GridTally t = check_grid_against_runs(bars, rows, intrabar, dataset, body, plan);
    tally.trades += t.trades;
    tally.unchecked_points += t.unchecked_points;
  }
  EXPECT_GT(tally.trades, 2000u);  // the rules, levels and limits do act
  EXPECT_GT(tally.unchecked_points, 0u);
}

// The engine's run for figures is the full run: its trades, kept, are the full run's, and the point's figures
// read from it are the full result's.
TEST(GridPoints, RunForFiguresMakesTheFullRunsTrades) {
  const Example& e = example();
  std::mt19937_64 rng(6868);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  for (int k = 0; k < 40; ++k) {
    std::vector<std::int8_t> directions(e.bars.size());
    std::int8_t d = 0;
    for (auto& x : directions) {
      if (below(8) == 0) d = static_cast<std::int8_t>(below(3) - 1);
      x = d;
    }
    EngineConfig config;
    config.initial_capital = 50000;
    config.commission = config.bracket_fee_rate = config.market_fee_rate = 0.0004 * below(3);
    config.slippage = 0.0005 * below(2);
    config.reenter_same_bar_after_stop = below(2) == 0;
    config.dynamic_tp_sl = below(3) == 0;
    config.signal_execution_timing = below(2) == 0 ? SignalExecutionTiming::NextOpen : SignalExecutionTiming::CurrentClose;
    std::optional<ExitController> controller;
    if (below(2) == 0) {
      controller.emplace();
      controller->trailing_stop_pct = 0.5 + below(4);
    }
    BarSignal levels;
    if (below(3) != 0) levels.take_profit_pct = 0.01 + 0.01 * below(5);
    if (below(3) != 0) levels.stop_loss_pct = 0.005 + 0.01 * below(4);
    const std::vector<Bar> finer = finer_of(e.bars);
    std::optional<std::span<const Bar>> intrabar;
    if (below(4) == 0) intrabar = std::span<const Bar>(finer);

    BaseTradingEngine full = make_engine(config, controller);
    const BacktestResult want = intrabar ? full.run_intrabar_with_bars_and_directions(e.bars, *intrabar, directions, levels)
                                         : full.run_with_bars_and_directions(e.bars, directions, levels);
    BaseTradingEngine listed = make_engine(config, controller);
    RunningEquityFigures figures;
    listed.run_directions_into(e.bars, intrabar, directions, levels, figures);
    SCOPED_TRACE(k);
    std::string got_trades, want_trades;
    for (const TradeResult& t : listed.trades) got_trades += to_json(t) + "\n";
    for (const TradeResult& t : want.trades) want_trades += to_json(t) + "\n";
    EXPECT_EQ(got_trades, want_trades);
    EXPECT_GT(want.trades.size(), 100u);

    BaseTradingEngine counted = make_engine(config, controller);
    counted.keep_trades = false;
    counted.run_directions_into(e.bars, intrabar, directions, levels, figures);
    const OptimizationResult got = detail::point_result(counted, figures, {});
    EXPECT_TRUE(same(got.total_return, want.total_return));
    EXPECT_EQ(got.total_trades, want.total_trades);
    EXPECT_EQ(json::parse(to_json(got.metrics)), json::parse(to_json(want.metrics)));
  }
}

}  // namespace
}  // namespace zeph::grid_points
