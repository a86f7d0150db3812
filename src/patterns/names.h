// The feature names that stand for frozen patterns: generated from a digest of the pattern (the same pattern and
// availability time always give the same name) and checked to be safe inside strategy expressions.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "patterns/measures.h"

namespace zeph {

std::string generated_pattern_feature_name(std::span<const double> query_closes, std::int64_t available_from);
std::string generated_candlestick_pattern_feature_name(std::span<const CandlestickPatternCandle> candles,
                                                       std::int64_t available_from);
std::string generated_composite_pattern_feature_name(const std::map<std::string, std::vector<double>>& channels,
                                                     const std::map<std::string, double>& channel_weights,
                                                     std::span<const PatternSketchConstraint> constraints,
                                                     std::int64_t available_from);
// Not empty, an ASCII letter or "_" first, then ASCII letters, digits and "_", at most 96 bytes.
bool valid_pattern_feature_name(std::string_view name);

}  // namespace zeph
