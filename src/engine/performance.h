// Performance figures of a finished run: drawdown series, daily returns, max drawdown, Sharpe ratio and the
// win/loss averages.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/records.h"

namespace zeph {

struct PerformanceReport {
  std::vector<DrawdownPoint> drawdown_series;
  MetricMap metrics;         // max_drawdown, sharpe_ratio
  MetricMap trade_analysis;  // avg_win, avg_loss (only with at least one trade)
  std::vector<DailyReturn> daily_returns;
};

// Stateless. The equity curve starts with the initial point; timestamp i pairs with equity point i + 1.
class PerformanceCalculator {
 public:
  static PerformanceReport calculate_performance(std::span<const TradeResult> trades,
                                                 std::span<const double> equity_curve,
                                                 std::span<const std::int64_t> timestamps, double initial_capital);
  // The same figures into `out`, whose drawdown series keeps its capacity: a caller that runs many times fills
  // the same memory again.
  static void calculate_performance_into(PerformanceReport& out, std::span<const TradeResult> trades,
                                         std::span<const double> equity_curve,
                                         std::span<const std::int64_t> timestamps, double initial_capital);

  // End-of-day equity per UTC day (timestamps read as Unix seconds), in day order; the first day is measured
  // from the initial capital.
  static std::vector<DailyReturn> calculate_daily_returns(std::span<const double> equity_curve,
                                                          std::span<const std::int64_t> timestamps,
                                                          double initial_capital);

  static std::vector<DrawdownPoint> calculate_drawdown_series(std::span<const double> equity_curve,
                                                              std::span<const std::int64_t> timestamps,
                                                              double initial_capital);
  static void calculate_drawdown_series_into(std::vector<DrawdownPoint>& out, std::span<const double> equity_curve,
                                             std::span<const std::int64_t> timestamps, double initial_capital);
  static double calculate_max_drawdown(std::span<const double> equity_curve, double initial_capital);
  static double calculate_sharpe_ratio(std::span<const DailyReturn> daily_returns);
};

}  // namespace zeph
