// Event detection: time zones and local wall time, weekly calendar slots and fresh price moves.
#pragma once

// The date library is the Debian build (system zone database, string_view names); its settings must match here.
#define USE_OS_TZDB 1
#define HAS_STRING_VIEW 1
#define ONLY_C_LOCALE 1
#include <date/date.h>
#include <date/tz.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/bar.h"
#include "patterns/events.h"

namespace zeph::event_detail {

// 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z: the instants an RFC 3339 date can name.
constexpr std::int64_t kFirstSecond = -62135596800LL;
constexpr std::int64_t kLastSecond = 253402300799LL;

// Local wall time of instants met in ascending order, asking the database only when the offset period changes.
class LocalClock {
 public:
  explicit LocalClock(const date::time_zone* zone) : zone_(zone) {}

  // Local seconds since the epoch and the offset, or nothing outside the representable range.
  std::optional<std::pair<std::int64_t, std::int64_t>> local(std::int64_t t) {
    if (t < kFirstSecond || t > kLastSecond) return std::nullopt;
    std::int64_t offset = 0;
    if (zone_ != nullptr) {
      if (!valid_ || t < begin_ || t >= end_) {
        const date::sys_info info = zone_->get_info(date::sys_seconds{std::chrono::seconds{t}});
        begin_ = info.begin.time_since_epoch().count();
        end_ = info.end.time_since_epoch().count();
        offset_ = info.offset.count();
        valid_ = true;
      }
      offset = offset_;
    }
    const std::int64_t l = t + offset;
    if (l < kFirstSecond || l > kLastSecond) return std::nullopt;
    return std::pair{l, offset};
  }

 private:
  const date::time_zone* zone_;
  bool valid_ = false;
  std::int64_t begin_ = 0, end_ = 0, offset_ = 0;
};

std::string rfc3339(LocalClock& clock, std::int64_t t);

struct Detected {
  std::vector<std::size_t> events;
  std::vector<double> trigger;  // price moves only
  std::string summary;
  const date::time_zone* zone = nullptr;  // calendar events; null means UTC
};

// The bar positions of a weekly slot in the request's zone (the zone is kept for the answer's local times); on
// the pool when `pool`.
std::expected<Detected, std::string> detect_calendar(std::span<const Bar> bars, const EventPatternAnalysisRequest& req,
                                                     bool pool);
std::expected<Detected, std::string> detect_price_moves(std::span<const Bar> bars,
                                                        const EventPatternAnalysisRequest& req);

}  // namespace zeph::event_detail
