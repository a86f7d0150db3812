// Performance figures of a finished run: drawdown series, daily returns, max drawdown, Sharpe ratio and the
// win/loss averages.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/time_text.h"
#include "engine/records.h"

namespace zeph {

struct PerformanceReport {
  std::vector<DrawdownPoint> drawdown_series;
  MetricMap metrics;         // max_drawdown, sharpe_ratio
  MetricMap trade_analysis;  // avg_win, avg_loss (only with at least one trade)
  std::vector<DailyReturn> daily_returns;
};

// The figures of an equity curve that a run can report without keeping the curve: the max drawdown and the
// end-of-day equity behind the daily returns and the Sharpe ratio. Fed one point at a time, they come out in the
// same arithmetic as the calculator's functions over the whole curve. Reused across runs, it allocates only
// when a run has more days than any before.
class RunningEquityFigures {
 public:
  // A new curve whose leading point is the initial capital.
  void reset(double initial_capital) noexcept;
  // The drawdown part of the figures: the peak so far and the deepest fall from it. A loop feeding many points
  // holds a copy (drawdown_state) and hands it back at its end (set_drawdown_state): kept in the figures, both
  // were reloaded on every point, as the day's stored equity might have been either of them.
  struct Drawdown {
    double peak;
    double max_drawdown;
    void add(double equity) noexcept {
      // Selects rather than branches: whether a point is a new peak, or a new deepest fall, is known only at the
      // end of the chain from the last trade, and a falling curve sets a new deepest fall on about every other
      // point, so branches on either were mispredicted late. At or above the peak the fall is +0, and with a NaN
      // it is NaN: neither raises the maximum, which starts at 0, so every point with a positive peak can divide
      // and take the larger value. NaN keeps the peak.
      peak = equity > peak ? equity : peak;
      if (peak > 0.0) {
        const double dd = (peak - equity) / peak;
        max_drawdown = dd > max_drawdown ? dd : max_drawdown;
      }
    }
  };
  Drawdown drawdown_state() const noexcept { return {peak_, max_drawdown_}; }
  void set_drawdown_state(const Drawdown& d) noexcept {
    peak_ = d.peak;
    max_drawdown_ = d.max_drawdown;
  }
  // The equity after one processed bar and the bar's timestamp.
  void add(std::int64_t timestamp, double equity) {
    Drawdown d = drawdown_state();
    d.add(equity);
    set_drawdown_state(d);
    add_day_end(timestamp, equity);
  }
  // Only the end-of-day part of add, for a caller that works out the drawdowns itself. Forced inline, for the
  // exit optimiser's replay, whose flatten does not reach it (see open_into in engine.h).
  [[gnu::always_inline]] void add_day_end(std::int64_t timestamp, double equity) {
    // Most points fall on the day of the point before: a range check instead of working out the day.
    if (timestamp >= day_first_ && timestamp < day_end_) {
      days_.back().equity = equity;
      return;
    }
    const std::int64_t day = day_number(timestamp);
    if (!days_.empty() && days_.back().day == day) {
      days_.back().equity = equity;
    } else {
      days_.push_back({day, timestamp, equity});
    }
    // The day's bounds in seconds, where they fit; elsewhere the range stays empty and every point works its day out.
    constexpr std::int64_t kSafe = std::int64_t{1} << 46;  // 86400 * 2^46 < 2^63
    if (day > -kSafe && day < kSafe) {
      day_first_ = day * 86400;
      day_end_ = day_first_ + 86400;
    } else {
      day_first_ = 1;
      day_end_ = 0;
    }
  }
  double max_drawdown() const noexcept { return max_drawdown_; }
  double sharpe_ratio();

  // One entry per run of bars on the same day, in processing order (what the daily returns are built from).
  struct DayEnd {
    std::int64_t day;
    std::int64_t timestamp;  // any instant of the day, for its date text
    double equity;
  };

 private:
  // Days in day order, a later entry of the same day winning; calls f(timestamp, return) for each.
  template <class F>
  void for_each_day(F&& f);

  double initial_ = 0.0;
  double peak_ = 0.0;
  double max_drawdown_ = 0.0;
  // Seconds of the last entry's day, [day_first_, day_end_); empty before the first point.
  std::int64_t day_first_ = 1;
  std::int64_t day_end_ = 0;
  std::vector<DayEnd> days_;
  std::vector<double> returns_;
  friend class PerformanceCalculator;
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
