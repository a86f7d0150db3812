// Drawdowns, daily returns and the base metrics of a run.
#include "engine/performance.h"

#include <algorithm>
#include <cmath>

#include "base/time_text.h"

namespace zeph {
namespace {

// Points that have both an equity value (after the leading one) and a timestamp.
std::size_t paired_points(std::span<const double> equity_curve, std::span<const std::int64_t> timestamps) {
  const std::size_t after_first = equity_curve.empty() ? 0 : equity_curve.size() - 1;
  return std::min(after_first, timestamps.size());
}

}  // namespace

std::vector<DrawdownPoint> PerformanceCalculator::calculate_drawdown_series(std::span<const double> equity_curve,
                                                                            std::span<const std::int64_t> timestamps,
                                                                            double initial_capital) {
  std::vector<DrawdownPoint> out;
  calculate_drawdown_series_into(out, equity_curve, timestamps, initial_capital);
  return out;
}

void PerformanceCalculator::calculate_drawdown_series_into(std::vector<DrawdownPoint>& out,
                                                           std::span<const double> equity_curve,
                                                           std::span<const std::int64_t> timestamps,
                                                           double initial_capital) {
  const std::size_t m = paired_points(equity_curve, timestamps);
  out.resize(m);
  double peak = initial_capital;
  for (std::size_t i = 0; i < m; ++i) {
    const double v = equity_curve[i + 1];
    if (v > peak) peak = v;
    out[i] = {timestamps[i], peak > 0.0 ? (peak - v) / peak : 0.0};
  }
}

double PerformanceCalculator::calculate_max_drawdown(std::span<const double> equity_curve, double initial_capital) {
  double peak = initial_capital;
  double max_dd = 0.0;
  for (double v : equity_curve) {
    if (v > peak) peak = v;
    const double dd = peak > 0.0 ? (peak - v) / peak : 0.0;
    if (dd > max_dd) max_dd = dd;
  }
  return max_dd;
}

std::vector<DailyReturn> PerformanceCalculator::calculate_daily_returns(std::span<const double> equity_curve,
                                                                        std::span<const std::int64_t> timestamps,
                                                                        double initial_capital) {
  std::vector<DailyReturn> out;
  if (timestamps.empty()) return out;
  const std::size_t m = paired_points(equity_curve, timestamps);

  // One entry per run of bars on the same day, in processing order. Bars are normally in time order, so this is
  // one entry per day; unordered data yields several entries for a day, merged after a stable sort so that the
  // value seen last still wins.
  struct DayEnd {
    std::int64_t day;
    std::int64_t timestamp;  // any instant of the day, for its date text
    double equity;
  };
  std::vector<DayEnd> days;
  for (std::size_t i = 0; i < m; ++i) {
    const std::int64_t day = day_number(timestamps[i]);
    const double v = equity_curve[i + 1];
    if (!days.empty() && days.back().day == day) {
      days.back().equity = v;
    } else {
      days.push_back({day, timestamps[i], v});
    }
  }
  std::stable_sort(days.begin(), days.end(), [](const DayEnd& a, const DayEnd& b) { return a.day < b.day; });

  out.reserve(days.size());
  double prev = initial_capital;
  for (std::size_t k = 0; k < days.size(); ++k) {
    if (k + 1 < days.size() && days[k + 1].day == days[k].day) continue;  // a later entry of the same day wins
    const double v = days[k].equity;
    out.push_back({format_utc_date(days[k].timestamp), prev == 0.0 ? 0.0 : (v - prev) / prev});
    prev = v;
  }
  return out;
}

double PerformanceCalculator::calculate_sharpe_ratio(std::span<const DailyReturn> daily_returns) {
  if (daily_returns.empty()) return 0.0;
  const double n = static_cast<double>(daily_returns.size());
  double sum = 0.0;
  for (const auto& d : daily_returns) sum += d.return_pct;
  const double mean = sum / n;
  double sq = 0.0;
  for (const auto& d : daily_returns) sq += (d.return_pct - mean) * (d.return_pct - mean);
  const double variance = sq / n;
  if (variance > 0.0) return mean / std::sqrt(variance) * 15.874507866387544;  // sqrt(252)
  return 0.0;
}

PerformanceReport PerformanceCalculator::calculate_performance(std::span<const TradeResult> trades,
                                                               std::span<const double> equity_curve,
                                                               std::span<const std::int64_t> timestamps,
                                                               double initial_capital) {
  PerformanceReport r;
  calculate_performance_into(r, trades, equity_curve, timestamps, initial_capital);
  return r;
}

void PerformanceCalculator::calculate_performance_into(PerformanceReport& r, std::span<const TradeResult> trades,
                                                       std::span<const double> equity_curve,
                                                       std::span<const std::int64_t> timestamps,
                                                       double initial_capital) {
  r.metrics.clear();
  r.trade_analysis.clear();
  calculate_drawdown_series_into(r.drawdown_series, equity_curve, timestamps, initial_capital);
  r.daily_returns = calculate_daily_returns(equity_curve, timestamps, initial_capital);
  r.metrics["max_drawdown"] = calculate_max_drawdown(equity_curve, initial_capital);
  r.metrics["sharpe_ratio"] = calculate_sharpe_ratio(r.daily_returns);

  if (!trades.empty()) {
    double win_sum = -0.0, loss_sum = -0.0;
    std::uint64_t wins = 0, losses = 0;
    for (const auto& t : trades) {
      if (t.pnl > 0.0) {
        win_sum += t.pnl;
        ++wins;
      } else if (t.pnl < 0.0) {
        loss_sum += t.pnl;
        ++losses;
      }
    }
    r.trade_analysis["avg_win"] = win_sum / static_cast<double>(std::max<std::uint64_t>(wins, 1));
    r.trade_analysis["avg_loss"] = loss_sum / static_cast<double>(std::max<std::uint64_t>(losses, 1));
  }
}

}  // namespace zeph
