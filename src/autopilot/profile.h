// The description of a dataset that opens every research run: size, period, bar interval and gaps, volatility of
// each half, trend, available columns and the market symbol the file name suggests.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bar.h"

namespace zeph {

// What the profile says of the bars themselves: everything but the columns and the symbol, so a run can take it
// beside the indicator merge that decides the columns.
struct BarProfile {
  std::uint64_t bars = 0;
  std::optional<std::int64_t> start_time, end_time;
  std::uint64_t typical_interval = 0;  // the median interval between increasing timestamps; 0 without any
  std::uint64_t missing_intervals = 0;
  double volatility = 0.0, first_half_volatility = 0.0, second_half_volatility = 0.0;
  double trend_return_pct = 0.0;
};
BarProfile profile_bars(std::span<const Bar> bars);

// The fourteen-key profile object. `columns` are written as given.
nlohmann::json profile_dataset_from(const BarProfile& bars, const std::vector<std::string>& columns,
                                    std::optional<std::string_view> dataset_path);
nlohmann::json profile_dataset(std::span<const Bar> bars, const std::vector<std::string>& columns,
                               std::optional<std::string_view> dataset_path);

// The last component of a path as a file system names it: trailing "/" and "." components do not count, and a path
// ending in ".." (or holding no component) names none.
std::optional<std::string_view> path_file_name(std::string_view path);

// The first piece of the file name (split at "-", "." and "_", upper-cased) that ends in "USDT".
std::optional<std::string> symbol_from_path(std::string_view dataset_path);

}  // namespace zeph
