// What the server answers about the loaded dataset's columns: a summary of the dataset, how each feature relates
// to later close-to-close returns, and feature values at chosen quantiles. Pure functions over bars and feature
// columns, so they run on any snapshot without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "data/provenance.h"
#include "engine/bar.h"
#include "engine/feature_table.h"

namespace zeph {


// The dataset summary object (columns, end_time, price_max, price_min, provenance, start_time, total_bars), or
// nullopt when there are no bars.
std::optional<std::string> dataset_info_json(std::span<const Bar> bars, const FeatureTable& features,
                                             const DatasetProvenance* provenance);

// ---- predictiveness ----

struct FeaturePredictivenessRequest {
  std::vector<std::string> features;    // empty: every key of feature row 0
  std::vector<std::uint64_t> horizons;  // empty: 1, 4, 12
};
template <>
struct JsonRecord<FeaturePredictivenessRequest> {
  static constexpr std::string_view name = "FeaturePredictivenessRequest";
  static constexpr auto fields =
      std::make_tuple(json_field("features", &FeaturePredictivenessRequest::features, JsonDefault),
                      json_field("horizons", &FeaturePredictivenessRequest::horizons, JsonDefault));
};

struct FeatureAnalysis {
  double correlation = 0.0;
  std::string feature;
  std::uint64_t horizon_bars = 0;
  std::array<double, 5> quintile_forward_return_pct{};
  std::uint64_t samples = 0;
  double top_minus_bottom_pct = 0.0;
};
void write_json(JsonWriter& w, const FeatureAnalysis& a);

// Every (feature, horizon) with at least 20 samples, strongest absolute correlation first (ties in feature, then
// horizon order). Features are analysed in parallel on the shared pool.
std::vector<FeatureAnalysis> feature_predictiveness(std::span<const Bar> bars, const FeatureTable& features,
                                                    const FeaturePredictivenessRequest& request);
// The answer's data object: {"analyses": [...], "method": "pearson_and_quintile_forward_returns"}.
std::string feature_predictiveness_json(const std::vector<FeatureAnalysis>& analyses);

// ---- thresholds ----

struct FeatureThresholdsRequest {
  std::vector<std::string> features;
  std::vector<double> quantiles{0.1, 0.25, 0.5, 0.75, 0.9};
  bool by_symbol = false;
};
template <>
struct JsonRecord<FeatureThresholdsRequest> {
  static constexpr std::string_view name = "FeatureThresholdsRequest";
  static constexpr auto fields =
      std::make_tuple(json_field("features", &FeatureThresholdsRequest::features),
                      json_field("quantiles", &FeatureThresholdsRequest::quantiles, JsonDefault),
                      json_field("by_symbol", &FeatureThresholdsRequest::by_symbol, JsonDefault));
};

inline constexpr std::string_view kThresholdsRequestRefusal =
    "features are required and quantiles must be between 0 and 1";
// At least one feature, every quantile in [0, 1] (NaN fails).
bool thresholds_request_valid(const FeatureThresholdsRequest& request);

// Feature name -> quantile key (plain float text) -> value; features without a finite value are left out.
using FeatureThresholds = std::map<std::string, std::map<std::string, double>>;
FeatureThresholds feature_thresholds(const FeatureTable& features, const FeatureThresholdsRequest& request);

// The first underscore-separated piece of the file name that is at least four bytes long and ends in "USDT".
std::optional<std::string> symbol_from_dataset_path(std::string_view path);

// The answer's data object (by_symbol, dataset_path, provenance, symbol, thresholds).
std::string feature_thresholds_json(const FeatureThresholdsRequest& request, const FeatureThresholds& thresholds,
                                    const std::optional<std::string>& dataset_path,
                                    const DatasetProvenance* provenance);

}  // namespace zeph
