// Dashboard ratios. Summation orders follow the point order so the figures are reproducible bit for bit.
#include "engine/dashboard_metrics.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/large_buffer.h"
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

// Ascending order of order keys, least significant digit first: the tail of a long curve holds hundreds of
// thousands of keys, which a comparison sort orders several times slower. `spare` is room for as many keys.
void sort_keys(std::span<std::int64_t> keys, std::span<std::int64_t> spare) {
  if (keys.size() < 512 || spare.size() < keys.size()) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  constexpr unsigned kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  // Flipping the sign bit makes the unsigned order the signed one.
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  std::int64_t* from = keys.data();
  std::int64_t* to = spare.data();
  const std::size_t n = keys.size();
  std::vector<std::size_t> count(kBuckets);
  for (unsigned shift = 0; shift < 64; shift += kBits) {
    std::fill(count.begin(), count.end(), 0);
    for (std::size_t i = 0; i < n; ++i)
      ++count[((static_cast<std::uint64_t>(from[i]) ^ kSign) >> shift) & (kBuckets - 1)];
    // A digit that every key shares moves nothing.
    if (std::find(count.begin(), count.end(), n) != count.end()) continue;
    std::size_t at = 0;
    for (std::size_t& c : count) at += std::exchange(c, at);
    for (std::size_t i = 0; i < n; ++i)
      to[count[((static_cast<std::uint64_t>(from[i]) ^ kSign) >> shift) & (kBuckets - 1)]++] = from[i];
    std::swap(from, to);
  }
  if (from != keys.data()) std::copy(from, from + n, keys.data());
}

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
    // The cut leaves the upper half of the buffer free: room for the sort's moves.
    sort_keys(buffer_.first(size_), buffer_.subspan(size_));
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

// `v` when `c` holds, else +0.0, without a branch: the conditions below follow the signs of the returns, a coin
// toss for the branch predictor. Adding the +0.0 leaves a sum that starts at +0.0 unchanged, bit for bit.
double keep_if(bool c, double v) { return std::bit_cast<double>(bits_of(v) & (std::uint64_t{0} - c)); }

// Below this many points the figures are gathered on the calling thread: a task costs more than the work.
constexpr std::size_t kParallelPoints = std::size_t{1} << 15;
constexpr std::size_t kLogChunk = std::size_t{1} << 14;

// Runs the callables at once on the pool for long curves, one after the other for short ones. Each writes only
// its own figures, so the order makes no difference to any bit. Isolated: a thread waiting here never takes up an
// unrelated outer task (a sweep's next run) and so never nests a second run's buffers inside this one.
template <class... F>
void run_all(bool parallel, const F&... f) {
  if (parallel)
    tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(f...); });
  else
    (f(), ...);
}

// Everything measured against a running peak, in one pass: the deepest fall, the Sterling and Burke sums, the
// ulcer index and the longest stretch below a peak.
struct DrawdownFigures {
  double max_dd = 0.0, deep_sum = 0.0, sq_sum = 0.0;
  std::size_t deep_count = 0, dd_count = 0;
  double ulcer = 0.0, duration_seconds = 0.0;
};

DrawdownFigures drawdown_figures(std::span<const EquityPointCli> pts) {
  const double first = pts.front().equity;
  DrawdownFigures f;
  UlcerSums ulcer{first};
  DrawdownDuration duration{first};
  double peak = first;
  // The depth below the peak is the same while the equity stays flat: divided once per change.
  std::uint64_t depth_equity = bits_of(std::numeric_limits<double>::quiet_NaN()), depth_peak = depth_equity;
  double depth = 0.0;
  for (const EquityPointCli& p : pts) {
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
      if (dd < f.max_dd) f.max_dd = dd;
      const bool deep = dd < -0.1;
      f.deep_sum += keep_if(deep, std::fabs(dd));
      f.deep_count += deep;
      const bool under = dd < 0.0;
      f.sq_sum += keep_if(under, dd * dd);
      f.dd_count += under;
    }
  }
  f.ulcer = ulcer.value();
  f.duration_seconds = duration.seconds(pts.back().timestamp);
  return f;
}

// The moments of the returns (return i is point i + 1's) and of their excess over the risk-free rate: three
// passes, as each needs the sums of the one before.
struct ReturnFigures {
  double sum_r = 0.0, sum_e = 0.0, gains = 0.0, shortfall = 0.0;
  double ss_r = 0.0, ss_e = 0.0, ss_down = 0.0;
  double s3 = 0.0, s4 = 0.0;
};

ReturnFigures return_figures(std::span<const EquityPointCli> pts, double rf) {
  ReturnFigures f;
  const std::size_t n = pts.size();
  const double md = static_cast<double>(n - 1);
  for (std::size_t i = 1; i < n; ++i) {
    const double x = pts[i].returns;
    f.sum_r += x;
    f.sum_e += x - rf;
    f.gains += keep_if(x > rf, x - rf);
    f.shortfall += keep_if(x < rf, rf - x);
  }
  const double mean_r = f.sum_r / md, mean_e = f.sum_e / md;
  for (std::size_t i = 1; i < n; ++i) {
    const double x = pts[i].returns;
    f.ss_r += (x - mean_r) * (x - mean_r);
    const double e = x - rf;
    f.ss_e += (e - mean_e) * (e - mean_e);
    const double dn = keep_if(!(0.0 < e), e);  // std::min(e, 0.0)
    f.ss_down += dn * dn;
  }
  // Cornish-Fisher moments (population, around the mean return).
  const double pop_var = f.ss_r / md;
  if (!(pop_var > 0.0)) return f;
  const double s = std::sqrt(pop_var);
  double z3 = 0.0, z4 = 0.0;
  std::uint64_t z_of = bits_of(std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 1; i < n; ++i) {
    // A flat stretch repeats its return (0): one division per change of value.
    if (bits_of(pts[i].returns) != z_of) {
      z_of = bits_of(pts[i].returns);
      const double z = (pts[i].returns - mean_r) / s;
      z3 = z * z * z;
      z4 = z * z * z * z;
    }
    f.s3 += z3;
    f.s4 += z4;
  }
  return f;
}

// The k smallest returns, selected without sorting every return; summed in ascending order, as over a full sort.
struct TailFigures {
  double worst_sum = 0.0, kth_lowest = 0.0;
};

TailFigures tail_figures(std::span<const EquityPointCli> pts, std::size_t k, std::span<std::int64_t> lent) {
  SmallestK smallest(k, lent);
  for (std::size_t i = 1; i < pts.size(); ++i) smallest.add(pts[i].returns);
  TailFigures f;
  const std::span<const std::int64_t> lowest = smallest.sorted_keys();
  for (const std::int64_t key : lowest) f.worst_sum += from_total_order_key(key);
  f.kth_lowest = from_total_order_key(lowest[k - 1]);
  return f;
}

// The Kestner ratio: slope of the least-squares line through the log equities over its standard error. The
// logarithms are taken on the pool (each chunk once per change of value), the sums then run in point order.
double kestner_figure(std::span<const EquityPointCli> pts, std::span<double> lent, bool parallel) {
  const std::size_t n = pts.size();
  std::vector<double, LargeBufferAllocator<double>> owned;
  std::span<double> logs = lent.size() >= n ? lent.first(n) : (owned.resize(n), std::span<double>(owned));
  const auto take_logs = [&](std::size_t from, std::size_t to) {
    CachedLog log_of;
    for (std::size_t i = from; i < to; ++i) logs[i] = log_of(pts[i].equity);
  };
  if (parallel)
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kLogChunk),
                      [&](const tbb::blocked_range<std::size_t>& r) { take_logs(r.begin(), r.end()); });
  else
    take_logs(0, n);

  const double nd = static_cast<double>(n);
  double sx = 0.0, sy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sx += static_cast<double>(i);
    sy += logs[i];
  }
  const double mx = sx / nd, my = sy / nd;
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = static_cast<double>(i) - mx;
    sxy += dx * (logs[i] - my);
    sxx += dx * dx;
  }
  const double b = sxx == 0.0 ? 0.0 : sxy / sxx;
  double ssr = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double fit = my + b * (static_cast<double>(i) - mx);
    const double res = logs[i] - fit;
    ssr += res * res;
  }
  const double dof = nd - 2.0;
  const double mse = ssr / dof;
  // Only a spread of exactly zero (or below) gives 0: an undefined logarithm must show as NaN, not as a ratio.
  return mse <= 0.0 ? 0.0 : std::sqrt(dof) * b / std::sqrt(mse);
}

constexpr double kSecondsPerDay = 86400.0;
constexpr double kDaysPerYear = 365.0;
// The yearly risk-free rate excess returns, Omega and the Treynor ratio are taken against.
constexpr double kRiskFreeYearly = 0.02;
// The yearly return Jensen's alpha is taken against: the run has no market series, so a fixed rate stands in.
constexpr double kBenchmarkYearly = 0.08;
// A curve that made or lost this much or less of its first equity has no commission share of its returns.
constexpr double kLeastProfit = 0.01;
// Cornish-Fisher at 95 %: the normal quantile, z^2 - 1 (the skew term) and 3z - z^3 (the kurtosis term), the
// latter two written out so the figure keeps its bits.
constexpr double kZ95 = 1.645;
constexpr double kSkewTerm = 1.706025;
constexpr double kKurtosisTerm = 0.4835888750000006;

// The figures of the trades and the commissions, which do not need the curve beyond its first equity and its
// total return.
void trade_and_commission_figures(const BacktestResult& result, double first, double total, PerformanceMetrics& out) {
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
  const double impact_base = std::fabs(total * first);
  out.commission_impact_on_returns = round_half_away(impact_base <= kLeastProfit ? 0.0 : tc / impact_base * 100.0, 2);
}

// A curve of fewer than two points has no returns: of the curve's figures only the ulcer index and the drawdown
// duration are taken.
void figures_without_returns(std::span<const EquityPointCli> pts, double first, PerformanceMetrics& out) {
  out.ulcer_index = round_half_away(DashboardGenerator::calculate_ulcer_index_from_equity(pts), 2);
  DrawdownDuration duration{first};
  for (const auto& p : pts) duration.add(p);
  out.max_drawdown_duration_days =
      round_half_away(pts.empty() ? 0.0 : duration.seconds(pts.back().timestamp) / kSecondsPerDay, 1);
}

struct CurveGroups {
  DrawdownFigures dd;
  ReturnFigures rt;
  TailFigures tail;
  double kestner_ratio = 0.0;
};

// Four independent groups of figures (running-peak figures, return moments, the return tail, the log-equity
// regression), each gathered by its own passes over the points; long curves gather them at once on the pool.
// Every sum still runs over the points in their order, so each figure keeps its bits whatever the threads.
CurveGroups curve_groups(std::span<const EquityPointCli> pts, double rf, std::size_t k, MetricsScratch scratch) {
  const bool parallel = pts.size() >= kParallelPoints;
  const bool kestner = pts.size() >= 3;
  CurveGroups g;
  run_all(
      parallel, [&] { g.dd = drawdown_figures(pts); }, [&] { g.rt = return_figures(pts, rf); },
      [&] { g.tail = tail_figures(pts, k, scratch.lowest); },
      [&] {
        if (kestner) g.kestner_ratio = kestner_figure(pts, scratch.logs, parallel);
      });
  return g;
}

// The spreads of the m returns the ratios divide by.
struct ReturnSpreads {
  double mean_e = 0.0;  // mean excess return
  double var_r = 0.0;
  double sigma = 0.0;
  double sigma_excess = 0.0;
  double down_ms = 0.0;  // mean square of the shortfalls
  double sigma_down = 0.0;
};

ReturnSpreads return_spreads(const ReturnFigures& rt, std::size_t m) {
  const double md = static_cast<double>(m);
  ReturnSpreads s;
  s.mean_e = rt.sum_e / md;
  s.var_r = m > 1 ? rt.ss_r / (md - 1.0) : 0.0;
  s.sigma = std::sqrt(s.var_r);
  s.sigma_excess = m > 1 ? std::sqrt(rt.ss_e / (md - 1.0)) : 0.0;
  s.down_ms = rt.ss_down / md;
  s.sigma_down = std::sqrt(s.down_ms);
  return s;
}

// The three ratios that are left out when their deviation is not positive.
void optional_ratios(const ReturnFigures& rt, const ReturnSpreads& s, std::size_t m, double ann,
                     PerformanceMetrics& out) {
  const double md = static_cast<double>(m);
  if (s.var_r > 0.0) out.sharpe_ratio = round_half_away(ann * s.mean_e / s.sigma, 2);
  if (s.down_ms > 0.0) out.sortino_ratio = round_half_away(ann * s.mean_e / s.sigma_down, 2);

  // Cornish-Fisher value at risk at 95 % (population moments, without the S^2 term).
  const double pop_var = rt.ss_r / md;
  const double sd = std::sqrt(pop_var);
  double skew = 0.0, kurt = 0.0;
  if (pop_var > 0.0) {
    skew = rt.s3 / md;
    kurt = rt.s4 / md - 3.0;
  }
  const double z = kZ95 + kSkewTerm * skew / 6.0 - kKurtosisTerm * kurt / 24.0;
  const double mvar = sd * std::fabs(z);
  if (mvar > 0.0) out.modified_sharpe_ratio = round_half_away(ann * s.mean_e / mvar, 2);
}

// The figures of the curve's drawdowns, spreads and tail; `total` and `annual` are its returns as fractions.
void curve_figures(const CurveGroups& g, const ReturnSpreads& s, double total, double annual, double ann, std::size_t k,
                   PerformanceMetrics& out) {
  const DrawdownFigures& dd = g.dd;
  const double abs_dd = std::fabs(dd.max_dd);
  out.ulcer_index = round_half_away(dd.ulcer, 2);
  out.max_drawdown_duration_days = round_half_away(dd.duration_seconds / kSecondsPerDay, 1);
  out.total_return = round_half_away(total * 100.0, 2);
  out.annual_return = round_half_away(annual * 100.0, 2);
  out.calmar_ratio = round_half_away(abs_dd == 0.0 ? 0.0 : annual / abs_dd, 2);
  out.max_drawdown = round_half_away(abs_dd * 100.0, 2);
  out.volatility = round_half_away(ann * s.sigma, 6);
  out.downside_volatility = round_half_away(ann * s.sigma_down, 6);
  out.var_95 = round_half_away(-g.tail.kth_lowest, 4);
  out.cvar_95 = round_half_away(-(g.tail.worst_sum / static_cast<double>(k)), 4);
  out.recovery_factor = round_half_away(abs_dd == 0.0 ? 0.0 : total / abs_dd, 2);
  out.information_ratio = round_half_away(s.sigma_excess > 0.0 ? ann * s.mean_e / s.sigma_excess : 0.0, 2);
  out.treynor_ratio = round_half_away(annual - kRiskFreeYearly, 2);
  out.tracking_error = round_half_away(ann * s.sigma_excess, 4);
  out.jensen_alpha = round_half_away(annual - kBenchmarkYearly, 4);
  out.sterling_ratio =
      round_half_away(dd.deep_count == 0 ? 0.0 : annual / (dd.deep_sum / static_cast<double>(dd.deep_count)), 2);
  out.burke_ratio = round_half_away(dd.dd_count == 0 ? 0.0 : annual / std::sqrt(dd.sq_sum), 2);
  out.omega_ratio = round_half_away(g.rt.shortfall > 0.0 ? g.rt.gains / g.rt.shortfall : 0.0, 2);
  out.kestner_ratio = round_half_away(g.kestner_ratio, 2);
}

}  // namespace

double DashboardGenerator::calculate_ulcer_index_from_equity(std::span<const EquityPointCli> pts) {
  if (pts.empty()) return 0.0;
  UlcerSums u{pts[0].equity};
  for (const auto& p : pts) u.add(p.equity);
  return u.value();
}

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
  double deepest = 0.0;
  return calculate_performance_metrics(result, pts, bar_spacing_seconds, scratch, deepest);
}

PerformanceMetrics DashboardGenerator::calculate_performance_metrics(const BacktestResult& result,
                                                                     std::span<const EquityPointCli> pts,
                                                                     double bar_spacing_seconds, MetricsScratch scratch,
                                                                     double& deepest_fraction) {
  PerformanceMetrics out;
  deepest_fraction = 0.0;
  const std::size_t n = pts.size();
  const double first = n == 0 ? 1.0 : pts.front().equity;
  double total = 0.0;
  if (n > 0 && first > 0.0) total = pts.back().equity / first - 1.0;
  trade_and_commission_figures(result, first, total, out);
  if (n < 2) {
    figures_without_returns(pts, first, out);
    return out;
  }

  const double days =
      std::max(static_cast<double>(saturating_sub(pts.back().timestamp, pts.front().timestamp)) / kSecondsPerDay, 1.0);
  const double annual = std::pow(1.0 + total, kDaysPerYear / days) - 1.0;
  const std::size_t m = n - 1;
  const double periods =
      bar_spacing_seconds > 0.0 ? kSecondsPerDay / bar_spacing_seconds * kDaysPerYear : static_cast<double>(m);
  const double ann = std::sqrt(periods);
  const double rf = std::pow(1.0 + kRiskFreeYearly, 1.0 / std::max(periods, 1.0)) - 1.0;
  const std::size_t k = tail_count(m);

  const CurveGroups groups = curve_groups(pts, rf, k, scratch);
  deepest_fraction = groups.dd.max_dd;
  const ReturnSpreads spreads = return_spreads(groups.rt, m);
  optional_ratios(groups.rt, spreads, m, ann, out);
  curve_figures(groups, spreads, total, annual, ann, k, out);
  return out;
}

}  // namespace zeph
