// Civil-calendar arithmetic (proleptic Gregorian, H. Hinnant's day algorithms) and the timestamp texts.
#include "base/time_text.h"

#include <fmt/format.h>

#include <limits>

#include "base/number_text.h"

namespace zeph {

namespace {

using i128 = __int128;

std::int64_t clamp_i64(i128 v) noexcept {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

bool is_leap(std::int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && is_leap(y)) ? 29 : kDays[m - 1];
}

// Formats a year as four digits within 0000..9999 and with an explicit sign outside it (+10000, -0001), so
// every representable timestamp has a readable, sortable-looking text.
std::string year_text(std::int64_t y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04}", y);
  return fmt::format("{:+05}", y);
}

std::int64_t seconds_of_day(std::int64_t unix_seconds) noexcept {
  return ((unix_seconds % 86400) + 86400) % 86400;
}

// A cursor over the text that reads fixed-width fields; every read either consumes exactly or fails.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i == s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  // Exactly `width` decimal digits.
  bool number(int width, int& out) {
    if (i + static_cast<std::size_t>(width) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < width; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<std::size_t>(width);
    out = v;
    return true;
  }
};

// The date and time forms: a date alone (midnight UTC); a date, T, t or space, and a time, with a Z or +-hh:mm
// offset or none (then UTC). The fraction of a second is read and dropped; a leap second (:60) counts as :59 of
// the same minute.
bool parse_date_time(std::string_view text, std::int64_t& out) {
  Cursor c{text};
  int year, month, day, hour, minute, second;
  if (!c.number(4, year) || !c.take('-') || !c.number(2, month) || !c.take('-') || !c.number(2, day)) return false;
  if (month < 1 || month > 12) return false;
  if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) return false;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  if (c.at_end()) {
    out = days * 86400;
    return true;
  }
  if (!c.take(' ') && !c.take('T') && !c.take('t')) return false;
  if (!c.number(2, hour) || !c.take(':') || !c.number(2, minute) || !c.take(':') || !c.number(2, second)) return false;
  if (hour > 23 || minute > 59 || second > 60) return false;
  if (second == 60) second = 59;
  if (c.take('.')) {
    std::size_t digits = 0;
    while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') ++c.i, ++digits;
    if (digits == 0) return false;
  }
  std::int64_t offset = 0;
  if (c.at_end()) {
  } else if (c.take('Z') || c.take('z')) {
  } else if (c.peek('+') || c.peek('-')) {
    const bool negative = c.s[c.i] == '-';
    ++c.i;
    int oh, om;
    if (!c.number(2, oh) || !c.take(':') || !c.number(2, om)) return false;
    if (oh > 23 || om > 59) return false;
    offset = (static_cast<std::int64_t>(oh) * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return false;
  }
  if (!c.at_end()) return false;
  out = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return true;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  i128 year = static_cast<i128>(y) - (m <= 2 ? 1 : 0);
  const i128 era = (year >= 0 ? year : year - 399) / 400;
  const i128 yoe = year - era * 400;
  const i128 doy = (153 * (static_cast<i128>(m) + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<i128>(d) - 1;
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return clamp_i64(era * 146097 + doe - 719468);
}

CivilDate civil_from_days(std::int64_t days) noexcept {
  const i128 z = static_cast<i128>(days) + 719468;
  const i128 era = (z >= 0 ? z : z - 146096) / 146097;
  const i128 doe = z - era * 146097;
  const i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i128 mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {clamp_i64(yoe + era * 400 + (m <= 2 ? 1 : 0)), m, d};
}

std::string format_utc_date(std::int64_t unix_seconds) {
  const CivilDate c = civil_from_days(day_number(unix_seconds));
  return fmt::format("{}-{:02}-{:02}", year_text(c.year), c.month, c.day);
}

std::string format_utc_datetime(std::int64_t unix_seconds) {
  const CivilDate c = civil_from_days(day_number(unix_seconds));
  const std::int64_t sod = seconds_of_day(unix_seconds);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year_text(c.year), c.month, c.day, sod / 3600,
                     (sod / 60) % 60, sod % 60);
}

std::string_view timestamp_forms() {
  return "expected Unix seconds (an integer) or a UTC date: YYYY-MM-DD, YYYY-MM-DD HH:MM:SS or "
         "YYYY-MM-DDTHH:MM:SS[Z]";
}

std::expected<std::int64_t, std::string> parse_timestamp_field(std::string_view text) {
  if (auto v = parse_i64_strict(text)) return *v;
  std::int64_t seconds = 0;
  if (parse_date_time(text, seconds)) return seconds;
  return std::unexpected(fmt::format("Unsupported timestamp format: {}", text));
}

}  // namespace zeph
