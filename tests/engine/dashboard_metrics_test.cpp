// Dashboard ratios on small equity curves whose figures can be worked out by hand.
#include "engine/dashboard_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "base/number_text.h"

namespace zeph {
namespace {

// Points with the caller's returns (against the previous point), one day apart unless given.
std::vector<EquityPointCli> curve(const std::vector<double>& equity, std::int64_t spacing = 86400) {
  std::vector<EquityPointCli> pts;
  for (std::size_t i = 0; i < equity.size(); ++i) {
    const double r = i == 0 ? 0.0 : equity[i] / equity[i - 1] - 1.0;
    pts.push_back({static_cast<std::int64_t>(i) * spacing, equity[i], r, 0.0});
  }
  return pts;
}

BacktestResult result_with_trades(const std::vector<double>& pnls, double commission) {
  BacktestResult r;
  for (double p : pnls) {
    TradeResult t;
    t.pnl = p;
    r.trades.push_back(t);
  }
  r.total_trades = pnls.size();
  r.total_commission = commission;
  return r;
}

// Value at risk and its tail mean as a full sort of the returns gives them.
void expect_tail_of_full_sort(const PerformanceMetrics& m, const std::vector<EquityPointCli>& pts) {
  std::vector<double> returns;
  for (std::size_t i = 1; i < pts.size(); ++i) returns.push_back(pts[i].returns);
  std::sort(returns.begin(), returns.end());
  const std::size_t k = static_cast<std::size_t>(std::ceil(0.05 * static_cast<double>(returns.size())));
  double worst = 0.0;
  for (std::size_t i = 0; i < k; ++i) worst += returns[i];
  EXPECT_EQ(m.var_95, round_half_away(-returns[k - 1], 4));
  EXPECT_EQ(m.cvar_95, round_half_away(-(worst / static_cast<double>(k)), 4));
}

TEST(DashboardMetrics, DipAndRecoveryCurve) {
  const auto pts = curve({100, 90, 95, 110});
  const auto m = DashboardGenerator::calculate_performance_metrics(result_with_trades({30, -10, -5}, 12.5), pts, 86400);
  EXPECT_EQ(m.total_return, 10.0);
  EXPECT_EQ(m.max_drawdown, 10.0);
  EXPECT_EQ(m.max_drawdown_duration_days, 2.0);
  EXPECT_EQ(m.ulcer_index, round2(std::sqrt((100.0 + 25.0) / 2.0)));  // only the two points below the peak
  EXPECT_EQ(m.profit_factor, 2.0);
  EXPECT_EQ(m.total_commission, 12.5);
  EXPECT_EQ(m.commission_pct_of_capital, 12.5);
  EXPECT_EQ(m.avg_commission_per_trade, 4.17);
  EXPECT_EQ(m.commission_impact_on_returns, 125.0);
  // Three returns: k = 1, the worst return alone.
  EXPECT_EQ(m.var_95, 0.1);
  EXPECT_EQ(m.cvar_95, 0.1);
  // The dip is exactly 10 %, not deeper: no Sterling points.
  EXPECT_EQ(m.sterling_ratio, 0.0);

  const double annual = std::pow(1.1, 365.0 / 3.0) - 1.0;
  EXPECT_EQ(m.annual_return, round2(annual * 100.0));
  EXPECT_EQ(m.calmar_ratio, round2(annual / 0.1));
  EXPECT_EQ(m.treynor_ratio, round2(annual - 0.02));
  EXPECT_EQ(m.jensen_alpha, round_half_away(annual - 0.08, 4));
  EXPECT_EQ(m.burke_ratio, round2(annual / std::sqrt(0.1 * 0.1 + 0.05 * 0.05)));

  const double rf = std::pow(1.02, 1.0 / 365.0) - 1.0;
  const double r1 = -0.1, r2 = 95.0 / 90.0 - 1.0, r3 = 110.0 / 95.0 - 1.0;
  EXPECT_EQ(m.omega_ratio, round2(((r2 - rf) + (r3 - rf)) / (rf - r1)));
  ASSERT_TRUE(m.sharpe_ratio && m.sortino_ratio && m.modified_sharpe_ratio);
  const double mean = (r1 + r2 + r3) / 3.0, mean_e = ((r1 - rf) + (r2 - rf) + (r3 - rf)) / 3.0;
  const double sigma =
      std::sqrt(((r1 - mean) * (r1 - mean) + (r2 - mean) * (r2 - mean) + (r3 - mean) * (r3 - mean)) / 2.0);
  EXPECT_NEAR(*m.sharpe_ratio, std::sqrt(365.0) * mean_e / sigma, 0.005 + 1e-9);
  EXPECT_NEAR(m.volatility, std::sqrt(365.0) * sigma, 1e-6);
  const double down = std::sqrt((r1 - rf) * (r1 - rf) / 3.0);
  EXPECT_NEAR(*m.sortino_ratio, std::sqrt(365.0) * mean_e / down, 0.005 + 1e-9);
}

TEST(DashboardMetrics, TooFewPointsAndFlatCurves) {
  const auto one = DashboardGenerator::calculate_performance_metrics(result_with_trades({}, 3.0), curve({100}), 60);
  EXPECT_FALSE(one.sharpe_ratio || one.sortino_ratio || one.modified_sharpe_ratio);
  EXPECT_EQ(one.total_return, 0.0);
  EXPECT_EQ(one.annual_return, 0.0);
  EXPECT_EQ(one.max_drawdown, 0.0);
  EXPECT_EQ(one.treynor_ratio, 0.0);
  EXPECT_EQ(one.commission_pct_of_capital, 3.0);
  EXPECT_EQ(one.avg_commission_per_trade, 0.0);

  // No point at all: the first equity counts as 1.
  const auto none = DashboardGenerator::calculate_performance_metrics(result_with_trades({}, 0.5), {}, 0);
  EXPECT_EQ(none.commission_pct_of_capital, 50.0);
  EXPECT_EQ(none.ulcer_index, 0.0);

  // A NaN first sample does not pin the running peak: the first real equity takes over (100, then 10 % below).
  EXPECT_EQ(DashboardGenerator::calculate_ulcer_index_from_equity(curve({std::nan(""), 100, 90})), 10.0);

  // Equal returns (exact in binary): no deviation, so no Sharpe and no information ratio; never below the start.
  const auto up = DashboardGenerator::calculate_performance_metrics(result_with_trades({}, 0.0),
                                                                    curve({1, 1.125, 1.265625, 1.423828125}), 86400);
  EXPECT_FALSE(up.sharpe_ratio);
  EXPECT_EQ(up.information_ratio, 0.0);
  EXPECT_EQ(up.max_drawdown, 0.0);
  EXPECT_EQ(up.calmar_ratio, 0.0);
  EXPECT_EQ(up.recovery_factor, 0.0);
  EXPECT_EQ(up.ulcer_index, 0.0);
  EXPECT_FALSE(up.sortino_ratio);  // every return above the risk-free rate
}

TEST(DashboardMetrics, ValueAtRiskOnHundredReturnsAndHourlyAnnualisation) {
  std::vector<EquityPointCli> pts(101);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    pts[i].timestamp = static_cast<std::int64_t>(i) * 3600;
    pts[i].equity = 100.0 + static_cast<double>(i);
    pts[i].returns = i == 0 ? 0.0 : (50.0 - static_cast<double>(i - 1)) / 100.0;  // 0.5 down to -0.49
  }
  const auto m = DashboardGenerator::calculate_performance_metrics(result_with_trades({}, 0.0), pts, 3600);
  // k = 5: the fifth-lowest return and the mean of the five lowest.
  EXPECT_EQ(m.var_95, 0.45);
  EXPECT_EQ(m.cvar_95, 0.47);
  double sum = 0.0;
  for (std::size_t i = 1; i < pts.size(); ++i) sum += pts[i].returns;
  const double mean = sum / 100.0;
  double ss = 0.0;
  for (std::size_t i = 1; i < pts.size(); ++i) ss += (pts[i].returns - mean) * (pts[i].returns - mean);
  EXPECT_EQ(m.volatility, round_half_away(std::sqrt(8760.0) * std::sqrt(ss / 99.0), 6));
}

TEST(DashboardMetrics, KestnerRatio) {
  // Log-equity on a straight line with one bump: a positive slope over a non-zero residual.
  const auto m = DashboardGenerator::calculate_performance_metrics(result_with_trades({}, 0.0),
                                                                   curve({100, 110, 118, 133, 146}), 86400);
  std::vector<double> y = {std::log(100.0), std::log(110.0), std::log(118.0), std::log(133.0), std::log(146.0)};
  double my = 0;
  for (double v : y) my += v / 5.0;
  double sxy = 0, sxx = 0;
  for (int i = 0; i < 5; ++i) {
    sxy += (i - 2.0) * (y[i] - my);
    sxx += (i - 2.0) * (i - 2.0);
  }
  const double b = sxy / sxx;
  double ssr = 0;
  for (int i = 0; i < 5; ++i) ssr += std::pow(y[i] - (my + b * (i - 2.0)), 2);
  EXPECT_NEAR(m.kestner_ratio, std::sqrt(3.0) * b / std::sqrt(ssr / 3.0), 0.005 + 1e-9);
  EXPECT_GT(m.kestner_ratio, 10.0);

  // A non-positive point makes the logarithm undefined: NaN, written as null.
  const auto bad =
      DashboardGenerator::calculate_performance_metrics(result_with_trades({}, 0.0), curve({100, 0, 50}), 86400);
  EXPECT_TRUE(std::isnan(bad.kestner_ratio));
  // Two points: too few for a K-ratio.
  EXPECT_EQ(DashboardGenerator::calculate_performance_metrics(result_with_trades({}, 0.0), curve({100, 120}), 0)
                .kestner_ratio,
            0.0);
}

TEST(DashboardMetrics, OpenDrawdownAndSterlingDepths) {
  // Peak 120 on day 1; below it from day 2 to the end (day 4), never recovered.
  const auto m = DashboardGenerator::calculate_performance_metrics(result_with_trades({}, 0.0),
                                                                   curve({100, 120, 80, 90, 110}), 86400);
  EXPECT_EQ(m.max_drawdown_duration_days, 2.0);
  // Points deeper than 10 %: 80 (-1/3) and 90 (-1/4); 110 (-1/12) is not.
  const double annual = std::pow(110.0 / 100.0, 365.0 / 4.0) - 1.0;
  EXPECT_EQ(m.sterling_ratio, round2(annual / ((40.0 / 120.0 + 30.0 / 120.0) / 2.0)));
  EXPECT_EQ(m.max_drawdown, round2(40.0 / 120.0 * 100.0));
}

// A long curve with flat stretches, repeated returns and a crash: the tail of lowest returns is selected across many
// cuts of its buffer, and lent room must not change a bit. Value at risk is checked against a full sort.
TEST(DashboardMetrics, LongCurveTailAndLentRoomAgree) {
  std::vector<double> equity;
  double e = 1000.0;
  for (int i = 0; i < 6000; ++i) {
    if (i % 7 < 3) e *= 1.0 + 0.013 * std::sin(i * 0.37) - (i % 11 == 0 ? 0.02 : 0.0);
    if (i == 4000) e *= 0.4;
    equity.push_back(e);
  }
  const auto pts = curve(equity, 3600);
  const auto result = result_with_trades({5, -3, 0}, 1.5);
  const auto plain = DashboardGenerator::calculate_performance_metrics(result, pts, 3600);
  const MetricsScratchSize size = DashboardGenerator::scratch_size(pts.size());
  std::vector<double> logs(size.logs, -1.0);
  std::vector<std::int64_t> lowest(size.lowest, 7);
  const auto lent = DashboardGenerator::calculate_performance_metrics(result, pts, 3600, MetricsScratch{logs, lowest});
  const auto bits = [](const PerformanceMetrics& m) {
    std::vector<double> v = {m.total_return,
                             m.annual_return,
                             m.calmar_ratio,
                             m.max_drawdown,
                             m.volatility,
                             m.downside_volatility,
                             m.var_95,
                             m.cvar_95,
                             m.profit_factor,
                             m.recovery_factor,
                             m.ulcer_index,
                             m.information_ratio,
                             m.treynor_ratio,
                             m.tracking_error,
                             m.jensen_alpha,
                             m.max_drawdown_duration_days,
                             m.sterling_ratio,
                             m.burke_ratio,
                             m.omega_ratio,
                             m.kestner_ratio,
                             m.sharpe_ratio.value_or(-1),
                             m.sortino_ratio.value_or(-1),
                             m.modified_sharpe_ratio.value_or(-1)};
    std::vector<std::uint64_t> out;
    for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
    return out;
  };
  EXPECT_EQ(bits(plain), bits(lent));

  expect_tail_of_full_sort(plain, pts);
  EXPECT_GT(plain.cvar_95, plain.var_95);
}

// Curves long enough to be gathered on the pool, with tails of thousands of returns (one mostly falling, one
// mostly rising so that the tail spans both signs): each figure equals the plain computation in point order.
TEST(DashboardMetrics, LongCurvesOnThePoolMatchPlainSums) {
  for (const bool rising : {false, true}) {
    std::vector<double> equity;
    double e = 5000.0;
    for (int i = 0; i < 90'000; ++i) {
      if (rising)
        e *= i % 50 == 0 ? 0.97 : 1.0 + 0.0005 * (1.0 + std::sin(i * 0.11));
      else if (i % 5 < 3)
        e *= 1.0 + 0.01 * std::sin(i * 0.37) - (i % 13 == 0 ? 0.004 : 0.0);
      if (i == 60'000) e *= 0.5;
      equity.push_back(e);
    }
    const auto pts = curve(equity, 3600);
    double deepest = 1.0;
    const auto m = DashboardGenerator::calculate_performance_metrics(result_with_trades({}, 0.0), pts, 3600,
                                                                     MetricsScratch{}, deepest);

    expect_tail_of_full_sort(m, pts);

    double peak = equity[0], plain_deepest = 0.0;
    for (double x : equity) {
      peak = std::max(peak, x);
      plain_deepest = std::min(plain_deepest, (x - peak) / peak);
    }
    EXPECT_EQ(deepest, plain_deepest);
    EXPECT_EQ(m.max_drawdown, round2(-plain_deepest * 100.0));

    const double n = static_cast<double>(equity.size());
    double sx = 0.0, sy = 0.0;
    for (std::size_t i = 0; i < equity.size(); ++i) {
      sx += static_cast<double>(i);
      sy += std::log(equity[i]);
    }
    const double mx = sx / n, my = sy / n;
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < equity.size(); ++i) {
      sxy += (static_cast<double>(i) - mx) * (std::log(equity[i]) - my);
      sxx += (static_cast<double>(i) - mx) * (static_cast<double>(i) - mx);
    }
    const double b = sxy / sxx;
    double ssr = 0.0;
    for (std::size_t i = 0; i < equity.size(); ++i) {
      const double res = std::log(equity[i]) - (my + b * (static_cast<double>(i) - mx));
      ssr += res * res;
    }
    EXPECT_EQ(m.kestner_ratio, round2(std::sqrt(n - 2.0) * b / std::sqrt(ssr / (n - 2.0))));
  }
}

}  // namespace
}  // namespace zeph
