// Gap and in-bar exits, finer-bar exits, the exit controller's rules, and closing with fees.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "engine/engine.h"
#include "engine_test_util.h"

namespace zeph {
namespace {
using testing::bar;
using testing::flat_bar;
using testing::open_long;
using testing::open_short;
using testing::plain_engine;
using testing::sig;

// One row of the table below: a bar and the exit it should cause. An empty reason means the bar
// must leave the position alone, and the price is then not looked at.
struct TouchCase {
  const char* name;
  bool is_long;
  Bar b;
  std::optional<ExitReason> reason;
  double price;
};

TEST(Exits, GapAndTouchTable) {
  // Long: TP 110, SL 95. Short mirror: TP 90, SL 105.
  const TouchCase cases[] = {
      {"long gap below stop fills at open", true, bar(1, 94, 96, 93, 95), ExitReason::StopLoss, 94},
      {"long open on the stop is a gap", true, bar(1, 95, 99, 95, 98), ExitReason::StopLoss, 95},
      {"long gap above target fills at open", true, bar(1, 111, 112, 109, 110), ExitReason::TakeProfit, 111},
      {"long touches both: stop wins", true, bar(1, 100, 111, 94, 105), ExitReason::StopLoss, 95},
      {"long touches target", true, bar(1, 100, 110, 96, 105), ExitReason::TakeProfit, 110},
      {"long touches stop exactly", true, bar(1, 100, 101, 95, 96), ExitReason::StopLoss, 95},
      {"long inside", true, bar(1, 100, 109.99, 95.01, 100), std::nullopt, 0},
      {"short gap above stop", false, bar(1, 106, 107, 104, 105), ExitReason::StopLoss, 106},
      {"short gap below target", false, bar(1, 89, 91, 88, 90), ExitReason::TakeProfit, 89},
      {"short touches both: stop wins", false, bar(1, 100, 106, 89, 95), ExitReason::StopLoss, 105},
      {"short touches target", false, bar(1, 100, 104, 90, 95), ExitReason::TakeProfit, 90},
      {"short inside", false, bar(1, 100, 104.99, 90.01, 100), std::nullopt, 0},
  };
  // A new engine per row keeps a position opened for one case from reaching the next.
  for (const auto& c : cases) {
    auto e = plain_engine();
    if (c.is_long) {
      open_long(e, 100, 1, 110.0, 95.0);
    } else {
      open_short(e, 100, 1, 90.0, 105.0);
    }
    // The check reports the exit but does not close the position; closing is a separate call to
    // close_position_internal.
    auto hit = e.check_basic_exits(c.b);
    if (!c.reason) {
      EXPECT_FALSE(hit) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines read through the optional and must not run
    // when it is empty.
    ASSERT_TRUE(hit) << c.name;
    EXPECT_EQ(hit->reason, *c.reason) << c.name;
    // Exact comparison works here: the expected fill is either the bar's open or the level itself,
    // with no arithmetic in between.
    EXPECT_EQ(hit->price, c.price) << c.name;
  }
}

TEST(Exits, MissingLevelNeverFiresAndFlatNeverExits) {
  auto e = plain_engine();
  // No position is open yet, so even a bar from 0.1 to 1000 gives no exit.
  EXPECT_FALSE(e.check_basic_exits(bar(1, 1, 1000, 0.1, 1)));
  open_long(e, 100, 1, std::nullopt, 95.0);
  EXPECT_FALSE(e.check_basic_exits(bar(1, 100, 1000, 96, 500)));
  // The low of 91 stays above the short's target of 90 but lies below the earlier long's stop of
  // 95, so the missing hit also shows that the short took the long's place.
  open_short(e, 100, 1, 90.0, std::nullopt);
  EXPECT_FALSE(e.check_basic_exits(bar(1, 100, 1000, 91, 500)));
}

TEST(Exits, IntrabarFinerBarsDecideWithoutGapRule) {
  auto e = plain_engine();
  open_long(e, 100, 1, 110.0, 95.0, /*t=*/100);
  // The main bar spans both levels, so judged by itself it would give the stop. The finer bars
  // have to settle which level came first.
  const Bar main = bar(100, 100, 120, 80, 100);
  std::vector<Bar> finer = {
      bar(100, 100, 200, 1, 100),  // the entry bar's own timestamp is skipped
      bar(110, 100, 105, 96, 100),
      bar(120, 94, 111, 93, 100),  // opens below the stop and touches both: the stop, at its level
      bar(130, 100, 111, 99, 100),
  };
  // Trace: the bar at 100 is skipped, the one at 110 stays between 95 and 110, and the one at 120
  // reaches both. It opens at 94, yet the fill is 95, where check_basic_exits would give the open.
  auto hit = e.process_intrabar_exits(main, finer);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->reason, ExitReason::StopLoss);
  EXPECT_EQ(hit->price, 95.0);
  EXPECT_EQ(hit->timestamp, 120);

  // The new bar at 120 reaches 111 but falls no lower than 99, so the target decides. The bar at
  // 130 touches it too; the timestamp proves that the earlier bar was used.
  finer[2] = bar(120, 100, 111, 99, 100);
  hit = e.process_intrabar_exits(main, finer);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->reason, ExitReason::TakeProfit);
  EXPECT_EQ(hit->price, 110.0);
  EXPECT_EQ(hit->timestamp, 120);

  // With the entry at time 0 both finer bars count. Bar 5 reaches the target and bar 6 the stop:
  // stop-first applies within one bar, while between bars the earlier one wins.
  open_short(e, 100, 1, 90.0, 105.0, 0);
  hit = e.process_intrabar_exits(main, std::vector<Bar>{bar(5, 100, 101, 89, 95), bar(6, 100, 106, 99, 100)});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->reason, ExitReason::TakeProfit);
  EXPECT_EQ(hit->timestamp, 5);

  // The short is still open and the main bar covers both of its levels, but with no finer bars
  // nothing is reported.
  EXPECT_FALSE(e.process_intrabar_exits(main, {}));
}

TEST(Exits, IntrabarWithoutLevelsUsesOnlyControllerRulesOnMainBar) {
  ExitController ctl;
  ctl.max_bars = 1;
  BaseTradingEngine e(false, ctl, 100000.0, 0.0, 0.0, 1.0);
  open_long(e, 100, 1, std::nullopt, std::nullopt);
  // The count is set by hand because update_exit_controller, which normally advances it, is not
  // called here.
  e.exit_controller->bars_in_position = 1;
  const Bar main = bar(500, 100, 101, 99, 100.5);
  // The finer bar's fall to 1 has no effect without a stop or target. The expected price and time
  // are the main bar's close and timestamp.
  auto hit = e.process_intrabar_exits(main, std::vector<Bar>{bar(510, 100, 101, 1, 100)});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->reason, ExitReason::MaxBarsReached);
  EXPECT_EQ(hit->price, 100.5);
  EXPECT_EQ(hit->timestamp, 500);
}

TEST(ExitController, TrailingStopFillsAtCloseWithBracketFee) {
  ExitController ctl;
  ctl.trailing_stop_pct = 5.0;
  BaseTradingEngine e(false, ctl, 100000.0, 0.0, 0.0, 1.0);
  // The two fee rates differ, and spread and slippage are not zero, so a wrong rate or an unwanted
  // price adjustment would show in the results below.
  e.config.bracket_fee_rate = 0.001;
  e.config.market_fee_rate = 0.002;
  e.config.spread_bps = 50.0;
  e.config.slippage = 0.01;
  open_long(e, 100, 1, std::nullopt, std::nullopt);
  e.exit_controller->begin_position(0, 100.0);
  e.update_exit_controller(bar(1, 100, 120, 99, 118));
  EXPECT_EQ(e.exit_controller->best_price, 120.0);
  EXPECT_EQ(e.exit_controller->bars_in_position, 1u);
  const Bar b = bar(2, 116, 117, 113, 114);
  // The update comes before the check, as the trail is measured from the best price seen. The high
  // of 117 leaves that at 120, so the trail stands at 120 less 5% = 114, and the close of 114
  // meets it.
  e.update_exit_controller(b);
  auto hit = e.check_basic_exits(b);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->reason, ExitReason::StopLoss);
  EXPECT_EQ(hit->price, 114.0);
  auto t = e.close_position_internal(2, hit->reason, hit->price);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->exit_price, 114.0);  // no spread or slippage on a stop
  // The entry pays the market rate and the stop exit the bracket rate: 0.2 + 0.114 = 0.314.
  EXPECT_DOUBLE_EQ(t->commission_amount, 0.002 * 100 + 0.001 * 114);
}

TEST(ExitController, ShortBestPriceTracksTheLow) {
  ExitController ctl;
  ctl.trailing_stop_pct = 10.0;
  Position p{PositionSide::Short, 100, 0, 1, std::nullopt, std::nullopt, -1};
  ctl.begin_position(0, 0.0);  // unset: the first update takes the close, then the low
  ctl.update(p, bar(1, 100, 101, 80, 90));
  EXPECT_EQ(ctl.best_price, 80.0);
  // The trail for a short lies above the low: 80 plus 10% = 88. A close of 87.9 stays below it and
  // 88.5 is past it.
  EXPECT_FALSE(ctl.should_exit(p, bar(2, 87, 88, 86, 87.9), 87.9, 1.0));
  EXPECT_EQ(ctl.should_exit(p, bar(2, 88, 89, 87, 88.5), 88.5, 1.0), ExitReason::StopLoss);
}

TEST(ExitController, NightWindowHours) {
  // The extra 1234 ms puts the timestamp inside the hour, so the hour must come from rounding down
  // and not from an exact match.
  auto hour_ms = [](int h) { return std::int64_t{h} * 3600 * 1000 + 1234; };
  Position p{PositionSide::Long, 100, 0, 1, std::nullopt, std::nullopt, 1};
  ExitController ctl;
  ctl.night_exit = true;  // default 22 to 6
  for (int h = 0; h < 24; ++h) {
    // The window runs over midnight, so the two comparisons are joined with "or". The start hour
    // belongs to it and the end hour does not.
    const bool night = h >= 22 || h < 6;
    EXPECT_EQ(ctl.should_exit(p, bar(hour_ms(h), 1, 1, 1, 100), 100, 1.0).has_value(), night) << h;
  }
  ctl.night_start_hour = 6;
  ctl.night_end_hour = 22;
  for (int h = 0; h < 24; ++h) {
    const bool in = h >= 6 && h < 22;
    EXPECT_EQ(ctl.should_exit(p, bar(hour_ms(h), 1, 1, 1, 100), 100, 1.0).has_value(), in) << h;
  }
  // Equal start and end hours make an empty window, not a whole day.
  ctl.night_start_hour = 5;
  ctl.night_end_hour = 5;
  EXPECT_FALSE(ctl.should_exit(p, bar(hour_ms(5), 1, 1, 1, 100), 100, 1.0));
  // Absent or false switch: no night exits.
  ctl.night_exit = false;
  // A window of 0 to 24 would hold 3 o'clock, so it must be the switch that prevents the exit.
  ctl.night_start_hour = 0;
  ctl.night_end_hour = 24;
  EXPECT_FALSE(ctl.should_exit(p, bar(hour_ms(3), 1, 1, 1, 100), 100, 1.0));
  // Before 1970 the hour is still the UTC hour: -1 ms is 23:59:59.999 on 1969-12-31.
  EXPECT_EQ(utc_hour_of_millis(-1), 23u);
}

TEST(ExitController, TimeBarsLossAndProfitRulesInOrder) {
  Position p{PositionSide::Long, 100, 0, 2, std::nullopt, std::nullopt, 1};
  ExitController ctl;
  ctl.max_time_minutes = 60;
  ctl.begin_position(0, 100);
  // One millisecond short of 60 minutes gives no exit; exactly 60 minutes does.
  EXPECT_FALSE(ctl.should_exit(p, bar(3599999, 1, 1, 1, 100), 100, 1.0));
  EXPECT_EQ(ctl.should_exit(p, bar(3600000, 1, 1, 1, 100), 100, 1.0), ExitReason::MaxTimeReached);
  // Seconds-based data: 3600 seconds is only 0.06 minutes when read as milliseconds.
  EXPECT_FALSE(ctl.should_exit(p, bar(3600, 1, 1, 1, 100), 100, 1.0));
  // A far-off timestamp saturates instead of overflowing.
  ctl.begin_position(std::numeric_limits<std::int64_t>::min(), 100);
  EXPECT_EQ(ctl.should_exit(p, bar(std::numeric_limits<std::int64_t>::max(), 1, 1, 1, 100), 100, 1.0),
            ExitReason::MaxTimeReached);

  // A second controller, so that the time limit set above cannot answer before the rules tested
  // here.
  ExitController rules;
  rules.max_bars = 3;
  rules.max_drawdown_pct = 5.0;
  rules.min_profit_pct = 8.0;
  rules.begin_position(0, 100);
  rules.bars_in_position = 2;
  // Limits are inclusive: 95 is a loss of exactly 5% from 100 and exits, 95.01 is 4.99% and does
  // not, and 108 is a profit of exactly 8%.
  EXPECT_EQ(rules.should_exit(p, bar(1, 1, 1, 1, 95), 95, 1.0), ExitReason::MaxDrawdown);
  EXPECT_FALSE(rules.should_exit(p, bar(1, 1, 1, 1, 95.01), 95.01, 1.0));
  EXPECT_EQ(rules.should_exit(p, bar(1, 1, 1, 1, 108), 108, 1.0), ExitReason::MinProfitReached);
  rules.bars_in_position = 3;  // the bar limit comes first
  EXPECT_EQ(rules.should_exit(p, bar(1, 1, 1, 1, 108), 108, 1.0), ExitReason::MaxBarsReached);
  Position shorted{PositionSide::Short, 100, 0, 2, std::nullopt, std::nullopt, -1};
  // Back to 0, or the bar limit would answer first and hide the loss and profit rules.
  rules.bars_in_position = 0;
  // For a short the signs turn round: a rise to 105 is the 5% loss, a fall to 92 the 8% profit.
  EXPECT_EQ(rules.should_exit(shorted, bar(1, 1, 1, 1, 105), 105, 1.0), ExitReason::MaxDrawdown);
  EXPECT_EQ(rules.should_exit(shorted, bar(1, 1, 1, 1, 92), 92, 1.0), ExitReason::MinProfitReached);
  EXPECT_FALSE(rules.should_exit(Position{}, bar(1, 1, 1, 1, 92), 92, 1.0));
}

TEST(Closing, FeesProfitAndReturns) {
  auto e = plain_engine();
  e.config.bracket_fee_rate = 0.001;
  e.config.market_fee_rate = 0.001;
  open_long(e, 100, 2, 110.0, std::nullopt, 7);
  auto t = e.close_position_internal(9, ExitReason::TakeProfit, 110.0);
  ASSERT_TRUE(t);
  // Fees are taken on both sides: 0.001 * 200 + 0.001 * 220 = 0.42. The gross gain of 20 less 0.42
  // is 19.58, and 19.58 on an entry value of 200 is 9.79 percent.
  EXPECT_DOUBLE_EQ(t->commission_amount, 0.42);
  EXPECT_DOUBLE_EQ(t->pnl, 19.58);
  EXPECT_DOUBLE_EQ(t->returns, 9.79);
  EXPECT_EQ(t->entry_time, 7);
  EXPECT_EQ(t->exit_time, 9);
  EXPECT_EQ(t->side, "long");
  EXPECT_EQ(t->take_profit, 110.0);
  EXPECT_FALSE(t->stop_loss);
  EXPECT_FALSE(e.position.is_open());
  EXPECT_TRUE(e.trades.empty());  // booking is the caller's step
  // The first close emptied the position, so a second one has nothing to return.
  EXPECT_FALSE(e.close_position_internal(10, ExitReason::Signal, 100.0));

  // A signal close pays half the spread: 100 - 100 * 20 / 20000 = 99.9.
  auto f = plain_engine();
  f.config.spread_bps = 20.0;
  open_long(f, 100, 1, std::nullopt, std::nullopt);
  EXPECT_DOUBLE_EQ(f.close_position_internal(1, ExitReason::Signal, 100.0)->exit_price, 99.9);
  open_short(f, 100, 1, std::nullopt, std::nullopt);
  // A short closes by buying, so half the spread is added: 100 + 0.1. EndOfData is charged the
  // spread just like Signal.
  EXPECT_DOUBLE_EQ(f.close_position_internal(1, ExitReason::EndOfData, 100.0)->exit_price, 100.1);
  // Stops and targets fill at the level.
  open_short(f, 100, 1, std::nullopt, 105.0);
  EXPECT_EQ(f.close_position_internal(1, ExitReason::StopLoss, 105.0)->exit_price, 105.0);

  // A negative contract size is recorded as 0 and gives a zero notional: returns 0, not NaN.
  auto g = plain_engine();
  g.config.contract_size = -1.0;
  open_long(g, 100, 1, std::nullopt, std::nullopt);
  // The price moved 20 in the long's favour, so a profit of 0 can come only from the contract
  // size.
  auto z = g.close_position_internal(1, ExitReason::Signal, 120.0);
  EXPECT_EQ(z->contract_size, 0.0);
  EXPECT_EQ(z->returns, 0.0);
  EXPECT_EQ(z->pnl, 0.0);
}

// Booking needs no open position: it adds the trade's pnl to the realized sum and to equity, 1000
// + 25.5 - 5.5 = 1020, and keeps the trade in the list.
TEST(Closing, RecordTradeBooksEquity) {
  auto e = plain_engine(1000.0);
  TradeResult t;
  t.pnl = 25.5;
  e.record_trade(t);
  t.pnl = -5.5;
  e.record_trade(t);
  EXPECT_EQ(e.realized_pnl, 20.0);
  EXPECT_EQ(e.current_equity, 1020.0);
  EXPECT_EQ(e.trades.size(), 2u);
}

}  // namespace
}  // namespace zeph
