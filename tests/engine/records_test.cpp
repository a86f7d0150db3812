// JSON forms of the records, and a golden result document of a small run checked against hand-worked numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json_writer.h"
#include "engine/engine.h"
#include "engine_test_util.h"
#include "test_support.h"

namespace zeph {
namespace {
using testing::bar;
using testing::sig;

TEST(RecordsJson, TradeWithAbsentLevelAndReasonName) {
  TradeResult t;
  t.entry_time = 1;
  t.exit_time = 2;
  t.entry_price = 100.0;
  t.exit_price = 1.5e-7;
  t.side = "short";
  t.pnl = -2.5;
  t.returns = std::numeric_limits<double>::quiet_NaN();
  t.exit_reason = ExitReason::MinProfitReached;
  t.contract_size = 1.0;
  t.quantity = 3.0;
  t.commission_amount = 0.0;
  t.stop_loss = 105.0;
  EXPECT_EQ(to_json(t),
            R"({"entry_time":1,"exit_time":2,"entry_price":100.0,"exit_price":1.5e-7,"side":"short","pnl":-2.5,)"
            R"("returns":null,"exit_reason":"MinProfitReached","contract_size":1.0,"quantity":3.0,)"
            R"("commission_amount":0.0,"take_profit":null,"stop_loss":105.0})");
  EXPECT_EQ(to_json(Bar{5, 1, 2, 0.5, 1.5, 10}),
            R"({"timestamp":5,"open":1.0,"high":2.0,"low":0.5,"close":1.5,"volume":10.0})");
  EXPECT_EQ(exit_reason_name(ExitReason::None), "None");
  EXPECT_EQ(exit_reason_name(ExitReason::EndOfData), "EndOfData");
  EXPECT_EQ(exit_reason_name(ExitReason::StrategyExit), "StrategyExit");
}

TEST(RecordsJson, EmptyRunKeepsEveryKeyAndNegativeZeroCommission) {
  BaseTradingEngine e(false, std::nullopt, 0.0, 0.0, 0.0, 1.0);
  auto r = e.run_with_bars_and_signals({}, {});
  r.metrics["nan_metric"] = std::numeric_limits<double>::quiet_NaN();
  const std::string json = to_json(r);
  EXPECT_EQ(json,
            R"({"initial_capital":0.0,"final_capital":0.0,"total_return":null,"total_trades":0,"winning_trades":0,)"
            R"("losing_trades":0,"equity_curve":[0.0],"equity_curve_timestamps":[],"trades":[],)"
            R"("metrics":{"brackets_dropped_invalid":0.0,"max_drawdown":0.0,"nan_metric":null,"peak_leverage":0.0,)"
            R"("peak_position_notional":0.0,"risk_rejections_total":0.0,"sharpe_ratio":0.0,)"
            R"("signal_execution_timing_code":0.0,"synthetic_brackets_applied":0.0},)"
            R"("trade_analysis":{"signal_execution_timing:current_close":1.0},"total_commission":-0.0,)"
            R"("drawdown_series":[],"daily_returns":[]})");
}

// Two days of six-hour bars from 2024-01-01: a long that reaches its 5 % target, a short closed by a flat signal,
// and a short still open at the end of the data. Commission 0.1 % per side, slippage 0.05 %.
BacktestResult golden_run() {
  const std::int64_t t0 = 1704067200;  // 2024-01-01T00:00:00Z
  const std::int64_t h6 = 21600;
  std::vector<Bar> bars = {
      bar(t0 + 0 * h6, 100, 101, 99, 100),    bar(t0 + 1 * h6, 100, 104, 99.5, 103),
      bar(t0 + 2 * h6, 103, 106, 102, 105),   bar(t0 + 3 * h6, 105, 105.5, 103, 104),
      bar(t0 + 4 * h6, 104, 104.5, 101, 102), bar(t0 + 5 * h6, 102, 102.5, 97, 98),
      bar(t0 + 6 * h6, 98, 99, 96, 97),       bar(t0 + 7 * h6, 97, 98, 96.5, 97.5),
  };
  std::vector<BarSignal> sigs = {
      sig(1, std::nullopt, 95.0, 0.05),
      sig(1),
      sig(1),
      sig(-1, std::nullopt, std::nullopt, std::nullopt, 0.03),
      sig(-1),
      sig(0),
      sig(-1),
      sig(-1),
  };
  BaseTradingEngine e(false, std::nullopt, 10000.0, 0.001, 0.0005, 1.0);
  return e.run_with_bars_and_signals(bars, sigs);
}

TEST(RecordsJson, GoldenResultMatchesHandWorkedTrades) {
  const auto r = golden_run();
  ASSERT_EQ(r.trades.size(), 3u);

  // Trade 1: long filled at 100 + 0.05 slippage = 100.05 with the whole 10000, so q = 10000 / 100.05 and the
  // target is 100.05 * 1.05 = 105.0525, touched by bar 2's high of 106. Gross = 0.05 * 10000 = 500; fees
  // 0.001 * 10000 + 0.001 * 105.0525 * q = 10 + 10.5; pnl 479.5, returns 4.795 %.
  const auto& t1 = r.trades[0];
  EXPECT_EQ(t1.exit_reason, ExitReason::TakeProfit);
  EXPECT_NEAR(t1.entry_price, 100.05, 1e-12);
  EXPECT_NEAR(t1.exit_price, 105.0525, 1e-12);
  EXPECT_NEAR(t1.commission_amount, 20.5, 1e-9);
  EXPECT_NEAR(t1.pnl, 479.5, 1e-9);
  EXPECT_NEAR(t1.returns, 4.795, 1e-9);

  // Bar 2's own long signal does not re-enter. Trade 2: short at bar 3's close, 104 - 0.052 = 103.948, sized on
  // the equity 10479.5 (q = 10479.5 / 103.948), stop 103.948 * 1.03 never reached; closed by bar 5's flat signal
  // at 98 + 0.049 = 98.049. Gross = 5.899 * q = 594.70668...; fees 10.4795 + 0.098049 * q = 20.36429...
  const double q2 = 10479.5 / 103.948;
  const auto& t2 = r.trades[1];
  EXPECT_EQ(t2.exit_reason, ExitReason::Signal);
  EXPECT_EQ(t2.entry_time, 1704067200 + 3 * 21600);
  EXPECT_NEAR(t2.entry_price, 103.948, 1e-12);
  EXPECT_NEAR(t2.exit_price, 98.049, 1e-12);
  EXPECT_NEAR(*t2.stop_loss, 107.06644, 1e-9);
  EXPECT_NEAR(t2.quantity, q2, 1e-9);
  EXPECT_NEAR(t2.commission_amount, 10.4795 + 0.098049 * q2, 1e-9);
  EXPECT_NEAR(t2.pnl, 5.899 * q2 - (10.4795 + 0.098049 * q2), 1e-9);
  EXPECT_NEAR(t2.returns, t2.pnl / 10479.5 * 100.0, 1e-9);

  // Trade 3: the last short, from 97 - 0.0485, closed at the end of the data at 97.5 + 0.04875: a loss.
  EXPECT_EQ(r.trades[2].exit_reason, ExitReason::EndOfData);
  EXPECT_NEAR(r.trades[2].entry_price, 96.9515, 1e-12);
  EXPECT_NEAR(r.trades[2].exit_price, 97.54875, 1e-12);
  EXPECT_EQ(r.winning_trades, 2u);
  EXPECT_EQ(r.losing_trades, 1u);

  // Day one ends on bar 3 (18:00): equity 10479.5 marked with the short at 104, 0.052 * q2 under water.
  ASSERT_EQ(r.daily_returns.size(), 2u);
  EXPECT_EQ(r.daily_returns[0].date, "2024-01-01");
  EXPECT_NEAR(r.daily_returns[0].return_pct, (10479.5 - 0.052 * q2 - 10000.0) / 10000.0, 1e-12);
  EXPECT_EQ(r.daily_returns[1].date, "2024-01-02");
  EXPECT_EQ(r.equity_curve.size(), 9u);

  const auto golden = zeph::testing::source_dir() / "tests/engine/golden/small_run.json";
  const std::string json = to_json(r, JsonLayout::Pretty);
  if (std::getenv("ZEPH_UPDATE_GOLDEN")) zeph::testing::write_text(golden, json);
  EXPECT_EQ(json, zeph::testing::slurp(golden));
}

}  // namespace
}  // namespace zeph
