// The count of unchecked main bars merged over grid points, and its warning text.
#include "engine/unchecked_exits.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/time_text.h"

namespace zeph {
namespace {

// `lead` opens the sentence ("" for one run, "at 3 of the 9 grid points, up to " for a grid).
std::string warning_text(std::string_view lead, const UncheckedExitBars& b) {
  const bool one = b.count == 1;
  // The noun follows the count while the span follows the timestamps, and the two can differ for a
  // grid: two points with one such bar each, at 100 and at 200, merge into count 1 with the
  // wording "from 100 ... to 200 ...".
  const std::string when = b.first == b.last
                               ? fmt::format("at {} ({})", b.first, format_utc_datetime(b.first))
                               : fmt::format("from {} ({}) to {} ({})", b.first, format_utc_datetime(b.first), b.last,
                                             format_utc_datetime(b.last));
  return fmt::format(
      "{}{} main {} that held an open position had no intrabar bar within {} time, {} (timestamps are Unix "
      "seconds): no take-profit, stop-loss or rule exit is checked on such a bar, so a position there runs on until "
      "a signal or the end of the data; give intrabar data that covers every main bar for exits on each of them",
      lead, b.count, one ? "bar" : "bars", one ? "its" : "their", when);
}

}  // namespace

void UncheckedExitPoints::add(const UncheckedExitBars& run) noexcept {
  // A run without such bars is no point, and its zero timestamps must not enter the span.
  if (run.count == 0) return;
  UncheckedExitPoints one;
  one.points = 1;
  one.widest = run;
  merge(one);
}

void UncheckedExitPoints::merge(const UncheckedExitPoints& other) noexcept {
  if (other.points == 0) return;
  // The other side is taken whole, because min with this side's initial `first` of 0 would pull
  // the start of the span to 1970.
  if (points == 0) {
    *this = other;
    return;
  }
  // Points are summed, so the two sides must cover different grid points or some are counted
  // twice. Count and span are merged apart: 3 bars over 100..200 and 7 bars over 150..400 give 7
  // and 100..400.
  points += other.points;
  widest.count = std::max(widest.count, other.widest.count);
  widest.first = std::min(widest.first, other.widest.first);
  widest.last = std::max(widest.last, other.widest.last);
}

std::optional<std::string> unchecked_exits_warning(const UncheckedExitBars& run) {
  if (run.count == 0) return std::nullopt;
  return warning_text("", run);
}

std::optional<std::string> unchecked_exits_warning(const UncheckedExitPoints& grid, std::uint64_t grid_points) {
  if (grid.points == 0) return std::nullopt;
  return warning_text(fmt::format("at {} of the {} grid points, up to ", grid.points, grid_points), grid.widest);
}

}  // namespace zeph
