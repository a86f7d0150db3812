// Drawdown series, max drawdown, daily returns, Sharpe ratio and the win/loss averages.
#include "engine/performance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zeph {
namespace {

TEST(Performance, DrawdownSeriesSkipsTheLeadingPoint) {
  std::vector<double> eq = {100, 110, 99};
  std::vector<std::int64_t> ts = {10, 20};
  auto dd = PerformanceCalculator::calculate_drawdown_series(eq, ts, 100);
  ASSERT_EQ(dd.size(), 2u);
  EXPECT_EQ(dd[0].timestamp, 10);
  EXPECT_EQ(dd[0].drawdown, 0.0);
  EXPECT_EQ(dd[1].timestamp, 20);
  EXPECT_DOUBLE_EQ(dd[1].drawdown, 0.1);
  EXPECT_DOUBLE_EQ(PerformanceCalculator::calculate_max_drawdown(eq, 100), 0.1);
  EXPECT_EQ(PerformanceCalculator::calculate_max_drawdown({}, 100), 0.0);
  // The peak starts at the initial capital, even above the first point; a non-positive peak counts 0.
  EXPECT_DOUBLE_EQ(PerformanceCalculator::calculate_max_drawdown(std::vector<double>{80, 90}, 100), 0.2);
  EXPECT_EQ(PerformanceCalculator::calculate_max_drawdown(std::vector<double>{-5, -10}, 0), 0.0);
}

TEST(Performance, DailyReturnsUseEndOfDayEquityFromInitialCapital) {
  std::vector<double> eq = {100, 101, 102, 99};
  std::vector<std::int64_t> ts = {0, 3600, 86400};
  auto d = PerformanceCalculator::calculate_daily_returns(eq, ts, 100);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].date, "1970-01-01");
  EXPECT_DOUBLE_EQ(d[0].return_pct, 0.02);
  EXPECT_EQ(d[1].date, "1970-01-02");
  EXPECT_DOUBLE_EQ(d[1].return_pct, (99.0 - 102.0) / 102.0);
}

TEST(Performance, DailyReturnDayBoundaries) {
  // 86399 is the last second of day 0, -1 the last second of 1969-12-31, -86400 its first.
  std::vector<std::int64_t> ts = {-86401, -86400, -1, 0, 86399, 86400};
  std::vector<double> eq = {100, 1, 2, 3, 4, 5, 6};
  auto d = PerformanceCalculator::calculate_daily_returns(eq, ts, 100);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].date, "1969-12-30");
  EXPECT_EQ(d[1].date, "1969-12-31");
  EXPECT_EQ(d[2].date, "1970-01-01");
  EXPECT_EQ(d[3].date, "1970-01-02");
  EXPECT_DOUBLE_EQ(d[0].return_pct, (1.0 - 100.0) / 100.0);
  EXPECT_DOUBLE_EQ(d[1].return_pct, (3.0 - 1.0) / 1.0);
  EXPECT_DOUBLE_EQ(d[2].return_pct, (5.0 - 3.0) / 3.0);
  EXPECT_DOUBLE_EQ(d[3].return_pct, (6.0 - 5.0) / 5.0);
}

TEST(Performance, DailyReturnsFollowDayOrderNotTextOrder) {
  // Year 10000 sorts before year 9999 as text; by day number it comes after. Unordered input is put in day order
  // and the value seen last for a day is its end-of-day equity.
  const std::int64_t y9999 = 253402214400;  // 9999-12-31T00:00:00Z
  const std::int64_t y10000 = y9999 + 86400;
  std::vector<std::int64_t> ts = {y10000, y9999, y9999 + 10, y10000 + 5};
  std::vector<double> eq = {100, 110, 120, 130, 140};
  auto d = PerformanceCalculator::calculate_daily_returns(eq, ts, 100);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].date, "9999-12-31");
  EXPECT_DOUBLE_EQ(d[0].return_pct, 0.3);  // 130: the last value seen for that day
  EXPECT_EQ(d[1].date, "+10000-01-01");
  EXPECT_DOUBLE_EQ(d[1].return_pct, (140.0 - 130.0) / 130.0);

  // Extreme timestamps neither overflow nor collapse into one day.
  std::vector<std::int64_t> far = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  auto e = PerformanceCalculator::calculate_daily_returns(std::vector<double>{1, 2, 3}, far, 1);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_NE(e[0].date, e[1].date);
}

TEST(Performance, DailyReturnsEdgeCases) {
  EXPECT_TRUE(PerformanceCalculator::calculate_daily_returns(std::vector<double>{100}, {}, 100).empty());
  // A zero previous value gives 0, not a division by zero.
  auto d = PerformanceCalculator::calculate_daily_returns(std::vector<double>{0, 5}, std::vector<std::int64_t>{1}, 0);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].return_pct, 0.0);
  // Millisecond timestamps read as seconds: each bar lands on its own far-future day.
  std::vector<std::int64_t> ms = {1700000000000, 1700000060000, 1700000120000};
  auto m = PerformanceCalculator::calculate_daily_returns(std::vector<double>{1, 1, 1, 1}, ms, 1);
  EXPECT_EQ(m.size(), 3u);
}

TEST(Performance, SharpeRatio) {
  EXPECT_EQ(PerformanceCalculator::calculate_sharpe_ratio({}), 0.0);
  std::vector<DailyReturn> one = {{"1970-01-01", 0.05}};
  EXPECT_EQ(PerformanceCalculator::calculate_sharpe_ratio(one), 0.0);
  // Returns 0.01 and 0.03: mean 0.02, population deviation 0.01, so 2 * sqrt(252).
  std::vector<DailyReturn> two = {{"a", 0.01}, {"b", 0.03}};
  EXPECT_NEAR(PerformanceCalculator::calculate_sharpe_ratio(two), 2.0 * std::sqrt(252.0), 1e-9);
}

TEST(Performance, TradeAveragesAndTheirAbsence) {
  auto trade = [](double pnl) {
    TradeResult t;
    t.pnl = pnl;
    return t;
  };
  std::vector<double> eq = {100};
  auto none = PerformanceCalculator::calculate_performance({}, eq, {}, 100);
  EXPECT_TRUE(none.trade_analysis.empty());
  EXPECT_EQ(none.metrics.at("max_drawdown"), 0.0);
  EXPECT_EQ(none.metrics.at("sharpe_ratio"), 0.0);

  std::vector<TradeResult> mixed = {trade(5), trade(-2), trade(0)};
  auto r = PerformanceCalculator::calculate_performance(mixed, eq, {}, 100);
  EXPECT_EQ(r.trade_analysis.at("avg_win"), 5.0);
  EXPECT_EQ(r.trade_analysis.at("avg_loss"), -2.0);

  std::vector<TradeResult> winners = {trade(3), trade(5)};
  r = PerformanceCalculator::calculate_performance(winners, eq, {}, 100);
  EXPECT_EQ(r.trade_analysis.at("avg_win"), 4.0);
  EXPECT_EQ(r.trade_analysis.at("avg_loss"), 0.0);
  EXPECT_TRUE(std::signbit(r.trade_analysis.at("avg_loss")));
}

}  // namespace
}  // namespace zeph
