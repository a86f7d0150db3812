// Main bars on which an intrabar run judged no exit: a bar whose time holds no finer bar gets no take-profit,
// stop-loss or rule-exit check, so finer bars that end early (or have holes) let positions run past their levels
// without a sign. The runs count such bars; every path that runs with finer bars warns with the one text below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zeph {

// The main bars of one run that held an open position when their exits were due and had no finer bar within their
// time, with the first and the last one's timestamp.
struct UncheckedExitBars {
  std::uint64_t count = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;

  void note(std::int64_t timestamp) noexcept {
    if (count++ == 0) first = timestamp;
    last = timestamp;
  }
};

// The same over the points of a grid: how many points met such bars, the largest count among them and the span
// from the earliest such bar of any point to the latest.
struct UncheckedExitPoints {
  std::uint64_t points = 0;
  UncheckedExitBars widest;

  void add(const UncheckedExitBars& run) noexcept;
  void merge(const UncheckedExitPoints& other) noexcept;
};

// The warning of a run whose positions met such bars; nothing when none did.
std::optional<std::string> unchecked_exits_warning(const UncheckedExitBars& run);
// The same warning for a grid of `grid_points` points, saying at how many of them it holds.
std::optional<std::string> unchecked_exits_warning(const UncheckedExitPoints& grid, std::uint64_t grid_points);

}  // namespace zeph
