// The analogue search: one score per history window, then one sequential pass (threshold, rank, separation);
// forward returns only for the accepted matches.
#include "patterns/analogues.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace zeph {

// Finds earlier stretches of history whose close path has the shape of a query window, and reports
// what prices did after them. The preparation step copies the closes and records a dataset failure
// in the context instead of returning it; the search reports that failure once the horizons have
// passed their check. The context keeps a view of the caller's bars, so those bars must outlive
// it. A search only reads the context, so one preparation can serve several requests.
AnalogueScanContext prepare_analogue_scan(std::span<const Bar> bars) {
  AnalogueScanContext ctx;
  ctx.bars = bars;
  ctx.closes.resize(bars.size());
  // One parallel pass over the bars: the copy and both dataset checks. Only whether a check fails anywhere is
  // kept, so the answer does not depend on the chunking.
  std::atomic<bool> bad_close{false}, bad_time{false};
  // Isolation keeps this thread, while it waits for the loop, from picking up unrelated tasks of
  // an enclosing parallel region.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, bars.size(), 1 << 16),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        bool close_fails = false, time_fails = false;
                        for (std::size_t i = r.begin(); i < r.end(); ++i) {
                          const double c = bars[i].close;
                          ctx.closes[i] = c;
                          close_fails |= !std::isfinite(c) || !(c > 0.0);
                          // The previous bar may belong to another chunk; that is fine because the
                          // input is only read. Equal timestamps fail too, and bar 0 has no
                          // predecessor to compare with.
                          time_fails |= i > 0 && !(bars[i].timestamp > bars[i - 1].timestamp);
                        }
                        // Relaxed order is enough: the flags only ever go from false to true, and
                        // they are read after parallel_for has joined its tasks.
                        if (close_fails) bad_close.store(true, std::memory_order_relaxed);
                        if (time_fails) bad_time.store(true, std::memory_order_relaxed);
                      });
  });
  // When both checks fail, the close price message is the one reported.
  if (bad_close.load())
    ctx.dataset_error = "loaded dataset contains non-finite or non-positive close prices";
  else if (bad_time.load())
    ctx.dataset_error = "loaded dataset timestamps must be strictly increasing";
  return ctx;
}

std::expected<PatternAnalogueResponse, std::string> find_pattern_analogues(const AnalogueScanContext& ctx,
                                                                           const PatternAnalogueRequest& req) {
  auto horizons = clean_forecast_horizons(req.forecast_horizons);
  if (!horizons) return std::unexpected(horizons.error());
  // The last horizon is taken as the longest, so the cleaned list has to be non-empty and
  // ascending; the purge below depends on it.
  const std::uint64_t h_max = horizons->back();
  // Out-of-range numbers are pulled to the nearest limit, not rejected: a query_length of 5
  // searches with 10 bars.
  const std::uint64_t len = std::clamp<std::uint64_t>(req.query_length, 10, 400);
  const std::uint64_t top_k = std::clamp<std::uint64_t>(req.top_k, 1, 100);
  const double min_sim = std::clamp(req.min_similarity, -1.0, 1.0);
  const std::uint64_t stride = std::clamp<std::uint64_t>(req.candidate_stride, 1, 100);
  if (ctx.dataset_error) return std::unexpected(*ctx.dataset_error);

  const std::span<const Bar> bars = ctx.bars;
  const std::size_t n = bars.size();
  std::size_t query_end = n;
  if (req.anchor_timestamp) {
    const std::int64_t anchor = *req.anchor_timestamp;
    // Finds the first bar later than the anchor, so a bar stamped exactly at the anchor is the
    // query's last. With timestamps 10, 20, 30 and anchor 20, query_end is 2 and the query ends at
    // index 1. The binary search needs the ordering checked above.
    query_end =
        static_cast<std::size_t>(std::upper_bound(bars.begin(), bars.end(), anchor,
                                                  [](std::int64_t t, const Bar& b) { return t < b.timestamp; }) -
                                 bars.begin());
    if (query_end == 0) return std::unexpected("anchor_timestamp is before the loaded dataset");
  }
  if (query_end < len)
    return std::unexpected(
        fmt::format("not enough bars before the query anchor: need at least {}, have {}", len, query_end));
  const std::size_t query_start = query_end - len;
  // A pattern plus its longest outcome, in bars: length 40 and horizon 20 give 60. The check that
  // follows also keeps the unsigned subtraction for the eligible count from wrapping.
  const std::uint64_t separation = len + h_max;
  if (query_start < separation)
    return std::unexpected(fmt::format(
        "not enough purged history: query starts at {}, need at least {} earlier bars for a pattern plus outcomes",
        query_start, separation));

  const std::span<const double> query_closes(ctx.closes.data() + query_start, len);
  auto query = z_normalize(query_closes);
  if (!query) return std::unexpected("query window has no usable price variation");

  // Starts 0, stride, ... up to query_start - separation: no window and no outcome reaches the query (the purge).
  const std::size_t eligible = (query_start - separation) / stride + 1;
  FillLaterVector<double> scores(eligible);
  // Precomputed statistics fit one window length only, so they are compared with the clamped
  // length and dropped on a mismatch.
  const WindowStats* stats = (ctx.stats && ctx.stats->length == len) ? ctx.stats : nullptr;
  score_windows(ctx.closes, *query, stride, eligible, stats, scores.data());
  PatternAnalogueResponse resp;
  for (std::uint32_t k : select_separated(scores, min_sim, stride, separation, top_k)) {
    // The selection returns window ordinals, not bar indices: ordinal 3 at stride 5 starts at bar
    // 15.
    const std::size_t s = static_cast<std::size_t>(k) * stride;
    PatternAnalogueMatch m;
    m.start_index = s;
    m.end_index = s + len - 1;
    m.start_timestamp = bars[s].timestamp;
    m.end_timestamp = bars[s + len - 1].timestamp;
    m.similarity = scores[k];
    const double last = ctx.closes[s + len - 1];
    // Percent change from the window's last close: 100 to 103 gives 3.0. The purge keeps the index
    // before the query, and the dataset check keeps the divisor positive.
    for (std::uint64_t h : *horizons)
      m.forward_returns.push_back({h, (ctx.closes[s + len - 1 + h] / last - 1.0) * 100.0});
    resp.matches.push_back(std::move(m));
  }

  resp.query = {query_start, query_end - 1, bars[query_start].timestamp, bars[query_end - 1].timestamp,
                std::vector<double>(query_closes.begin(), query_closes.end())};
  // Echoes the clamped values actually used, not the caller's raw ones.
  resp.parameters = {len, *horizons, top_k, min_sim, stride, query_start, separation};
  resp.eligible_windows = eligible;
  resp.outcome_stats = pattern_outcome_stats(std::span<const PatternAnalogueMatch>(resp.matches), *horizons);
  resp.directional_bias = pattern_directional_bias(resp.outcome_stats);
  resp.warnings = {"Historical similarity is hypothesis evidence, not proof of a tradable edge.",
                   "Validate any derived rule with MERVO walk_forward and monte_carlo before promotion."};
  if (resp.matches.size() < 5)
    resp.warnings.push_back(
        fmt::format("Only {} independent matches passed the similarity threshold; directional evidence is weak.",
                    resp.matches.size()));
  if (stride != 1)
    resp.warnings.push_back(
        fmt::format("candidate_stride={} sampled the history; rerun with 1 for full coverage.", stride));
  return resp;
}

// One-shot form: the context lives only for this call, which is fine because the response holds
// copies and no view of the bars.
std::expected<PatternAnalogueResponse, std::string> find_pattern_analogues_in_bars(std::span<const Bar> bars,
                                                                                   const PatternAnalogueRequest& req) {
  const AnalogueScanContext ctx = prepare_analogue_scan(bars);
  return find_pattern_analogues(ctx, req);
}

}  // namespace zeph
