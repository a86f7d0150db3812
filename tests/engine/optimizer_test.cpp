// Exit optimiser: value ranges, grid order, the per-point replay, ranking, cancellation, progress and the grid cap.
#include "engine/optimizer.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "engine_test_util.h"

namespace zeph {
namespace {

using testing::flat_bar;
using testing::sig;

ParamSpec range(double start, double end, double step) {
  ParamSpec p;
  p.start = start;
  p.end = end;
  p.step = step;
  return p;
}

TEST(ParamSpec, ValueLists) {
  struct Case {
    ParamSpec spec;
    std::vector<double> want;
  };
  ParamSpec listed = range(0, 100, 1);
  listed.values = std::vector<double>{3, 1, 2};
  const std::vector<Case> cases = {
      {range(1, 3, 1), {1, 2, 3}},
      {range(1, 3.4, 1), {1, 2, 3}},
      {range(1, 3.5, 1), {1, 2, 3, 4}},  // limit 4.0, inclusive
      {range(0, 2, 1), {0, 1, 2}},
      {range(2, 2, 0), {2}},
      {range(2, 3, 0), {2}},
      {range(3, 2, 0), {}},
      {range(5, 3, 1), {}},
      {range(1, 3, -1), {1}},
      {range(1, 3, NAN), {}},
      {range(1, NAN, 1), {}},
      {range(NAN, 3, 1), {}},
      {listed, {3, 1, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.spec.get_values(), c.want) << c.spec.start << ".." << c.spec.end << " by " << c.spec.step;
  }
  // Repeated addition: rounding accumulates as in the plain loop.
  std::vector<double> want;
  for (double v = 0.1; v <= 0.5 + 0.05; v += 0.1) want.push_back(v);
  EXPECT_EQ(range(0.1, 0.5, 0.1).get_values(), want);

  // A step too small to move the value: the unbounded list ends instead of running for ever; a bounded one
  // fills up to its bound, so a capped grid sees it as too long.
  EXPECT_EQ(range(1e20, 1e21, 1).get_values(), std::vector<double>{1e20});
  EXPECT_EQ(range(1e20, 1e21, 1).get_values(4).size(), 4u);
  EXPECT_EQ(range(1, 1000, 1).get_values(3), (std::vector<double>{1, 2, 3}));
}

// Ten bars around 100 with a long signal throughout: no point ever trades differently from its neighbours unless
// its levels are hit.
std::vector<Bar> wavy_bars(std::size_t n) {
  std::vector<Bar> bars;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = 100.0 + 5.0 * std::sin(static_cast<double>(i) * 0.3) + 0.01 * static_cast<double>(i);
    bars.push_back({static_cast<std::int64_t>(i) * 60000, c - 0.3, c + 1.5, c - 1.5, c, 1.0});
  }
  return bars;
}

std::vector<BarSignal> alternating_signals(std::size_t n) {
  std::vector<BarSignal> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i].direction = (i / 25) % 3 == 0 ? 1 : ((i / 25) % 3 == 1 ? -1 : 0);
  return s;
}

OptimizationEngine costs() { return OptimizationEngine{10000.0, 0.001, 0.0005}; }

TEST(OptimizeExits, GridOrderBeforeRanking) {
  // Flat signals: every point returns 0, so the stable ranking leaves grid order visible.
  const std::vector<Bar> bars = wavy_bars(20);
  const std::vector<BarSignal> flat(20);
  auto r = costs().optimize_exits(bars, flat, range(1, 2, 1), range(3, 4, 1), range(0, 5, 5));
  ASSERT_TRUE(r) << r.error();
  std::vector<MetricMap> got;
  for (const auto& p : *r) got.push_back(p.parameters);
  const std::vector<MetricMap> want = {
      {{"take_profit_pct", 1}, {"stop_loss_pct", 3}},
      {{"take_profit_pct", 1}, {"stop_loss_pct", 3}, {"trailing_stop_pct", 5}},
      {{"take_profit_pct", 1}, {"stop_loss_pct", 4}},
      {{"take_profit_pct", 1}, {"stop_loss_pct", 4}, {"trailing_stop_pct", 5}},
      {{"take_profit_pct", 2}, {"stop_loss_pct", 3}},
      {{"take_profit_pct", 2}, {"stop_loss_pct", 3}, {"trailing_stop_pct", 5}},
      {{"take_profit_pct", 2}, {"stop_loss_pct", 4}},
      {{"take_profit_pct", 2}, {"stop_loss_pct", 4}, {"trailing_stop_pct", 5}},
  };
  EXPECT_EQ(got, want);

  auto tp_only = costs().optimize_exits(bars, flat, range(0, 2, 1), std::nullopt, std::nullopt);
  ASSERT_TRUE(tp_only);
  ASSERT_EQ(tp_only->size(), 3u);
  EXPECT_TRUE((*tp_only)[0].parameters.empty());
  EXPECT_EQ((*tp_only)[1].parameters, (MetricMap{{"take_profit_pct", 1}}));

  auto none = costs().optimize_exits(bars, flat, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_TRUE((*none)[0].parameters.empty());

  auto empty = costs().optimize_exits(bars, flat, range(1, 3, 1), range(5, 3, 1), std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ParamSpec dup;
  dup.values = std::vector<double>{2, 2};
  auto dups = costs().optimize_exits(bars, flat, dup, std::nullopt, std::nullopt);
  ASSERT_TRUE(dups);
  EXPECT_EQ(dups->size(), 2u);
}

TEST(OptimizeExits, RankingIsAStableSortOfThePointResultsWhateverTheThreads) {
  const std::vector<Bar> bars = wavy_bars(400);
  const std::vector<BarSignal> signals = alternating_signals(400);
  const auto eng = costs();
  const auto tp = range(0, 3, 0.5), sl = range(0, 2, 1), tr = range(0, 1.5, 0.75);

  // The reference: each point alone, in grid order, then a stable sort.
  std::vector<OptimizationResult> want;
  for (double a : tp.get_values())
    for (double b : sl.get_values())
      for (double c : tr.get_values()) {
        MetricMap m;
        if (a > 0) m["take_profit_pct"] = a;
        if (b > 0) m["stop_loss_pct"] = b;
        if (c > 0) m["trailing_stop_pct"] = c;
        auto opt = [](double v) { return v > 0 ? std::optional<double>(v) : std::nullopt; };
        want.push_back(eng.run_single_backtest(bars, signals, opt(a), opt(b), opt(c), m));
      }
  std::stable_sort(want.begin(), want.end(),
                   [](const auto& x, const auto& y) { return x.total_return > y.total_return; });

  for (int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    std::atomic<std::uint64_t> progress{0};
    std::expected<std::vector<OptimizationResult>, std::string> got;
    arena.execute([&] { got = eng.optimize_exits(bars, signals, tp, sl, tr, nullptr, &progress); });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(progress.load(), want.size());
    ASSERT_EQ(got->size(), want.size());
    EXPECT_EQ(to_json(*got), to_json(want)) << threads << " threads";
  }
  // The grid is not degenerate: the levels change the outcome.
  EXPECT_NE(want.front().total_return, want.back().total_return);
}

TEST(OptimizeExits, NanReturnsRankLastInGridOrder) {
  // Bar 1 has no close: a point still holding on it marks to NaN, a point whose take-profit was hit on that bar
  // is flat (the re-entry at a NaN close is refused) and keeps a finite return.
  const std::vector<Bar> bars = {flat_bar(0, 100), {60000, 100, 105, 99, NAN, 1}};
  const std::vector<BarSignal> signals = {sig(1), sig(1)};
  ParamSpec tp;
  tp.values = std::vector<double>{10, 2, 20, 3};
  auto r = OptimizationEngine{1000.0, 0.0, 0.0}.optimize_exits(bars, signals, tp, std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);
  std::vector<double> order;
  for (const auto& p : *r) order.push_back(p.parameters.at("take_profit_pct"));
  EXPECT_EQ(order, (std::vector<double>{3, 2, 10, 20}));
  EXPECT_DOUBLE_EQ((*r)[0].total_return, 0.03);
  EXPECT_TRUE(std::isnan((*r)[3].total_return));
}

TEST(RunSingleBacktest, ReplayRules) {
  const auto eng = OptimizationEngine{1000.0, 0.0, 0.0};
  // An open position at the end is no trade, but its result at the last close is in the return.
  const std::vector<Bar> up = {flat_bar(0, 100), flat_bar(1, 105), flat_bar(2, 110)};
  auto open_end = eng.run_single_backtest(up, std::vector<BarSignal>{sig(1), sig(1), sig(1)}, std::nullopt,
                                          std::nullopt, std::nullopt, {});
  EXPECT_EQ(open_end.total_trades, 0u);
  EXPECT_DOUBLE_EQ(open_end.total_return, 0.1);
  EXPECT_EQ(open_end.sharpe_ratio, open_end.metrics.at("sharpe_ratio"));

  // Fewer signals than bars: only those bars are replayed.
  auto short_signals =
      eng.run_single_backtest(up, std::vector<BarSignal>{sig(1), sig(1)}, std::nullopt, std::nullopt, std::nullopt, {});
  EXPECT_DOUBLE_EQ(short_signals.total_return, 0.05);

  // Stopped out at 95 on bar 1, reopened at bar 1's close (95) because the signal still says long, then up to 100.
  const std::vector<Bar> dip = {flat_bar(0, 100), {1, 100, 100, 90, 95, 1}, flat_bar(2, 100)};
  auto reopened = eng.run_single_backtest(dip, std::vector<BarSignal>{sig(1), sig(1), sig(1)}, std::nullopt, 5.0,
                                          std::nullopt, {{"stop_loss_pct", 5.0}});
  EXPECT_EQ(reopened.total_trades, 1u);
  EXPECT_NEAR(reopened.total_return, 0.0, 1e-12);  // -50 booked, +50 open
  EXPECT_EQ(reopened.parameters, (MetricMap{{"stop_loss_pct", 5.0}}));

  // A short's levels mirror: take-profit below, stop-loss above the signal bar's close.
  const std::vector<Bar> drop = {flat_bar(0, 100), {1, 100, 100, 97, 98, 1}};
  auto short_tp = eng.run_single_backtest(drop, std::vector<BarSignal>{sig(-1), sig(0)}, 2.0, 10.0, std::nullopt, {});
  EXPECT_EQ(short_tp.total_trades, 1u);
  EXPECT_DOUBLE_EQ(short_tp.total_return, 0.02);  // filled at the 98 level, not the close

  // A document's take_profit_pct wins over the point's level at entry: every take-profit gives the same result.
  std::vector<BarSignal> with_pct = {sig(1, std::nullopt, std::nullopt, 0.05), sig(1), sig(1)};
  const std::vector<Bar> climb = {flat_bar(0, 100), {1, 100, 104, 100, 103, 1}, {2, 103, 106, 103, 104, 1}};
  auto a = eng.run_single_backtest(climb, with_pct, 1.0, std::nullopt, std::nullopt, {});
  auto b = eng.run_single_backtest(climb, with_pct, 3.0, std::nullopt, std::nullopt, {});
  EXPECT_EQ(a.total_return, b.total_return);
  EXPECT_EQ(a.total_trades, 1u);

  // The trailing stop is the controller's only rule: 2 % below the best price since entry, judged at the close.
  const std::vector<Bar> peak = {flat_bar(0, 100), flat_bar(1, 110), flat_bar(2, 107), flat_bar(3, 120)};
  const std::vector<BarSignal> longs = {sig(1), sig(1), sig(1), sig(1)};
  auto trailed = eng.run_single_backtest(peak, longs, std::nullopt, std::nullopt, 2.0, {});
  EXPECT_EQ(trailed.total_trades, 1u);  // stopped at 107 (below 107.8) on bar 2, reopened there, open at 120
  EXPECT_NEAR(trailed.total_return, 0.2, 1e-12);
  EXPECT_EQ(eng.run_single_backtest(peak, longs, std::nullopt, std::nullopt, std::nullopt, {}).total_trades, 0u);
}

TEST(OptimizeExits, CancelAndProgress) {
  const std::vector<Bar> bars = wavy_bars(200);
  const std::vector<BarSignal> signals = alternating_signals(200);
  std::atomic<bool> cancel{true};
  std::atomic<std::uint64_t> progress{0};
  auto r = costs().optimize_exits(bars, signals, range(1, 5, 1), std::nullopt, std::nullopt, &cancel, &progress);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(progress.load(), 0u);
}

// A flag raised before the grid skips every point; one raised mid-grid (whenever the watcher gets to it: on a fast
// build the grid may finish first) keeps exactly the points that finished, each whole.
TEST(OptimizeExits, CancelMidGridKeepsOnlyFinishedPoints) {
  const std::vector<Bar> bars = wavy_bars(20000);
  const std::vector<BarSignal> signals = alternating_signals(20000);
  {
    const std::atomic<bool> raised{true};
    std::atomic<std::uint64_t> progress{0};
    const auto r = costs().optimize_exits(bars, signals, range(0.5, 30, 0.5), std::nullopt, std::nullopt, &raised,
                                          &progress);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(progress.load(), 0u);
  }
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> progress{0};
  std::thread watcher([&] {
    while (progress.load() < 2) std::this_thread::yield();
    cancel.store(true);
  });
  tbb::task_arena arena(1);
  std::expected<std::vector<OptimizationResult>, std::string> r;
  arena.execute([&] {
    r = costs().optimize_exits(bars, signals, range(0.5, 30, 0.5), std::nullopt, std::nullopt, &cancel, &progress);
  });
  watcher.join();
  ASSERT_TRUE(r);
  EXPECT_GE(r->size(), 2u);
  EXPECT_LE(r->size(), 60u);
  EXPECT_EQ(progress.load(), r->size());
  const auto whole = costs().optimize_exits(bars, signals, range(0.5, 30, 0.5), std::nullopt, std::nullopt);
  ASSERT_TRUE(whole);
  for (const OptimizationResult& kept : *r) {
    const auto same = std::find_if(whole->begin(), whole->end(),
                                   [&](const OptimizationResult& w) { return w.parameters == kept.parameters; });
    ASSERT_NE(same, whole->end());
    EXPECT_EQ(same->total_return, kept.total_return);
    EXPECT_EQ(same->total_trades, kept.total_trades);
  }
}

TEST(OptimizeExits, GridOverTheCapIsRefusedBeforeAnyWork) {
  const std::vector<Bar> bars = wavy_bars(50);
  const std::vector<BarSignal> signals = alternating_signals(50);
  auto eng = costs();
  eng.max_grid_points = 12;
  std::atomic<std::uint64_t> progress{0};
  auto ok = eng.optimize_exits(bars, signals, range(1, 4, 1), range(1, 3, 1), std::nullopt, nullptr, &progress);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 12u);

  progress = 0;
  auto refused = eng.optimize_exits(bars, signals, range(1, 4, 1), range(1, 3, 1), range(1, 2, 1), nullptr, &progress);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Parameter grid too large: more than 12 points (the limit); narrow the ranges or raise the limit");
  EXPECT_EQ(progress.load(), 0u);

  // The default cap catches runaway ranges without building them: a trillion values, and a step that never moves.
  auto huge = costs().optimize_exits(bars, signals, range(0, 1e12, 1), std::nullopt, std::nullopt);
  ASSERT_FALSE(huge);
  auto stalled = costs().optimize_exits(bars, signals, range(1e20, 1e21, 1), std::nullopt, std::nullopt);
  ASSERT_FALSE(stalled);
  // An empty dimension empties the grid whatever the others hold.
  auto empty = costs().optimize_exits(bars, signals, range(0, 1e12, 1), range(3, 1, 1), std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The optimiser reads a point's figures from the engine's state instead of building the result document; both
// must agree for every kind of run: fees, refusals, synthetic brackets, shifted timing, open positions, NaN marks.
TEST(OptimizationResult, PointFiguresMatchTheResultDocument) {
  const std::vector<Bar> bars = wavy_bars(300);
  std::vector<BarSignal> signals = alternating_signals(300);
  signals[75].stop_loss = 1e9;  // a long entry whose stop sits above the fill: dropped
  std::vector<Bar> with_nan = bars;
  with_nan[100].close = NAN;  // a refused entry and a NaN mark

  // The figures fed bar by bar from the document's own curve, as the replay feeds them.
  auto check = [](BaseTradingEngine& e, const BacktestResult& doc, const char* what) {
    RunningEquityFigures figures;
    figures.reset(e.config.initial_capital);
    for (std::size_t i = 0; i < doc.equity_curve_timestamps.size(); ++i)
      figures.add(doc.equity_curve_timestamps[i], doc.equity_curve[i + 1]);
    const OptimizationResult fast = detail::point_result(e, figures, {});
    EXPECT_EQ(to_json(fast.metrics), to_json(doc.metrics)) << what;
    EXPECT_EQ(to_json(fast.total_return), to_json(doc.total_return)) << what;
    EXPECT_EQ(fast.total_trades, doc.total_trades) << what;
    EXPECT_EQ(to_json(fast.sharpe_ratio), to_json(doc.metrics.at("sharpe_ratio"))) << what;
  };
  for (const std::vector<Bar>* series : {&bars, static_cast<const std::vector<Bar>*>(&with_nan)}) {
    for (auto timing : {SignalExecutionTiming::CurrentClose, SignalExecutionTiming::NextOpen}) {
      BaseTradingEngine e(true, std::nullopt, 5000.0, 0.001, 0.0005, 2.0);
      e.config.signal_execution_timing = timing;
      e.config.max_position_notional = 4000.0;
      const BacktestResult doc = e.run_with_bars_and_signals(*series, signals);
      check(e, doc, "main run");
    }
  }
  // Stepped like a grid point and left open at the end.
  BaseTradingEngine open(false, std::nullopt, 5000.0, 0.001, 0.0, 1.0);
  open.reset();
  for (std::size_t i = 0; i < 100; ++i) {
    open.process_signal_transition(signals[i], bars[i]);
    open.update_portfolio_value(bars[i].timestamp, bars[i].close);
  }
  ASSERT_TRUE(open.position.is_open());
  check(open, open.generate_backtest_result(), "open at the end");
}

// The replay keeps running figures and skips signals that cannot act; the point must still be what the engine's
// own steps and its result document give, bar for bar, with every kind of level and the trailing stop.
TEST(RunSingleBacktest, SameFiguresAsTheStepsAndTheResultDocument) {
  const std::vector<Bar> bars = wavy_bars(400);
  std::vector<BarSignal> signals = alternating_signals(400);
  for (std::size_t i = 0; i < signals.size(); i += 9) signals[i].take_profit_pct = 0.02;
  const OptimizationEngine eng{5000.0, 0.001, 0.0005};
  struct Point {
    std::optional<double> tp, sl, trailing;
  };
  for (const Point& p : {Point{}, Point{1.0, 0.5, std::nullopt}, Point{std::nullopt, 2.0, 0.7}, Point{3.0, 1.0, 0.3}}) {
    ExitController controller;
    controller.trailing_stop_pct = p.trailing;
    controller.night_start_hour = 22;
    controller.night_end_hour = 6;
    BaseTradingEngine e(false, controller, 5000.0, 0.001, 0.0005, 1.0);
    e.reset();
    for (std::size_t i = 0; i < bars.size(); ++i) {
      BarSignal s = signals[i];
      const double c = bars[i].close;
      // A point's levels are measured from the fill, as a document's fractions; the signal's own fractions win.
      if (p.tp && s.direction != 0 && !s.take_profit_pct) s.take_profit_pct = *p.tp / 100.0;
      if (p.sl && s.direction != 0 && !s.stop_loss_pct) s.stop_loss_pct = *p.sl / 100.0;
      if (e.position.is_open()) {
        e.update_exit_controller(bars[i]);
        if (auto hit = e.check_basic_exits(bars[i]))
          e.record_trade(*e.close_position_internal(bars[i].timestamp, hit->reason, hit->price));
      }
      e.process_signal_transition(s, bars[i]);
      e.update_portfolio_value(bars[i].timestamp, c);
    }
    const BacktestResult doc = e.generate_backtest_result();
    const OptimizationResult got = eng.run_single_backtest(bars, signals, p.tp, p.sl, p.trailing, {});
    EXPECT_EQ(to_json(got.metrics), to_json(doc.metrics));
    EXPECT_EQ(to_json(got.total_return), to_json(doc.total_return));
    EXPECT_EQ(got.total_trades, doc.total_trades);
    EXPECT_GT(doc.total_trades, 5u);
  }
}

// The same comparison over random histories, signals and costs: gaps, NaN closes, night hours, absolute and
// fractional brackets in the signal, invalid directions, both sides. The reference steps a plain engine with the
// controller the replay uses and reads its result document.
TEST(RunSingleBacktest, RandomPointsMatchTheSteppedEngine) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto unit = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  auto pick = [&](int n) { return static_cast<int>(unit() * n); };
  auto maybe = [&](double scale) { return pick(3) == 0 ? std::nullopt : std::optional<double>(0.05 + unit() * scale); };
  std::uint64_t trades_seen = 0;
  for (int scenario = 0; scenario < 300; ++scenario) {
    const std::size_t n = 20 + static_cast<std::size_t>(pick(400));
    std::vector<Bar> bars;
    double price = 50.0 + unit() * 100.0;
    // Minutes or hours apart, so some runs cross nights and days, a few of them out of order.
    std::int64_t ts = 1'600'000'000 + pick(86400);
    const std::int64_t spacing = pick(2) == 0 ? 60 : 3600;
    for (std::size_t i = 0; i < n; ++i) {
      const double open = pick(15) == 0 ? price * (1.0 + (unit() - 0.5) * 0.04) : price;
      double close = open * (1.0 + (unit() - 0.5) * 0.02);
      const double high = std::max(open, close) * (1.0 + unit() * 0.008);
      const double low = std::min(open, close) * (1.0 - unit() * 0.008);
      if (pick(200) == 0) close = NAN;
      bars.push_back({ts, open, high, low, close, 1.0});
      if (!std::isnan(close)) price = close;
      ts += spacing * (1 + pick(3)) - (pick(150) == 0 ? 2 * spacing : 0);
    }
    std::vector<BarSignal> signals(n - static_cast<std::size_t>(pick(3)));
    std::int32_t dir = 0;
    for (BarSignal& s : signals) {
      if (pick(12) == 0) dir = pick(3) - 1;
      s.direction = pick(250) == 0 ? 2 : dir;
      switch (pick(6)) {
        case 1: s.take_profit_pct = unit() * 0.03; break;
        case 2: s.stop_loss_pct = unit() * 0.03; break;
        case 3:
          s.take_profit = price * (1.0 + (unit() - 0.3) * 0.05);
          s.stop_loss = price * (1.0 - (unit() - 0.3) * 0.05);
          break;
        default: break;
      }
    }
    const OptimizationEngine eng{1000.0 + unit() * 50000.0, pick(4) == 0 ? 0.0 : unit() * 0.002,
                                 pick(4) == 0 ? 0.0 : unit() * 0.001};
    const std::optional<double> tp = maybe(3.0), sl = maybe(3.0), trailing = maybe(2.0);

    ExitController controller;
    controller.trailing_stop_pct = trailing;
    controller.night_start_hour = 22;
    controller.night_end_hour = 6;
    BaseTradingEngine ref(false, controller, eng.initial_capital, eng.commission, eng.slippage, 1.0);
    ref.reset();
    for (std::size_t i = 0; i < signals.size(); ++i) {
      BarSignal s = signals[i];
      const double c = bars[i].close;
      const bool acts = s.direction == 1 || s.direction == -1;
      if (tp && acts && !s.take_profit_pct) s.take_profit_pct = *tp / 100.0;
      if (sl && acts && !s.stop_loss_pct) s.stop_loss_pct = *sl / 100.0;
      if (ref.position.is_open()) {
        ref.update_exit_controller(bars[i]);
        if (auto hit = ref.check_basic_exits(bars[i]))
          ref.record_trade(*ref.close_position_internal(bars[i].timestamp, hit->reason, hit->price));
      }
      ref.process_signal_transition(s, bars[i]);
      ref.update_portfolio_value(bars[i].timestamp, c);
    }
    const BacktestResult doc = ref.generate_backtest_result();
    const OptimizationResult got = eng.run_single_backtest(bars, signals, tp, sl, trailing, {});
    SCOPED_TRACE(::testing::Message() << "scenario " << scenario);
    EXPECT_EQ(to_json(got.metrics), to_json(doc.metrics));
    EXPECT_EQ(to_json(got.total_return), to_json(doc.total_return));
    EXPECT_EQ(to_json(got.sharpe_ratio), to_json(doc.metrics.at("sharpe_ratio")));
    EXPECT_EQ(got.total_trades, doc.total_trades);
    trades_seen += doc.total_trades;
  }
  EXPECT_GT(trades_seen, 3000u);  // the levels and signals do act
}

TEST(OptimizationResult, JsonForm) {
  OptimizationResult r;
  r.parameters = {{"take_profit_pct", 2.0}};
  r.metrics = {{"max_drawdown", 0.5}};
  r.total_return = 0.25;
  r.sharpe_ratio = 1.5;
  r.total_trades = 3;
  EXPECT_EQ(to_json(r), R"({"parameters":{"take_profit_pct":2.0},"metrics":{"max_drawdown":0.5},"total_return":0.25,)"
                        R"("sharpe_ratio":1.5,"total_trades":3})");
}

}  // namespace
}  // namespace zeph
