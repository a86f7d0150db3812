// Vector lanes through GCC's vector extension: elementwise IEEE operations, lowered to whatever the target
// has (two SSE2 registers per four doubles on the baseline x86-64 build). With contraction off no lane ever fuses a
// multiply into an add, so a lane's result is the scalar loop's result.
#include "patterns/scan.h"

// The lane type never crosses an interface of this file, so the ABI note about passing it is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/numeric.h"
#include "patterns/measures.h"

namespace zeph {

namespace {

using namespace pattern_detail;

typedef double Lanes __attribute__((vector_size(kScanLanes * sizeof(double))));

inline Lanes load_lanes(const double* base, std::size_t offset, std::size_t stride) {
  Lanes v;
  if (stride == 1) {
    std::memcpy(&v, base + offset, sizeof(v));
  } else {
    for (std::size_t j = 0; j < kScanLanes; ++j) v[j] = base[offset + j * stride];
  }
  return v;
}

inline Lanes splat(double x) {
  Lanes v;
  for (std::size_t j = 0; j < kScanLanes; ++j) v[j] = x;
  return v;
}

// One window alone: exactly the operations of the lanes.
double score_one(const double* series, std::span<const double> q, std::size_t start, const WindowStats* stats) {
  const std::size_t n = q.size();
  const double* x = series + start;
  double mean, sd;
  if (stats) {
    mean = stats->mean[start];
    sd = stats->deviation[start];
  } else {
    mean = window_mean(x, n);
    sd = window_deviation(x, n, mean);
  }
  if (!usable_deviation(sd)) return std::numeric_limits<double>::quiet_NaN();
  return window_score(q.data(), x, n, mean, sd);
}

}  // namespace

void score_window_block(const double* series, std::span<const double> q, std::size_t first_start, std::size_t stride,
                        std::size_t lanes, const WindowStats* stats, double* out) {
  const std::size_t n = q.size();
  if (lanes < kScanLanes) {
    for (std::size_t j = 0; j < lanes; ++j) out[j] = score_one(series, q, first_start + j * stride, stats);
    return;
  }
  const double count = static_cast<double>(n);
  Lanes mean, sd;
  if (stats) {
    for (std::size_t j = 0; j < kScanLanes; ++j) {
      mean[j] = stats->mean[first_start + j * stride];
      sd[j] = stats->deviation[first_start + j * stride];
    }
  } else {
    Lanes sum = splat(0.0);
    for (std::size_t i = 0; i < n; ++i) sum += load_lanes(series, first_start + i, stride);
    mean = sum / splat(count);
    Lanes ss = splat(0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const Lanes d = load_lanes(series, first_start + i, stride) - mean;
      ss += d * d;
    }
    const Lanes var = ss / splat(count);
    for (std::size_t j = 0; j < kScanLanes; ++j) sd[j] = std::sqrt(var[j]);
  }
  Lanes dot = splat(0.0);
  for (std::size_t i = 0; i < n; ++i) dot += splat(q[i]) * ((load_lanes(series, first_start + i, stride) - mean) / sd);
  const Lanes score = dot / splat(count);
  for (std::size_t j = 0; j < kScanLanes; ++j)
    out[j] = usable_deviation(sd[j]) ? clamp_similarity(score[j]) : std::numeric_limits<double>::quiet_NaN();
}

WindowStats window_stats(std::span<const double> series, std::size_t length) {
  WindowStats st;
  st.length = length;
  if (length == 0 || series.size() < length) return st;
  const std::size_t count = series.size() - length + 1;
  st.mean.resize(count);
  st.deviation.resize(count);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t s = r.begin(); s < r.end(); ++s) {
        const double m = window_mean(series.data() + s, length);
        st.mean[s] = m;
        st.deviation[s] = window_deviation(series.data() + s, length, m);
      }
    });
  });
  return st;
}

void score_windows(std::span<const double> series, std::span<const double> query, std::size_t stride, std::size_t count,
                   const WindowStats* stats, double* out) {
  const std::size_t blocks = (count + kScanLanes - 1) / kScanLanes;
  // Isolation keeps a thread that waits here from picking up an unrelated outer task (another anchor's scan),
  // which would stack a second set of buffers on this one.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 64), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t b = r.begin(); b < r.end(); ++b) {
        const std::size_t k0 = b * kScanLanes;
        const std::size_t lanes = std::min(kScanLanes, count - k0);
        score_window_block(series.data(), query, k0 * stride, stride, lanes, stats, out + k0);
      }
    });
  });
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
  std::vector<std::uint32_t> taken;
  if (top_k == 0) return taken;
  for_each_ranked(scores, threshold, [&](std::uint32_t k) {
    const std::size_t s = static_cast<std::size_t>(k) * stride;
    for (std::uint32_t t : taken) {
      const std::size_t ts = static_cast<std::size_t>(t) * stride;
      if ((s > ts ? s - ts : ts - s) < separation) return true;
    }
    taken.push_back(k);
    return taken.size() < top_k;
  });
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
