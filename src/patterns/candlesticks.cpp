// The scan scores every window into one array on the data-parallel pool (a window is at most ten candles, so its
// geometry lives on the stack); ranking and separation are one sequential pass; the component maps, candles and
// forward closes are built only for the accepted matches.
#include "patterns/candlesticks.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "patterns/scan.h"

namespace zeph {

namespace {

// Searches bar history for runs of candles whose geometry resembles a query of one to ten candles,
// given directly or by preset name. The query and the bars are validated first, then the end of
// the dataset is set aside and windows before it are scored in parallel. A sequential pass turns
// the selected windows into matches with their outcomes, from which the summary statistics follow.
// This limit sizes the stack arrays used in scoring, so the candle count must be checked against
// it before any window is scored.
constexpr std::size_t kMaxCandles = 10;

CandlestickPatternCandle candle(double o, double h, double l, double c) { return {o, h, l, c, std::nullopt}; }

// The bar with its high and low widened to cover open and close.
CandlestickPatternCandle widened(const Bar& b) {
  // The dataset check only demands low <= high, so open or close may lie outside that range. A bar
  // with open 10, high 10, low 9 and close 10.5 gets a high of 10.5.
  return {b.open, std::max({b.high, b.open, b.close}), std::min({b.low, b.open, b.close}), b.close, b.volume};
}

// The window's similarity, or nothing when one of its widened bars has no range.
std::optional<CandlestickSimilarity> window_similarity(std::span<const Bar> bars, std::size_t start,
                                                       std::span<const CandleGeometryRow> query) {
  // The caller guarantees that k is at most kMaxCandles and that start + k stays inside the bars;
  // neither is checked here.
  const std::size_t k = query.size();
  std::array<CandlestickPatternCandle, kMaxCandles> cs;
  for (std::size_t i = 0; i < k; ++i) {
    cs[i] = widened(bars[start + i]);
    // A flat candle has no range to measure its shape against, so one such bar rules out the whole
    // window. The negated comparison would reject NaN as well.
    if (!(cs[i].high - cs[i].low > 1e-12)) return std::nullopt;
  }
  std::array<CandleGeometryRow, kMaxCandles> geo;
  // Geometry is computed for the window as a whole, into the same row type as the query, so the
  // two compare row by row.
  candlestick_geometry_into(std::span<const CandlestickPatternCandle>(cs.data(), k), geo.data());
  return candlestick_similarity(query, std::span<const CandleGeometryRow>(geo.data(), k));
}

}  // namespace

std::optional<std::vector<CandlestickPatternCandle>> candlestick_preset(std::string_view name) {
  std::string k = ascii_key(name);
  // Hyphens count as underscores, so "morning-star" finds the same preset as "morning_star".
  std::replace(k.begin(), k.end(), '-', '_');
  // Presets are example prices around 100. Here the body is 0.15 in a range of 6, or 2.5 percent.
  if (k == "doji") return std::vector{candle(100, 103, 97, 100.15)};
  // The lower shadow runs from 100 down to 91, which is 9 of the 10 points of range; the shooting
  // star turns this upside down.
  if (k == "hammer") return std::vector{candle(100, 101, 91, 100.8)};
  if (k == "shooting_star") return std::vector{candle(100.8, 110, 99.8, 100)};
  // The second body, 99 to 102.8, covers the first, 99.5 to 102. The bearish preset does the same
  // in the other direction.
  if (k == "bullish_engulfing") return std::vector{candle(102, 102.5, 98.8, 99.5), candle(99, 103.2, 98.5, 102.8)};
  if (k == "bearish_engulfing") return std::vector{candle(99.5, 102.5, 99, 102), candle(102.7, 103.2, 98.5, 99)};
  if (k == "morning_star")
    return std::vector{candle(104, 104.5, 98.5, 99), candle(98.6, 99.5, 97.5, 98.8), candle(99.2, 104, 98.9, 103.5)};
  if (k == "evening_star")
    return std::vector{candle(99, 104.5, 98.5, 104), candle(104.4, 105.5, 103.5, 104.2), candle(103.8, 104, 99, 99.5)};
  if (k == "three_white_soldiers")
    return std::vector{candle(98.5, 101.5, 98, 101), candle(100.7, 104, 100.2, 103.5),
                       candle(103.1, 106.5, 102.7, 106)};
  if (k == "three_black_crows")
    return std::vector{candle(106, 106.5, 102.5, 103), candle(103.4, 103.8, 99.8, 100.2),
                       candle(100.6, 101, 96.8, 97.2)};
  return std::nullopt;
}

std::size_t reserved_tail_start(std::size_t bars, double fraction) {
  // Rounding up favours the reserved tail: 101 bars at 0.2 give 20.2, so 21 are held and the tail
  // starts at index 80.
  const auto held = saturating_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(bars)));
  // Guards the subtraction: when the tail would take all the bars, or there are none, nothing is
  // left to search and the result is 0.
  return held >= bars ? 0 : bars - static_cast<std::size_t>(held);
}

std::expected<CandlestickPatternResponse, std::string> search_candlestick_patterns_in_bars(
    std::span<const Bar> bars, const CandlestickPatternRequest& req) {
  CandlestickPatternResponse resp;
  // Explicit candles win over a preset when the request has both.
  if (!req.candles.empty()) {
    resp.query_candles = req.candles;
    resp.source = "agent_or_user_ohlc";
  } else if (!req.preset) {
    return std::unexpected("provide between 1 and 10 candles, or a candlestick preset");
  } else {
    auto preset = candlestick_preset(*req.preset);
    if (!preset)
      return std::unexpected(
          "unknown candlestick preset; use doji, hammer, shooting_star, bullish_engulfing, bearish_engulfing, "
          "morning_star, evening_star, three_white_soldiers, or three_black_crows");
    resp.query_candles = std::move(*preset);
    // Keeps the caller's spelling of the name, not the normalised key.
    resp.source = "preset:" + *req.preset;
  }
  const std::size_t k = resp.query_candles.size();
  // Also protects the fixed arrays in window_similarity, which trust this count.
  if (k < 1 || k > kMaxCandles)
    return std::unexpected("candlestick combinations must contain between 1 and 10 candles");
  for (std::size_t i = 0; i < k; ++i)
    if (auto e = validate_candlestick(resp.query_candles[i], i)) return std::unexpected(std::move(*e));
  // Covers the reserved tail too, so one bad bar anywhere fails the request even though the tail
  // is not searched.
  for (const Bar& b : bars)
    if (!std::isfinite(b.open) || !std::isfinite(b.high) || !std::isfinite(b.low) || !std::isfinite(b.close) ||
        !std::isfinite(b.volume) || b.low > b.high)
      return std::unexpected("loaded dataset contains non-finite or inverted OHLCV candles");
  for (std::size_t i = 1; i < bars.size(); ++i)
    if (!(bars[i].timestamp > bars[i - 1].timestamp))
      return std::unexpected("loaded dataset timestamps must be strictly increasing");
  const std::vector<CandleGeometryRow> query = candlestick_geometry(resp.query_candles);

  const std::uint64_t top_k = std::clamp<std::uint64_t>(req.top_k, 1, 100);
  // The floor here is 0, unlike the analogue search, which accepts thresholds down to -1.
  const double min_sim = std::clamp(req.min_similarity, 0.0, 1.0);
  const std::uint64_t stride = std::clamp<std::uint64_t>(req.candidate_stride, 1, 100);
  const double tail = std::clamp(req.reserve_tail_fraction, 0.1, 0.5);
  auto horizons = clean_forecast_horizons(req.forecast_horizons);
  if (!horizons) return std::unexpected(horizons.error());
  const std::uint64_t h_max = horizons->back();

  // The first reserved index; windows and their outcomes must stay below it.
  const std::size_t end = reserved_tail_start(bars.size(), tail);
  // Room for one window and its longest outcome. It also keeps the unsigned subtraction on the
  // next line from wrapping.
  if (!(end > k + h_max)) return std::unexpected("not enough data before the reserved validation tail");
  // With end 100, 3 candles, horizon 20 and stride 1 there are 78 windows. The last starts at 77,
  // ends at 79, and its outcome reaches 99, just before the tail.
  const std::size_t eligible = (end - k - h_max) / stride + 1;

  LargeVector<double> scores(eligible);
  tbb::this_task_arena::isolate([&] {
    // Tasks write only their own slots of scores, so no locking is needed.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, eligible, 1024),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t w = r.begin(); w < r.end(); ++w) {
                          auto sim = window_similarity(bars, w * stride, query);
                          // NaN marks a window that could not be scored while keeping the array
                          // aligned with window ordinals.
                          scores[w] = sim ? sim->score : std::numeric_limits<double>::quiet_NaN();
                        }
                      });
  });

  const std::uint64_t separation = k + h_max;
  std::uint64_t rank = 0;
  // The separation is in bars, while the selection returns window ordinals; hence the
  // multiplication by stride below.
  for (std::uint32_t w : select_separated(scores, min_sim, stride, separation, top_k)) {
    const std::size_t s = static_cast<std::size_t>(w) * stride;
    const std::size_t e = s + k - 1;
    CandlestickPatternMatch m;
    m.rank = ++rank;
    m.start_index = s;
    m.end_index = e;
    m.start_timestamp = bars[s].timestamp;
    m.end_timestamp = bars[e].timestamp;
    m.similarity = scores[w];
    // Recomputed because the scan kept only the score. The result is dereferenced unchecked, so
    // the selection must not return a window whose score is NaN.
    m.feature_similarities = window_similarity(bars, s, query)->component_map();
    for (std::size_t i = s; i <= e; ++i)
      m.candles.push_back({bars[i].timestamp, bars[i].open, bars[i].high, bars[i].low, bars[i].close, bars[i].volume});
    for (std::uint64_t h : *horizons)
      m.forward_returns.push_back({h, 100.0 * (bars[e + h].close / bars[e].close - 1.0)});
    // Starts at the match's own last close, so position h holds the close h bars later; a longest
    // horizon of 20 gives 21 values.
    for (std::size_t i = e; i <= e + h_max; ++i) m.forward_closes.push_back(bars[i].close);
    resp.matches.push_back(std::move(m));
  }

  resp.combination_length = k;
  for (std::size_t c = 0; c < kCandleComponents; ++c)
    resp.feature_weights.emplace(std::string(kCandleComponentNames[c]), kCandleComponentWeights[c]);
  resp.forecast_horizons = *horizons;
  resp.min_similarity = min_sim;
  resp.reserve_tail_fraction = tail;
  resp.eligible_windows = eligible;
  resp.outcome_stats = pattern_outcome_stats(std::span<const CandlestickPatternMatch>(resp.matches), *horizons);
  resp.directional_bias = pattern_directional_bias(resp.outcome_stats);
  // The first reserved bar. The index is valid because the tail fraction is at least 0.1 and
  // rounds up, so at least one bar is held back.
  resp.feature_available_from_timestamp = bars[end].timestamp;
  resp.warnings = {"Candlestick similarity is descriptive research evidence, not a trading signal.",
                   "Choosing a preset or OHLC combination after inspecting outcomes creates selection bias.",
                   "The reserved dataset tail is not searched or used in the reported outcomes."};
  if (resp.matches.size() <= 4)
    resp.warnings.push_back(
        fmt::format("Only {} independent matches passed the threshold; forward outcomes are insufficient evidence.",
                    resp.matches.size()));
  // Having no matches is still a success, with the small-sample warning attached.
  return resp;
}

}  // namespace zeph
