// Frozen patterns as causal feature columns: the value at a bar reads only that bar and the ones before it, and
// every bar before the availability time is NaN, so a pattern chosen on some stretch of history never feeds values
// back into it. The route body publishes the column into the loaded dataset; the pattern experiment and the report
// restore call the same body in-process.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/bar.h"
#include "engine/feature_table.h"
#include "patterns/measures.h"
#include "server/http.h"

namespace zeph {

class AppStateCli;

// Also the stored form of a pattern experiment's query (research.pattern_spec, without `overwrite`).
struct PatternFeatureMaterializeRequest {
  std::vector<double> query_closes;
  std::map<std::string, std::vector<double>> channels;
  std::map<std::string, double> channel_weights;
  std::vector<PatternSketchConstraint> constraints;
  std::vector<CandlestickPatternCandle> candles;
  std::int64_t available_from_timestamp = 0;
  std::optional<std::string> feature_name;
  bool overwrite = false;
};
template <>
struct JsonRecord<PatternFeatureMaterializeRequest> {
  static constexpr std::string_view name = "PatternFeatureMaterializeRequest";
  static constexpr auto fields = std::make_tuple(
      json_field("query_closes", &PatternFeatureMaterializeRequest::query_closes, JsonDefault),
      json_field("channels", &PatternFeatureMaterializeRequest::channels, JsonDefault),
      json_field("channel_weights", &PatternFeatureMaterializeRequest::channel_weights, JsonDefault),
      json_field("constraints", &PatternFeatureMaterializeRequest::constraints, JsonDefault),
      json_field("candles", &PatternFeatureMaterializeRequest::candles, JsonDefault),
      json_field("available_from_timestamp", &PatternFeatureMaterializeRequest::available_from_timestamp),
      json_field("feature_name", &PatternFeatureMaterializeRequest::feature_name, JsonDefault),
      json_field("overwrite", &PatternFeatureMaterializeRequest::overwrite, JsonDefault));
};

struct PatternFeatureMaterializeResponse {
  std::string method;
  std::string feature_name;
  std::uint64_t query_length = 0;
  std::int64_t available_from_timestamp = 0;
  std::int64_t first_computed_timestamp = 0;
  std::uint64_t computed_rows = 0;
  std::uint64_t warmup_or_embargoed_rows = 0;
  double value_min = 0.0;
  double value_max = 0.0;
  bool overwritten = false;
  std::string example_long_condition;
  std::string example_short_condition;
  std::vector<std::string> warnings = {
      "Values before feature_available_from_timestamp are NaN so the selected motif cannot leak backward into its "
      "own discovery history.",
      "Feature computation is causal, but motif selection still creates multiple-testing risk; validate only on data "
      "after the availability boundary."};
  std::string next_step =
      "Use the returned feature name in a strategy condition, validate_strategy, then run ai_run_backtest, "
      "walk_forward, and monte_carlo with realistic costs.";
};
template <>
struct JsonRecord<PatternFeatureMaterializeResponse> {
  static constexpr std::string_view name = "PatternFeatureMaterializeResponse";
  static constexpr auto fields = std::make_tuple(
      json_field("method", &PatternFeatureMaterializeResponse::method),
      json_field("feature_name", &PatternFeatureMaterializeResponse::feature_name),
      json_field("query_length", &PatternFeatureMaterializeResponse::query_length),
      json_field("available_from_timestamp", &PatternFeatureMaterializeResponse::available_from_timestamp),
      json_field("first_computed_timestamp", &PatternFeatureMaterializeResponse::first_computed_timestamp),
      json_field("computed_rows", &PatternFeatureMaterializeResponse::computed_rows),
      json_field("warmup_or_embargoed_rows", &PatternFeatureMaterializeResponse::warmup_or_embargoed_rows),
      json_field("value_min", &PatternFeatureMaterializeResponse::value_min),
      json_field("value_max", &PatternFeatureMaterializeResponse::value_max),
      json_field("overwritten", &PatternFeatureMaterializeResponse::overwritten),
      json_field("example_long_condition", &PatternFeatureMaterializeResponse::example_long_condition),
      json_field("example_short_condition", &PatternFeatureMaterializeResponse::example_short_condition),
      json_field("warnings", &PatternFeatureMaterializeResponse::warnings),
      json_field("next_step", &PatternFeatureMaterializeResponse::next_step));
};
// The response as a generic value (keys in byte order), for embedding in other answers and reports.
nlohmann::json pattern_feature_response_json(const PatternFeatureMaterializeResponse& r);

// Index of the first bar whose timestamp is at or after `from` (bisection; bars ascend).
std::size_t pattern_availability_start(std::span<const Bar> bars, std::int64_t from);

// One value per bar (NaN where nothing is computed), or the refusal text. The work runs on the data-parallel pool
// and allocates nothing per bar.
std::expected<std::vector<double>, std::string> compute_causal_pattern_similarity_feature(
    std::span<const Bar> bars, std::span<const double> query_closes, std::int64_t available_from);
std::expected<std::vector<double>, std::string> compute_causal_candlestick_pattern_feature(
    std::span<const Bar> bars, std::span<const CandlestickPatternCandle> candles, std::int64_t available_from);
// The values and the query length L. `features` may be null (no feature rows). Channels are taken in name byte
// order, so the weighted mean has the same bits on every run.
std::expected<std::pair<std::vector<double>, std::size_t>, std::string> compute_causal_multichannel_pattern_feature(
    std::span<const Bar> bars, const FeatureTable* features, const std::map<std::string, std::vector<double>>& channels,
    const std::map<std::string, double>& channel_weights, std::span<const PatternSketchConstraint> constraints,
    std::int64_t available_from);

struct PatternFeatureFailure {
  int status = 400;
  std::string message;
};
struct MaterializedPatternFeature {
  PatternFeatureMaterializeResponse response;
  std::uint64_t generation = 0;  // of the dataset the column was published into
};

// The route's body: computes on the current dataset snapshot without any lock, then publishes the column under the
// load mutex only when that dataset is still the loaded one (same generation), sharing every other column.
// `before_publish` runs after the computation, before the load mutex is taken (a test seam).
std::expected<MaterializedPatternFeature, PatternFeatureFailure> materialize_pattern_feature(
    AppStateCli& state, const PatternFeatureMaterializeRequest& req,
    const std::function<void()>& before_publish = {});

// POST /api/patterns/materialize: the envelope answer of the body.
HttpResponse pattern_feature_materialize_handler_cli(AppStateCli& state, const PatternFeatureMaterializeRequest& req);

}  // namespace zeph
