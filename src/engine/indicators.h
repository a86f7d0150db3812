// Technical indicators over a bar series and the short indicator spec texts ("RSI_14", "BB_20_2", "MACD") that
// name them. Every column is as long as the bars and holds NaN wherever the indicator is not yet defined.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/bar.h"

namespace zeph {

struct IndicatorColumn {
  std::string name;
  std::vector<double> values;
};

// Columns in spec order; the first bad spec fails the whole call. Names are not deduplicated.
std::expected<std::vector<IndicatorColumn>, std::string> compute_indicators(std::span<const Bar> bars,
                                                                            std::span<const std::string> specs);

// Single indicators: a list of the input's length. Too few values (or a period of 0) give all NaN.
std::vector<double> sma(std::span<const double> values, std::size_t period);
std::vector<double> ema(std::span<const double> values, std::size_t period);
std::vector<double> rsi(std::span<const double> values, std::size_t period);
std::vector<double> roc(std::span<const double> values, std::size_t period);
std::vector<double> atr(std::span<const Bar> bars, std::size_t period);

// Multi-column indicators append their columns to `out`.
void bollinger_into(std::span<const double> closes, std::size_t period, double multiplier,
                    std::vector<IndicatorColumn>& out);
// Fails with "MACD fast period (f) must be < slow period (s)" unless fast < slow.
std::expected<void, std::string> macd_into(std::span<const double> closes, std::size_t fast, std::size_t slow,
                                           std::size_t signal, std::vector<IndicatorColumn>& out);
void stoch_into(std::span<const Bar> bars, std::size_t k_period, std::size_t d_period,
                std::vector<IndicatorColumn>& out);

}  // namespace zeph
