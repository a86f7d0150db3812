// Event detection: calendar slots in an IANA zone and fresh price moves.
#include "patterns/event_detection.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/number_text.h"
#include "base/unicode.h"

namespace zeph {
namespace event_detail {
namespace {

// C++ division truncates toward zero, while this rounds down, so seconds before 1970 fall on the
// right day: -1 over 86400 gives q = 0 with remainder -1, the signs differ, and the result is -1,
// leaving second 86399 of that day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The zone of an exact database name. "localtime" is the machine's own setting, not a zone name a request may use.
const date::time_zone* find_zone(const std::string& name) {
  if (name == "localtime") return nullptr;
  // locate_zone throws for an unknown name. The null returned instead must become an error in the
  // caller, since a null zone in Detected means UTC.
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// Yields an empty string when the clock has no local time for t. The clock keeps the last offset
// period it looked up, so the call may change it.
std::string rfc3339(LocalClock& clock, std::int64_t t) {
  auto l = clock.local(t);
  if (!l) return {};
  const std::int64_t days = floor_div(l->first, 86400);
  const std::int64_t sod = l->first - days * 86400;
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  const std::int64_t off = l->second;
  // The sign is printed on its own, so hours and minutes are split from the magnitude: -12600
  // becomes 12600 and prints as -03:30.
  const std::int64_t a = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                     (sod % 3600) / 60, sod % 60, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// On the pool the bars are read in runs side by side, each with a clock of its own, and the runs' events are
// joined in bar order: a single pass over the bars is held up by memory while the channel series read them too.
std::expected<Detected, std::string> detect_calendar(std::span<const Bar> bars, const EventPatternAnalysisRequest& req,
                                                     bool pool) {
  if (req.hour > 23 || req.minute > 59) return std::unexpected("calendar hour/minute is invalid");
  const auto weekday = event_weekday_number(req.weekday);
  if (!weekday) return std::unexpected("weekday must be Monday..Sunday");
  Detected d;
  d.zone = find_zone(req.timezone);
  if (d.zone == nullptr)
    return std::unexpected(fmt::format("unknown IANA timezone '{}'; example: Europe/Zurich", req.timezone));
  const std::int64_t slot = static_cast<std::int64_t>(req.hour) * 60 + req.minute;
  // Each call makes its own clock because a lookup changes the clock's cached period, which
  // concurrent runs could not share.
  const auto scan = [&](std::size_t first, std::size_t last, std::vector<std::size_t>& out) {
    LocalClock clock(d.zone);
    for (std::size_t i = first; i < last; ++i) {
      const auto l = clock.local(bars[i].timestamp);
      if (!l) continue;
      const std::int64_t days = floor_div(l->first, 86400);
      const std::int64_t sod = l->first - days * 86400;
      // Monday is 0, matching event_weekday_number. Adding 7 repairs the negative remainder of
      // early days: day -4 gives -1, then 6, a Sunday.
      const std::int64_t wd = ((days + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
      // Seconds are dropped, so a slot of 14:30 (870) matches every bar from 14:30:00 to 14:30:59.
      if (wd == static_cast<std::int64_t>(*weekday) && sod / 60 == slot) out.push_back(i);
    }
  };
  constexpr std::size_t kRun = std::size_t{1} << 14;
  const std::size_t runs = (bars.size() + kRun - 1) / kRun;
  if (!pool || runs < 2) {
    scan(0, bars.size(), d.events);
  } else {
    // Each run writes only its own vector, so no lock is needed, and joining by run index keeps
    // positions ascending whichever task ends first.
    std::vector<std::vector<std::size_t>> found(runs);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, runs, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t k = r.begin(); k < r.end(); ++k)
        scan(k * kRun, std::min(bars.size(), (k + 1) * kRun), found[k]);
    });
    std::size_t all = 0;
    for (const auto& f : found) all += f.size();
    d.events.reserve(all);
    for (const auto& f : found) d.events.insert(d.events.end(), f.begin(), f.end());
  }
  d.summary = fmt::format("every {} at {:02}:{:02} ({})", req.weekday, req.hour, req.minute, req.timezone);
  return d;
}

// Fills events and trigger in step, one entry each per recorded move.
std::expected<Detected, std::string> detect_price_moves(std::span<const Bar> bars,
                                                        const EventPatternAnalysisRequest& req) {
  const std::string word = ascii_key(req.move_direction);
  bool falling = false;
  if (word == "down" || word == "drop") {
    falling = true;
  } else if (word != "up" && word != "rally") {
    return std::unexpected("move_direction must be down or up");
  }
  if (!(std::isfinite(req.move_threshold_pct) && req.move_threshold_pct > 0.0 && req.move_threshold_pct <= 90.0))
    return std::unexpected("move_threshold_pct must be in (0, 90]");
  const double p = req.move_threshold_pct / 100.0;
  // Out-of-range values are clamped, not refused. A lookback of at least 1 keeps a bar from being
  // compared with itself.
  const std::size_t b = std::clamp<std::uint64_t>(req.move_lookback_bars, 1, 10000);
  const std::size_t c = std::clamp<std::uint64_t>(req.cooldown_bars, 1, 100000);
  Detected d;
  const auto move = [&](std::size_t i) { return bars[i].close / bars[i - b].close - 1.0; };
  const auto crosses = [&](double r) { return falling ? r <= -p : r >= p; };
  bool recorded = false;
  std::size_t last = 0;
  for (std::size_t i = b; i < bars.size(); ++i) {
    const double r = move(i);
    if (!crosses(r)) continue;
    // Only the bar that enters the threshold counts: at 5%, moves of 4, 6, 7, 3 and 5.5 give
    // events at 6 and 5.5. At i == b the previous bar has no lookback, so a crossing there counts
    // as fresh.
    if (i > b && crosses(move(i - 1))) continue;
    // With a cooldown of 10 and an event at bar 100, a crossing at 105 is dropped, and it is not
    // picked up at 110 if the move has stayed past the threshold.
    if (recorded && i - last < c) continue;
    d.events.push_back(i);
    d.trigger.push_back(100.0 * r);
    recorded = true;
    last = i;
  }
  // Shows the clamped lookback and cooldown, which may differ from the request.
  d.summary = fmt::format("first {} move >= {}% over {} bars (cooldown {} bars)", word,
                          fixed_float(req.move_threshold_pct, 2), b, c);
  return d;
}

}  // namespace event_detail

std::optional<unsigned> event_weekday_number(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kFull = {"monday", "tuesday",  "wednesday", "thursday",
                                                            "friday", "saturday", "sunday"};
  const std::string key = ascii_key(text);
  // Accepts the full name or exactly its first three letters: "tue" gives 1, "tues" gives nothing.
  for (unsigned i = 0; i < kFull.size(); ++i)
    if (key == kFull[i] || key == kFull[i].substr(0, 3)) return i;
  return std::nullopt;
}

}  // namespace zeph
