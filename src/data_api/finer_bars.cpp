// The overlap of finer bars with the main bars, counted the way the intrabar runs assign finer bars to main bars.
#include "data_api/finer_bars.h"

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/time_text.h"

namespace zeph {
namespace {

// The run's window of the last main bar, which has no next bar to end it.
constexpr std::int64_t kLastBarSeconds = 3600;

// Only the first and last elements are read, so the span is right only for bars in time order; the
// early return keeps front() and back() off an empty series.
std::string span_text(std::span<const Bar> bars) {
  if (bars.empty()) return "no bars";
  const std::int64_t first = bars.front().timestamp;
  const std::int64_t last = bars.back().timestamp;
  return fmt::format("{} bars from {} ({}) to {} ({})", bars.size(), first, format_utc_datetime(first), last,
                     format_utc_datetime(last));
}

}  // namespace

// Walks both series once with a single index into the finer bars that never moves back, so both
// must ascend. With main bars at 0, 60 and 120 and finer bars at 30 and 130, the first and last
// main bars are covered and the middle one is not: the result is 2 of 3.
FinerBarsCoverage finer_bars_coverage(std::span<const Bar> main, std::span<const Bar> finer) noexcept {
  FinerBarsCoverage c;
  c.main_bars = main.size();
  std::size_t k = 0;
  for (std::size_t i = 0; i < main.size(); ++i) {
    const std::int64_t start = main[i].timestamp;
    // The end is exclusive: a finer bar stamped exactly at the next main bar belongs to that one.
    // Saturating keeps the last bar's end from overflowing.
    const std::int64_t end = i + 1 < main.size() ? main[i + 1].timestamp : saturating_add(start, kLastBarSeconds);
    while (k < finer.size() && finer[k].timestamp < start) ++k;
    // k stays on the matching bar; the next main bar's skip loop passes it, along with others
    // before that start.
    if (k < finer.size() && finer[k].timestamp < end) ++c.covered;
  }
  return c;
}

std::expected<std::optional<std::string>, std::string> check_finer_bars(std::span<const Bar> main,
                                                                         std::span<const Bar> finer,
                                                                         std::string_view main_name,
                                                                         std::string_view finer_name) {
  // Without main bars the covered count is 0 too, which the next test would refuse.
  if (main.empty()) return std::nullopt;
  const FinerBarsCoverage c = finer_bars_coverage(main, finer);
  // An empty finer series also ends here, described as "no bars".
  if (c.covered == 0) {
    return std::unexpected(fmt::format(
        "intrabar data {} does not overlap the main data {}: the intrabar file has {}, the main file {} "
        "(timestamps are Unix seconds), so no main bar has an intrabar bar within its time",
        finer_name, main_name, span_text(finer), span_text(main)));
  }
  // Doubling avoids the rounding of an integer half: 2 of 5 gives a notice (4 < 5), while 2 of 4
  // does not.
  if (c.covered * 2 < c.main_bars) {
    return fmt::format(
        "intrabar data {} covers only {} of the {} main bars of {} (intrabar file: {}; main file: {}); a main bar "
        "without intrabar bars checks no take-profit or stop-loss",
        finer_name, c.covered, c.main_bars, main_name, span_text(finer), span_text(main));
  }
  return std::nullopt;
}

}  // namespace zeph
