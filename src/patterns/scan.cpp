// Vector lanes through GCC's vector extension: elementwise IEEE operations, each lane one window. The kernel is
// compiled three times (SSE2, the baseline; AVX; AVX-512) and the widest one the processor runs is picked once.
// Subtraction, division, multiplication, addition and the square root are correctly rounded at every width, and
// with contraction off no lane ever fuses a multiply into an add, so every width gives the scalar loop's bits.
#include "patterns/scan.h"

// The lane types never cross an interface of this file, so the ABI note about passing them is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/numeric.h"
#include "patterns/measures.h"

namespace zeph {

namespace {

using namespace pattern_detail;

typedef double Lanes2 __attribute__((vector_size(2 * sizeof(double))));
typedef double Lanes4 __attribute__((vector_size(4 * sizeof(double))));
typedef double Lanes8 __attribute__((vector_size(8 * sizeof(double))));

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every lane x. Only outside the inner loops: there a scalar operand, which the vector operation broadcasts
// itself, compiles to far less than a built vector in the wider targets.
template <class V, std::size_t W>
[[gnu::always_inline]] inline V splat(double x) {
  static_assert(W == 2 || W == 4 || W == 8);
  if constexpr (W == 2) {
    return V{x, x};
  } else if constexpr (W == 4) {
    return V{x, x, x, x};
  } else {
    return V{x, x, x, x, x, x, x, x};
  }
}

// Lane j reads p[j * stride]: the value at the same offset of the next window.
template <class V, std::size_t W, bool Contiguous>
[[gnu::always_inline]] inline V load(const double* p, std::size_t stride) {
  V v;
  if constexpr (Contiguous) {
    std::memcpy(&v, p, sizeof(v));
  } else {
#pragma GCC unroll 8
    for (std::size_t j = 0; j < W; ++j) v[j] = p[j * stride];
  }
  return v;
}

// One window alone: exactly the operations of the lanes.
double score_one(const double* series, const double* q, std::size_t n, std::size_t start, const WindowStats* stats) {
  const double* x = series + start;
  double mean, sd;
  if (stats) {
    mean = stats->mean[start];
    sd = stats->deviation[start];
  } else {
    mean = window_mean(x, n);
    sd = window_deviation(x, n, mean);
  }
  if (!usable_deviation(sd)) return kNaN;
  return window_score(q, x, n, mean, sd);
}

// The mean and deviation of G x W windows side by side, lane (g, j) the window at base[g] + j * stride. Several
// groups keep several independent sums in flight, so the additions of a pass overlap instead of waiting on each
// other.
template <class V, std::size_t W, std::size_t G, bool Contiguous>
[[gnu::always_inline]] inline void lane_stats(const double* const* base, std::size_t n, std::size_t stride, V* mean,
                                              V* sd) {
  const V count = splat<V, W>(static_cast<double>(n));
  V acc[G];
#pragma GCC unroll 8
  for (std::size_t g = 0; g < G; ++g) acc[g] = splat<V, W>(0.0);
  for (std::size_t i = 0; i < n; ++i)
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) acc[g] += load<V, W, Contiguous>(base[g] + i, stride);
#pragma GCC unroll 8
  for (std::size_t g = 0; g < G; ++g) {
    mean[g] = acc[g] / count;
    acc[g] = splat<V, W>(0.0);
  }
  for (std::size_t i = 0; i < n; ++i)
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      const V d = load<V, W, Contiguous>(base[g] + i, stride) - mean[g];
      acc[g] += d * d;
    }
  for (std::size_t g = 0; g < G; ++g) {
    const V var = acc[g] / count;
    for (std::size_t j = 0; j < W; ++j) sd[g][j] = std::sqrt(var[j]);
  }
}

// Scores of G x W windows, lane (g, j) the window starting at first + (g * W + j) * stride.
template <class V, std::size_t W, std::size_t G, bool Contiguous>
[[gnu::always_inline]] inline void score_lanes(const double* series, const double* q, std::size_t n, std::size_t first,
                                               std::size_t stride, const WindowStats* stats, double* out) {
  const double* base[G];
#pragma GCC unroll 8
  for (std::size_t g = 0; g < G; ++g) base[g] = series + first + g * W * stride;
  V mean[G] = {}, sd[G] = {};
  if (stats) {
    for (std::size_t g = 0; g < G; ++g)
      for (std::size_t j = 0; j < W; ++j) {
        mean[g][j] = stats->mean[first + (g * W + j) * stride];
        sd[g][j] = stats->deviation[first + (g * W + j) * stride];
      }
  } else {
    lane_stats<V, W, G, Contiguous>(base, n, stride, mean, sd);
  }
  V dot[G];
#pragma GCC unroll 8
  for (std::size_t g = 0; g < G; ++g) dot[g] = splat<V, W>(0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // A scalar operand is broadcast by the multiplication itself (a product does not depend on operand order).
    const double qi = q[i];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g)
      dot[g] += ((load<V, W, Contiguous>(base[g] + i, stride) - mean[g]) / sd[g]) * qi;
  }
  const V count = splat<V, W>(static_cast<double>(n));
  for (std::size_t g = 0; g < G; ++g) {
    const V score = dot[g] / count;
    for (std::size_t j = 0; j < W; ++j) out[g * W + j] = usable_deviation(sd[g][j]) ? clamp_similarity(score[j]) : kNaN;
  }
}

// One pass over i for up to three consecutive blocks at different stages: the sums of the newest (S1), the squared
// deviations of the one before (S2), the scores of the one before that (S3). The score stage waits on the divider;
// the other two stages' additions fill the time it leaves, instead of running as passes of their own.
template <class V, std::size_t W, std::size_t G, bool S1, bool S2, bool S3>
[[gnu::always_inline]] inline void staged_pass(const double* p1, const double* p2, const double* p3, const double* q,
                                               std::size_t n, V* sum, V* ss, const V* mean2, V* dot, const V* mean3,
                                               const V* sd3) {
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (S1) {
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) sum[g] += load<V, W, true>(p1 + g * W + i, 1);
    }
    if constexpr (S2) {
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) {
        const V d = load<V, W, true>(p2 + g * W + i, 1) - mean2[g];
        ss[g] += d * d;
      }
    }
    if constexpr (S3) {
      const double qi = q[i];
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) dot[g] += ((load<V, W, true>(p3 + g * W + i, 1) - mean3[g]) / sd3[g]) * qi;
    }
  }
}

// `blocks` blocks of G x W consecutive windows from `first` (stride 1, no shared statistics), each window through
// exactly the three passes of score_lanes, the passes of neighbouring blocks interleaved.
template <class V, std::size_t W, std::size_t G>
[[gnu::always_inline]] inline void score_staged(const double* series, const double* q, std::size_t n, std::size_t first,
                                                std::size_t blocks, double* out) {
  constexpr std::size_t B = G * W;
  const V count = splat<V, W>(static_cast<double>(n));
  V mean2[G] = {}, mean3[G] = {}, sd3[G] = {};
  for (std::size_t t = 0; t < blocks + 2; ++t) {
    const bool s1 = t < blocks, s2 = t >= 1 && t <= blocks, s3 = t >= 2;
    const double* p1 = s1 ? series + first + t * B : nullptr;
    const double* p2 = s2 ? series + first + (t - 1) * B : nullptr;
    const double* p3 = s3 ? series + first + (t - 2) * B : nullptr;
    V sum[G], ss[G], dot[G];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) sum[g] = ss[g] = dot[g] = splat<V, W>(0.0);
    switch ((s1 ? 1 : 0) | (s2 ? 2 : 0) | (s3 ? 4 : 0)) {
      case 7:
        staged_pass<V, W, G, true, true, true>(p1, p2, p3, q, n, sum, ss, mean2, dot, mean3, sd3);
        break;
      case 1:
        staged_pass<V, W, G, true, false, false>(p1, p2, p3, q, n, sum, ss, mean2, dot, mean3, sd3);
        break;
      case 2:
        staged_pass<V, W, G, false, true, false>(p1, p2, p3, q, n, sum, ss, mean2, dot, mean3, sd3);
        break;
      case 3:
        staged_pass<V, W, G, true, true, false>(p1, p2, p3, q, n, sum, ss, mean2, dot, mean3, sd3);
        break;
      case 4:
        staged_pass<V, W, G, false, false, true>(p1, p2, p3, q, n, sum, ss, mean2, dot, mean3, sd3);
        break;
      case 6:
        staged_pass<V, W, G, false, true, true>(p1, p2, p3, q, n, sum, ss, mean2, dot, mean3, sd3);
        break;
      default:
        break;
    }
    if (s3) {
      double* o = out + (t - 2) * B;
      for (std::size_t g = 0; g < G; ++g) {
        const V score = dot[g] / count;
        for (std::size_t j = 0; j < W; ++j)
          o[g * W + j] = usable_deviation(sd3[g][j]) ? clamp_similarity(score[j]) : kNaN;
      }
    }
    if (s2)
      for (std::size_t g = 0; g < G; ++g) {
        mean3[g] = mean2[g];
        const V var = ss[g] / count;
        for (std::size_t j = 0; j < W; ++j) sd3[g][j] = std::sqrt(var[j]);
      }
    if (s1)
      for (std::size_t g = 0; g < G; ++g) mean2[g] = sum[g] / count;
  }
}

// Windows k in [k0, k1), window k starting at offset + k * stride, into out[k - k0]: wide blocks, then single
// groups, then one by one. The split never changes a window's bits, only how many are computed at once.
template <class V, std::size_t W, std::size_t G>
[[gnu::always_inline]] inline void score_range(const double* series, std::span<const double> query, std::size_t offset,
                                               std::size_t stride, std::size_t k0, std::size_t k1,
                                               const WindowStats* stats, double* out) {
  const double* q = query.data();
  const std::size_t n = query.size();
  std::size_t k = k0;
  if (stride == 1 && stats == nullptr) {
    const std::size_t blocks = (k1 - k) / (G * W);
    score_staged<V, W, G>(series, q, n, offset + k, blocks, out + (k - k0));
    k += blocks * G * W;
    for (; k1 - k >= W; k += W) score_lanes<V, W, 1, true>(series, q, n, offset + k, 1, stats, out + (k - k0));
  } else if (stride == 1) {
    for (; k1 - k >= G * W; k += G * W) score_lanes<V, W, G, true>(series, q, n, offset + k, 1, stats, out + (k - k0));
    for (; k1 - k >= W; k += W) score_lanes<V, W, 1, true>(series, q, n, offset + k, 1, stats, out + (k - k0));
  } else {
    for (; k1 - k >= G * W; k += G * W)
      score_lanes<V, W, G, false>(series, q, n, offset + k * stride, stride, stats, out + (k - k0));
    for (; k1 - k >= W; k += W)
      score_lanes<V, W, 1, false>(series, q, n, offset + k * stride, stride, stats, out + (k - k0));
  }
  for (; k < k1; ++k) out[k - k0] = score_one(series, q, n, offset + k * stride, stats);
}

// Mean and deviation of the windows starting at s in [s0, s1) (stride 1).
template <class V, std::size_t W, std::size_t G>
[[gnu::always_inline]] inline void stats_range(const double* series, std::size_t n, std::size_t s0, std::size_t s1,
                                               double* mean_out, double* sd_out) {
  std::size_t s = s0;
  for (; s1 - s >= G * W; s += G * W) {
    const double* base[G];
    for (std::size_t g = 0; g < G; ++g) base[g] = series + s + g * W;
    V mean[G], sd[G];
    lane_stats<V, W, G, true>(base, n, 1, mean, sd);
    std::memcpy(mean_out + s, mean, sizeof(mean));
    std::memcpy(sd_out + s, sd, sizeof(sd));
  }
  for (; s < s1; ++s) {
    mean_out[s] = window_mean(series + s, n);
    sd_out[s] = window_deviation(series + s, n, mean_out[s]);
  }
}

// The group counts fit each register file: the sums, means and deviations of three staged blocks and the query
// value stay in registers (16 of them for SSE2 and AVX, 32 for AVX-512).
void score_range_sse2(const double* series, std::span<const double> query, std::size_t offset, std::size_t stride,
                      std::size_t k0, std::size_t k1, const WindowStats* stats, double* out) {
  score_range<Lanes2, 2, 2>(series, query, offset, stride, k0, k1, stats, out);
}
__attribute__((target("avx"))) void score_range_avx(const double* series, std::span<const double> query,
                                                    std::size_t offset, std::size_t stride, std::size_t k0,
                                                    std::size_t k1, const WindowStats* stats, double* out) {
  score_range<Lanes4, 4, 2>(series, query, offset, stride, k0, k1, stats, out);
}
__attribute__((target("avx512f"))) void score_range_avx512(const double* series, std::span<const double> query,
                                                           std::size_t offset, std::size_t stride, std::size_t k0,
                                                           std::size_t k1, const WindowStats* stats, double* out) {
  score_range<Lanes8, 8, 4>(series, query, offset, stride, k0, k1, stats, out);
}

void stats_range_sse2(const double* series, std::size_t n, std::size_t s0, std::size_t s1, double* mean, double* sd) {
  stats_range<Lanes2, 2, 4>(series, n, s0, s1, mean, sd);
}
__attribute__((target("avx"))) void stats_range_avx(const double* series, std::size_t n, std::size_t s0, std::size_t s1,
                                                    double* mean, double* sd) {
  stats_range<Lanes4, 4, 4>(series, n, s0, s1, mean, sd);
}
__attribute__((target("avx512f"))) void stats_range_avx512(const double* series, std::size_t n, std::size_t s0,
                                                           std::size_t s1, double* mean, double* sd) {
  stats_range<Lanes8, 8, 8>(series, n, s0, s1, mean, sd);
}

using RangeScorer = void (*)(const double*, std::span<const double>, std::size_t, std::size_t, std::size_t, std::size_t,
                             const WindowStats*, double*);
using RangeStats = void (*)(const double*, std::size_t, std::size_t, std::size_t, double*, double*);

struct Kernels {
  RangeScorer score;
  RangeStats stats;
};

Kernels kernels_for(ScanIsa isa) {
  switch (isa) {
    case ScanIsa::avx512:
      return {score_range_avx512, stats_range_avx512};
    case ScanIsa::avx:
      return {score_range_avx, stats_range_avx};
    case ScanIsa::sse2:
      break;
  }
  return {score_range_sse2, stats_range_sse2};
}

// The data-parallel loops hand out whole units of 64 windows (a multiple of every block width, so no task but the
// last has a narrow tail) and at least 32 units per task: a task is worth its hand-off, and a million windows
// still make some five hundred tasks to balance.
constexpr std::size_t kUnit = 64;
constexpr std::size_t kUnitsPerTask = 32;

template <class Body>
void for_each_unit_range(std::size_t count, Body&& body) {
  const std::size_t units = (count + kUnit - 1) / kUnit;
  // Isolation keeps a thread that waits here from picking up an unrelated outer task (another anchor's scan),
  // which would stack a second set of buffers on this one.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, units, kUnitsPerTask),
        [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin() * kUnit, std::min(count, r.end() * kUnit)); });
  });
}

}  // namespace

ScanIsa best_scan_isa() {
  static const ScanIsa best = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return ScanIsa::avx512;
    if (__builtin_cpu_supports("avx")) return ScanIsa::avx;
    return ScanIsa::sse2;
  }();
  return best;
}

void score_window_block(const double* series, std::span<const double> q, std::size_t first_start, std::size_t stride,
                        std::size_t lanes, const WindowStats* stats, double* out) {
  kernels_for(best_scan_isa()).score(series, q, first_start, stride, 0, lanes, stats, out);
}

WindowStats window_stats(std::span<const double> series, std::size_t length, ScanIsa isa) {
  WindowStats st;
  st.length = length;
  if (length == 0 || series.size() < length) return st;
  const std::size_t count = series.size() - length + 1;
  st.mean.resize(count);
  st.deviation.resize(count);
  const RangeStats run = kernels_for(isa).stats;
  for_each_unit_range(count, [&](std::size_t s0, std::size_t s1) {
    run(series.data(), length, s0, s1, st.mean.data(), st.deviation.data());
  });
  return st;
}

WindowStats window_stats(std::span<const double> series, std::size_t length) {
  return window_stats(series, length, best_scan_isa());
}

void score_windows(std::span<const double> series, std::span<const double> query, std::size_t stride, std::size_t count,
                   const WindowStats* stats, double* out, ScanIsa isa) {
  const RangeScorer run = kernels_for(isa).score;
  for_each_unit_range(
      count, [&](std::size_t k0, std::size_t k1) { run(series.data(), query, 0, stride, k0, k1, stats, out + k0); });
}

void score_windows(std::span<const double> series, std::span<const double> query, std::size_t stride, std::size_t count,
                   const WindowStats* stats, double* out) {
  score_windows(series, query, stride, count, stats, out, best_scan_isa());
}

void for_each_ranked(std::span<const double> scores, double threshold, const std::function<bool(std::uint32_t)>& take) {
  std::size_t passing = 0;
  for (double s : scores) passing += s >= threshold ? 1 : 0;
  std::vector<std::uint32_t> idx;
  idx.reserve(passing);
  for (std::size_t k = 0; k < scores.size(); ++k)
    if (scores[k] >= threshold) idx.push_back(static_cast<std::uint32_t>(k));
  // Score, then index: a strict total order over distinct indices, so any selection and sort under it gives the
  // stable sort's order, whatever the chunking.
  const double* s = scores.data();
  const auto before = [s](std::uint32_t a, std::uint32_t b) {
    if (total_order_less(s[b], s[a])) return true;
    if (total_order_less(s[a], s[b])) return false;
    return a < b;
  };
  std::size_t done = 0, chunk = 1024;
  while (done < idx.size()) {
    const std::size_t end = idx.size() - done > chunk ? done + chunk : idx.size();
    if (end < idx.size()) std::nth_element(idx.begin() + done, idx.begin() + end, idx.end(), before);
    std::sort(idx.begin() + done, idx.begin() + end, before);
    for (std::size_t i = done; i < end; ++i)
      if (!take(idx[i])) return;
    done = end;
    chunk *= 4;
  }
}

std::vector<std::uint32_t> select_separated(std::span<const double> scores, double threshold, std::size_t stride,
                                            std::size_t separation, std::size_t top_k) {
  // Walking the ranked windows and skipping those too close to one taken earlier takes, each time, the best
  // window that no taken one excludes: every better window was taken or excluded already, and exclusion only
  // grows. So the walk needs no ranking: keep the best open window of each block of the array, take the best of
  // those, and rescan only the few blocks the new exclusion reaches. The same answer, in a few passes over the
  // scores instead of a sort of every passing window.
  std::vector<std::uint32_t> taken;
  const std::size_t n = scores.size();
  if (top_k == 0 || n == 0) return taken;
  // Windows k and t exclude each other when |k - t| * stride < separation.
  std::size_t radius = 0;
  if (separation > 0) radius = stride == 0 ? n : (separation - 1) / stride;
  const double* s = scores.data();
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // a ranks before b: higher score in IEEE total order, then the lower index.
  const auto before = [s](std::uint32_t a, std::uint32_t b) {
    const std::int64_t ka = total_order_key(s[a]), kb = total_order_key(s[b]);
    return ka != kb ? ka > kb : a < b;
  };
  const auto best_in = [&](std::size_t lo, std::size_t hi, std::uint32_t best) {
    for (std::size_t k = lo; k < hi; ++k)
      if (s[k] >= threshold && (best == kNone || before(static_cast<std::uint32_t>(k), best)))
        best = static_cast<std::uint32_t>(k);
    return best;
  };
  constexpr std::size_t kBlock = 4096;
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<std::uint32_t> block_best(blocks, kNone);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 4), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t b = r.begin(); b < r.end(); ++b)
        block_best[b] = best_in(b * kBlock, std::min(n, (b + 1) * kBlock), kNone);
    });
  });
  std::vector<std::pair<std::size_t, std::size_t>> excluded, cuts;  // closed index ranges
  while (taken.size() < top_k) {
    std::uint32_t pick = kNone;
    for (std::uint32_t b : block_best)
      if (b != kNone && (pick == kNone || before(b, pick))) pick = b;
    if (pick == kNone) break;
    taken.push_back(pick);
    const std::size_t lo = pick - std::min<std::size_t>(pick, radius);
    const std::size_t hi = n - 1 - pick <= radius ? n - 1 : pick + radius;
    excluded.emplace_back(lo, hi);
    for (std::size_t b = lo / kBlock; b <= hi / kBlock; ++b) {
      const std::size_t b0 = b * kBlock, b1 = std::min(n, b0 + kBlock);
      cuts.clear();
      for (const auto& [elo, ehi] : excluded)
        if (ehi >= b0 && elo < b1) cuts.emplace_back(std::max(elo, b0), std::min(ehi, b1 - 1));
      std::sort(cuts.begin(), cuts.end());
      std::uint32_t best = kNone;
      std::size_t k = b0;
      for (const auto& [clo, chi] : cuts) {
        if (clo > k) best = best_in(k, clo, best);
        k = std::max(k, chi + 1);
      }
      block_best[b] = best_in(k, b1, best);
    }
  }
  return taken;
}

std::vector<std::uint32_t> rank_passing(std::span<const double> scores, double threshold) {
  std::vector<std::uint32_t> out;
  for_each_ranked(scores, threshold, [&](std::uint32_t k) {
    out.push_back(k);
    return true;
  });
  return out;
}

}  // namespace zeph
