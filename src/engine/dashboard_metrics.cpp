// Dashboard ratios. Summation orders follow the point order so the figures are reproducible bit for bit.
#include "engine/dashboard_metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/number_text.h"
#include "base/numeric.h"

namespace zeph {
namespace {

// Longest stretch below a running peak, in seconds; an open stretch runs to the last point.
double max_drawdown_duration_seconds(std::span<const EquityPointCli> pts) {
  if (pts.empty()) return 0.0;
  double peak = pts[0].equity;
  bool open = false;
  std::int64_t opened = 0;
  double longest = 0.0;
  for (const auto& p : pts) {
    if (p.equity > peak) {
      if (open) {
        longest = std::max(longest, static_cast<double>(saturating_sub(p.timestamp, opened)));
        open = false;
      }
      peak = p.equity;
    } else if (p.equity < peak && !open) {
      open = true;
      opened = p.timestamp;
    }
  }
  if (open) longest = std::max(longest, static_cast<double>(saturating_sub(pts.back().timestamp, opened)));
  return longest;
}

double kestner(std::span<const EquityPointCli> pts) {
  const std::size_t n = pts.size();
  if (n < 3) return 0.0;
  // Equity stays flat while no position is open: one logarithm per change of value, not three per point.
  double last_equity = std::numeric_limits<double>::quiet_NaN(), last_log = 0.0;
  auto log_of = [&](double e) {
    if (!(e == last_equity)) {
      last_equity = e;
      last_log = std::log(e);
    }
    return last_log;
  };
  const double nd = static_cast<double>(n);
  double sx = 0.0, sy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sx += static_cast<double>(i);
    sy += log_of(pts[i].equity);  // a non-positive equity makes the ratio NaN, by design
  }
  const double mx = sx / nd, my = sy / nd;
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = static_cast<double>(i) - mx;
    sxy += dx * (log_of(pts[i].equity) - my);
    sxx += dx * dx;
  }
  const double b = sxx == 0.0 ? 0.0 : sxy / sxx;
  double ssr = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double fit = my + b * (static_cast<double>(i) - mx);
    const double r = log_of(pts[i].equity) - fit;
    ssr += r * r;
  }
  const double dof = nd - 2.0;
  const double mse = ssr / dof;
  // Only a spread of exactly zero (or below) gives 0: an undefined logarithm must show as NaN, not as a ratio.
  if (mse <= 0.0) return 0.0;
  return std::sqrt(dof) * b / std::sqrt(mse);
}

}  // namespace

double DashboardGenerator::calculate_ulcer_index_from_equity(std::span<const EquityPointCli> pts) {
  if (pts.empty()) return 0.0;
  double peak = pts[0].equity;
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& p : pts) {
    // fmax, not std::max: a missing (NaN) first equity must give way to the first real one, not hold the peak
    // at NaN for the whole curve.
    peak = std::fmax(peak, p.equity);
    if (peak > 0.0) {
      const double d = (p.equity - peak) / peak * 100.0;
      if (d < 0.0) {
        sum += d * d;
        ++count;
      }
    }
  }
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

PerformanceMetrics DashboardGenerator::calculate_performance_metrics(const BacktestResult& result,
                                                                     std::span<const EquityPointCli> pts,
                                                                     double bar_spacing_seconds) {
  PerformanceMetrics out;
  const std::size_t n = pts.size();
  const double first = n == 0 ? 1.0 : pts.front().equity;

  // Trades and commissions do not need the curve.
  double gross_profit = 0.0, gross_loss = 0.0;
  for (const auto& t : result.trades) {
    if (t.pnl > 0.0) gross_profit += t.pnl;
    if (t.pnl < 0.0) gross_loss += std::fabs(t.pnl);
  }
  out.profit_factor = round_half_away(gross_loss > 0.0 ? gross_profit / gross_loss : 0.0, 2);
  out.ulcer_index = round_half_away(calculate_ulcer_index_from_equity(pts), 2);
  out.max_drawdown_duration_days = round_half_away(max_drawdown_duration_seconds(pts) / 86400.0, 1);
  const double tc = result.total_commission;
  out.total_commission = round_half_away(tc, 2);
  out.commission_pct_of_capital = round_half_away(first > 0.0 ? tc / first * 100.0 : 0.0, 2);
  out.avg_commission_per_trade =
      round_half_away(result.total_trades > 0 ? tc / static_cast<double>(result.total_trades) : 0.0, 2);

  double total = 0.0;
  if (n > 0 && first > 0.0) total = pts.back().equity / first - 1.0;
  const double impact_base = std::fabs(total * first);
  out.commission_impact_on_returns = round_half_away(impact_base <= 0.01 ? 0.0 : tc / impact_base * 100.0, 2);
  if (n < 2) return out;

  const double days =
      std::max(static_cast<double>(saturating_sub(pts.back().timestamp, pts.front().timestamp)) / 86400.0, 1.0);
  const double annual = std::pow(1.0 + total, 365.0 / days) - 1.0;

  const std::size_t m = n - 1;
  const double md = static_cast<double>(m);
  // The returns are read in place: a copy of one double per bar costs more in fresh pages than every pass here.
  const auto r = [&pts](std::size_t i) { return pts[i + 1].returns; };

  const double periods = bar_spacing_seconds > 0.0 ? 86400.0 / bar_spacing_seconds * 365.0 : md;
  const double ann = std::sqrt(periods);
  const double rf = std::pow(1.02, 1.0 / std::max(periods, 1.0)) - 1.0;

  double sum_r = 0.0, sum_e = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double x = r(i);
    sum_r += x;
    sum_e += x - rf;
  }
  const double mean_r = sum_r / md, mean_e = sum_e / md;
  double ss_r = 0.0, ss_e = 0.0, ss_down = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double x = r(i);
    ss_r += (x - mean_r) * (x - mean_r);
    const double e = x - rf;
    ss_e += (e - mean_e) * (e - mean_e);
    const double dn = std::min(e, 0.0);
    ss_down += dn * dn;
  }
  const double var_r = m > 1 ? ss_r / (md - 1.0) : 0.0;
  const double sigma = std::sqrt(var_r);
  const double sigma_excess = m > 1 ? std::sqrt(ss_e / (md - 1.0)) : 0.0;
  const double down_ms = ss_down / md;
  const double sigma_down = std::sqrt(down_ms);

  if (var_r > 0.0) out.sharpe_ratio = round_half_away(ann * mean_e / sigma, 2);
  if (down_ms > 0.0) out.sortino_ratio = round_half_away(ann * mean_e / sigma_down, 2);

  // Cornish-Fisher value at risk at 95 %, population moments, without the S^2 term.
  {
    const double pop_var = ss_r / md;
    const double s = std::sqrt(pop_var);
    double skew = 0.0, kurt = 0.0;
    if (pop_var > 0.0) {
      double s3 = 0.0, s4 = 0.0;
      for (std::size_t i = 0; i < m; ++i) {
        const double z = (r(i) - mean_r) / s;
        s3 += z * z * z;
        s4 += z * z * z * z;
      }
      skew = s3 / md;
      kurt = s4 / md - 3.0;
    }
    const double z = 1.645 + 1.706025 * skew / 6.0 - 0.4835888750000006 * kurt / 24.0;
    const double mvar = s * std::fabs(z);
    if (mvar > 0.0) out.modified_sharpe_ratio = round_half_away(ann * mean_e / mvar, 2);
  }

  // Per-point drawdowns from a running peak that starts at the first equity.
  double peak = first;
  double max_dd = 0.0, deep_sum = 0.0, sq_sum = 0.0;
  std::size_t deep_count = 0, dd_count = 0;
  for (const auto& p : pts) {
    if (p.equity > peak) peak = p.equity;
    if (!(peak > 0.0)) continue;
    const double dd = (p.equity - peak) / peak;
    if (dd < max_dd) max_dd = dd;
    if (dd < -0.1) {
      deep_sum += std::fabs(dd);
      ++deep_count;
    }
    if (dd < 0.0) {
      sq_sum += dd * dd;
      ++dd_count;
    }
  }
  const double abs_dd = std::fabs(max_dd);

  // The k smallest returns in ascending order, kept in a bounded heap instead of sorting every return; the sum
  // runs in the same order as over a full sort, so the figures are unchanged.
  const auto k = static_cast<std::size_t>(std::max(std::ceil(0.05 * md), 1.0));
  std::vector<double> sorted;
  sorted.reserve(k);
  for (std::size_t i = 0; i < m; ++i) {
    const double x = r(i);
    if (sorted.size() < k) {
      sorted.push_back(x);
      std::push_heap(sorted.begin(), sorted.end(), total_order_less);
    } else if (total_order_less(x, sorted.front())) {
      std::pop_heap(sorted.begin(), sorted.end(), total_order_less);
      sorted.back() = x;
      std::push_heap(sorted.begin(), sorted.end(), total_order_less);
    }
  }
  std::sort_heap(sorted.begin(), sorted.end(), total_order_less);
  double worst = 0.0;
  for (std::size_t i = 0; i < k; ++i) worst += sorted[i];

  double gains = 0.0, shortfall = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double x = r(i);
    if (x > rf) gains += x - rf;
    if (x < rf) shortfall += rf - x;
  }

  out.total_return = round_half_away(total * 100.0, 2);
  out.annual_return = round_half_away(annual * 100.0, 2);
  out.calmar_ratio = round_half_away(abs_dd == 0.0 ? 0.0 : annual / abs_dd, 2);
  out.max_drawdown = round_half_away(abs_dd * 100.0, 2);
  out.volatility = round_half_away(ann * sigma, 6);
  out.downside_volatility = round_half_away(ann * sigma_down, 6);
  out.var_95 = round_half_away(-sorted[k - 1], 4);
  out.cvar_95 = round_half_away(-(worst / static_cast<double>(k)), 4);
  out.recovery_factor = round_half_away(abs_dd == 0.0 ? 0.0 : total / abs_dd, 2);
  out.information_ratio = round_half_away(sigma_excess > 0.0 ? ann * mean_e / sigma_excess : 0.0, 2);
  out.treynor_ratio = round_half_away(annual - 0.02, 2);
  out.tracking_error = round_half_away(ann * sigma_excess, 4);
  out.jensen_alpha = round_half_away(annual - 0.08, 4);
  out.sterling_ratio =
      round_half_away(deep_count == 0 ? 0.0 : annual / (deep_sum / static_cast<double>(deep_count)), 2);
  out.burke_ratio = round_half_away(dd_count == 0 ? 0.0 : annual / std::sqrt(sq_sum), 2);
  out.omega_ratio = round_half_away(shortfall > 0.0 ? gains / shortfall : 0.0, 2);
  out.kestner_ratio = round_half_away(kestner(pts), 2);
  return out;
}

}  // namespace zeph
