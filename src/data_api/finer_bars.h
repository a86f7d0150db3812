// How finer (intrabar) bars meet the main bars they refine. A run gives each main bar the finer bars within its
// time; finer bars of another period, or in milliseconds where the main bars are in seconds, meet none of them and
// would turn every take-profit and stop-loss off without a sign.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/bar.h"

namespace zeph {

struct FinerBarsCoverage {
  std::size_t main_bars = 0;
  std::size_t covered = 0;  // main bars with at least one finer bar within their time
};

// A main bar's time runs to the next main bar's timestamp, the last one's for an hour, as the runs count it. Both
// series in time order.
FinerBarsCoverage finer_bars_coverage(std::span<const Bar> main, std::span<const Bar> finer) noexcept;

// The refusal when the finer bars meet no main bar, naming both files and their time spans; otherwise a notice
// when they meet fewer than half of the main bars, or nothing. `main_name` and `finer_name` name the two files.
std::expected<std::optional<std::string>, std::string> check_finer_bars(std::span<const Bar> main,
                                                                         std::span<const Bar> finer,
                                                                         std::string_view main_name,
                                                                         std::string_view finer_name);

}  // namespace zeph
