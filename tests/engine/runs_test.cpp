// The signal-driven loops: execution timing and re-entry, end of data, intrabar windows, marks and the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/json_writer.h"
#include "engine/engine.h"
#include "engine/performance.h"
#include "engine_test_util.h"

namespace zeph {
namespace {
using testing::bar;
using testing::flat_bar;
using testing::plain_engine;
using testing::sig;

struct TradeShape {
  std::int64_t entry_time;
  std::int64_t exit_time;
  ExitReason reason;
  double entry_price;
  bool operator==(const TradeShape&) const = default;
};
std::ostream& operator<<(std::ostream& os, const TradeShape& t) {
  return os << "{" << t.entry_time << "->" << t.exit_time << " " << exit_reason_name(t.reason) << " @" << t.entry_price
            << "}";
}
std::vector<TradeShape> shapes(const BacktestResult& r) {
  std::vector<TradeShape> out;
  for (const auto& t : r.trades) out.push_back({t.entry_time, t.exit_time, t.exit_reason, t.entry_price});
  return out;
}

// Bars 0..4; bar 2 runs through a 5 % stop of an entry at 100 while every signal keeps asking for a long.
std::vector<Bar> stop_out_bars() {
  return {bar(0, 100, 100, 100, 100), bar(1, 100, 101, 99, 100), bar(2, 100, 100, 90, 92), bar(3, 92, 93, 91, 92),
          bar(4, 92, 93, 91, 92)};
}

struct TimingCase {
  SignalExecutionTiming timing;
  bool reenter;
  std::vector<TradeShape> trades;
};

TEST(Runs, ExecutionTimingByReentryMatrix) {
  using R = ExitReason;
  const TimingCase cases[] = {
      // The signal of bar i executes at bar i's close; the stop on bar 2 is not re-entered until bar 3.
      {SignalExecutionTiming::CurrentClose, false, {{0, 2, R::StopLoss, 100}, {3, 4, R::EndOfData, 92}}},
      {SignalExecutionTiming::CurrentClose, true, {{0, 2, R::StopLoss, 100}, {2, 4, R::EndOfData, 92}}},
      // Bar i - 1's signal at bar i's close.
      {SignalExecutionTiming::NextClose, false, {{1, 2, R::StopLoss, 100}, {3, 4, R::EndOfData, 92}}},
      {SignalExecutionTiming::NextClose, true, {{1, 2, R::StopLoss, 100}, {2, 4, R::EndOfData, 92}}},
      // Bar i - 1's signal at bar i's open; the guard carries to the next bar's open.
      {SignalExecutionTiming::NextOpen, false, {{1, 2, R::StopLoss, 100}, {4, 4, R::EndOfData, 92}}},
      {SignalExecutionTiming::NextOpen, true, {{1, 2, R::StopLoss, 100}, {3, 4, R::EndOfData, 92}}},
  };
  const auto bars = stop_out_bars();
  const std::vector<BarSignal> sigs(bars.size(), sig(1, std::nullopt, std::nullopt, std::nullopt, 0.05));
  for (const auto& c : cases) {
    auto e = plain_engine();
    e.config.signal_execution_timing = c.timing;
    e.config.reenter_same_bar_after_stop = c.reenter;
    auto r = e.run_with_bars_and_signals(bars, sigs);
    EXPECT_EQ(shapes(r), c.trades) << signal_execution_timing_text(c.timing) << " reenter=" << c.reenter;
    EXPECT_EQ(r.trades[0].exit_price, 95.0);
    EXPECT_EQ(r.metrics.at("signal_execution_timing_code"), static_cast<double>(c.timing));
    EXPECT_EQ(r.trade_analysis.at(std::string("signal_execution_timing:") +
                                  std::string(signal_execution_timing_text(c.timing))),
              1.0);
  }
}

TEST(Runs, OppositeSignalAfterAStopIsProcessed) {
  for (auto timing : {SignalExecutionTiming::CurrentClose, SignalExecutionTiming::NextOpen}) {
    auto e = plain_engine();
    e.config.signal_execution_timing = timing;
    const auto bars = stop_out_bars();
    // Bar 2 stops the long out; the short asked for next executes (at bar 2's close, or at bar 3's open).
    std::vector<BarSignal> sigs = {sig(1, {}, 95.0), sig(1), sig(-1), sig(-1), sig(-1)};
    auto r = e.run_with_bars_and_signals(bars, sigs);
    ASSERT_GE(r.trades.size(), 2u) << signal_execution_timing_text(timing);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::StopLoss);
    EXPECT_EQ(r.trades[1].side, "short");
  }
}

TEST(Runs, NextOpenEntryCanStopOutOnItsOwnBar) {
  auto e = plain_engine();
  e.config.signal_execution_timing = SignalExecutionTiming::NextOpen;
  std::vector<Bar> bars = {flat_bar(0, 100), bar(1, 100, 101, 97, 98), flat_bar(2, 98)};
  std::vector<BarSignal> sigs = {sig(1, std::nullopt, 99.0), sig(0), sig(0)};
  auto r = e.run_with_bars_and_signals(bars, sigs);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].entry_time, 1);
  EXPECT_EQ(r.trades[0].exit_time, 1);
  EXPECT_EQ(r.trades[0].entry_price, 100.0);
  EXPECT_EQ(r.trades[0].exit_price, 99.0);
  EXPECT_EQ(r.trades[0].exit_reason, ExitReason::StopLoss);
}

TEST(Runs, FewerSignalsThanBarsClosesAtTheLastBar) {
  std::vector<Bar> bars;
  for (int i = 0; i < 100; ++i) bars.push_back(flat_bar(1000 + i, 100.0 + i));
  std::vector<BarSignal> sigs(90, sig(1));
  auto e = plain_engine();
  auto r = e.run_with_bars_and_signals(bars, sigs);
  EXPECT_EQ(r.equity_curve.size(), 91u);
  EXPECT_EQ(r.equity_curve_timestamps.size(), 90u);
  EXPECT_EQ(r.drawdown_series.size(), 90u);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].exit_reason, ExitReason::EndOfData);
  EXPECT_EQ(r.trades[0].exit_time, 1099);
  EXPECT_EQ(r.trades[0].exit_price, 199.0);
  EXPECT_EQ(e.exit_tallies.all, 1u);
}

TEST(Runs, NoBarsGivesTheInitialPointOnly) {
  auto e = plain_engine(5000.0);
  auto r = e.run_with_bars_and_signals({}, {});
  EXPECT_EQ(r.equity_curve, std::vector<double>{5000.0});
  EXPECT_TRUE(r.equity_curve_timestamps.empty());
  EXPECT_TRUE(r.trades.empty());
  EXPECT_EQ(r.final_capital, 5000.0);
  EXPECT_EQ(r.total_return, 0.0);
  EXPECT_TRUE(std::signbit(r.total_commission));
  EXPECT_EQ(r.trade_analysis.count("avg_win"), 0u);
  EXPECT_TRUE(r.daily_returns.empty());
}

TEST(Runs, EndOfDataCloseCostsShowInFinalCapitalNotInTheLastMark) {
  auto e = plain_engine(10000.0);
  e.config.market_fee_rate = 0.001;
  e.config.slippage = 0.001;
  std::vector<Bar> bars = {flat_bar(0, 100), flat_bar(1, 110)};
  std::vector<BarSignal> sigs = {sig(1), sig(1)};
  auto r = e.run_with_bars_and_signals(bars, sigs);
  ASSERT_EQ(r.trades.size(), 1u);
  const auto& t = r.trades[0];
  // Entry fill 100.1, quantity 10000 / 100.1; exit fill 110 - 0.11 = 109.89.
  const double q = 10000.0 / 100.1;
  EXPECT_DOUBLE_EQ(t.quantity, q);
  EXPECT_DOUBLE_EQ(t.exit_price, 109.89);
  const double commission = 0.001 * 100.1 * q + 0.001 * 109.89 * q;
  EXPECT_DOUBLE_EQ(t.commission_amount, commission);
  EXPECT_DOUBLE_EQ(r.final_capital, 10000.0 + (109.89 - 100.1) * q - commission);
  EXPECT_DOUBLE_EQ(r.equity_curve.back(), 10000.0 + (110.0 - 100.1) * q);
  EXPECT_NE(r.equity_curve.back(), r.final_capital);
  EXPECT_EQ(r.total_commission, commission);
}

TEST(Runs, ResultCountsAndMarkToMarketLeaveTheEngineAlone) {
  auto e = plain_engine(1000.0);
  std::vector<Bar> bars = {flat_bar(0, 10), flat_bar(1, 12), flat_bar(2, 12),
                           flat_bar(3, 12), flat_bar(4, 16), flat_bar(5, 16)};
  // Win (long 10 -> 12), zero (long 12 -> 12), loss (short 12 -> 16).
  std::vector<BarSignal> sigs = {sig(1), sig(0), sig(1), sig(-1), sig(-1), sig(0)};
  auto r = e.run_with_bars_and_signals(bars, sigs);
  ASSERT_EQ(r.total_trades, 3u);
  EXPECT_EQ(r.winning_trades, 1u);
  EXPECT_EQ(r.losing_trades, 1u);
  EXPECT_EQ(r.trades[1].pnl, 0.0);

  // Mark-to-market of an open position: in the result only, with returns as a fraction.
  auto m = plain_engine(1000.0);
  m.config.market_fee_rate = 0.01;
  m.process_signal_transition(sig(1), flat_bar(0, 10));
  m.update_portfolio_value(0, 10);
  auto marked = m.generate_backtest_result(PriceMark{7, 11.0});
  ASSERT_EQ(marked.trades.size(), 1u);
  EXPECT_EQ(marked.trades[0].exit_reason, ExitReason::Signal);
  EXPECT_EQ(marked.trades[0].exit_time, 7);
  EXPECT_DOUBLE_EQ(marked.trades[0].returns, 0.1);
  EXPECT_DOUBLE_EQ(marked.trades[0].commission_amount, 0.01 * 11 * 100 + 0.01 * 10 * 100);
  EXPECT_DOUBLE_EQ(marked.trades[0].pnl, 100.0 - 21.0);
  EXPECT_EQ(marked.final_capital, 1000.0);
  EXPECT_TRUE(m.position.is_open());
  EXPECT_TRUE(m.trades.empty());

  // The mark costs exactly what the same position closed on a signal at that price books, to the bit, on prices
  // and rates whose products round differently in another order.
  for (const int direction : {1, -1}) {
    auto open = plain_engine(1000.0);
    open.config.market_fee_rate = open.config.bracket_fee_rate = 0.0007;
    open.config.contract_size = 3.3;
    open.process_signal_transition(sig(direction), flat_bar(0, 10.37));
    auto booked = open;
    const BacktestResult at_mark = open.generate_backtest_result(PriceMark{9, 11.03});
    booked.close_and_book(9, ExitReason::Signal, 11.03);
    ASSERT_EQ(at_mark.trades.size(), 1u);
    ASSERT_EQ(booked.trades.size(), 1u);
    EXPECT_EQ(at_mark.trades[0].commission_amount, booked.trades[0].commission_amount) << direction;
    EXPECT_EQ(at_mark.trades[0].pnl, booked.trades[0].pnl) << direction;
  }
}

TEST(Runs, ZeroCapitalGivesNonFiniteReturnAndNoTrades) {
  auto e = plain_engine(0.0);
  std::vector<Bar> bars = {flat_bar(0, 10), flat_bar(1, 12)};
  std::vector<BarSignal> sigs = {sig(1), sig(1)};
  auto r = e.run_with_bars_and_signals(bars, sigs);
  EXPECT_FALSE(std::isfinite(r.total_return));
  EXPECT_TRUE(r.trades.empty());
  EXPECT_EQ(r.trade_analysis.at("risk_rejection:insufficient_equity"), 2.0);
}

TEST(Runs, RunningTwiceGivesTheSameResult) {
  auto e = plain_engine();
  e.config.market_fee_rate = e.config.bracket_fee_rate = 0.0005;
  std::vector<Bar> bars;
  std::vector<BarSignal> sigs;
  for (int i = 0; i < 200; ++i) {
    const double p = 100 + 10 * std::sin(i * 0.3);
    bars.push_back(bar(i * 3600, p, p + 1, p - 1, p + 0.5));
    sigs.push_back(sig((i / 7) % 3 - 1, std::nullopt, std::nullopt, 0.01, 0.008));
  }
  auto a = e.run_with_bars_and_signals(bars, sigs);
  auto b = e.run_with_bars_and_signals(bars, sigs);
  EXPECT_EQ(a.equity_curve, b.equity_curve);
  EXPECT_EQ(a.trades.size(), b.trades.size());
  EXPECT_EQ(a.final_capital, b.final_capital);
  // Spans over a slice behave like a run on a copy of the slice.
  auto c = e.run_with_bars_and_signals(std::span(bars).subspan(50, 100), std::span(sigs).subspan(50, 100));
  std::vector<Bar> bars_copy(bars.begin() + 50, bars.begin() + 150);
  std::vector<BarSignal> sigs_copy(sigs.begin() + 50, sigs.begin() + 150);
  auto d = e.run_with_bars_and_signals(bars_copy, sigs_copy);
  EXPECT_EQ(c.equity_curve, d.equity_curve);
  EXPECT_EQ(c.equity_curve_timestamps, d.equity_curve_timestamps);
}

// Bars swinging around 100 and signals cycling long / short / flat with percentage levels, so that every kind of
// close happens.
struct SwingRun {
  std::vector<Bar> bars;
  std::vector<BarSignal> signals;
  BarSignal levels;
};
SwingRun swing_run(int n, int period) {
  SwingRun s;
  s.levels = sig(0, std::nullopt, std::nullopt, 0.01, 0.008);
  for (int i = 0; i < n; ++i) {
    const double p = 100 + 10 * std::sin(i * 0.3);
    s.bars.push_back(bar(i * 3600, p, p + 1, p - 1, p + 0.5));
    BarSignal x = s.levels;
    x.direction = (i / period) % 3 - 1;
    s.signals.push_back(x);
  }
  return s;
}

TEST(Runs, DirectionsWithSharedLevelsRunLikeFullSignals) {
  const SwingRun s = swing_run(200, 7);
  std::vector<std::int8_t> dirs;
  for (const auto& x : s.signals) dirs.push_back(static_cast<std::int8_t>(x.direction));
  std::vector<Bar> finer;
  for (const Bar& b : s.bars) {
    finer.push_back(bar(b.timestamp, b.open, b.high, b.low, b.close));
    finer.push_back(bar(b.timestamp + 1800, b.close, b.high, b.low, b.close));
  }
  for (auto timing : {SignalExecutionTiming::CurrentClose, SignalExecutionTiming::NextOpen,
                      SignalExecutionTiming::NextClose}) {
    auto e = plain_engine();
    e.config.market_fee_rate = e.config.bracket_fee_rate = 0.0005;
    e.config.signal_execution_timing = timing;
    const std::string label = std::string(signal_execution_timing_text(timing));
    EXPECT_EQ(to_json(e.run_with_bars_and_directions(s.bars, dirs, s.levels)),
              to_json(e.run_with_bars_and_signals(s.bars, s.signals)))
        << label;
    EXPECT_EQ(to_json(e.run_intrabar_with_bars_and_directions(s.bars, finer, dirs, s.levels)),
              to_json(e.run_intrabar_with_bars_and_signals(s.bars, finer, s.signals)))
        << label;
  }
}

TEST(Runs, RecycledResultsAreRefilledWithoutLeftovers) {
  const SwingRun long_run = swing_run(300, 5), short_run = swing_run(40, 3);
  auto fresh = plain_engine();
  const std::string expected = to_json(fresh.run_with_bars_and_signals(short_run.bars, short_run.signals));

  auto e = plain_engine();
  e.recycle(e.run_with_bars_and_signals(long_run.bars, long_run.signals));
  EXPECT_EQ(to_json(e.run_with_bars_and_signals(short_run.bars, short_run.signals)), expected);

  // Recycling into an engine keeps what the engine holds.
  auto idle = plain_engine(5000.0);
  idle.recycle(fresh.run_with_bars_and_signals(long_run.bars, long_run.signals));
  EXPECT_EQ(idle.equity_curve, std::vector<double>{5000.0});
  EXPECT_TRUE(idle.trades.empty());
}

// A run that keeps neither trades nor curves reports the same capital, counts and commission as the full run, and
// leaves out the figures of the curve instead of reporting those of an empty one.
TEST(Runs, SummaryRunCountsWhatTheFullRunLists) {
  const SwingRun s = swing_run(300, 5);
  auto full = plain_engine();
  full.config.market_fee_rate = full.config.bracket_fee_rate = 0.0005;
  auto summary = full;
  summary.keep_trades = false;
  summary.keep_curves = false;
  const BacktestResult f = full.run_with_bars_and_signals(s.bars, s.signals);
  const BacktestResult r = summary.run_with_bars_and_signals(s.bars, s.signals);
  ASSERT_GT(f.winning_trades, 0u);
  ASSERT_GT(f.losing_trades, 0u);
  EXPECT_EQ(r.final_capital, f.final_capital);
  EXPECT_EQ(r.total_return, f.total_return);
  EXPECT_EQ(r.total_trades, f.total_trades);
  EXPECT_EQ(r.winning_trades, f.winning_trades);
  EXPECT_EQ(r.losing_trades, f.losing_trades);
  EXPECT_EQ(r.total_commission, f.total_commission);
  double wins = -0.0, losses = -0.0;
  for (const auto& t : f.trades) {
    if (t.pnl > 0) wins += t.pnl;
    if (t.pnl < 0) losses += t.pnl;
  }
  EXPECT_EQ(summary.unlisted.win_pnl, wins);
  EXPECT_EQ(summary.unlisted.loss_pnl, losses);
  EXPECT_TRUE(r.trades.empty() && r.equity_curve.empty() && r.equity_curve_timestamps.empty());
  EXPECT_TRUE(r.drawdown_series.empty() && r.daily_returns.empty());
  EXPECT_FALSE(r.metrics.contains("max_drawdown") || r.metrics.contains("sharpe_ratio"));
  EXPECT_EQ(r.metrics.at("peak_leverage"), f.metrics.at("peak_leverage"));
  EXPECT_TRUE(summary.equity_curve.empty() && summary.equity_curve_timestamps.empty());
}

// ---- intrabar ----

TEST(Intrabar, WindowsRunToTheNextMainBarAndCatchEarlyFinerBars) {
  auto e = plain_engine();
  // Main bars at 1000, 2000 and 3000; the last window ends at 3000 + 3600.
  std::vector<Bar> main = {flat_bar(1000, 100), flat_bar(2000, 100), flat_bar(3000, 100)};
  std::vector<BarSignal> sigs = {sig(1, 110.0, 90.0), sig(1), sig(1)};
  // Finer bars at 500 and 1999 fall into the first window (checked before the entry at that bar's close); the one
  // at 2000 opens bar 1's window and touches the target.
  std::vector<Bar> finer = {bar(500, 100, 100, 100, 100), bar(1999, 100, 100, 100, 100), bar(2000, 100, 111, 99, 105),
                            bar(6599, 100, 100, 100, 100)};
  auto r = e.run_intrabar_with_bars_and_signals(main, finer, sigs);
  ASSERT_GE(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].exit_reason, ExitReason::TakeProfit);
  EXPECT_EQ(r.trades[0].exit_time, 2000);
  EXPECT_EQ(r.trades[0].exit_price, 110.0);

  // The last window includes 6599 but not 6600.
  auto f = plain_engine();
  f.config.signal_execution_timing = SignalExecutionTiming::NextOpen;
  std::vector<BarSignal> two = {sig(1, 110.0, 90.0), sig(0)};
  std::vector<Bar> main2 = {flat_bar(1000, 100), flat_bar(2000, 100)};
  std::vector<Bar> finer2 = {bar(2000, 100, 100, 100, 100), bar(5599, 100, 100, 95, 100), bar(5600, 100, 100, 50, 100)};
  auto r2 = f.run_intrabar_with_bars_and_signals(main2, finer2, two);
  ASSERT_EQ(r2.trades.size(), 1u);
  // Entered at 2000 on the first finer bar's open, the finer bar at 5600 lies past the window: no stop.
  EXPECT_EQ(r2.trades[0].entry_time, 2000);
  EXPECT_EQ(r2.trades[0].exit_reason, ExitReason::EndOfData);
  EXPECT_EQ(r2.trades[0].exit_time, 5600);  // stamped with the last finer bar
}

TEST(Intrabar, EmptyWindowMeansNoExitCheckNotEvenRules) {
  ExitController ctl;
  ctl.max_bars = 1;
  BaseTradingEngine e(false, ctl, 100000.0, 0.0, 0.0, 1.0);
  std::vector<Bar> main = {flat_bar(1000, 100), bar(2000, 100, 200, 10, 100), flat_bar(3000, 100)};
  std::vector<BarSignal> sigs = {sig(1, 110.0, 90.0), sig(1), sig(1)};
  std::vector<Bar> finer = {flat_bar(1500, 100), flat_bar(3100, 100)};
  auto r = e.run_intrabar_with_bars_and_signals(main, finer, sigs);
  // Bar 1's window is empty: neither its wide range nor the bar limit closes the position there.
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].exit_reason, ExitReason::EndOfData);
}

TEST(Intrabar, EndOfDataStamps) {
  // A single main bar and no finer bars: timestamp + 3600.
  auto e = plain_engine();
  std::vector<Bar> one = {flat_bar(1000, 100)};
  std::vector<BarSignal> s1 = {sig(1)};
  auto r = e.run_intrabar_with_bars_and_signals(one, {}, s1);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].exit_time, 4600);
  // Several main bars and no finer bars: the last one plus the spacing of the first two.
  std::vector<Bar> three = {flat_bar(1000, 100), flat_bar(1060, 100), flat_bar(5000, 101)};
  std::vector<BarSignal> s3 = {sig(1), sig(1), sig(1)};
  r = e.run_intrabar_with_bars_and_signals(three, {}, s3);
  EXPECT_EQ(r.trades[0].exit_time, 5060);
  EXPECT_EQ(r.trades[0].exit_price, 101.0);
  // Near the end of the clock the stamp saturates.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max() - 10;
  std::vector<Bar> late = {flat_bar(big, 100)};
  r = e.run_intrabar_with_bars_and_signals(late, {}, s1);
  EXPECT_EQ(r.trades[0].exit_time, std::numeric_limits<std::int64_t>::max());
}

TEST(Intrabar, ExitAtTheEntryTimestampIsIgnored) {
  // Without levels the rule check runs on the main bar with its own timestamp; on the entry bar under next_open
  // that is the entry time, so it is ignored.
  ExitController ctl;
  ctl.max_bars = 1;
  BaseTradingEngine e(false, ctl, 100000.0, 0.0, 0.0, 1.0);
  e.config.signal_execution_timing = SignalExecutionTiming::NextOpen;
  std::vector<Bar> main = {flat_bar(1000, 100), flat_bar(2000, 100), flat_bar(3000, 100)};
  std::vector<BarSignal> sigs = {sig(1), sig(1), sig(1)};
  std::vector<Bar> finer = {flat_bar(1000, 100), flat_bar(2000, 100), flat_bar(3000, 100)};
  auto r = e.run_intrabar_with_bars_and_signals(main, finer, sigs);
  ASSERT_GE(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].entry_time, 2000);
  EXPECT_EQ(r.trades[0].exit_reason, ExitReason::MaxBarsReached);
  EXPECT_EQ(r.trades[0].exit_time, 3000);
}

// Random histories with finer bars, against the same run stepped through the engine's public operations one
// finer bar at a time, with the intrabar rule written out here: levels judged on each finer bar in order (no gap
// rule, the stop first, nothing on a finer bar at the entry time), the controller's rules on the main bar only
// when the position has no levels. Both timings, re-entry on and off, fees, spread, slippage, automatic
// brackets, absolute and fractional levels, the controller, empty windows and finer bars before the first bar.
struct IntrabarScenario {
  std::vector<Bar> bars, finer;
  std::vector<std::vector<Bar>> windows;  // the finer bars of each main bar
  std::vector<BarSignal> signals;
};

class Draw {
 public:
  explicit Draw(std::uint64_t seed) : state_(seed) {}
  double unit() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state_ >> 11) * 0x1.0p-53;
  }
  int pick(int n) { return static_cast<int>(unit() * n); }

 private:
  std::uint64_t state_;
};

// `continuous`: every bar opens at the previous close, one finer bar per main bar equal to it, no NaN.
IntrabarScenario random_intrabar_scenario(Draw& r, bool continuous) {
  IntrabarScenario s;
  const std::size_t n = 10 + static_cast<std::size_t>(r.pick(150));
  double price = 50.0 + r.unit() * 100.0;
  std::int64_t ts = 1'600'000'000'000 + r.pick(86400) * 1000;
  const std::int64_t spacing = r.pick(2) == 0 ? 60'000 : 3'600'000;
  const bool early = !continuous && r.pick(4) == 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double open = !continuous && r.pick(10) == 0 ? price * (1.0 + (r.unit() - 0.5) * 0.04) : price;
    double close = open * (1.0 + (r.unit() - 0.5) * 0.02);
    const double high = std::max(open, close) * (1.0 + r.unit() * 0.008);
    const double low = std::min(open, close) * (1.0 - r.unit() * 0.008);
    if (!continuous && r.pick(150) == 0) close = NAN;
    const Bar main{ts, open, high, low, close, 1.0};
    s.bars.push_back(main);
    std::vector<Bar> window;
    if (early && i == 0) window.push_back(bar(ts - 1000, open, high, low, open));
    const int parts = continuous ? 1 : r.pick(5);
    double at = open;
    for (int p = 0; p < parts; ++p) {
      const double to = p + 1 == parts ? close : low + r.unit() * (high - low);
      const double fh = std::max(at, to) + r.unit() * (high - std::max(at, to));
      const double fl = std::min(at, to) - r.unit() * (std::min(at, to) - low);
      window.push_back(continuous ? main : bar(ts + p * (spacing / parts), at, fh, fl, to));
      at = to;
    }
    s.finer.insert(s.finer.end(), window.begin(), window.end());
    s.windows.push_back(std::move(window));
    if (!std::isnan(close)) price = close;
    ts += spacing * (1 + r.pick(2));
  }
  s.signals.resize(n - static_cast<std::size_t>(r.pick(3)));
  std::int32_t dir = 0;
  for (BarSignal& g : s.signals) {
    if (r.pick(6) == 0) dir = r.pick(3) - 1;
    g.direction = r.pick(250) == 0 ? 2 : dir;
    switch (r.pick(6)) {
      case 1: g.take_profit_pct = r.unit() * 0.02; break;
      case 2: g.stop_loss_pct = r.unit() * 0.02; break;
      case 3:
        g.take_profit = price * (1.0 + (r.unit() - 0.3) * 0.03);
        g.stop_loss = price * (1.0 - (r.unit() - 0.3) * 0.03);
        break;
      default: break;
    }
  }
  return s;
}

// The first level a finer bar of `window` reaches, past the entry time; else, for a position without levels,
// the controller's rules on the main bar.
std::optional<IntrabarExitHit> stepped_intrabar_exit(const BaseTradingEngine& e, const Bar& main,
                                                     const std::vector<Bar>& window) {
  const Position& p = e.position;
  if (window.empty()) return std::nullopt;
  if (!p.stop_loss && !p.take_profit) {
    if (auto hit = e.check_basic_exits(main)) return IntrabarExitHit{hit->reason, hit->price, main.timestamp};
    return std::nullopt;
  }
  for (const Bar& fb : window) {
    if (fb.timestamp == p.entry_time) continue;
    const bool stop = p.stop_loss && (p.is_long() ? fb.low <= *p.stop_loss : fb.high >= *p.stop_loss);
    const bool take = p.take_profit && (p.is_long() ? fb.high >= *p.take_profit : fb.low <= *p.take_profit);
    if (stop) return IntrabarExitHit{ExitReason::StopLoss, *p.stop_loss, fb.timestamp};
    if (take) return IntrabarExitHit{ExitReason::TakeProfit, *p.take_profit, fb.timestamp};
  }
  return std::nullopt;
}

BacktestResult stepped_intrabar_run(BaseTradingEngine& e, const IntrabarScenario& s) {
  e.reset();
  const bool next_open = e.config.signal_execution_timing == SignalExecutionTiming::NextOpen;
  const std::vector<BarSignal> aligned = e.align_signals_to_execution_timing(s.signals);
  const bool reenter = e.config.reenter_same_bar_after_stop;
  std::int32_t pending = 0;
  for (std::size_t i = 0; i < aligned.size(); ++i) {
    const Bar& b = s.bars[i];
    const BarSignal& g = aligned[i];
    const std::vector<Bar>& w = s.windows[i];
    if (next_open) {
      const Bar exec = w.empty() ? b : Bar{w.front().timestamp, w.front().open, b.high, b.low, b.close, b.volume};
      if (!(pending != 0 && g.direction == pending && !reenter))
        e.process_signal_transition(g, exec, i > 0 ? &s.bars[i - 1] : nullptr);
      pending = 0;
    }
    e.update_exit_controller(b);
    std::int32_t closed = 0;
    if (e.position.is_open()) {
      const auto hit = stepped_intrabar_exit(e, b, w);
      if (hit && hit->timestamp != e.position.entry_time) {
        closed = e.position.is_long() ? 1 : -1;
        e.close_and_book(hit->timestamp, hit->reason, hit->price);
      }
    }
    if (next_open) {
      if (closed != 0) pending = closed;
    } else if (!(closed != 0 && g.direction == closed && !reenter)) {
      e.process_signal_transition(g, b);
    }
    e.update_portfolio_value(b.timestamp, b.close);
  }
  // Stamped with the last finer bar, or without one a main bar's spacing after the last main bar.
  const std::int64_t end = !s.finer.empty() ? s.finer.back().timestamp
                           : s.bars.size() >= 2 ? s.bars.back().timestamp + (s.bars[1].timestamp - s.bars[0].timestamp)
                                                : s.bars.back().timestamp + 3600;
  if (e.position.is_open()) e.close_and_book(end, ExitReason::EndOfData, s.bars.back().close);
  return e.generate_backtest_result();
}

TEST(Intrabar, RandomRunsMatchTheSteppedFinerBars) {
  Draw r(0x5DEECE66Dull);
  std::uint64_t trades_seen = 0, level_exits = 0;
  for (int scenario = 0; scenario < 200; ++scenario) {
    const IntrabarScenario s = random_intrabar_scenario(r, false);
    std::optional<ExitController> controller;
    if (r.pick(3) == 0) {
      controller.emplace();
      if (r.pick(2) == 0) controller->trailing_stop_pct = 0.1 + r.unit() * 2.0;
      if (r.pick(3) == 0) controller->max_bars = 1 + r.pick(12);
      if (r.pick(3) == 0) controller->min_profit_pct = 0.2 + r.unit();
    }
    auto make = [&] {
      // One draw per statement: the order in which a call's arguments are evaluated is up to the compiler.
      const bool dynamic = r.pick(3) == 0;
      const double capital = 1000.0 + r.unit() * 50000.0;
      const double commission = r.pick(4) == 0 ? 0.0 : r.unit() * 0.002;
      const double slippage = r.pick(4) == 0 ? 0.0 : r.unit() * 0.001;
      BaseTradingEngine e(dynamic, controller, capital, commission, slippage, 1.0);
      e.config.spread_bps = r.pick(3) == 0 ? r.unit() * 5.0 : 0.0;
      e.config.signal_execution_timing =
          r.pick(2) == 0 ? SignalExecutionTiming::NextOpen : SignalExecutionTiming::CurrentClose;
      e.config.reenter_same_bar_after_stop = r.pick(2) == 0;
      return e;
    };
    BaseTradingEngine run = make();
    BaseTradingEngine ref = run;
    const BacktestResult got = run.run_intrabar_with_bars_and_signals(s.bars, s.finer, s.signals);
    const BacktestResult want = stepped_intrabar_run(ref, s);
    SCOPED_TRACE(::testing::Message() << "scenario " << scenario);
    ASSERT_EQ(to_json(got), to_json(want));
    trades_seen += got.trades.size();
    for (const TradeResult& t : got.trades)
      level_exits += t.exit_reason == ExitReason::StopLoss || t.exit_reason == ExitReason::TakeProfit;
  }
  EXPECT_GT(trades_seen, 2000u);  // the signals, levels and rules do act
  EXPECT_GT(level_exits, 300u);
}

// With one finer bar equal to each main bar, bars that open where the last one closed and exact fills (so that
// no level is ever crossed by a gap), the finer-bar run is the main-bar run, bit for bit.
TEST(Intrabar, OneFinerBarPerMainBarIsTheMainBarRun) {
  Draw r(0xC0FFEEull);
  std::uint64_t trades_seen = 0;
  for (int scenario = 0; scenario < 100; ++scenario) {
    const IntrabarScenario s = random_intrabar_scenario(r, true);
    const bool dynamic = r.pick(3) == 0;
    const double capital = 1000.0 + r.unit() * 50000.0;
    const double commission = r.unit() * 0.002;
    BaseTradingEngine e(dynamic, std::nullopt, capital, commission, 0.0, 1.0);
    e.config.reenter_same_bar_after_stop = r.pick(2) == 0;
    BaseTradingEngine f = e;
    const BacktestResult on_main = e.run_with_bars_and_signals(s.bars, s.signals);
    SCOPED_TRACE(::testing::Message() << "scenario " << scenario);
    ASSERT_EQ(to_json(f.run_intrabar_with_bars_and_signals(s.bars, s.finer, s.signals)), to_json(on_main));
    trades_seen += on_main.trades.size();
  }
  EXPECT_GT(trades_seen, 1000u);
}

// Automatic brackets of a next-open entry: from the fill and the range of the bar the signal was read from, never
// from the entry bar, whose low, high and close come after the fill. Every loop that enters applies the same rule.
TEST(Runs, NextOpenAutomaticBracketsUseTheFillAndTheSignalBar) {
  std::vector<Bar> bars, finer;
  std::vector<BarSignal> sigs;
  for (int i = 0; i < 80; ++i) {
    const double c = 100.0 + 6.0 * std::sin(i * 0.4);
    const double o = c - 0.7 + 0.35 * (i % 4);
    const Bar b = bar(1000 * i, o, std::max(o, c) + 0.4 + 0.3 * (i % 5), std::min(o, c) - 0.3 - 0.5 * (i % 3), c);
    bars.push_back(b);
    finer.push_back(bar(b.timestamp, b.open, b.high, b.low, (b.open + b.close) / 2.0));
    finer.push_back(bar(b.timestamp + 500, (b.open + b.close) / 2.0, b.high, b.low, b.close));
    const int phase = (i / 3) % 4;
    sigs.push_back(sig(phase == 0 || phase == 2 ? 1 : phase == 1 ? -1 : 0));
  }
  auto engine = [] {
    BaseTradingEngine e(true, std::nullopt, 100000.0, 0.001, 0.002, 1.0);
    e.config.signal_execution_timing = SignalExecutionTiming::NextOpen;
    return e;
  };
  auto check = [&](const std::vector<TradeResult>& trades, const char* what) {
    std::size_t bracketed = 0;
    for (const TradeResult& t : trades) {
      const auto at = std::find_if(bars.begin(), bars.end(), [&](const Bar& b) { return b.timestamp == t.entry_time; });
      ASSERT_TRUE(at != bars.end() && at != bars.begin()) << what << " entry at " << t.entry_time;
      const double r = (at - 1)->high - (at - 1)->low;
      const double s = t.side == "long" ? 1.0 : -1.0;
      EXPECT_NE(t.entry_price, at->open) << what;  // slippage: the fill, not the bar's open
      EXPECT_EQ(t.take_profit, t.entry_price + s * 2.0 * r) << what << " entry at " << t.entry_time;
      EXPECT_EQ(t.stop_loss, t.entry_price - s * r) << what << " entry at " << t.entry_time;
      bracketed += t.exit_reason == ExitReason::TakeProfit || t.exit_reason == ExitReason::StopLoss ? 1 : 0;
    }
    EXPECT_GT(trades.size(), 10u) << what;
    EXPECT_GT(bracketed, 3u) << what;  // the levels do act
  };

  auto on_bars = engine();
  const BacktestResult r = on_bars.run_with_bars_and_signals(bars, sigs);
  check(r.trades, "main bars");
  EXPECT_EQ(r.metrics.at("synthetic_brackets_applied"), static_cast<double>(r.trades.size()));
  auto intrabar = engine();
  check(intrabar.run_intrabar_with_bars_and_signals(bars, finer, sigs).trades, "finer bars");

  // The exit optimiser's replay, which takes signals already shifted to their execution bar, listing its trades
  // and keeping only figures: the same levels, the same money.
  auto listed = engine();
  const std::vector<BarSignal> shifted = listed.align_signals_to_execution_timing(sigs);
  RunningEquityFigures figures;
  figures.reset(listed.config.initial_capital);
  listed.replay_exit_point(bars, shifted, std::nullopt, std::nullopt, figures);
  check(listed.trades, "replay");
  auto summed = engine();
  summed.keep_trades = false;
  figures.reset(summed.config.initial_capital);
  summed.replay_exit_point(bars, shifted, std::nullopt, std::nullopt, figures);
  EXPECT_EQ(summed.trades_booked, listed.trades_booked);
  EXPECT_EQ(summed.current_equity, listed.current_equity);
  EXPECT_EQ(summed.synthetic_brackets_applied, listed.synthetic_brackets_applied);

  // Stepped by hand without the signal's bar there is nothing to measure from: no levels.
  auto alone = engine();
  alone.process_signal_transition(sig(1), bars[5]);
  ASSERT_TRUE(alone.position.is_long());
  EXPECT_FALSE(alone.position.take_profit || alone.position.stop_loss);
  alone.reset();
  alone.process_signal_transition(sig(-1), bars[5], &bars[4]);
  EXPECT_EQ(alone.position.stop_loss, alone.position.entry_price + (bars[4].high - bars[4].low));
}

}  // namespace
}  // namespace zeph
