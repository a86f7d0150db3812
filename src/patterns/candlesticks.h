// Candle combinations (one to ten candles, given or preset) found in the history before a reserved tail, compared
// by scale-free geometry.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "patterns/measures.h"

namespace zeph {

// Declares the data that goes into and comes out of a search for candle windows similar to a given
// combination. A request goes with a span of bars into search_candlestick_patterns_in_bars, which
// hands back either a filled response or an error text. The response nests its matches, and each
// match carries its own candles and forward results. Beside each struct, a JsonRecord
// specialization pairs its members with JSON keys, so a member added to a struct stays out of that
// list until it is added there too.
struct CandlestickPatternRequest {
  std::vector<CandlestickPatternCandle> candles;
  // An optional keeps "no preset sent" apart from a preset sent as an empty string.
  std::optional<std::string> preset;
  std::vector<std::uint64_t> forecast_horizons = default_pattern_forecast_horizons();
  std::uint64_t top_k = 20;
  double min_similarity = 0.72;
  std::uint64_t candidate_stride = 1;
  // With 1003 bars, 0.2 reserves ceil(200.6) = 201 bars, so the tail starts at index 1003 - 201 =
  // 802.
  double reserve_tail_fraction = 0.2;
};
template <>
struct JsonRecord<CandlestickPatternRequest> {
  static constexpr std::string_view name = "CandlestickPatternRequest";
  // Every field here is marked JsonDefault, which none of the result records below use. The key
  // strings are the external names: renaming a member is harmless to callers, renaming a key is
  // not.
  static constexpr auto fields = std::make_tuple(
      json_field("candles", &CandlestickPatternRequest::candles, JsonDefault),
      json_field("preset", &CandlestickPatternRequest::preset, JsonDefault),
      json_field("forecast_horizons", &CandlestickPatternRequest::forecast_horizons, JsonDefault),
      json_field("top_k", &CandlestickPatternRequest::top_k, JsonDefault),
      json_field("min_similarity", &CandlestickPatternRequest::min_similarity, JsonDefault),
      json_field("candidate_stride", &CandlestickPatternRequest::candidate_stride, JsonDefault),
      json_field("reserve_tail_fraction", &CandlestickPatternRequest::reserve_tail_fraction, JsonDefault));
};

// Holds the bar's values themselves, not an index or pointer, so a match stays readable after the
// bars given to the search are gone.
struct CandlestickMatchedCandle {
  std::int64_t timestamp = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
};
template <>
struct JsonRecord<CandlestickMatchedCandle> {
  static constexpr std::string_view name = "CandlestickMatchedCandle";
  static constexpr auto fields = std::make_tuple(
      json_field("timestamp", &CandlestickMatchedCandle::timestamp),
      json_field("open", &CandlestickMatchedCandle::open), json_field("high", &CandlestickMatchedCandle::high),
      json_field("low", &CandlestickMatchedCandle::low), json_field("close", &CandlestickMatchedCandle::close),
      json_field("volume", &CandlestickMatchedCandle::volume));
};

struct CandlestickPatternMatch {
  std::uint64_t rank = 0;
  std::uint64_t start_index = 0;
  std::uint64_t end_index = 0;
  std::int64_t start_timestamp = 0;
  std::int64_t end_timestamp = 0;
  double similarity = 0.0;
  // An ordered map, so walking it visits the feature names in sorted order whatever order they
  // were inserted in.
  std::map<std::string, double> feature_similarities;
  std::vector<CandlestickMatchedCandle> candles;
  std::vector<PatternForwardReturn> forward_returns;
  std::vector<double> forward_closes;
};
template <>
struct JsonRecord<CandlestickPatternMatch> {
  static constexpr std::string_view name = "CandlestickPatternMatch";
  static constexpr auto fields =
      std::make_tuple(json_field("rank", &CandlestickPatternMatch::rank),
                      json_field("start_index", &CandlestickPatternMatch::start_index),
                      json_field("end_index", &CandlestickPatternMatch::end_index),
                      json_field("start_timestamp", &CandlestickPatternMatch::start_timestamp),
                      json_field("end_timestamp", &CandlestickPatternMatch::end_timestamp),
                      json_field("similarity", &CandlestickPatternMatch::similarity),
                      json_field("feature_similarities", &CandlestickPatternMatch::feature_similarities),
                      json_field("candles", &CandlestickPatternMatch::candles),
                      json_field("forward_returns", &CandlestickPatternMatch::forward_returns),
                      json_field("forward_closes", &CandlestickPatternMatch::forward_closes));
};

// A default-constructed response already holds its method, interpretation and next_step texts; the
// search has to supply the rest.
struct CandlestickPatternResponse {
  std::string method = "scale_free_ohlc_geometry_search_v1";
  // This text explains the scores to the reader of the answer, so it must change together with the
  // geometry. As it describes the scaling, a body of +1 in a window with mean range 2 counts as
  // +0.5, the same as +10 against a mean range of 20.
  std::string interpretation =
      "Each 1-10 candle window is normalized by its mean range, then compared by signed body, upper/lower wick, "
      "relative range, gap, and cumulative close path.";
  std::string source;
  std::vector<CandlestickPatternCandle> query_candles;
  std::uint64_t combination_length = 0;
  std::map<std::string, double> feature_weights;
  std::vector<std::uint64_t> forecast_horizons;
  double min_similarity = 0.0;
  double reserve_tail_fraction = 0.0;
  std::uint64_t eligible_windows = 0;
  std::vector<CandlestickPatternMatch> matches;
  std::vector<PatternOutcomeStats> outcome_stats;
  std::string directional_bias;
  std::int64_t feature_available_from_timestamp = 0;
  std::vector<std::string> warnings;
  // The advice says once because a tail consulted repeatedly while tuning stops being independent
  // evidence.
  std::string next_step =
      "Freeze the exact candles, threshold, horizons and direction, then validate once on the untouched tail before "
      "using the combination in a strategy.";
};
template <>
struct JsonRecord<CandlestickPatternResponse> {
  static constexpr std::string_view name = "CandlestickPatternResponse";
  // No field is marked JsonDefault here, and the three fixed texts are listed like the computed
  // values, so changing their wording changes the answer.
  static constexpr auto fields = std::make_tuple(
      json_field("method", &CandlestickPatternResponse::method),
      json_field("interpretation", &CandlestickPatternResponse::interpretation),
      json_field("source", &CandlestickPatternResponse::source),
      json_field("query_candles", &CandlestickPatternResponse::query_candles),
      json_field("combination_length", &CandlestickPatternResponse::combination_length),
      json_field("feature_weights", &CandlestickPatternResponse::feature_weights),
      json_field("forecast_horizons", &CandlestickPatternResponse::forecast_horizons),
      json_field("min_similarity", &CandlestickPatternResponse::min_similarity),
      json_field("reserve_tail_fraction", &CandlestickPatternResponse::reserve_tail_fraction),
      json_field("eligible_windows", &CandlestickPatternResponse::eligible_windows),
      json_field("matches", &CandlestickPatternResponse::matches),
      json_field("outcome_stats", &CandlestickPatternResponse::outcome_stats),
      json_field("directional_bias", &CandlestickPatternResponse::directional_bias),
      json_field("feature_available_from_timestamp", &CandlestickPatternResponse::feature_available_from_timestamp),
      json_field("warnings", &CandlestickPatternResponse::warnings),
      json_field("next_step", &CandlestickPatternResponse::next_step));
};

// The preset's candles, or nothing for a name that is none of the nine (trimmed, ASCII lower case, "-" as "_").
std::optional<std::vector<CandlestickPatternCandle>> candlestick_preset(std::string_view name);

// The span does not own the bars, so the caller must keep them alive during the call. The request
// is const: no adjusted setting can be written back into it, which is why the response has its own
// threshold, horizon and tail fields.
std::expected<CandlestickPatternResponse, std::string> search_candlestick_patterns_in_bars(
    std::span<const Bar> bars, const CandlestickPatternRequest& req);

// First bar of the reserved tail: n - ceil(fraction x n), never below 0.
std::size_t reserved_tail_start(std::size_t bars, double fraction);

}  // namespace zeph
