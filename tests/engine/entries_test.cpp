// Settings, signal alignment, entry fills, levels, synthetic brackets and position sizing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/engine.h"
#include "engine_test_util.h"

namespace zeph {
namespace {
using testing::bar;
using testing::flat_bar;
using testing::plain_engine;
using testing::sig;

// The text is trimmed and lowered before it is matched. The error quotes that normalised text
// rather than the caller's, so " Tomorrow " comes back as 'tomorrow'.
TEST(SignalExecutionTiming, ParsesAliasesTrimmedAndCaseInsensitive) {
  EXPECT_EQ(signal_execution_timing_from_str("  Next_Bar_Open \t").value(), SignalExecutionTiming::NextOpen);
  EXPECT_EQ(signal_execution_timing_from_str("SAME_CLOSE").value(), SignalExecutionTiming::CurrentClose);
  EXPECT_EQ(signal_execution_timing_from_str("same_bar_close").value(), SignalExecutionTiming::CurrentClose);
  EXPECT_EQ(signal_execution_timing_from_str("next_bar_close").value(), SignalExecutionTiming::NextClose);
  EXPECT_EQ(signal_execution_timing_from_str("next_close").value(), SignalExecutionTiming::NextClose);
  EXPECT_EQ(signal_execution_timing_from_str("").error(),
            "unsupported signal_execution_timing '', expected current_close, next_open, or next_close");
  EXPECT_EQ(signal_execution_timing_from_str(" Tomorrow ").error(),
            "unsupported signal_execution_timing 'tomorrow', expected current_close, next_open, or next_close");
  // White space beyond ASCII (no-break space, ideographic space, line separator) is trimmed too; letters beyond
  // ASCII are lowered like any other.
  EXPECT_EQ(signal_execution_timing_from_str("\u00a0next_open\u3000").value(), SignalExecutionTiming::NextOpen);
  EXPECT_EQ(signal_execution_timing_from_str("\u2028\u0085Next_Close\u202f").value(), SignalExecutionTiming::NextClose);
  EXPECT_EQ(signal_execution_timing_from_str("\u00a0\u00c9T\u00a0").error(),
            "unsupported signal_execution_timing '\u00e9t', expected current_close, next_open, or next_close");
}

TEST(BaseTradingEngine, ConstructionAndResetKeepSettings) {
  BaseTradingEngine e(true, std::nullopt, 50000.0, 0.001, 0.0002, 2.0);
  // The single fee argument, 0.001, fills both the bracket and the market rate.
  EXPECT_EQ(e.config.bracket_fee_rate, 0.001);
  EXPECT_EQ(e.config.market_fee_rate, 0.001);
  EXPECT_EQ(e.config.max_exposure_pct, 1.0);
  EXPECT_EQ(e.config.max_gross_leverage, 1.0);
  EXPECT_EQ(e.config.order_size_fraction, 1.0);
  EXPECT_TRUE(e.config.dynamic_tp_sl);
  // The curve is seeded with the starting capital before any bar is seen. That seed has no
  // timestamp, so at this point the curve is one entry longer than its timestamps.
  EXPECT_EQ(e.equity_curve, std::vector<double>{50000.0});
  EXPECT_TRUE(e.equity_curve_timestamps.empty());

  // These settings are changed after construction, so a reset that went back to the constructor's
  // values would lose them and fail the last three checks.
  e.config.signal_execution_timing = SignalExecutionTiming::NextClose;
  e.config.spread_bps = 7.0;
  e.config.order_size_fraction = 0.5;
  std::vector<Bar> bars = {flat_bar(1, 100), flat_bar(2, 101), flat_bar(3, 102)};
  std::vector<BarSignal> sigs = {sig(1), sig(1), sig(0)};
  const BacktestResult r = e.run_with_bars_and_signals(bars, sigs);
  // The run's trades and curves moved into its result; what resets is the engine's own state.
  ASSERT_FALSE(r.trades.empty());
  // The run has to move the equity first; otherwise the check after the reset would pass even if
  // reset did nothing.
  ASSERT_NE(e.current_equity, 50000.0);
  e.reset();
  EXPECT_EQ(e.equity_curve, std::vector<double>{50000.0});
  EXPECT_TRUE(e.equity_curve_timestamps.empty());
  EXPECT_TRUE(e.trades.empty());
  EXPECT_EQ(e.current_equity, 50000.0);
  EXPECT_FALSE(e.position.is_open());
  EXPECT_EQ(e.config.signal_execution_timing, SignalExecutionTiming::NextClose);
  EXPECT_EQ(e.config.spread_bps, 7.0);
  EXPECT_EQ(e.config.order_size_fraction, 0.5);
}

// Under both next timings each signal moves one bar later: a neutral signal is put in front and
// the last one falls off, so {1, -1, 2} becomes {0, 1, -1} and the length still matches the bars.
TEST(BaseTradingEngine, AlignSignalsShiftsUnderNextTimings) {
  auto e = plain_engine();
  std::vector<BarSignal> in = {sig(1), sig(-1), sig(2)};
  auto dirs = [](const std::vector<BarSignal>& v) {
    std::vector<int> d;
    for (auto& s : v) d.push_back(s.direction);
    return d;
  };
  EXPECT_EQ(dirs(e.align_signals_to_execution_timing(in)), (std::vector<int>{1, -1, 2}));
  e.config.signal_execution_timing = SignalExecutionTiming::NextOpen;
  auto out = e.align_signals_to_execution_timing(in);
  EXPECT_EQ(dirs(out), (std::vector<int>{0, 1, -1}));
  // The signal put in front must carry no levels either, not a copy of those of its neighbour.
  EXPECT_FALSE(out[0].take_profit || out[0].stop_loss || out[0].take_profit_pct || out[0].stop_loss_pct);
  e.config.signal_execution_timing = SignalExecutionTiming::NextClose;
  EXPECT_EQ(dirs(e.align_signals_to_execution_timing(in)), (std::vector<int>{0, 1, -1}));
  // Empty input must stay empty: adding the neutral signal here would give one signal for no bars.
  EXPECT_TRUE(e.align_signals_to_execution_timing({}).empty());
}

// Half the spread and the slippage are added together before they are applied. With 10 bps and
// 0.001 the cost is 0.0005 + 0.001 = 0.0015, so a buy at 100 fills at 100.15 and a sell at 99.85.
// Applying them one after the other would give 100.15005 for the buy, which the comparison
// rejects.
TEST(Entries, FillPaysHalfSpreadAndSlippageOnEachSide) {
  auto e = plain_engine();
  e.config.spread_bps = 10.0;
  e.config.slippage = 0.001;
  e.process_signal_transition(sig(1), flat_bar(1, 100.0));
  EXPECT_DOUBLE_EQ(e.position.entry_price, 100.15);
  // Closing the long and opening the short are both sells, so the exit and the new entry share the
  // price 99.85.
  e.process_signal_transition(sig(-1), flat_bar(2, 100.0));  // reverse: long closed, short opened
  ASSERT_EQ(e.trades.size(), 1u);
  EXPECT_DOUBLE_EQ(e.trades[0].exit_price, 99.85);
  EXPECT_EQ(e.trades[0].exit_reason, ExitReason::Signal);
  EXPECT_TRUE(e.position.is_short());
  EXPECT_DOUBLE_EQ(e.position.entry_price, 99.85);

  // Negative costs count as zero.
  auto f = plain_engine();
  // Both costs are negative here; if either were used as it stands, the buy would fill below 100.
  f.config.spread_bps = -50.0;
  f.config.slippage = -0.01;
  f.process_signal_transition(sig(1), flat_bar(1, 100.0));
  EXPECT_EQ(f.position.entry_price, 100.0);
}

// Walks one engine through the transitions in sequence, so each step relies on the position and
// the trade count left by the one before.
TEST(Entries, TransitionTable) {
  auto e = plain_engine();
  e.process_signal_transition(sig(0), flat_bar(1, 100));
  EXPECT_FALSE(e.position.is_open());
  e.process_signal_transition(sig(1, 120.0, 90.0), flat_bar(2, 100));
  ASSERT_TRUE(e.position.is_long());
  // Holding ignores new levels.
  e.process_signal_transition(sig(1, 150.0, 80.0), flat_bar(3, 101));
  EXPECT_EQ(e.position.take_profit, 120.0);
  EXPECT_EQ(e.position.stop_loss, 90.0);
  // The entry time still being that of bar 2 shows that the position was held, not closed and
  // reopened at the same side.
  EXPECT_EQ(e.position.entry_time, 2);
  EXPECT_TRUE(e.trades.empty());
  // Any other direction closes and opens nothing.
  e.process_signal_transition(sig(7), flat_bar(4, 102));
  EXPECT_FALSE(e.position.is_open());
  ASSERT_EQ(e.trades.size(), 1u);
  EXPECT_EQ(e.trades[0].exit_reason, ExitReason::Signal);
  // The tallies count closed trades by reason, next to the trade list itself; one signal exit must
  // raise both the total and its own counter.
  EXPECT_EQ(e.exit_tallies.all, 1u);
  EXPECT_EQ(e.exit_tallies.signal, 1u);
  // Short, then flat on 0.
  e.process_signal_transition(sig(-1), flat_bar(5, 100));
  EXPECT_TRUE(e.position.is_short());
  e.process_signal_transition(sig(-1), flat_bar(6, 90));
  EXPECT_TRUE(e.position.is_short());
  // The short was entered at 100 and is left at 90 without costs, so its profit must be positive;
  // a result computed with the long's sign would be negative.
  e.process_signal_transition(sig(0), flat_bar(7, 90));
  EXPECT_FALSE(e.position.is_open());
  ASSERT_EQ(e.trades.size(), 2u);
  EXPECT_EQ(e.trades[1].side, "short");
  EXPECT_GT(e.trades[1].pnl, 0.0);
}

// Each side is resolved on its own. The target has both forms, so 2 % of the fill (102) replaces
// the absolute 150, while the stop has no percentage and keeps its absolute 90.
TEST(Entries, LevelsPercentWinsAndWrongSideLevelsAreDropped) {
  auto e = plain_engine();
  e.process_signal_transition(sig(1, 150.0, 90.0, 0.02, std::nullopt), flat_bar(1, 100));
  EXPECT_DOUBLE_EQ(*e.position.take_profit, 102.0);
  EXPECT_EQ(e.position.stop_loss, 90.0);
  e.reset();

  e.config.spread_bps = 10.0;
  e.config.slippage = 0.001;  // fill 100.15
  // A long's stop must lie below the fill, and 101 is above 100.15. Only the level is dropped and
  // counted; the entry itself still goes through.
  e.process_signal_transition(sig(1, std::nullopt, 101.0), flat_bar(1, 100));
  ASSERT_TRUE(e.position.is_long());
  EXPECT_FALSE(e.position.stop_loss);
  EXPECT_EQ(e.brackets_dropped_invalid, 1u);
  e.reset();

  // Short: a stop below and a target above the fill are both dropped; a stop equal to the fill too.
  e.config.spread_bps = 0.0;
  // The costs must be cleared by hand because reset keeps the settings. It does clear the drop
  // counter, which is why each block below counts from zero.
  e.config.slippage = 0.0;
  e.process_signal_transition(sig(-1, 101.0, 99.0), flat_bar(1, 100));
  EXPECT_FALSE(e.position.take_profit);
  EXPECT_FALSE(e.position.stop_loss);
  EXPECT_EQ(e.brackets_dropped_invalid, 2u);
  e.reset();
  // With no costs the fill is exactly 100, so this stop has no distance at all; equality counts as
  // the wrong side.
  e.process_signal_transition(sig(-1, std::nullopt, 100.0), flat_bar(1, 100));
  EXPECT_EQ(e.brackets_dropped_invalid, 1u);
  e.reset();
  // A NaN level stays (and never fires).
  e.process_signal_transition(sig(1, std::nullopt, std::nan("")), flat_bar(1, 100));
  ASSERT_TRUE(e.position.stop_loss);
  EXPECT_TRUE(std::isnan(*e.position.stop_loss));
  EXPECT_EQ(e.brackets_dropped_invalid, 0u);
  // A bar at price 1 would hit any ordinary stop between 1 and 100, so no exit here shows that the
  // NaN stop is inert.
  EXPECT_FALSE(e.check_basic_exits(bar(2, 1, 1, 1, 1)));
}

// The bar's range is 105 - 95 = 10 and the fill is its close, 101. The target lies two ranges away
// and the stop one: 121 and 91 for a long, mirrored to 81 and 111 for a short.
TEST(Entries, SyntheticBracketsFromTheBarRange) {
  BaseTradingEngine e(true, std::nullopt, 100000.0, 0.0, 0.0, 1.0);
  e.process_signal_transition(sig(1), bar(1, 100, 105, 95, 101));
  EXPECT_EQ(e.position.take_profit, 121.0);
  EXPECT_EQ(e.position.stop_loss, 91.0);
  EXPECT_EQ(e.synthetic_brackets_applied, 1u);
  e.reset();
  e.process_signal_transition(sig(-1), bar(1, 100, 105, 95, 101));
  EXPECT_EQ(e.position.take_profit, 81.0);
  EXPECT_EQ(e.position.stop_loss, 111.0);
  e.reset();
  // With no range both levels would land on the fill itself, so none are made and the counter
  // stays at zero.
  e.process_signal_transition(sig(1), flat_bar(1, 100));  // zero range
  EXPECT_FALSE(e.position.take_profit || e.position.stop_loss);
  EXPECT_EQ(e.synthetic_brackets_applied, 0u);
  e.reset();
  // One given level means no synthetic bracket at all.
  e.process_signal_transition(sig(1, 130.0), bar(1, 100, 105, 95, 101));
  EXPECT_EQ(e.position.take_profit, 130.0);
  EXPECT_FALSE(e.position.stop_loss);
  EXPECT_EQ(e.synthetic_brackets_applied, 0u);
}

// One row of the sizing table. Exactly one of quantity and rejection must be set: the loop reads
// the rejection without a check whenever the quantity is empty.
struct SizingCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. It changes the
  // settings and equity of a fresh engine.
  void (*setup)(EngineConfig&, double& equity);
  bool has_stop;
  // Entry and stop are passed on as they are; rows without a stop put 0 in the stop field and rely
  // on has_stop being false.
  double entry;
  double stop;
  std::optional<double> quantity;          // expected size
  std::optional<RiskRejection> rejection;  // or expected refusal
};

// A refusal names the limit that made the size unusable, not just that it is too small. A notional
// cap of 1e-20, a risk share of 1e-21 and a price of 1e20 with equity 1 all lead to tiny sizes,
// yet each expects a different code.
TEST(Sizing, CapsAndRefusalCodes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Static, because a lambda without captures can read these but not the local constants above.
  static double s_inf = inf, s_nan = nan;
  // Equity is 100000 unless a row changes it, so at price 100 the full budget buys 1000 units.
  // Risking 1 % gives 1000 to lose over a stop distance of 2, hence 500 units; risking 50 % would
  // give 25000 units, so the budget of 1000 holds. A contract size of 10 divides the count by ten.
  const SizingCase cases[] = {
      {"defaults commit all equity", [](EngineConfig&, double&) {}, false, 100, 0, 1000.0, {}},
      {"risk size smaller than budget",
       [](EngineConfig& c, double&) { c.risk_per_trade_pct = 0.01; },
       true,
       100,
       98,
       500.0,
       {}},
      {"risk size larger than budget keeps budget",
       [](EngineConfig& c, double&) { c.risk_per_trade_pct = 0.5; },
       true,
       100,
       98,
       1000.0,
       {}},
      {"order fraction", [](EngineConfig& c, double&) { c.order_size_fraction = 0.5; }, false, 100, 0, 500.0, {}},
      {"caps equal to a partial order fraction neither bind nor refuse",
       [](EngineConfig& c, double&) { c.order_size_fraction = c.max_exposure_pct = c.max_gross_leverage = 0.3; },
       false,
       100,
       0,
       300.0,
       {}},
      {"exposure cap binds", [](EngineConfig& c, double&) { c.max_exposure_pct = 0.25; }, false, 100, 0, 250.0, {}},
      {"leverage allows more than equity",
       [](EngineConfig& c, double&) {
         // The order asks for three times the equity, 300000, and leverage cuts it to 200000, or
         // 2000 units at 100.
         c.order_size_fraction = 3.0;
         // Zero switches the exposure cap off; it does not mean that no exposure is allowed.
         c.max_exposure_pct = 0.0;
         c.max_gross_leverage = 2.0;
       },
       false,
       100,
       0,
       2000.0,
       {}},
      {"notional cap binds",
       [](EngineConfig& c, double&) { c.max_position_notional = 5000.0; },
       false,
       100,
       0,
       50.0,
       {}},
      {"contract size", [](EngineConfig& c, double&) { c.contract_size = 10.0; }, false, 100, 0, 100.0, {}},
      {"zero equity", [](EngineConfig&, double& e) { e = 0.0; }, false, 100, 0, {}, RiskRejection::InsufficientEquity},
      {"negative equity",
       [](EngineConfig&, double& e) { e = -5.0; },
       false,
       100,
       0,
       {},
       RiskRejection::InsufficientEquity},
      {"NaN equity", [](EngineConfig&, double& e) { e = s_nan; }, false, 100, 0, {}, RiskRejection::InsufficientEquity},
      {"infinite equity",
       [](EngineConfig&, double& e) { e = s_inf; },
       false,
       100,
       0,
       {},
       RiskRejection::InsufficientEquity},
      {"zero price", [](EngineConfig&, double&) {}, false, 0, 0, {}, RiskRejection::InvalidEntryPrice},
      {"NaN price", [](EngineConfig&, double&) {}, false, s_nan, 0, {}, RiskRejection::InvalidEntryPrice},
      {"negative price", [](EngineConfig&, double&) {}, false, -3, 0, {}, RiskRejection::InvalidEntryPrice},
      {"zero fraction",
       [](EngineConfig& c, double&) { c.order_size_fraction = 0.0; },
       false,
       100,
       0,
       {},
       RiskRejection::InvalidOrderSizeFraction},
      {"exposure cap underflows to zero",
       [](EngineConfig& c, double& e) {
         // The cap is equity times share, 1e-600, which is below the smallest double and becomes
         // exactly 0. Both inputs are positive, so the refusal comes from the product alone.
         e = 1e-300;
         c.max_exposure_pct = 1e-300;
       },
       false,
       1e-300,
       0,
       {},
       RiskRejection::MaxExposurePct},
      {"leverage cap underflows to zero",
       [](EngineConfig& c, double& e) {
         e = 1e-300;
         // With the exposure cap off, the leverage cap is the one that underflows and must be the
         // one named.
         c.max_exposure_pct = 0.0;
         c.max_gross_leverage = 1e-300;
       },
       false,
       1e-300,
       0,
       {},
       RiskRejection::MaxGrossLeverage},
      {"notional cap too small",
       [](EngineConfig& c, double&) { c.max_position_notional = 1e-20; },
       false,
       100,
       0,
       {},
       RiskRejection::MaxPositionNotional},
      {"risk without stop",
       [](EngineConfig& c, double&) { c.risk_per_trade_pct = 0.01; },
       false,
       100,
       0,
       {},
       RiskRejection::RiskPerTradeRequiresStopLoss},
      {"stop at entry",
       [](EngineConfig& c, double&) { c.risk_per_trade_pct = 0.01; },
       true,
       100,
       100,
       {},
       RiskRejection::InvalidStopLossDistance},
      {"NaN stop",
       [](EngineConfig& c, double&) { c.risk_per_trade_pct = 0.01; },
       true,
       100,
       s_nan,
       {},
       RiskRejection::InvalidStopLossDistance},
      {"risk budget underflows",
       [](EngineConfig& c, double& e) {
         // The money at risk would be 1e-330, which rounds to 0. The share 1e-320 is itself still
         // a nonzero double, so risk sizing is in force and it is the budget that vanishes.
         e = 1e-10;
         c.risk_per_trade_pct = 1e-320;
       },
       true,
       100,
       98,
       {},
       RiskRejection::RiskBudgetExhausted},
      {"risk size too small",
       [](EngineConfig& c, double&) { c.risk_per_trade_pct = 1e-21; },
       true,
       100,
       98,
       {},
       RiskRejection::RiskPerTradePct},
      {"size below minimum",
       [](EngineConfig&, double& e) { e = 1.0; },
       false,
       1e20,
       0,
       {},
       RiskRejection::PositionSizeBelowMinimum},
  };
  // Each row gets its own engine, so settings from one case cannot leak into the next.
  for (const auto& c : cases) {
    auto e = plain_engine();
    double equity = 100000.0;
    c.setup(e.config, equity);
    // Set on the engine directly, after construction, so that zero, negative, NaN and infinite
    // equity reach the sizing code.
    e.current_equity = equity;
    auto got = e.calculate_position_size(c.has_stop, c.entry, c.stop);
    if (c.quantity) {
      // The streamed text is evaluated only if the assertion fails, so the error is read only when
      // there is no size; the branch below does the reverse with the value.
      ASSERT_TRUE(got.has_value()) << c.name << ": refused as " << risk_rejection_code(got.error());
      EXPECT_DOUBLE_EQ(*got, *c.quantity) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << ": sized " << *got;
      // Comparing the codes as text makes a mismatch show the two names.
      EXPECT_EQ(risk_rejection_code(got.error()), risk_rejection_code(*c.rejection)) << c.name;
    }
  }
}

TEST(Sizing, RefusalIsCountedAndReportedAndAReversalEndsFlat) {
  auto e = plain_engine();
  e.config.risk_per_trade_pct = 0.01;
  // Long with a stop opens; the reversal to a short without a stop books the long and is refused.
  std::vector<Bar> bars = {flat_bar(1, 100), flat_bar(2, 101), flat_bar(3, 102), flat_bar(4, 103)};
  // Bar 2 closes the long at 101 and refuses the short. Bar 3 finds the engine flat and asks for
  // the short again, which gives the second refusal; the 0 on bar 4 asks for nothing.
  std::vector<BarSignal> sigs = {sig(1, std::nullopt, 98.0), sig(-1), sig(-1), sig(0)};
  auto r = e.run_with_bars_and_signals(bars, sigs);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].exit_reason, ExitReason::Signal);
  EXPECT_EQ(r.trades[0].quantity, 500.0);  // risk 1000 / distance 2
  EXPECT_EQ(r.metrics.at("risk_rejections_total"), 2.0);
  EXPECT_EQ(r.trade_analysis.at("risk_rejection:risk_per_trade_requires_stop_loss"), 2.0);
  // Reasons that never occurred get no entry at all, rather than an entry of zero.
  EXPECT_EQ(r.trade_analysis.count("risk_rejection:insufficient_equity"), 0u);
  // The engine's own counter can still be read after the run and must agree with the reported
  // figure.
  EXPECT_EQ(e.risk_rejection_count(RiskRejection::RiskPerTradeRequiresStopLoss), 2u);
}

TEST(Sizing, ExposurePeaksTrackNotionalAndLeverage) {
  auto e = plain_engine(1000.0);
  // Twice the equity of 1000 at price 10 gives the 200 units. The exposure cap has to be off and
  // the leverage limit above 2, or the order would be cut.
  e.config.order_size_fraction = 2.0;
  e.config.max_exposure_pct = 0.0;
  e.config.max_gross_leverage = 3.0;
  std::vector<Bar> bars = {flat_bar(1, 10), flat_bar(2, 12), flat_bar(3, 9)};
  // The same direction throughout holds one position, so only the price moves the figures. The two
  // peaks fall on different bars: notional on the second, where the price is highest, and leverage
  // on the third, where the loss shrinks equity faster than notional.
  std::vector<BarSignal> sigs = {sig(1), sig(1), sig(1)};
  auto r = e.run_with_bars_and_signals(bars, sigs);
  // 200 units: notional 2000 at entry (leverage 2), 2400 at 12 with equity 1400 (leverage 1.71).
  EXPECT_DOUBLE_EQ(r.metrics.at("peak_position_notional"), 2400.0);
  // At 9 the equity is 800 against a notional of 1800.
  EXPECT_DOUBLE_EQ(r.metrics.at("peak_leverage"), 2.25);
}

}  // namespace
}  // namespace zeph
