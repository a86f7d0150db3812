// Drawn shapes (a close sketch, a preset, or up to eight channels of price, RSI, volume and feature columns) found
// in the history before a reserved tail, with optional end-state constraints on the last bar.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/feature_table.h"
#include "patterns/measures.h"

namespace zeph {

// Plain value types carry a shape search from request to response, and JsonRecord specialisations
// pair each JSON key with a member pointer. The search function reads the request without changing
// it and returns either a response by value or an error string. The response nests the query as it
// was used, the parameters after clamping and the matches best first, so a reader can see what was
// actually run. A member added to one of these types also needs an entry in its field tuple to be
// part of the JSON mapping.
struct PatternSketchRequest {
  // Used as the "close" sketch only when no channel is drawn and at least two points are given.
  std::vector<double> points;
  // Supplies "close" when there are no usable points, or joins drawn channels that lack a "close".
  std::optional<std::string> preset;
  std::map<std::string, std::vector<double>> channels;
  // Optional per channel: a name without an entry gets its default weight. Given weights need not
  // add up to 1, because the score divides by their sum.
  std::map<std::string, double> channel_weights;
  // All must pass at a window's last bar; an empty list filters nothing.
  std::vector<PatternSketchConstraint> constraints;
  // Bars per window, held to 10 through 400. Every sketch is resampled to this length, however
  // many points it was drawn with.
  std::uint64_t query_length = 40;
  // Bars counted from the window's last bar. The longest one also widens the spacing between
  // matches and shortens the searchable range.
  std::vector<std::uint64_t> forecast_horizons = default_pattern_forecast_horizons();
  std::uint64_t top_k = 20;
  // Held to -1 through 1 and applied to the combined score, so a single channel may fall below it
  // in an accepted match.
  double min_similarity = 0.6;
  // Bars between candidate starts, held to 1 through 100. A larger stride scores fewer windows and
  // can step over the best alignment.
  std::uint64_t candidate_stride = 1;
  // Held to 0.1 through 0.5, so a request for 0 still reserves a tail.
  double reserve_tail_fraction = 0.2;
};
template <>
struct JsonRecord<PatternSketchRequest> {
  static constexpr std::string_view name = "PatternSketchRequest";
  static constexpr auto fields =
      std::make_tuple(json_field("points", &PatternSketchRequest::points, JsonDefault),
                      json_field("preset", &PatternSketchRequest::preset, JsonDefault),
                      json_field("channels", &PatternSketchRequest::channels, JsonDefault),
                      json_field("channel_weights", &PatternSketchRequest::channel_weights, JsonDefault),
                      json_field("constraints", &PatternSketchRequest::constraints, JsonDefault),
                      json_field("query_length", &PatternSketchRequest::query_length, JsonDefault),
                      json_field("forecast_horizons", &PatternSketchRequest::forecast_horizons, JsonDefault),
                      json_field("top_k", &PatternSketchRequest::top_k, JsonDefault),
                      json_field("min_similarity", &PatternSketchRequest::min_similarity, JsonDefault),
                      json_field("candidate_stride", &PatternSketchRequest::candidate_stride, JsonDefault),
                      json_field("reserve_tail_fraction", &PatternSketchRequest::reserve_tail_fraction, JsonDefault));
};

struct PatternSketchQuery {
  std::string source;
  // The close or price sketch as supplied, before resampling; its length can differ from the query
  // length.
  std::vector<double> input_points;
  // The same sketch after resampling and z-scoring, shifted to a level of 100. It shows shape only
  // and is not in the units of the loaded prices.
  std::vector<double> query_closes;
  // Resampled but not z-scored, so the values keep the scale they were drawn in.
  std::map<std::string, std::vector<double>> channels;
  std::map<std::string, double> channel_weights;
  std::vector<PatternSketchConstraint> constraints;
};
template <>
struct JsonRecord<PatternSketchQuery> {
  static constexpr std::string_view name = "PatternSketchQuery";
  static constexpr auto fields = std::make_tuple(json_field("source", &PatternSketchQuery::source),
                                                 json_field("input_points", &PatternSketchQuery::input_points),
                                                 json_field("query_closes", &PatternSketchQuery::query_closes),
                                                 json_field("channels", &PatternSketchQuery::channels),
                                                 json_field("channel_weights", &PatternSketchQuery::channel_weights),
                                                 json_field("constraints", &PatternSketchQuery::constraints));
};

// The search fills this by position. Several neighbours share a type, so reordering members would
// still compile while reporting values under the wrong names.
struct PatternSketchParameters {
  std::uint64_t query_length = 0;
  std::vector<std::uint64_t> forecast_horizons;
  std::uint64_t top_k = 0;
  double min_similarity = 0.0;
  std::uint64_t candidate_stride = 0;
  double reserve_tail_fraction = 0.0;
  // The first reserved bar. Outcomes as well as windows stay below it, so the last possible window
  // ends at least the longest horizon earlier.
  std::uint64_t search_end_index_exclusive = 0;
  // Query length plus the longest horizon: 40 and 20 require starts at least 60 bars apart.
  std::uint64_t independent_match_separation_bars = 0;
};
template <>
struct JsonRecord<PatternSketchParameters> {
  static constexpr std::string_view name = "PatternSketchParameters";
  static constexpr auto fields = std::make_tuple(
      json_field("query_length", &PatternSketchParameters::query_length),
      json_field("forecast_horizons", &PatternSketchParameters::forecast_horizons),
      json_field("top_k", &PatternSketchParameters::top_k),
      json_field("min_similarity", &PatternSketchParameters::min_similarity),
      json_field("candidate_stride", &PatternSketchParameters::candidate_stride),
      json_field("reserve_tail_fraction", &PatternSketchParameters::reserve_tail_fraction),
      json_field("search_end_index_exclusive", &PatternSketchParameters::search_end_index_exclusive),
      json_field("independent_match_separation_bars", &PatternSketchParameters::independent_match_separation_bars));
};

struct PatternSketchMatch {
  std::uint64_t rank = 0;
  std::uint64_t start_index = 0;
  // Inclusive, so a window of 40 bars starting at 100 ends at 139.
  std::uint64_t end_index = 0;
  std::int64_t start_timestamp = 0;
  std::int64_t end_timestamp = 0;
  // Weighted mean over the channels, at or above the threshold for every reported match.
  double similarity = 0.0;
  // Unweighted similarity per channel, which shows which channel carried the match.
  std::map<std::string, double> channel_similarities;
  std::map<std::string, std::vector<double>> channel_values;
  // Keyed by feature, with the value at the window's last bar; two constraints on one feature
  // share an entry.
  std::map<std::string, double> constraint_values;
  std::vector<PatternForwardReturn> forward_returns;
  // Begins with the close of the window's last bar and runs through the longest horizon, so it
  // holds one more value than that horizon.
  std::vector<double> forward_closes;
};
template <>
struct JsonRecord<PatternSketchMatch> {
  static constexpr std::string_view name = "PatternSketchMatch";
  static constexpr auto fields = std::make_tuple(
      json_field("rank", &PatternSketchMatch::rank), json_field("start_index", &PatternSketchMatch::start_index),
      json_field("end_index", &PatternSketchMatch::end_index),
      json_field("start_timestamp", &PatternSketchMatch::start_timestamp),
      json_field("end_timestamp", &PatternSketchMatch::end_timestamp),
      json_field("similarity", &PatternSketchMatch::similarity),
      json_field("channel_similarities", &PatternSketchMatch::channel_similarities),
      json_field("channel_values", &PatternSketchMatch::channel_values),
      json_field("constraint_values", &PatternSketchMatch::constraint_values),
      json_field("forward_returns", &PatternSketchMatch::forward_returns),
      json_field("forward_closes", &PatternSketchMatch::forward_closes));
};

struct PatternSketchResponse {
  std::string method = "multi_channel_scale_free_shape_search_v2";
  std::string interpretation =
      "Each drawn channel is independently resampled and z-normalized, then combined by weight; constraints are "
      "checked on the final pattern bar.";
  PatternSketchQuery query;
  PatternSketchParameters parameters;
  // Candidate windows by position, counted before gaps, flat windows, the threshold or constraints
  // remove any.
  std::uint64_t eligible_windows = 0;
  // May be empty: a search in which no window passes is still a success and not an error.
  std::vector<PatternSketchMatch> matches;
  std::vector<PatternOutcomeStats> outcome_stats;
  std::string directional_bias;
  // Timestamp of the first reserved bar, which is later than every bar used by the matches and
  // their outcomes.
  std::int64_t feature_available_from_timestamp = 0;
  // Two general cautions are present in every response; a third is added when there are four
  // matches or fewer.
  std::vector<std::string> warnings;
  std::string next_step =
      "Freeze all channel sketches, constraints, weights, direction and threshold before evaluating the untouched "
      "tail. Price-only queries may also use run_pattern_experiment directly.";
};
template <>
struct JsonRecord<PatternSketchResponse> {
  static constexpr std::string_view name = "PatternSketchResponse";
  static constexpr auto fields = std::make_tuple(
      json_field("method", &PatternSketchResponse::method),
      json_field("interpretation", &PatternSketchResponse::interpretation),
      json_field("query", &PatternSketchResponse::query), json_field("parameters", &PatternSketchResponse::parameters),
      json_field("eligible_windows", &PatternSketchResponse::eligible_windows),
      json_field("matches", &PatternSketchResponse::matches),
      json_field("outcome_stats", &PatternSketchResponse::outcome_stats),
      json_field("directional_bias", &PatternSketchResponse::directional_bias),
      json_field("feature_available_from_timestamp", &PatternSketchResponse::feature_available_from_timestamp),
      json_field("warnings", &PatternSketchResponse::warnings),
      json_field("next_step", &PatternSketchResponse::next_step));
};

// `features` may be null (no feature rows).
std::expected<PatternSketchResponse, std::string> search_pattern_sketch_in_data(std::span<const Bar> bars,
                                                                                const FeatureTable* features,
                                                                                const PatternSketchRequest& req);

}  // namespace zeph
