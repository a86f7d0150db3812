// Dashboard ratios. Summation orders follow the point order so the figures are reproducible bit for bit.
#include "engine/dashboard_metrics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/number_text.h"
#include "base/numeric.h"

namespace zeph {
namespace {

// The logarithm of an equity, taken once per change of value: equity stays flat while no position is open.
class CachedLog {
 public:
  double operator()(double e) {
    if (!(e == last_)) {
      last_ = e;
      log_ = std::log(e);  // a non-positive equity makes the Kestner ratio NaN, by design
    }
    return log_;
  }

 private:
  double last_ = std::numeric_limits<double>::quiet_NaN();
  double log_ = 0.0;
};

// std::fmax as the peaks use it, without a library call per point: a missing (NaN) first equity must give way to
// the first real one, not hold the peak at NaN for the whole curve. (The sign of a zero peak is never read.)
double missing_aware_max(double peak, double e) { return (e > peak || std::isnan(peak)) ? e : peak; }

// Root mean square of the per-cent depths below the running peak, one point at a time.
struct UlcerSums {
  double peak = 0.0, sum = 0.0;
  std::size_t count = 0;

  double depth_pct(double e) const { return (e - peak) / peak * 100.0; }
  void add_depth(double d) {
    if (d < 0.0) {
      sum += d * d;
      ++count;
    }
  }
  void add(double e) {
    peak = missing_aware_max(peak, e);
    if (peak > 0.0) add_depth(depth_pct(e));
  }
  double value() const { return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count)); }
};

// Longest stretch below a running peak, in seconds; an open stretch runs to the last point.
struct DrawdownDuration {
  double peak = 0.0, longest = 0.0;
  bool open = false;
  std::int64_t opened = 0;

  void add(const EquityPointCli& p) {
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
  double seconds(std::int64_t last_timestamp) const {
    return open ? std::max(longest, static_cast<double>(saturating_sub(last_timestamp, opened))) : longest;
  }
};

// The k smallest of a stream of values in totalOrder. The values are kept as order keys in a buffer of 2k that is
// cut back to its k smallest whenever it fills, so each value costs one integer comparison with the k-th smallest
// so far (a heap costs a sift of log k steps per value that enters).
class SmallestK {
 public:
  SmallestK(std::size_t k, std::span<std::int64_t> lent) : k_(k) {
    if (lent.size() >= 2 * k) {
      buffer_ = lent.first(2 * k);
    } else {
      owned_.resize(2 * k);
      buffer_ = owned_;
    }
  }

  void add(double x) {
    const std::int64_t key = total_order_key(x);
    if (cut_ && key >= threshold_) return;
    buffer_[size_++] = key;
    if (size_ == buffer_.size()) cut();
  }

  // Ascending; at least k values must have been added.
  std::span<const std::int64_t> sorted_keys() {
    if (size_ > k_) cut();
    std::sort(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size_));
    return buffer_.first(size_);
  }

 private:
  void cut() {
    const auto begin = buffer_.begin();
    std::nth_element(begin, begin + static_cast<std::ptrdiff_t>(k_ - 1), begin + static_cast<std::ptrdiff_t>(size_));
    size_ = k_;
    threshold_ = buffer_[k_ - 1];
    cut_ = true;
  }

  std::size_t k_;
  std::vector<std::int64_t> owned_;
  std::span<std::int64_t> buffer_;
  std::size_t size_ = 0;
  std::int64_t threshold_ = 0;
  bool cut_ = false;
};

// How many of the lowest returns value at risk averages over, for m returns.
std::size_t tail_count(std::size_t m) {
  return static_cast<std::size_t>(std::max(std::ceil(0.05 * static_cast<double>(m)), 1.0));
}

std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

}  // namespace

double DashboardGenerator::calculate_ulcer_index_from_equity(std::span<const EquityPointCli> pts) {
  if (pts.empty()) return 0.0;
  UlcerSums u{pts[0].equity};
  for (const auto& p : pts) u.add(p.equity);
  return u.value();
}

// Three passes over the points in all, whatever the number of figures: the first gathers everything that needs no
// mean, the second the squared deviations and the regression slope, the third the higher moments and the
// regression's residuals. Every sum still runs over the points in their order, so each figure keeps its bits.
MetricsScratchSize DashboardGenerator::scratch_size(std::size_t points) {
  if (points < 2) return {};
  return {points, 2 * tail_count(points - 1)};
}

PerformanceMetrics DashboardGenerator::calculate_performance_metrics(const BacktestResult& result,
                                                                     std::span<const EquityPointCli> pts,
                                                                     double bar_spacing_seconds) {
  return calculate_performance_metrics(result, pts, bar_spacing_seconds, MetricsScratch{});
}

PerformanceMetrics DashboardGenerator::calculate_performance_metrics(const BacktestResult& result,
                                                                     std::span<const EquityPointCli> pts,
                                                                     double bar_spacing_seconds,
                                                                     MetricsScratch scratch) {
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
  const double tc = result.total_commission;
  out.total_commission = round_half_away(tc, 2);
  out.commission_pct_of_capital = round_half_away(first > 0.0 ? tc / first * 100.0 : 0.0, 2);
  out.avg_commission_per_trade =
      round_half_away(result.total_trades > 0 ? tc / static_cast<double>(result.total_trades) : 0.0, 2);

  double total = 0.0;
  if (n > 0 && first > 0.0) total = pts.back().equity / first - 1.0;
  const double impact_base = std::fabs(total * first);
  out.commission_impact_on_returns = round_half_away(impact_base <= 0.01 ? 0.0 : tc / impact_base * 100.0, 2);
  if (n < 2) {
    out.ulcer_index = round_half_away(calculate_ulcer_index_from_equity(pts), 2);
    DrawdownDuration duration{first};
    for (const auto& p : pts) duration.add(p);
    out.max_drawdown_duration_days =
        round_half_away(n == 0 ? 0.0 : duration.seconds(pts.back().timestamp) / 86400.0, 1);
    return out;
  }

  const double days =
      std::max(static_cast<double>(saturating_sub(pts.back().timestamp, pts.front().timestamp)) / 86400.0, 1.0);
  const double annual = std::pow(1.0 + total, 365.0 / days) - 1.0;

  // The returns are read in place (return i is point i + 1's): a copy of one double per bar costs more in fresh
  // pages than every pass here.
  const std::size_t m = n - 1;
  const double md = static_cast<double>(m);
  const double nd = static_cast<double>(n);
  const bool kestner = n >= 3;

  const double periods = bar_spacing_seconds > 0.0 ? 86400.0 / bar_spacing_seconds * 365.0 : md;
  const double ann = std::sqrt(periods);
  const double rf = std::pow(1.02, 1.0 / std::max(periods, 1.0)) - 1.0;

  // The k smallest returns, selected without sorting every return; they are summed in ascending order, as over a
  // full sort.
  const std::size_t k = tail_count(m);
  SmallestK smallest(k, scratch.lowest);
  // The logarithms of pass 1 kept for passes 2 and 3 where the caller lends room for them.
  const bool keep_logs = kestner && scratch.logs.size() >= n;

  // Pass 1.
  UlcerSums ulcer{first};
  DrawdownDuration duration{first};
  CachedLog log_of;
  double sum_r = 0.0, sum_e = 0.0, gains = 0.0, shortfall = 0.0;
  double peak = first, max_dd = 0.0, deep_sum = 0.0, sq_sum = 0.0;
  std::size_t deep_count = 0, dd_count = 0;
  double sx = 0.0, sy = 0.0;
  // The depth below the peak is the same while the equity stays flat: divided once per change.
  std::uint64_t depth_equity = bits_of(std::numeric_limits<double>::quiet_NaN()), depth_peak = depth_equity;
  double depth = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const EquityPointCli& p = pts[i];
    duration.add(p);
    // Per-point drawdowns from a running peak that starts at the first equity; the ulcer index keeps a peak of
    // its own (it skips a missing first equity), which is this one whenever it is positive.
    if (p.equity > peak) peak = p.equity;
    ulcer.peak = missing_aware_max(ulcer.peak, p.equity);
    const bool below = peak > 0.0;
    if (below && (bits_of(p.equity) != depth_equity || bits_of(peak) != depth_peak)) {
      depth_equity = bits_of(p.equity);
      depth_peak = bits_of(peak);
      depth = (p.equity - peak) / peak;
    }
    if (ulcer.peak > 0.0)
      ulcer.add_depth(below && bits_of(ulcer.peak) == depth_peak ? depth * 100.0 : ulcer.depth_pct(p.equity));
    if (below) {
      const double dd = depth;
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
    if (kestner) {
      sx += static_cast<double>(i);
      const double ly = log_of(p.equity);
      if (keep_logs) scratch.logs[i] = ly;
      sy += ly;
    }
    if (i == 0) continue;
    const double x = p.returns;
    sum_r += x;
    sum_e += x - rf;
    if (x > rf) gains += x - rf;
    if (x < rf) shortfall += rf - x;
    smallest.add(x);
  }
  const std::span<const std::int64_t> lowest = smallest.sorted_keys();
  double worst = 0.0;
  for (const std::int64_t key : lowest) worst += from_total_order_key(key);
  const double kth_lowest = from_total_order_key(lowest[k - 1]);
  const double abs_dd = std::fabs(max_dd);

  // Pass 2.
  const double mean_r = sum_r / md, mean_e = sum_e / md;
  const double mx = sx / nd, my = sy / nd;
  double ss_r = 0.0, ss_e = 0.0, ss_down = 0.0, sxy = 0.0, sxx = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (kestner) {
      const double dx = static_cast<double>(i) - mx;
      sxy += dx * ((keep_logs ? scratch.logs[i] : log_of(pts[i].equity)) - my);
      sxx += dx * dx;
    }
    if (i == 0) continue;
    const double x = pts[i].returns;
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

  // Pass 3: Cornish-Fisher value at risk at 95 % (population moments, without the S^2 term) and the residuals of
  // the log-equity regression.
  const double pop_var = ss_r / md;
  const double s = std::sqrt(pop_var);
  const bool moments = pop_var > 0.0;
  const double b = sxx == 0.0 ? 0.0 : sxy / sxx;
  double s3 = 0.0, s4 = 0.0, ssr = 0.0, z3 = 0.0, z4 = 0.0;
  std::uint64_t z_of = bits_of(std::numeric_limits<double>::quiet_NaN());
  if (moments || kestner) {
    for (std::size_t i = 0; i < n; ++i) {
      if (kestner) {
        const double fit = my + b * (static_cast<double>(i) - mx);
        const double res = (keep_logs ? scratch.logs[i] : log_of(pts[i].equity)) - fit;
        ssr += res * res;
      }
      if (i == 0 || !moments) continue;
      // A flat stretch repeats its return (0): one division per change of value.
      if (bits_of(pts[i].returns) != z_of) {
        z_of = bits_of(pts[i].returns);
        const double z = (pts[i].returns - mean_r) / s;
        z3 = z * z * z;
        z4 = z * z * z * z;
      }
      s3 += z3;
      s4 += z4;
    }
  }
  double skew = 0.0, kurt = 0.0;
  if (moments) {
    skew = s3 / md;
    kurt = s4 / md - 3.0;
  }
  const double z = 1.645 + 1.706025 * skew / 6.0 - 0.4835888750000006 * kurt / 24.0;
  const double mvar = s * std::fabs(z);
  if (mvar > 0.0) out.modified_sharpe_ratio = round_half_away(ann * mean_e / mvar, 2);

  double kestner_ratio = 0.0;
  if (kestner) {
    const double dof = nd - 2.0;
    const double mse = ssr / dof;
    // Only a spread of exactly zero (or below) gives 0: an undefined logarithm must show as NaN, not as a ratio.
    if (!(mse <= 0.0)) kestner_ratio = std::sqrt(dof) * b / std::sqrt(mse);
  }

  out.ulcer_index = round_half_away(ulcer.value(), 2);
  out.max_drawdown_duration_days = round_half_away(duration.seconds(pts.back().timestamp) / 86400.0, 1);
  out.total_return = round_half_away(total * 100.0, 2);
  out.annual_return = round_half_away(annual * 100.0, 2);
  out.calmar_ratio = round_half_away(abs_dd == 0.0 ? 0.0 : annual / abs_dd, 2);
  out.max_drawdown = round_half_away(abs_dd * 100.0, 2);
  out.volatility = round_half_away(ann * sigma, 6);
  out.downside_volatility = round_half_away(ann * sigma_down, 6);
  out.var_95 = round_half_away(-kth_lowest, 4);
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
  out.kestner_ratio = round_half_away(kestner_ratio, 2);
  return out;
}

}  // namespace zeph
