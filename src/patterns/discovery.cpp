// Anchors run in parallel, each through the analogue search itself, sharing one set of closes and one table of
// window means and deviations (the same bits a lone search computes); their results merge in anchor order, so the
// answer does not depend on the thread count. Cards are made after the miner, one at a time.
#include "patterns/discovery.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/number_text.h"
#include "base/numeric.h"
#include "patterns/analogues.h"

namespace zeph {

// Mines a bar history for price shapes whose past look-alikes were followed by moves in one
// direction, and turns the finds into drafts that can be saved. Control starts in
// discover_pattern_hypotheses_in_bars, which bounds the request, places the anchors, sends each
// through evaluate_anchor and hands the results to tally_anchors for counting, ranking and
// merging. Within an anchor the analogues are split by time: the early ones choose the direction
// and the later ones must agree with it. Saving is a separate call, persist_discovered_drafts,
// which needs the finished response because it follows its rank order and writes card ids back
// into it. The hand-written JSON writer has to be extended whenever the hypothesis struct gains a
// member.
void write_json(JsonWriter& w, const DiscoveredPatternHypothesis& c) {
  w.begin_object();
  w.field("rank", c.rank);
  w.field("motif_id", c.motif_id);
  w.field("direction", c.direction);
  w.field("robustness_score", c.robustness_score);
  w.field("anchor_start_timestamp", c.anchor_start_timestamp);
  w.field("anchor_end_timestamp", c.anchor_end_timestamp);
  w.field("feature_available_from_timestamp", c.feature_available_from_timestamp);
  w.field("query_closes", c.query_closes);
  w.field("independent_matches", c.independent_matches);
  w.field("train_matches", c.train_matches);
  w.field("temporal_holdout_matches", c.temporal_holdout_matches);
  w.field("average_similarity", c.average_similarity);
  w.field("train_outcomes", c.train_outcomes);
  w.field("temporal_holdout_outcomes", c.temporal_holdout_outcomes);
  w.field("anchor_oos_return_pct", c.anchor_oos_return_pct);
  w.field("anchor_oos_confirmed", c.anchor_oos_confirmed);
  w.field("clustered_anchor_count", c.clustered_anchor_count);
  w.field("canvas_draft", c.canvas_draft);
  // Holds a value only after persist_discovered_drafts has stored a card id for this candidate.
  if (c.persisted_hypothesis_id) w.field("persisted_hypothesis_id", *c.persisted_hypothesis_id);
  w.end_object();
}

namespace {

// The stages are cumulative, and 0 also covers an anchor whose analogue search returned an error.
// The candidate is set only together with stage 3.
struct AnchorResult {
  int stage = 0;  // 1 enough matches, 2 directional train edge, 3 confirmed by the holdout
  std::optional<DiscoveredPatternHypothesis> candidate;
};

// Reads the direction, timestamps, outcomes and anchor result from the candidate, so those must be
// filled in first. pt and ph are shares of moves in the motif's own direction, not shares of
// rises.
PatternCanvasDraft canvas_draft(const DiscoveredPatternHypothesis& c, std::uint64_t q, std::uint64_t h, double pt,
                                double ph) {
  PatternCanvasDraft d;
  const bool bullish = c.direction == "bullish";
  d.title = fmt::format("{} price motif q{}/h{} @ {}", bullish ? "Bullish" : "Bearish", q, h, c.anchor_end_timestamp);
  d.summary = fmt::format(
      "Exact shape search found {} independent analogues. Early-history train directional consistency {}%, later "
      "temporal holdout {}%; holdout mean {}%, anchor OOS {}%.",
      c.independent_matches, fixed_float(100.0 * pt, 1), fixed_float(100.0 * ph, 1),
      signed_fixed(c.temporal_holdout_outcomes.mean_return_pct, 3), signed_fixed(c.anchor_oos_return_pct, 3));
  d.family = "Historical Pattern";
  const auto& t = c.train_outcomes;
  const auto& ho = c.temporal_holdout_outcomes;
  // The evidence prints the raw share of rises, unlike the summary. A bearish motif with a train
  // positive_probability of 0.3 shows 70.0% consistency in the summary and 0.300 here.
  d.evidence = {fmt::format("train: n={}, mean={}%, positive_probability={}", t.samples,
                            signed_fixed(t.mean_return_pct, 4), fixed_float(t.positive_probability, 3)),
                fmt::format("temporal holdout: n={}, mean={}%, p10={}%, p90={}%, positive_probability={}", ho.samples,
                            signed_fixed(ho.mean_return_pct, 4), signed_fixed(ho.p10_return_pct, 4),
                            signed_fixed(ho.p90_return_pct, 4), fixed_float(ho.positive_probability, 3)),
                fmt::format("anchor OOS: return={}%, direction_confirmed={}", signed_fixed(c.anchor_oos_return_pct, 4),
                            c.anchor_oos_confirmed ? "true" : "false"),
                fmt::format("average analogue similarity={}", fixed_float(c.average_similarity, 4)),
                fmt::format("causal feature availability starts at timestamp {} after the anchor outcome completes",
                            c.feature_available_from_timestamp)};
  d.next_experiment = fmt::format(
      "Materialize {} with materialize_pattern_feature using its frozen query_closes and "
      "feature_available_from_timestamp={}, then test a {} threshold entry with realistic costs through "
      "ai_run_backtest, walk_forward, and monte_carlo.",
      c.motif_id, c.feature_available_from_timestamp, c.direction);
  d.flags = {"pattern_discovery_only", "requires_materialized_causal_feature", "multiple_hypotheses_scanned"};
  return d;
}

}  // namespace

// For 8 analogues and a fraction of 0.3, ceil(2.4) = 3 are held out and 5 remain for training.
// Callers subtract the result from the count, so they need at least two analogues; evaluate_anchor
// passes no fewer than six.
std::size_t motif_holdout_size(std::size_t analogues, double holdout_fraction) {
  std::size_t holdout = saturating_cast<std::size_t>(std::ceil(holdout_fraction * static_cast<double>(analogues)));
  if (holdout < 2) holdout = 2;
  // The cap comes after the minimum and so wins over it: with 3 analogues the holdout goes from 2
  // down to 1. The size test keeps the unsigned subtraction from wrapping below two analogues.
  if (analogues >= 2 && holdout > analogues - 2) holdout = analogues - 2;
  return holdout;
}

// The weights add up to 1, with the later analogues counting most. With pt 0.8, ph 0.7, similarity
// 0.8, agreeing means, 8 of 20 matches and a confirmed anchor, the sum is 0.16 + 0.21 + 0.12 +
// 0.15 + 0.04 + 0.1 = 0.78. matches_per_anchor must not be zero; the clamped parameters keep it at
// 6 or more.
double motif_robustness_score(double pt, double ph, double average_similarity, bool means_agree, std::size_t matches,
                              std::size_t matches_per_anchor, bool anchor_confirmed) {
  double score = 0.2 * pt;
  score += 0.3 * ph;
  // The similarity threshold may be as low as -1, so the average can be negative; it then adds
  // nothing instead of taking points away.
  score += 0.15 * std::max(average_similarity, 0.0);
  if (means_agree) score += 0.15;
  score += 0.1 * std::min(static_cast<double>(matches) / static_cast<double>(matches_per_anchor), 1.0);
  if (anchor_confirmed) score += 0.1;
  return std::clamp(score, 0.0, 1.0);
}

// Greedy and dependent on order: the input must be sorted best first, because the first candidate
// of a shape becomes the survivor and later ones only raise its count.
std::vector<DiscoveredPatternHypothesis> deduplicate_motifs(std::vector<DiscoveredPatternHypothesis> ranked,
                                                            std::size_t top_n, double threshold) {
  std::vector<DiscoveredPatternHypothesis> survivors;
  for (auto& c : ranked) {
    // Stops at the limit before looking at the next candidate, so once top_n survivors exist,
    // remaining look-alikes are no longer added to clustered_anchor_count.
    if (survivors.size() >= top_n) break;
    bool absorbed = false;
    for (auto& s : survivors) {
      if (s.direction != c.direction) continue;
      auto zs = z_normalize(s.query_closes);
      // When either step yields no value the pair counts as different, so a shape that cannot be
      // compared stays a motif of its own.
      auto sim = zs ? pattern_series_similarity(*zs, c.query_closes) : std::nullopt;
      if (sim && *sim >= threshold) {
        ++s.clustered_anchor_count;
        absorbed = true;
        // The candidate joins the first survivor that is close enough, not the closest, and so is
        // counted in one cluster only.
        break;
      }
    }
    if (!absorbed) survivors.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < survivors.size(); ++i) survivors[i].rank = i + 1;
  return survivors;
}

namespace {

// The request's sizes are clamped silently to these bounds: they bound the query, the scan's work per anchor and
// the answer's size, and keep the directional gates above a coin flip.
constexpr std::uint64_t kMinQueryLength = 10;
constexpr std::uint64_t kMaxQueryLength = 400;
constexpr std::uint64_t kMinHorizon = 1;
constexpr std::uint64_t kMaxHorizon = 300;
constexpr std::uint64_t kMinAnchors = 4;
constexpr std::uint64_t kMaxAnchors = 100;
constexpr std::uint64_t kMinTopN = 1;
constexpr std::uint64_t kMaxTopN = 25;
constexpr std::uint64_t kMinMatchesPerAnchor = 6;  // also the least a motif may ask for
constexpr std::uint64_t kMaxMatchesPerAnchor = 100;
constexpr std::uint64_t kMinStride = 1;
constexpr std::uint64_t kMaxStride = 100;
constexpr double kMinHoldoutFraction = 0.2;
constexpr double kMaxHoldoutFraction = 0.5;
// A lower bound above one half keeps the two directions apart: at 0.55, bullish needs a share of
// at least 0.55 and bearish at most 0.45, so no share can satisfy both.
constexpr double kMinDirectionalProbability = 0.55;
constexpr double kMaxDirectionalProbability = 0.9;
constexpr double kMinDedupSimilarity = 0.75;
constexpr double kMaxDedupSimilarity = 0.999;
// An anchor stays only when this many bars lie from its outcome bar to the end.
constexpr std::int64_t kMinBarsAfterOutcome = 20;
// The later analogues confirm the train's direction when at least this share of them moved its way.
constexpr double kMinHoldoutDirectionalProbability = 0.55;

// Leaves anchor_count at zero; discover_pattern_hypotheses_in_bars sets it once the anchors are
// known.
PatternDiscoveryParameters clamped_parameters(const PatternHypothesisDiscoveryRequest& req) {
  PatternDiscoveryParameters p;
  p.query_length = std::clamp<std::uint64_t>(req.query_length, kMinQueryLength, kMaxQueryLength);
  p.forecast_horizon = std::clamp<std::uint64_t>(req.forecast_horizon, kMinHorizon, kMaxHorizon);
  p.top_n = std::clamp<std::uint64_t>(req.top_n, kMinTopN, kMaxTopN);
  p.matches_per_anchor = std::clamp<std::uint64_t>(req.matches_per_anchor, kMinMatchesPerAnchor, kMaxMatchesPerAnchor);
  // The upper bound is the already clamped matches_per_anchor, so that line must run first. Since
  // it is at least 6, the bounds never cross, which std::clamp requires.
  p.min_matches = std::clamp<std::uint64_t>(req.min_matches, kMinMatchesPerAnchor, p.matches_per_anchor);
  p.min_similarity = std::clamp(req.min_similarity, -1.0, 1.0);
  p.candidate_stride = std::clamp<std::uint64_t>(req.candidate_stride, kMinStride, kMaxStride);
  p.holdout_fraction = std::clamp(req.holdout_fraction, kMinHoldoutFraction, kMaxHoldoutFraction);
  p.min_directional_probability =
      std::clamp(req.min_directional_probability, kMinDirectionalProbability, kMaxDirectionalProbability);
  p.motif_dedup_similarity = std::clamp(req.motif_dedup_similarity, kMinDedupSimilarity, kMaxDedupSimilarity);
  return p;
}

// The anchors (one past the last bar of their query), spread evenly over the bars that leave room for the matches
// before them and the outcome after them, or the refusal when the dataset is too short.
std::expected<std::vector<std::int64_t>, std::string> anchor_positions(std::size_t bar_count,
                                                                       const PatternDiscoveryParameters& p,
                                                                       std::uint64_t anchor_count) {
  const std::uint64_t q = p.query_length, h = p.forecast_horizon;
  // Signed: with few bars n - h - 19 is negative, not a huge unsigned count.
  const std::int64_t n = static_cast<std::int64_t>(bar_count);
  // Leaves room for min_matches windows laid end to end, each with its outcome, followed by the
  // query itself. With q = 40, h = 12 and 8 matches this is 40 + 8 x 52 = 456.
  const std::int64_t first = static_cast<std::int64_t>(q + p.min_matches * (q + h));
  // The largest anchor that passes the final filter. With 1000 bars and h = 12 it is 1000 - 12 -
  // 19 = 969: the outcome bar is 980, and 20 bars remain counting that one.
  const std::int64_t room = std::max<std::int64_t>(n - static_cast<std::int64_t>(h) - (kMinBarsAfterOutcome - 1), 0);
  if (room < first)
    return std::unexpected(fmt::format(
        "dataset too short for discovery: need at least {} bars for q={}, horizon={}, and {} independent matches",
        first + static_cast<std::int64_t>(h), q, h, p.min_matches));
  // Reaches up to n - h, where the outcome falls on the very last bar, so the spread goes beyond
  // room and the filter below trims its end. With 1000 bars, h = 12 and first = 456, the span is
  // 532.
  const std::int64_t span = n - static_cast<std::int64_t>(h) - first;
  // The requested count is capped while still unsigned, so a huge value cannot turn negative in
  // the cast. The limit of span + 1 avoids asking for more anchors than there are positions.
  const std::int64_t count = std::min<std::int64_t>(
      {static_cast<std::int64_t>(std::min<std::uint64_t>(anchor_count, kMaxAnchors)), span + 1, kMaxAnchors});
  std::vector<std::int64_t> anchors;
  // Multiplies before dividing, so rounding does not build up and the last anchor lands exactly on
  // first + span. The test on count avoids dividing by zero.
  for (std::int64_t i = 0; i < count; ++i) anchors.push_back(first + (count > 1 ? i * span / (count - 1) : 0));
  std::sort(anchors.begin(), anchors.end());
  anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
  // With 24 anchors over the span of 532 from 456, the last two are 964 and 988; 988 lies past 969
  // and is dropped, leaving 23. The first anchor always passes, because room was checked to be at
  // least first, so the list is never empty.
  std::erase_if(anchors,
                [&](std::int64_t a) { return n - (a - 1 + static_cast<std::int64_t>(h)) < kMinBarsAfterOutcome; });
  return anchors;
}

// The train direction (+1 bullish, -1 bearish) when the earlier analogues lean one way clearly enough.
std::optional<double> train_direction(const PatternOutcomeStats& tr, double min_directional_probability) {
  // Share and mean must agree. If 65% of the analogues rose but a few large falls make the mean
  // negative, the anchor has no direction.
  if (tr.positive_probability >= min_directional_probability && tr.mean_return_pct > 0.0) return 1.0;
  if (tr.positive_probability <= 1.0 - min_directional_probability && tr.mean_return_pct < 0.0) return -1.0;
  return std::nullopt;
}

// The candidate of an anchor that passed every stage; `matches` are its analogues in time order.
DiscoveredPatternHypothesis anchor_candidate(std::span<const Bar> bars, std::size_t a, PatternAnalogueResponse& found,
                                             const PatternDiscoveryParameters& p, double d,
                                             const PatternOutcomeStats& tr, const PatternOutcomeStats& ho) {
  const std::uint64_t q = p.query_length, h = p.forecast_horizon;
  const std::vector<PatternAnalogueMatch>& matches = found.matches;
  const std::size_t total = matches.size();
  // Turns the share of rises into the share of moves in the motif's direction: for a bearish motif
  // 0.3 becomes 0.7.
  const double pt = d > 0 ? tr.positive_probability : 1.0 - tr.positive_probability;
  const double ph = d > 0 ? ho.positive_probability : 1.0 - ho.positive_probability;
  DiscoveredPatternHypothesis c;
  const std::size_t last = a - 1;
  // The index stays inside the bars because anchor_positions kept only anchors with at least 20
  // bars from this one to the end. A move from 100 to 97 gives -3%, which confirms a bearish
  // motif.
  c.anchor_oos_return_pct = 100.0 * (bars[last + h].close / bars[last].close - 1.0);
  // This result is no gate: an unconfirmed anchor still becomes a candidate and only misses 0.1 of
  // its score. An unchanged close counts as unconfirmed.
  c.anchor_oos_confirmed = d * c.anchor_oos_return_pct > 0.0;
  double sim_sum = 0.0;
  for (const auto& mt : matches) sim_sum += mt.similarity;
  c.average_similarity = sim_sum / static_cast<double>(total);
  c.robustness_score =
      motif_robustness_score(pt, ph, c.average_similarity, d * tr.mean_return_pct > 0.0 && d * ho.mean_return_pct > 0.0,
                             total, p.matches_per_anchor, c.anchor_oos_confirmed);
  c.motif_id = fmt::format("motif_q{}_h{}_{}", q, h, found.query.end_timestamp);
  c.direction = d > 0 ? "bullish" : "bearish";
  c.anchor_start_timestamp = found.query.start_timestamp;
  c.anchor_end_timestamp = found.query.end_timestamp;
  // The anchor's own outcome went into the score, so the motif counts as known only from that
  // outcome's bar. Using the query's end here would let a backtest look ahead.
  c.feature_available_from_timestamp = bars[last + h].timestamp;
  // Moves the closes out of the search result, so found.query.closes must not be read after this.
  c.query_closes = std::move(found.query.closes);
  c.independent_matches = total;
  c.train_matches = tr.samples;
  c.temporal_holdout_matches = ho.samples;
  c.train_outcomes = tr;
  c.temporal_holdout_outcomes = ho;
  // Built last, because the draft text reads the fields set above.
  c.canvas_draft = canvas_draft(c, q, h, pt, ph);
  return c;
}

// One anchor through the stages: enough analogues, a directional edge on the earlier ones, confirmed by the later.
AnchorResult evaluate_anchor(const AnalogueScanContext& ctx, std::span<const Bar> bars, std::size_t a,
                             const PatternDiscoveryParameters& p) {
  const std::uint64_t h = p.forecast_horizon;
  PatternAnalogueRequest ar;
  ar.query_length = p.query_length;
  ar.forecast_horizons = {h};
  ar.top_k = p.matches_per_anchor;
  ar.min_similarity = p.min_similarity;
  // The anchor is passed by timestamp rather than index, which is why the timestamps must be
  // strictly increasing: a repeated one would not name a single bar.
  ar.anchor_timestamp = bars[a - 1].timestamp;
  ar.candidate_stride = p.candidate_stride;
  AnchorResult out;
  auto found = find_pattern_analogues(ctx, ar);
  // A failed search drops the anchor at stage 0; its error text is not passed on.
  if (!found) return out;
  std::vector<PatternAnalogueMatch>& matches = found->matches;
  const std::size_t total = matches.size();
  if (total < p.min_matches) return out;
  out.stage = 1;
  // The split below takes a prefix and a suffix, so the matches must be in time order for the
  // first part to be the earlier history.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& x, const auto& y) { return x.start_index < y.start_index; });
  // With 12 analogues and a fraction of 0.3, ceil(3.6) = 4 are held out and the earliest 8 train.
  // At least six matches are present here, so neither part can be empty.
  const std::size_t holdout = motif_holdout_size(total, p.holdout_fraction);
  const std::size_t train = total - holdout;
  const std::span<const PatternAnalogueMatch> all(matches);
  const std::uint64_t hs[1] = {h};
  // One horizon goes in, so the single entry at index 0 is the one to read.
  const PatternOutcomeStats tr = pattern_outcome_stats(all.subspan(0, train), hs)[0];
  const PatternOutcomeStats ho = pattern_outcome_stats(all.subspan(train), hs)[0];
  const std::optional<double> d = train_direction(tr, p.min_directional_probability);
  if (!d) return out;
  out.stage = 2;
  const double ph = *d > 0 ? ho.positive_probability : 1.0 - ho.positive_probability;
  // The comparison is written as a negated pass condition, so a NaN share or mean fails the anchor
  // instead of slipping through.
  if (!(ph >= kMinHoldoutDirectionalProbability && *d * ho.mean_return_pct > 0.0)) return out;
  out.stage = 3;
  out.candidate = anchor_candidate(bars, a, *found, p, *d, tr, ho);
  return out;
}

// The stage counts, and the candidates ranked by robustness (then by more matches), deduplicated.
void tally_anchors(PatternHypothesisDiscoveryResponse& resp, std::vector<AnchorResult>& results,
                   const PatternDiscoveryParameters& p) {
  std::vector<DiscoveredPatternHypothesis> candidates;
  for (auto& r : results) {
    // An anchor at stage 3 adds to all three counters, so they read as a funnel and never grow
    // from one to the next.
    resp.anchors_with_enough_matches += r.stage >= 1 ? 1 : 0;
    resp.anchors_with_directional_train_edge += r.stage >= 2 ? 1 : 0;
    resp.anchors_confirmed_by_temporal_holdout += r.stage >= 3 ? 1 : 0;
    if (r.candidate) candidates.push_back(std::move(*r.candidate));
  }
  // Has to be taken before the vector is moved into deduplicate_motifs.
  resp.candidates_before_deduplication = candidates.size();
  // The score is compared both ways, so only a real tie reaches the match count. If that ties too,
  // the stable sort keeps the earlier anchor first.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& x, const auto& y) {
    if (total_order_less(y.robustness_score, x.robustness_score)) return true;
    if (total_order_less(x.robustness_score, y.robustness_score)) return false;
    return x.independent_matches > y.independent_matches;
  });
  resp.candidates = deduplicate_motifs(std::move(candidates), p.top_n, p.motif_dedup_similarity);
}

std::vector<std::string> discovery_warnings(bool no_candidates, std::uint64_t candidate_stride) {
  std::vector<std::string> warnings = {
      "The miner scans multiple anchors; scores rank research candidates and are not corrected p-values.",
      "Temporal holdout uses the later analogue outcomes, while the anchor outcome is an additional one-point "
      "walk-forward check.",
      "A motif is not executable until its frozen shape is materialized as a causal rolling feature."};
  if (no_candidates)
    warnings.push_back(
        "No motif survived minimum samples, directional train evidence, and temporal holdout confirmation. Relax "
        "thresholds cautiously or load more history.");
  if (candidate_stride > 1)
    warnings.push_back(fmt::format("candidate_stride={} samples candidate windows; confirm finalists with stride=1.",
                                   candidate_stride));
  return warnings;
}

}  // namespace

std::expected<PatternHypothesisDiscoveryResponse, std::string> discover_pattern_hypotheses_in_bars(
    std::span<const Bar> bars, const PatternHypothesisDiscoveryRequest& req) {
  PatternDiscoveryParameters p = clamped_parameters(req);
  // Runs before any anchor is placed. An empty or one-bar dataset passes this loop and is refused
  // by anchor_positions as too short.
  for (std::size_t i = 1; i < bars.size(); ++i)
    if (!(bars[i].timestamp > bars[i - 1].timestamp))
      return std::unexpected("loaded dataset timestamps must be strictly increasing");
  // Only the lower bound on the anchor count is applied here; anchor_positions applies the upper
  // one.
  const auto anchors = anchor_positions(bars.size(), p, std::max<std::uint64_t>(req.anchor_count, kMinAnchors));
  if (!anchors) return std::unexpected(anchors.error());

  AnalogueScanContext ctx = prepare_analogue_scan(bars);
  // Declared outside the block because ctx keeps a pointer to it, which must stay valid until the
  // parallel loop has finished.
  WindowStats stats;
  if (!ctx.dataset_error) {
    stats = window_stats(ctx.closes, p.query_length);
    ctx.stats = &stats;
  }
  // Sized up front so that each task writes only its own slot: no lock is needed, and the vector
  // must not grow during the loop.
  std::vector<AnchorResult> results(anchors->size());
  tbb::parallel_for(std::size_t{0}, anchors->size(), [&](std::size_t ai) {
    results[ai] = evaluate_anchor(ctx, bars, static_cast<std::size_t>((*anchors)[ai]), p);
  });

  PatternHypothesisDiscoveryResponse resp;
  // Reports the anchors actually used, not the number requested: 24 requested may come back as 23.
  p.anchor_count = anchors->size();
  resp.parameters = p;
  resp.anchors_evaluated = anchors->size();
  tally_anchors(resp, results, p);
  // Takes the clamped stride, so a request for 0 runs as 1 and brings no sampling warning.
  resp.warnings = discovery_warnings(resp.candidates.empty(), p.candidate_stride);
  return resp;
}

std::uint64_t persisted_draft_count(const PatternHypothesisDiscoveryRequest& req) {
  // A persist_top of 15 with a top_n of 8 gives 8, and with a top_n of 40 gives 10. The default
  // persist_top of 0 saves nothing.
  return std::min<std::uint64_t>({req.persist_top, req.top_n, 10});
}

std::optional<std::string> persist_discovered_drafts(PatternHypothesisDiscoveryResponse& resp, std::uint64_t count,
                                                     const PatternCardCreator& create_card) {
  if (!create_card) return std::nullopt;
  const std::size_t wanted = std::min<std::size_t>(resp.candidates.size(), count);
  for (std::size_t i = 0; i < wanted; ++i) {
    std::expected<std::optional<std::string>, std::string> id;
    try {
      id = create_card(resp.candidates[i].canvas_draft);
    } catch (const std::exception& e) {
      // A card that could not be made never fails the discovery; the next draft follows.
      std::fprintf(stderr, "zeph: hypothesis card for %s not created: %s\n", resp.candidates[i].motif_id.c_str(),
                   e.what());
      continue;
    }
    // Ids recorded before the failure stay in the response. The count covers every wanted draft
    // without an id, including refused ones: if two of five were saved before the error, the text
    // says 3 of its 5.
    if (!id)
      return fmt::format("Pattern discovery completed but {} of its {} canvas drafts were not saved: {}",
                         wanted - resp.persisted_hypothesis_ids.size(), wanted, id.error());
    // A refused card is skipped without a message, and the next draft is tried.
    if (!*id) continue;
    // Copies the id before the next line moves it away; swapping the two would store a moved-from
    // string in the candidate.
    resp.candidates[i].persisted_hypothesis_id = **id;
    resp.persisted_hypothesis_ids.push_back(std::move(**id));
  }
  return std::nullopt;
}

}  // namespace zeph
