// Drawdowns, daily returns and the base metrics of a run.
#include "engine/performance.h"

#include <algorithm>
#include <cmath>

#include "base/time_text.h"
#include "engine/drawdown.h"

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
  // Filled by appending: a resize would first write every point as zero, a second pass over memory that on
  // long histories is mostly fresh.
  out.clear();
  out.reserve(m);
  RunningDrawdown drawdown(initial_capital);
  for (std::size_t i = 0; i < m; ++i) out.push_back({timestamps[i], drawdown.add(equity_curve[i + 1])});
}

double PerformanceCalculator::calculate_max_drawdown(std::span<const double> equity_curve, double initial_capital) {
  RunningDrawdown drawdown(initial_capital);
  for (double v : equity_curve) drawdown.add(v);
  return drawdown.deepest;
}

namespace {

template <class Get>
double sharpe_of(std::size_t n_days, Get&& get) {
  if (n_days == 0) return 0.0;
  const double n = static_cast<double>(n_days);
  double sum = 0.0;
  for (std::size_t k = 0; k < n_days; ++k) sum += get(k);
  const double mean = sum / n;
  double sq = 0.0;
  for (std::size_t k = 0; k < n_days; ++k) sq += (get(k) - mean) * (get(k) - mean);
  const double variance = sq / n;
  if (variance > 0.0) return mean / std::sqrt(variance) * 15.874507866387544;  // sqrt(252)
  return 0.0;
}

}  // namespace

void RunningEquityFigures::reset(double initial_capital) noexcept {
  initial_ = initial_capital;
  peak_ = initial_capital;
  max_drawdown_ = 0.0;  // the leading point is its own peak
  day_first_ = 1;
  day_end_ = 0;
  days_.clear();
}

template <class F>
void RunningEquityFigures::for_each_day(F&& f) {
  // Bars are normally in time order, so this is one entry per day already; unordered data yields several entries
  // for a day, merged after a stable sort so that the value seen last still wins.
  // Sorted already in the usual case: a stable sort of sorted days leaves them as they are, and at one bar a
  // day the sort (with its buffer) cost a grid point more than its whole run.
  const auto by_day = [](const DayEnd& a, const DayEnd& b) { return a.day < b.day; };
  if (!std::is_sorted(days_.begin(), days_.end(), by_day)) std::stable_sort(days_.begin(), days_.end(), by_day);
  day_first_ = 1;  // the last entry may have moved: a later point looks its day up again
  day_end_ = 0;
  double prev = initial_;
  for (std::size_t k = 0; k < days_.size(); ++k) {
    if (k + 1 < days_.size() && days_[k + 1].day == days_[k].day) continue;
    const double v = days_[k].equity;
    f(days_[k].timestamp, prev == 0.0 ? 0.0 : (v - prev) / prev);
    prev = v;
  }
}

double RunningEquityFigures::sharpe_ratio() {
  returns_.clear();
  for_each_day([&](std::int64_t, double r) { returns_.push_back(r); });
  return sharpe_of(returns_.size(), [&](std::size_t k) { return returns_[k]; });
}

std::vector<DailyReturn> PerformanceCalculator::calculate_daily_returns(std::span<const double> equity_curve,
                                                                        std::span<const std::int64_t> timestamps,
                                                                        double initial_capital) {
  std::vector<DailyReturn> out;
  if (timestamps.empty()) return out;
  const std::size_t m = paired_points(equity_curve, timestamps);
  RunningEquityFigures figures;
  figures.reset(initial_capital);
  for (std::size_t i = 0; i < m; ++i) figures.add(timestamps[i], equity_curve[i + 1]);
  out.reserve(figures.days_.size());
  figures.for_each_day([&](std::int64_t t, double r) { out.push_back({format_utc_date(t), r}); });
  return out;
}


double PerformanceCalculator::calculate_sharpe_ratio(std::span<const DailyReturn> daily_returns) {
  return sharpe_of(daily_returns.size(), [&](std::size_t k) { return daily_returns[k].return_pct; });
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
  const std::size_t m = paired_points(equity_curve, timestamps);
  if (m > 0 && equity_curve.size() == m + 1) {
    // Every point has its timestamp (a run's own curve): the drawdown series, its maximum and the day ends in
    // one pass. The leading point's drawdown is 0 (or NaN for a non-finite capital), which never raises the
    // maximum, so the maximum over the series is the maximum over the whole curve.
    r.drawdown_series.resize(m);
    DrawdownPoint* out = r.drawdown_series.data();
    RunningEquityFigures days;
    days.reset(initial_capital);
    RunningDrawdown drawdown(initial_capital);
    for (std::size_t i = 0; i < m; ++i) {
      const double v = equity_curve[i + 1];
      out[i] = {timestamps[i], drawdown.add(v)};
      days.add_day_end(timestamps[i], v);
    }
    const double max_dd = drawdown.deepest;
    r.daily_returns.clear();
    r.daily_returns.reserve(days.days_.size());
    days.for_each_day([&](std::int64_t t, double ret) { r.daily_returns.push_back({format_utc_date(t), ret}); });
    r.metrics["max_drawdown"] = max_dd;
  } else {
    calculate_drawdown_series_into(r.drawdown_series, equity_curve, timestamps, initial_capital);
    r.daily_returns = calculate_daily_returns(equity_curve, timestamps, initial_capital);
    r.metrics["max_drawdown"] = calculate_max_drawdown(equity_curve, initial_capital);
  }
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
