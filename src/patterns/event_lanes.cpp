// The event comparison kernels: similarities and a block's best clusters in vector lanes, per vector width.
#include "patterns/event_lanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "patterns/measures.h"

namespace zeph::event_detail {

using namespace pattern_detail;

namespace {

// GCC vector types: arithmetic works lane by lane, a comparison gives an integer mask per lane,
// and ?: picks per lane by such a mask. The kernels below are therefore written once and
// instantiated for each width.
typedef double Lanes2 __attribute__((vector_size(2 * sizeof(double))));
typedef double Lanes4 __attribute__((vector_size(4 * sizeof(double))));
typedef double Lanes8 __attribute__((vector_size(8 * sizeof(double))));

// Similarities of G representatives with the E x W events of lanes [e, e + E x W), into r[g][x].
template <class V, std::size_t W, std::size_t G, std::size_t E>
[[gnu::always_inline]] inline void tile_similarities(const LaneBatch& lb, const double* const* reps, std::size_t e,
                                                     V (&r)[G][E]) {
  const std::size_t len = lb.length;
  const double n = static_cast<double>(len);
  V sum[G][E];
#pragma GCC unroll 8
  for (std::size_t g = 0; g < G; ++g)
#pragma GCC unroll 4
    for (std::size_t x = 0; x < E; ++x) sum[g][x] = V{};
  for (std::size_t k = 0; k < lb.channels; ++k) {
    V dot[G][E];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g)
#pragma GCC unroll 4
      for (std::size_t x = 0; x < E; ++x) dot[g][x] = V{};
    const double* z[E];
#pragma GCC unroll 4
    // Points at row 0 of channel k for the vector that starts at lane e + x * W. With 20 rows per
    // lane, k * len = 10 and lane 12, that is ((12 / 8) * 20 + 10) * 8 + 4 = 244. The W lanes must
    // lie within one group, so e has to be a multiple of W.
    for (std::size_t x = 0; x < E; ++x) z[x] = lb.zz + lane_at(lb.channels * len, k * len, e + x * W);
    const std::size_t off = k * len;
    for (std::size_t i = 0; i < len; ++i) {
      V zi[E];
#pragma GCC unroll 4
      // The next row of the same lanes lies kLaneGroup doubles further on. memcpy loads it without
      // requiring the address to be aligned to the vector.
      for (std::size_t x = 0; x < E; ++x) std::memcpy(&zi[x], z[x] + i * kLaneGroup, sizeof(V));
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) {
        const double q = reps[g][off + i];
#pragma GCC unroll 4
        // One representative value is multiplied into every lane. Lanes are never added to each
        // other, so a lane's sum does not depend on W, G or E.
        for (std::size_t x = 0; x < E; ++x) dot[g][x] += q * zi[x];
      }
    }
    const double w = lb.weights[k];
#pragma GCC unroll 4
    for (std::size_t x = 0; x < E; ++x) {
      V use;
      std::memcpy(&use, lb.usable + k * kBatch + e + x * W, sizeof(V));
      const auto on = use != 0.0;
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) {
        const V v = dot[g][x] / n;
        // Rounding can push the mean product slightly beyond 1 in magnitude, so it is clamped
        // before weighting. A NaN fails both comparisons and passes through.
        const V clamped = v < -1.0 ? V{} - 1.0 : (v > 1.0 ? V{} + 1.0 : v);
        // A masked lane keeps its old sum by selection rather than by multiplying with zero, so
        // whatever was computed for it cannot leak in.
        sum[g][x] = on ? sum[g][x] + w * clamped : sum[g][x];
      }
    }
  }
#pragma GCC unroll 4
  for (std::size_t x = 0; x < E; ++x) {
    V total;
    // Lanes without an event hold a total of 1, which makes their result 0 / 1 rather than 0 / 0.
    std::memcpy(&total, lb.total + e + x * W, sizeof(V));
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) r[g][x] = sum[g][x] / total;
  }
}

// Results go to out[g] at the absolute lane number, so calls over disjoint lane ranges write
// disjoint parts of the same rows.
template <class V, std::size_t W, std::size_t G, std::size_t E>
[[gnu::always_inline]] inline void score_tile(const LaneBatch& lb, const double* const* reps, std::size_t e,
                                              double* const* out) {
  V r[G][E];
  tile_similarities<V, W, G, E>(lb, reps, e, r);
#pragma GCC unroll 4
  for (std::size_t x = 0; x < E; ++x)
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) std::memcpy(out[g] + e + x * W, &r[g][x], sizeof(V));
}

// kLanes representatives, or one (`single`: settling's comparisons after a change), with lanes [e0, e1).
template <class V, std::size_t W>
[[gnu::always_inline]] inline void score_lanes(const LaneBatch& lb, const double* const* reps, bool single,
                                               std::size_t e0, std::size_t e1, double* const* out) {
  std::size_t e = e0;
  // With a single representative the tile widens over events instead: for W = 4 and lanes [0, 24),
  // one tile takes 16 lanes and two more take 4 each. The range must be a whole number of vectors,
  // or the last tile would write past e1.
  if (single) {
    for (; e + 4 * W <= e1; e += 4 * W) score_tile<V, W, 1, 4>(lb, reps, e, out);
    for (; e < e1; e += W) score_tile<V, W, 1, 1>(lb, reps, e, out);
    return;
  }
  for (; e < e1; e += W) score_tile<V, W, kLanes, 1>(lb, reps, e, out);
}

// The two best of `count` representatives (at most kBlock; a multiple of kLanes given, the ones past `count` only
// compared, never taken) for lanes [e0, e1), kept in vectors while the block's groups pass.
template <class V, std::size_t W>
[[gnu::always_inline]] inline void top_lanes(const LaneBatch& lb, const double* const* reps, std::size_t count,
                                             std::size_t e0, std::size_t e1, const LaneTops& tops) {
  for (std::size_t e = e0; e < e1; e += W) {
    V top[kTops], at[kTops];
#pragma GCC unroll 4
    for (std::size_t t = 0; t < kTops; ++t) {
      // Every real similarity beats minus infinity, so places still unfilled at the end keep index
      // -1.
      top[t] = V{} - HUGE_VAL;
      at[t] = V{} - 1.0;
    }
    for (std::size_t g0 = 0; g0 < count; g0 += kLanes) {
      V r[kLanes][1];
      tile_similarities<V, W, kLanes, 1>(lb, reps + g0, e, r);
      // For count = 13 the second group starts at 8 and has 5 valid entries, yet all 8 of its
      // pointers are read.
      const std::size_t valid = std::min(kLanes, count - g0);
#pragma GCC unroll 8
      for (std::size_t g = 0; g < kLanes; ++g) {
        if (g >= valid) break;
        const V x = r[g][0];
        // The index is held as a double so that the masks from comparing similarities can select
        // it too.
        const V index = V{} + static_cast<double>(g0 + g);
        // The list stays sorted, so x enters after every entry it does not beat and the rest move down one.
        decltype(x > x) above[kTops];
#pragma GCC unroll 4
        for (std::size_t t = 0; t < kTops; ++t) above[t] = x > top[t];
#pragma GCC unroll 4
        // Runs from the last place upwards, so that top[t - 1] still holds its old value when it
        // moves down. With 0.9, 0.5, 0.2 and x = 0.7, the 0.5 moves to the last place, then x
        // takes the middle one.
        for (std::size_t t = kTops - 1; t > 0; --t) {
          top[t] = above[t - 1] ? top[t - 1] : (above[t] ? x : top[t]);
          at[t] = above[t - 1] ? at[t - 1] : (above[t] ? index : at[t]);
        }
        top[0] = above[0] ? x : top[0];
        at[0] = above[0] ? index : at[0];
      }
    }
#pragma GCC unroll 4
    for (std::size_t t = 0; t < kTops; ++t) {
      std::memcpy(tops.value[t] + e, &top[t], sizeof(V));
      std::memcpy(tops.index[t] + e, &at[t], sizeof(V));
    }
  }
}

// The wrappers fix the instruction set: the templates are always inlined, so their bodies are
// compiled for the wrapper's target. A wrapper may run only on a processor that supports it.
void score_lanes_sse2(const LaneBatch& lb, const double* const* reps, bool single, std::size_t e0, std::size_t e1,
                      double* const* out) {
  score_lanes<Lanes2, 2>(lb, reps, single, e0, e1, out);
}
__attribute__((target("avx"))) void score_lanes_avx(const LaneBatch& lb, const double* const* reps, bool single,
                                                    std::size_t e0, std::size_t e1, double* const* out) {
  score_lanes<Lanes4, 4>(lb, reps, single, e0, e1, out);
}
__attribute__((target("avx512f"))) void score_lanes_avx512(const LaneBatch& lb, const double* const* reps, bool single,
                                                           std::size_t e0, std::size_t e1, double* const* out) {
  score_lanes<Lanes8, 8>(lb, reps, single, e0, e1, out);
}
void top_sse2(const LaneBatch& lb, const double* const* reps, std::size_t count, std::size_t e0, std::size_t e1,
              const LaneTops& tops) {
  top_lanes<Lanes2, 2>(lb, reps, count, e0, e1, tops);
}
__attribute__((target("avx"))) void top_avx(const LaneBatch& lb, const double* const* reps, std::size_t count,
                                            std::size_t e0, std::size_t e1, const LaneTops& tops) {
  top_lanes<Lanes4, 4>(lb, reps, count, e0, e1, tops);
}
__attribute__((target("avx512f"))) void top_avx512(const LaneBatch& lb, const double* const* reps, std::size_t count,
                                                   std::size_t e0, std::size_t e1, const LaneTops& tops) {
  top_lanes<Lanes8, 8>(lb, reps, count, e0, e1, tops);
}

// Works in two passes: the lanes first find the largest sum, which loses its position, then a
// second scan finds the first entry equal to it. For n = 11, entries 0 to 7 go through the vector
// and 8 to 10 through the scalar tail.
__attribute__((target("avx512f"))) std::size_t first_max_avx512(const double* x, const double* off, std::size_t n) {
  const std::size_t whole = n / 8 * 8;
  Lanes8 m = Lanes8{} - HUGE_VAL, a, o;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::memcpy(&a, x + i, sizeof a);
    std::memcpy(&o, off + i, sizeof o);
    const Lanes8 v = a + o;
    m = v > m ? v : m;
  }
  double top = -HUGE_VAL;
  for (std::size_t g = 0; g < 8; ++g) top = std::max(top, m[g]);
  for (std::size_t i = whole; i < n; ++i) top = std::max(top, x[i] + off[i]);
  // Nothing rose above minus infinity: n is 0 or every entry is left out.
  if (!(top > -HUGE_VAL)) return n;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::memcpy(&a, x + i, sizeof a);
    std::memcpy(&o, off + i, sizeof o);
    // Exact equality is enough here, because the same additions of the same inputs give the same
    // values as in the first pass.
    const auto eq = a + o == top;
    for (std::size_t g = 0; g < 8; ++g)
      if (eq[g]) return i + g;
  }
  for (std::size_t i = whole; i < n; ++i)
    if (x[i] + off[i] == top) return i;
  return n;
}

}  // namespace

// Strict comparison keeps the earlier of equal sums: x = {0.4, 0.9, 0.9} with zero offsets gives
// 1, and with -inf as the second offset gives 2.
std::size_t first_max_scalar(const double* x, const double* off, std::size_t n) {
  std::size_t at = n;
  double m = -HUGE_VAL;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i] + off[i];
    if (v > m) {
      m = v;
      at = i;
    }
  }
  return at;
}

// The width returned is the step to which callers must align their lane ranges. The two narrower
// kernels leave first_max at its scalar default.
LaneKernel lane_kernel(ScanIsa isa) {
  switch (isa) {
    case ScanIsa::avx512:
      return {score_lanes_avx512, top_avx512, 8, first_max_avx512};
    case ScanIsa::avx:
      return {score_lanes_avx, top_avx, 4};
    case ScanIsa::sse2:
      break;
  }
  return {score_lanes_sse2, top_sse2, 2};
}

}  // namespace zeph::event_detail
