// Motif discovery: anchors spread over the history each query the analogue search with their own recent shape;
// anchors whose early analogues show a direction that later analogues confirm become candidate motifs, merged by
// shape, each with a ready hypothesis-card draft.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "patterns/measures.h"

namespace zeph {

struct PatternHypothesisDiscoveryRequest {
  std::uint64_t query_length = 40;
  std::uint64_t forecast_horizon = 12;
  std::uint64_t anchor_count = 24;
  std::uint64_t top_n = 8;
  std::uint64_t matches_per_anchor = 20;
  std::uint64_t min_matches = 8;
  double min_similarity = 0.6;
  std::uint64_t candidate_stride = 1;
  double holdout_fraction = 0.3;
  double min_directional_probability = 0.6;
  double motif_dedup_similarity = 0.9;
  std::uint64_t persist_top = 0;
};
template <>
struct JsonRecord<PatternHypothesisDiscoveryRequest> {
  using R = PatternHypothesisDiscoveryRequest;
  static constexpr std::string_view name = "PatternHypothesisDiscoveryRequest";
  static constexpr auto fields = std::make_tuple(
      json_field("query_length", &R::query_length, JsonDefault),
      json_field("forecast_horizon", &R::forecast_horizon, JsonDefault),
      json_field("anchor_count", &R::anchor_count, JsonDefault), json_field("top_n", &R::top_n, JsonDefault),
      json_field("matches_per_anchor", &R::matches_per_anchor, JsonDefault),
      json_field("min_matches", &R::min_matches, JsonDefault),
      json_field("min_similarity", &R::min_similarity, JsonDefault),
      json_field("candidate_stride", &R::candidate_stride, JsonDefault),
      json_field("holdout_fraction", &R::holdout_fraction, JsonDefault),
      json_field("min_directional_probability", &R::min_directional_probability, JsonDefault),
      json_field("motif_dedup_similarity", &R::motif_dedup_similarity, JsonDefault),
      json_field("persist_top", &R::persist_top, JsonDefault));
};

struct PatternCanvasDraft {
  std::string title;
  std::string summary;
  std::string family;
  std::vector<std::string> evidence;
  std::string next_experiment;
  std::vector<std::string> flags;
};
template <>
struct JsonRecord<PatternCanvasDraft> {
  static constexpr std::string_view name = "PatternCanvasDraft";
  static constexpr auto fields = std::make_tuple(
      json_field("title", &PatternCanvasDraft::title), json_field("summary", &PatternCanvasDraft::summary),
      json_field("family", &PatternCanvasDraft::family), json_field("evidence", &PatternCanvasDraft::evidence),
      json_field("next_experiment", &PatternCanvasDraft::next_experiment),
      json_field("flags", &PatternCanvasDraft::flags));
};

struct DiscoveredPatternHypothesis {
  std::uint64_t rank = 0;
  std::string motif_id;
  std::string direction;
  double robustness_score = 0.0;
  std::int64_t anchor_start_timestamp = 0;
  std::int64_t anchor_end_timestamp = 0;
  std::int64_t feature_available_from_timestamp = 0;
  std::vector<double> query_closes;
  std::uint64_t independent_matches = 0;
  std::uint64_t train_matches = 0;
  std::uint64_t temporal_holdout_matches = 0;
  double average_similarity = 0.0;
  PatternOutcomeStats train_outcomes;
  PatternOutcomeStats temporal_holdout_outcomes;
  double anchor_oos_return_pct = 0.0;
  bool anchor_oos_confirmed = false;
  std::uint64_t clustered_anchor_count = 1;
  PatternCanvasDraft canvas_draft;
  std::optional<std::string> persisted_hypothesis_id;  // the key is left out when absent
};
void write_json(JsonWriter& w, const DiscoveredPatternHypothesis& c);

struct PatternDiscoveryParameters {
  std::uint64_t query_length = 0;
  std::uint64_t forecast_horizon = 0;
  std::uint64_t anchor_count = 0;
  std::uint64_t top_n = 0;
  std::uint64_t matches_per_anchor = 0;
  std::uint64_t min_matches = 0;
  double min_similarity = 0.0;
  std::uint64_t candidate_stride = 0;
  double holdout_fraction = 0.0;
  double min_directional_probability = 0.0;
  double motif_dedup_similarity = 0.0;
};
template <>
struct JsonRecord<PatternDiscoveryParameters> {
  using R = PatternDiscoveryParameters;
  static constexpr std::string_view name = "PatternDiscoveryParameters";
  static constexpr auto fields = std::make_tuple(
      json_field("query_length", &R::query_length), json_field("forecast_horizon", &R::forecast_horizon),
      json_field("anchor_count", &R::anchor_count), json_field("top_n", &R::top_n),
      json_field("matches_per_anchor", &R::matches_per_anchor), json_field("min_matches", &R::min_matches),
      json_field("min_similarity", &R::min_similarity), json_field("candidate_stride", &R::candidate_stride),
      json_field("holdout_fraction", &R::holdout_fraction),
      json_field("min_directional_probability", &R::min_directional_probability),
      json_field("motif_dedup_similarity", &R::motif_dedup_similarity));
};

struct PatternHypothesisDiscoveryResponse {
  std::string method = "bounded_walk_forward_motif_miner_v1";
  std::string interpretation =
      "Each candidate is selected from early historical analogues, checked on later temporal holdout analogues, then "
      "checked once on its anchor outcome and deduplicated by query shape.";
  PatternDiscoveryParameters parameters;
  std::uint64_t anchors_evaluated = 0;
  std::uint64_t anchors_with_enough_matches = 0;
  std::uint64_t anchors_with_directional_train_edge = 0;
  std::uint64_t anchors_confirmed_by_temporal_holdout = 0;
  std::uint64_t candidates_before_deduplication = 0;
  std::vector<DiscoveredPatternHypothesis> candidates;
  std::vector<std::string> persisted_hypothesis_ids;
  std::vector<std::string> warnings;
  std::string next_step =
      "For a finalist, freeze and materialize its rolling similarity feature, create/update the Canvas hypothesis, "
      "then validate executable entries with realistic costs, walk-forward, and Monte Carlo.";
};
template <>
struct JsonRecord<PatternHypothesisDiscoveryResponse> {
  using R = PatternHypothesisDiscoveryResponse;
  static constexpr std::string_view name = "PatternHypothesisDiscoveryResponse";
  static constexpr auto fields = std::make_tuple(
      json_field("method", &R::method), json_field("interpretation", &R::interpretation),
      json_field("parameters", &R::parameters), json_field("anchors_evaluated", &R::anchors_evaluated),
      json_field("anchors_with_enough_matches", &R::anchors_with_enough_matches),
      json_field("anchors_with_directional_train_edge", &R::anchors_with_directional_train_edge),
      json_field("anchors_confirmed_by_temporal_holdout", &R::anchors_confirmed_by_temporal_holdout),
      json_field("candidates_before_deduplication", &R::candidates_before_deduplication),
      json_field("candidates", &R::candidates), json_field("persisted_hypothesis_ids", &R::persisted_hypothesis_ids),
      json_field("warnings", &R::warnings), json_field("next_step", &R::next_step));
};

// The miner's steps that the answer's numbers rest on, one function each.
// Analogues held out of N for the temporal check: ceil(fraction x N), at least 2, at most N - 2.
std::size_t motif_holdout_size(std::size_t analogues, double holdout_fraction);
// 0.2 pt + 0.3 ph + 0.15 max(similarity, 0) + 0.15 (both means in the direction) + 0.1 min(N / m, 1)
// + 0.1 (anchor confirmed), clamped to 0..1.
double motif_robustness_score(double pt, double ph, double average_similarity, bool means_agree, std::size_t matches,
                              std::size_t matches_per_anchor, bool anchor_confirmed);
// Ranked candidates into survivors: a candidate whose query closes correlate at least `threshold` with an earlier
// survivor of its direction joins that survivor's cluster; at most `top_n` survivors, ranked 1, 2, ...
std::vector<DiscoveredPatternHypothesis> deduplicate_motifs(std::vector<DiscoveredPatternHypothesis> ranked,
                                                            std::size_t top_n, double threshold);

std::expected<PatternHypothesisDiscoveryResponse, std::string> discover_pattern_hypotheses_in_bars(
    std::span<const Bar> bars, const PatternHypothesisDiscoveryRequest& req);

// Creates one hypothesis card from a draft (status "active", no reports or lessons, duplicates allowed) and gives
// its id, nothing when the card was refused, or the store's error when it could not be saved.
using PatternCardCreator =
    std::function<std::expected<std::optional<std::string>, std::string>(const PatternCanvasDraft& draft)>;

// How many drafts a request saves: the least of persist_top, top_n as sent and 10.
std::uint64_t persisted_draft_count(const PatternHypothesisDiscoveryRequest& req);
// Saves the first drafts in rank order, one at a time, and records the ids of the cards made. A card the store
// could not save ends the saving (the disk that refused it would refuse the next): the answer is then the route's
// failure, "Pattern discovery completed but N of its M canvas drafts were not saved: <store error>".
std::optional<std::string> persist_discovered_drafts(PatternHypothesisDiscoveryResponse& resp, std::uint64_t count,
                                                     const PatternCardCreator& create_card);

}  // namespace zeph
