// The statistical first stage of the feature lab: how one feature column relates to the forward return of the close
// a fixed number of bars later, graded on quality, stability and tradability, with a response profile that the
// probe builder turns into strategy conditions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/bar.h"
#include "engine/feature_table.h"

namespace zeph {

// One aligned sample: the feature value at a bar and the forward return from that bar, as a fraction.
struct FeatureSample {
  double x = 0.0;
  double y = 0.0;
};

// The feature statistics row of `feature` (keys sorted), or nothing when the horizon is 0 or not below the number
// of bars. A column the table lacks is a column of absent cells. Pure; safe on any thread.
std::optional<nlohmann::json> analyze_one_feature(std::string_view feature, std::span<const Bar> bars,
                                                  const FeatureTable& rows, std::uint64_t horizon, std::uint64_t folds);

// The decile response and categorical groups of samples already sorted by x (stable, total order), at least one.
nlohmann::json feature_response_profile(std::string_view feature, std::span<const FeatureSample> sorted);

// The scores behind a row, for fold information coefficients and a median-cross flip rate.
struct FoldStability {
  double mean_ic = 0.0;
  double std_ic = 0.0;
  double sign_consistency = 0.0;
  double stability = 0.0;
};
FoldStability fold_stability(std::span<const double> ics);
double turnover_score(double flip_rate);
double composite_score(double quality, double stability, double tradability);
// "promote", "watch" or "reject".
std::string_view raw_feature_verdict(double quality, double stability, double tradability);

// "{name} {op} {value}" with the value in the plain float form, which the condition language reads back.
std::string feature_condition(std::string_view feature, std::string_view op, double value);

}  // namespace zeph
