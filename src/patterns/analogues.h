// When the recent close path looked like this before, and what followed: the exact z-normalised analogue search.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "patterns/measures.h"
#include "patterns/scan.h"

namespace zeph {

// Describes an analogue search as plain data: a request, the response with its query window,
// effective parameters and matches, and a context that repeated searches can share. The JsonRecord
// specialisations pair JSON keys with member pointers, so a member missing from its tuple is not
// part of that mapping. A caller with one request can pass bars directly; a caller with several
// prepares a context first and hands it to the search with each request. Out-of-range numeric
// settings are clamped by the search, while unusable horizons, data or anchors come back as an
// error string.
struct PatternAnalogueRequest {
  // Bars in the query window, clamped to 10 through 400.
  std::uint64_t query_length = 40;
  // Distances in bars, counted from a window's last bar. The longest one also widens the purge and
  // the spacing between matches, so a long horizon leaves fewer windows to search.
  std::vector<std::uint64_t> forecast_horizons = default_pattern_forecast_horizons();
  // An upper limit, clamped to 1 through 100; the threshold and the separation can leave fewer
  // matches.
  std::uint64_t top_k = 20;
  // Clamped to -1 through 1, so a negative threshold is a valid request.
  double min_similarity = 0.6;
  // When unset, the query ends at the last loaded bar. Otherwise it ends at the last bar stamped
  // at or before this value, in the unit of the bar timestamps.
  std::optional<std::int64_t> anchor_timestamp;
  // Step in bars between window starts, clamped to 1 through 100. A step of 1 scores all eligible
  // starts; a larger one samples them and adds a warning to the response.
  std::uint64_t candidate_stride = 1;
};
template <>
struct JsonRecord<PatternAnalogueRequest> {
  static constexpr std::string_view name = "PatternAnalogueRequest";
  // The strings are the external JSON keys, so changing one changes the request format even if the
  // member keeps its name.
  static constexpr auto fields =
      std::make_tuple(json_field("query_length", &PatternAnalogueRequest::query_length, JsonDefault),
                      json_field("forecast_horizons", &PatternAnalogueRequest::forecast_horizons, JsonDefault),
                      json_field("top_k", &PatternAnalogueRequest::top_k, JsonDefault),
                      json_field("min_similarity", &PatternAnalogueRequest::min_similarity, JsonDefault),
                      json_field("anchor_timestamp", &PatternAnalogueRequest::anchor_timestamp, JsonDefault),
                      json_field("candidate_stride", &PatternAnalogueRequest::candidate_stride, JsonDefault));
};

// The window being matched. Both indices are inclusive positions in the loaded bars, so closes
// holds end_index - start_index + 1 values; they are raw prices, not the normalised shape.
struct PatternQueryWindow {
  std::uint64_t start_index = 0;
  std::uint64_t end_index = 0;
  std::int64_t start_timestamp = 0;
  std::int64_t end_timestamp = 0;
  std::vector<double> closes;
};
template <>
struct JsonRecord<PatternQueryWindow> {
  static constexpr std::string_view name = "PatternQueryWindow";
  static constexpr auto fields = std::make_tuple(json_field("start_index", &PatternQueryWindow::start_index),
                                                 json_field("end_index", &PatternQueryWindow::end_index),
                                                 json_field("start_timestamp", &PatternQueryWindow::start_timestamp),
                                                 json_field("end_timestamp", &PatternQueryWindow::end_timestamp),
                                                 json_field("closes", &PatternQueryWindow::closes));
};

// The settings after clamping and horizon cleaning, which may differ from the request.
struct PatternSearchParameters {
  std::uint64_t query_length = 0;
  std::vector<std::uint64_t> forecast_horizons;
  std::uint64_t top_k = 0;
  double min_similarity = 0.0;
  std::uint64_t candidate_stride = 0;
  // The query's first bar index. Candidate windows and their outcomes all end before it.
  std::uint64_t purged_before_index = 0;
  // Query length plus longest horizon, in bars, for example 40 + 20 = 60.
  std::uint64_t independent_match_separation_bars = 0;
};
template <>
struct JsonRecord<PatternSearchParameters> {
  static constexpr std::string_view name = "PatternSearchParameters";
  static constexpr auto fields = std::make_tuple(
      json_field("query_length", &PatternSearchParameters::query_length),
      json_field("forecast_horizons", &PatternSearchParameters::forecast_horizons),
      json_field("top_k", &PatternSearchParameters::top_k),
      json_field("min_similarity", &PatternSearchParameters::min_similarity),
      json_field("candidate_stride", &PatternSearchParameters::candidate_stride),
      json_field("purged_before_index", &PatternSearchParameters::purged_before_index),
      json_field("independent_match_separation_bars", &PatternSearchParameters::independent_match_separation_bars));
};

// One accepted historical window, with inclusive indices and the timestamps of its first and last
// bars.
struct PatternAnalogueMatch {
  std::uint64_t start_index = 0;
  std::uint64_t end_index = 0;
  std::int64_t start_timestamp = 0;
  std::int64_t end_timestamp = 0;
  double similarity = 0.0;
  // One entry per cleaned horizon, in the same order, as a percent change from the window's last
  // close.
  std::vector<PatternForwardReturn> forward_returns;
};
template <>
struct JsonRecord<PatternAnalogueMatch> {
  static constexpr std::string_view name = "PatternAnalogueMatch";
  static constexpr auto fields = std::make_tuple(json_field("start_index", &PatternAnalogueMatch::start_index),
                                                 json_field("end_index", &PatternAnalogueMatch::end_index),
                                                 json_field("start_timestamp", &PatternAnalogueMatch::start_timestamp),
                                                 json_field("end_timestamp", &PatternAnalogueMatch::end_timestamp),
                                                 json_field("similarity", &PatternAnalogueMatch::similarity),
                                                 json_field("forward_returns", &PatternAnalogueMatch::forward_returns));
};

struct PatternAnalogueResponse {
  std::string method = "exact_z_normalized_close_shape_v1";
  std::string interpretation =
      "Matches are non-overlapping historical analogues; outcome statistics are empirical and unweighted.";
  PatternQueryWindow query;
  PatternSearchParameters parameters;
  // The number of windows scored, counted before the threshold and separation; it shows how large
  // a pool the matches came from.
  std::uint64_t eligible_windows = 0;
  // May be empty: finding nothing above the threshold is a successful response, not an error.
  std::vector<PatternAnalogueMatch> matches;
  std::vector<PatternOutcomeStats> outcome_stats;
  std::string directional_bias;
  // Two fixed cautions come first; one more is added for fewer than five matches and another for a
  // stride other than 1.
  std::vector<std::string> warnings;
  std::string next_step =
      "Create a falsifiable Canvas hypothesis, translate it into executable rules or a regime filter, then run "
      "ai_run_backtest, walk_forward, and monte_carlo.";
};
template <>
struct JsonRecord<PatternAnalogueResponse> {
  static constexpr std::string_view name = "PatternAnalogueResponse";
  static constexpr auto fields =
      std::make_tuple(json_field("method", &PatternAnalogueResponse::method),
                      json_field("interpretation", &PatternAnalogueResponse::interpretation),
                      json_field("query", &PatternAnalogueResponse::query),
                      json_field("parameters", &PatternAnalogueResponse::parameters),
                      json_field("eligible_windows", &PatternAnalogueResponse::eligible_windows),
                      json_field("matches", &PatternAnalogueResponse::matches),
                      json_field("outcome_stats", &PatternAnalogueResponse::outcome_stats),
                      json_field("directional_bias", &PatternAnalogueResponse::directional_bias),
                      json_field("warnings", &PatternAnalogueResponse::warnings),
                      json_field("next_step", &PatternAnalogueResponse::next_step));
};

// Prepares a context and runs a single search. Use the two functions below when several requests
// share the same bars, so the copy and the dataset checks run once.
std::expected<PatternAnalogueResponse, std::string> find_pattern_analogues_in_bars(std::span<const Bar> bars,
                                                                                   const PatternAnalogueRequest& req);

// What several searches over the same bars share, prepared once: the closes, the dataset checks, and (for one
// query length) every window's mean and deviation.
struct AnalogueScanContext {
  // A view only: the owner must keep the bars alive and unchanged while the context is in use,
  // since closes is a copy taken at preparation.
  std::span<const Bar> bars;
  // Parallel to bars: index i here is the close of bar i.
  FillLaterVector<double> closes;
  std::optional<std::string> dataset_error;  // the first failing dataset check, if any
  const WindowStats* stats = nullptr;        // for stats->length only
};
// Does not report failure itself; a bad dataset is noted in dataset_error and returned by the
// search. It leaves stats null, so a caller who has window statistics sets the pointer afterwards
// and keeps them alive.
AnalogueScanContext prepare_analogue_scan(std::span<const Bar> bars);
std::expected<PatternAnalogueResponse, std::string> find_pattern_analogues(const AnalogueScanContext& ctx,
                                                                           const PatternAnalogueRequest& req);

}  // namespace zeph
