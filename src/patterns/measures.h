// The shape measures and small records that every pattern search, the pattern library and the live signal share:
// z-normalised similarity, candle geometry, pattern channels, sketches, end-state constraints and the statistics
// of what followed a set of matches.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "engine/bar.h"
#include "engine/feature_table.h"

namespace zeph {

struct CandlestickPatternCandle {
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  std::optional<double> volume;

  bool operator==(const CandlestickPatternCandle&) const = default;
};
template <>
struct JsonRecord<CandlestickPatternCandle> {
  static constexpr std::string_view name = "CandlestickPatternCandle";
  static constexpr auto fields = std::make_tuple(
      json_field("open", &CandlestickPatternCandle::open), json_field("high", &CandlestickPatternCandle::high),
      json_field("low", &CandlestickPatternCandle::low), json_field("close", &CandlestickPatternCandle::close),
      json_field("volume", &CandlestickPatternCandle::volume, JsonDefault));
};

struct PatternSketchConstraint {
  std::string feature;
  std::string op;  // "operator"
  double value = 0.0;
  std::optional<double> value2;

  bool operator==(const PatternSketchConstraint&) const = default;
};
template <>
struct JsonRecord<PatternSketchConstraint> {
  static constexpr std::string_view name = "PatternSketchConstraint";
  static constexpr auto fields = std::make_tuple(json_field("feature", &PatternSketchConstraint::feature),
                                                 json_field("operator", &PatternSketchConstraint::op),
                                                 json_field("value", &PatternSketchConstraint::value),
                                                 json_field("value2", &PatternSketchConstraint::value2, JsonDefault));
};

struct PatternForwardReturn {
  std::uint64_t horizon_bars = 0;
  double return_pct = 0.0;
};
template <>
struct JsonRecord<PatternForwardReturn> {
  static constexpr std::string_view name = "PatternForwardReturn";
  static constexpr auto fields = std::make_tuple(json_field("horizon_bars", &PatternForwardReturn::horizon_bars),
                                                 json_field("return_pct", &PatternForwardReturn::return_pct));
};

struct PatternOutcomeStats {
  std::uint64_t horizon_bars = 0;
  std::uint64_t samples = 0;
  double mean_return_pct = 0.0;
  double median_return_pct = 0.0;
  double stdev_return_pct = 0.0;
  double p10_return_pct = 0.0;
  double p90_return_pct = 0.0;
  double positive_probability = 0.0;
};
template <>
struct JsonRecord<PatternOutcomeStats> {
  static constexpr std::string_view name = "PatternOutcomeStats";
  static constexpr auto fields =
      std::make_tuple(json_field("horizon_bars", &PatternOutcomeStats::horizon_bars),
                      json_field("samples", &PatternOutcomeStats::samples),
                      json_field("mean_return_pct", &PatternOutcomeStats::mean_return_pct),
                      json_field("median_return_pct", &PatternOutcomeStats::median_return_pct),
                      json_field("stdev_return_pct", &PatternOutcomeStats::stdev_return_pct),
                      json_field("p10_return_pct", &PatternOutcomeStats::p10_return_pct),
                      json_field("p90_return_pct", &PatternOutcomeStats::p90_return_pct),
                      json_field("positive_probability", &PatternOutcomeStats::positive_probability));
};

// ---- z-normalised shape similarity ----
//
// The arithmetic is fixed: mean as sum / n in index order, population deviation from the squared deviations, one
// division per value, the products summed in index order, / n, clamped. The scans of the searches repeat exactly
// these operations per window (several windows side by side), so a window scores the same bits wherever it is met.
namespace pattern_detail {

inline constexpr double kFlatDeviation = 1e-12;

inline double window_mean(const double* x, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += x[i];
  return sum / static_cast<double>(n);
}
inline double window_deviation(const double* x, std::size_t n, double mean) {
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = x[i] - mean;
    ss += d * d;
  }
  return std::sqrt(ss / static_cast<double>(n));
}
inline bool usable_deviation(double sd) { return std::isfinite(sd) && sd > kFlatDeviation; }
inline double clamp_similarity(double v) { return v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v); }
inline double window_score(const double* q, const double* x, std::size_t n, double mean, double sd) {
  double dot = 0.0;
  for (std::size_t i = 0; i < n; ++i) dot += q[i] * ((x[i] - mean) / sd);
  return clamp_similarity(dot / static_cast<double>(n));
}

}  // namespace pattern_detail

// The z-normalised values, or nothing when a value is not finite or the deviation is not usable (flat).
std::optional<std::vector<double>> z_normalize(std::span<const double> values);

// Similarity in [-1, 1] of a z-normalised query and a raw window of the same length, or nothing.
std::optional<double> pattern_series_similarity(std::span<const double> query, std::span<const double> window);
// The same over the closes of a window of bars; nothing when a close is not finite or not above 0.
std::optional<double> pattern_shape_similarity(std::span<const double> query, std::span<const Bar> window);

// ---- candles ----

inline constexpr std::size_t kCandleComponents = 6;
inline constexpr std::array<std::string_view, kCandleComponents> kCandleComponentNames = {
    "body", "upper_wick", "lower_wick", "range", "gap", "close_path"};
inline constexpr std::array<double, kCandleComponents> kCandleComponentWeights = {0.28, 0.14, 0.14, 0.14, 0.10, 0.20};
using CandleGeometryRow = std::array<double, kCandleComponents>;

// Six numbers per candle, divided by the sequence's mean range (floored at 1e-12); the first gap is 0.
std::vector<CandleGeometryRow> candlestick_geometry(std::span<const CandlestickPatternCandle> candles);
// The same into a caller's buffer (at least candles.size() rows), for scans that must not allocate.
void candlestick_geometry_into(std::span<const CandlestickPatternCandle> candles, CandleGeometryRow* out);

struct CandlestickSimilarity {
  double score = 0.0;
  std::array<double, kCandleComponents> components{};
  // The components by name (key byte order when written).
  std::map<std::string, double> component_map() const;
};
CandlestickSimilarity candlestick_similarity(std::span<const CandleGeometryRow> query,
                                             std::span<const CandleGeometryRow> window);
std::expected<CandlestickSimilarity, std::string> candlestick_similarity_for_window(
    std::span<const CandlestickPatternCandle> query, std::span<const CandlestickPatternCandle> window);
// Nothing, or the message naming the candle as position + 1.
std::optional<std::string> validate_candlestick(const CandlestickPatternCandle& candle, std::size_t position);

// ---- channels and sketches ----

// One value per bar of a built-in channel (close, price, volume, rsi, rsi_14) or of a feature column.
// `features` may be null (no feature rows).
std::expected<std::vector<double>, std::string> pattern_channel_values(std::span<const Bar> bars,
                                                                       const FeatureTable* features,
                                                                       std::string_view channel);
// The same values into `out` (bars.size() of them), so that a caller can keep several channels in one block.
std::expected<void, std::string> pattern_channel_values_into(std::span<const Bar> bars, const FeatureTable* features,
                                                             std::string_view channel, std::span<double> out);
double default_pattern_channel_weight(std::string_view channel);
std::expected<std::vector<double>, std::string> resample_pattern_sketch(std::span<const double> points,
                                                                        std::size_t target_length);
std::optional<std::vector<double>> pattern_sketch_preset(std::string_view name);
bool pattern_constraint_passes(const PatternSketchConstraint& constraint, double value);
// The operators that pattern_constraint_passes knows (trimmed, ASCII lower case).
bool is_pattern_constraint_operator(std::string_view op);

// ---- outcome statistics ----

double pattern_quantile(std::span<const double> sorted, double q);
// The statistics of `values` (taken in any order; sorted here) at one horizon.
PatternOutcomeStats pattern_outcome_stats_of(std::vector<double> values, std::uint64_t horizon);
// One entry per horizon, in horizon order, over matches that each have `forward_returns`.
template <class Match>
std::vector<PatternOutcomeStats> pattern_outcome_stats(std::span<const Match> matches,
                                                       std::span<const std::uint64_t> horizons) {
  std::vector<PatternOutcomeStats> out;
  out.reserve(horizons.size());
  std::vector<double> values;
  for (const std::uint64_t h : horizons) {
    values.clear();
    for (const Match& m : matches)
      for (const PatternForwardReturn& r : m.forward_returns)
        if (r.horizon_bars == h) {
          values.push_back(r.return_pct);
          break;
        }
    out.push_back(pattern_outcome_stats_of(values, h));
  }
  return out;
}
std::string pattern_directional_bias(std::span<const PatternOutcomeStats> stats);
std::vector<std::uint64_t> default_pattern_forecast_horizons();
// Zeros dropped, each capped at 300, ascending, unique; an empty result is the searches' shared refusal.
std::expected<std::vector<std::uint64_t>, std::string> clean_forecast_horizons(std::span<const std::uint64_t> horizons);

// ---- text helpers shared by the searches ----

// Surrounding ASCII white space removed, ASCII letters lower-cased.
std::string ascii_key(std::string_view text);
// "[4, 12, 24]"
std::string horizon_list_text(std::span<const std::uint64_t> horizons);
// "+1.2346" / "-0.5000": fixed decimals with the sign always written.
std::string signed_fixed(double v, int decimals);
// Every "_" as a blank (bias labels in event texts).
std::string underscores_as_blanks(std::string_view text);

}  // namespace zeph
