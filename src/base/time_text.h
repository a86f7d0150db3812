// Calendar arithmetic and the timestamp texts of the data files.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zeph {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian, any year).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept;
struct CivilDate { std::int64_t year; unsigned month; unsigned day; };
CivilDate civil_from_days(std::int64_t days) noexcept;

// Floor division of Unix seconds into a day number (correct before 1970).
constexpr std::int64_t day_number(std::int64_t unix_seconds) noexcept {
  std::int64_t q = unix_seconds / 86400;
  return (unix_seconds % 86400 < 0) ? q - 1 : q;
}

// "%Y-%m-%d" of a Unix-seconds timestamp in UTC.
std::string format_utc_date(std::int64_t unix_seconds);
// RFC 3339 "%Y-%m-%dT%H:%M:%SZ" of Unix seconds in UTC.
std::string format_utc_datetime(std::int64_t unix_seconds);

// The one rule for timestamp texts: a decimal integer unchanged (Unix seconds); "%Y-%m-%d", and a date with a
// time after a space, T or t ("%H:%M:%S", optional fraction, optional Z or +-hh:mm offset, UTC without one) as
// Unix seconds (fraction floored away); else "Unsupported timestamp format: {}".
std::expected<std::int64_t, std::string> parse_timestamp_field(std::string_view text);
// What a refused timestamp should have been, for the messages that name it.
std::string_view timestamp_forms();

// A timestamp column whose every value is at least this is in milliseconds (or finer): as seconds it would lie
// beyond the year 5138.
inline constexpr std::int64_t kMillisecondTimestampFloor = 100'000'000'000;

}  // namespace zeph
