// Calendar arithmetic, date texts, and the one rule that turns a timestamp field into an integer.
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace zeph {
namespace {

// Checks the reader of timestamp fields, the conversion between calendar dates and day numbers,
// and the UTC texts made from seconds. Times are whole seconds and dates are whole days, both
// counted from 1970-01-01 and negative before it. Many cases sit just before that day, where
// division that truncates toward zero would give a wrong result. The last test feeds formatted
// texts back to the reader, tying the two directions together.
TEST(TimestampField, AcceptedTexts) {
  const struct {
    const char* text;
    // An offset is subtracted to reach UTC: +01:00 takes 3600 from 1704067200 and gives
    // 1704063600. A fraction is dropped toward the earlier second, so half a second before 1970
    // gives -1, not 0.
    std::int64_t value;
  } cases[] = {
      {"1700000000", 1700000000},
      {"-5", -5},
      {"+7", 7},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"2024-01-01 00:00:00", 1704067200},
      // A date alone is midnight UTC; a T and no offset is UTC.
      {"2024-01-01", 1704067200},
      {"1969-12-31", -86400},
      {"2024-01-01T00:00:00", 1704067200},
      {"2024-01-01T00:00:00.5", 1704067200},
      {"2024-01-01T00:00:00+01:00", 1704063600},
      {"2024-01-01 00:00:00.999", 1704067200},
      {"1969-12-31 23:59:59.5", -1},
      {"1969-12-31T23:59:59.999999999999Z", -1},
      {"2024-03-01T09:30:00Z", 1709285400},
      {"2024-03-01t09:30:00z", 1709285400},
      {"2024-03-01T09:30:00.250+02:00", 1709278200},
      {"2024-03-01T09:30:00-05:30", 1709305200},
      {"2024-03-01 09:30:00+00:00", 1709285400},
      {"2024-02-29 12:00:00", 1709208000},
      {"2000-02-29 00:00:00", 951782400},
      {"1900-03-01 00:00:00", -2203891200},
      {"0000-01-01T00:00:00Z", -62167219200},
      {"9999-12-31T23:59:59Z", 253402300799},
      // A leap second is the last second of its minute.
      {"2016-12-31T23:59:60Z", 1483228799},
  };
  for (const auto& c : cases) {
    auto r = parse_timestamp_field(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.value) << c.text;
  }
}

TEST(TimestampField, RefusedTexts) {
  // Several texts sit one step outside an accepted form: an integer one above the int64 maximum,
  // second 61 where 60 passes, 29 February in 2023, and a date followed by a bare T or space.
  for (const char* t : {"", "2024-01-01T", "2024-01-01 ", "2024-02-30", "2024-0101", "01/02/2024", "+", "-",
                        "9223372036854775808", "1.5", "2024-1-01 00:00:00", "2024-01-1 00:00:00",
                        "2024-01-01 0:00:00", "24-01-01 00:00:00", "12024-01-01 00:00:00", "2024-13-01 00:00:00",
                        "2024-00-10 00:00:00", "2023-02-29 00:00:00", "2024-04-31 00:00:00", "2024-01-00 00:00:00",
                        "2024-01-01 24:00:00", "2024-01-01 23:60:00", "2024-01-01 23:59:61", "2024-01-01 00:00:00.",
                        "2024-01-01 00:00:00 ", " 2024-01-01 00:00:00", "2024-01-01  00:00:00",
                        "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00+01", "2024-01-01T00:00:00+24:00",
                        "2024-01-01T00:00:00+01:60", "2024-01-01T00:00:00ZZ", "2024-01-01 00:00", "2024/01/01 00:00:00",
                        "1 700 000 000", "now"}) {
    auto r = parse_timestamp_field(t);
    ASSERT_FALSE(r.has_value()) << t << " gave " << *r;
    // The error repeats the input unchanged, spaces included.
    EXPECT_EQ(r.error(), std::string("Unsupported timestamp format: ") + t);
  }
}

TEST(Calendar, DaysAndBackAgree) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  // The days include 1 March 1970 (59), 29 February 2000 (11016), 1 January 2024 (19723) and 31
  // December 9999 (2932896).
  for (std::int64_t d : {-1000000000LL, -719468LL, -1LL, 0LL, 59LL, 11016LL, 19723LL, 2932896LL, 1000000000LL}) {
    const CivilDate c = civil_from_days(d);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d) << d;
  }
  const CivilDate c = civil_from_days(-719468);
  EXPECT_EQ(c.year, 0);
  EXPECT_EQ(c.month, 3u);
  EXPECT_EQ(c.day, 1u);
  // Extreme inputs saturate or wrap nothing: no undefined behaviour under the sanitizers.
  (void)civil_from_days(std::numeric_limits<std::int64_t>::max());
  (void)civil_from_days(std::numeric_limits<std::int64_t>::min());
  // The day count for this year does not fit in int64, so the result stops at the maximum.
  EXPECT_EQ(days_from_civil(std::numeric_limits<std::int64_t>::max(), 12, 31),
            std::numeric_limits<std::int64_t>::max());
}

TEST(Calendar, DayNumberFloorsBefore1970) {
  EXPECT_EQ(day_number(0), 0);
  EXPECT_EQ(day_number(86399), 0);
  // Plain division of -1 by 86400 gives 0, which would put the last second of 1969 on the first
  // day of 1970.
  EXPECT_EQ(day_number(-1), -1);
  EXPECT_EQ(day_number(-86400), -1);
  EXPECT_EQ(day_number(-86401), -2);
}

TEST(Calendar, DateTexts) {
  EXPECT_EQ(format_utc_date(1704067200), "2024-01-01");
  EXPECT_EQ(format_utc_date(-1), "1969-12-31");
  EXPECT_EQ(format_utc_datetime(1709285400), "2024-03-01T09:30:00Z");
  EXPECT_EQ(format_utc_datetime(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_utc_date(-62167219200), "0000-01-01");
  // One second before year 0 begins. Years outside 0000 to 9999 carry a sign, as the next check
  // shows for 10000.
  EXPECT_EQ(format_utc_date(-62167219201), "-0001-12-31");
  EXPECT_EQ(format_utc_date(253402300800), "+10000-01-01");
  // Millisecond data read as seconds lands far in the future; it must still print.
  EXPECT_FALSE(format_utc_datetime(std::numeric_limits<std::int64_t>::max()).empty());
  EXPECT_FALSE(format_utc_datetime(std::numeric_limits<std::int64_t>::min()).empty());
  // Formatting and parsing agree.
  for (std::int64_t t : {0LL, -1LL, 951782400LL, 1709285400LL, -2203891200LL}) {
    // The values all fall in four-digit years, and the trailing Z makes the reader take the text
    // as UTC.
    EXPECT_EQ(parse_timestamp_field(format_utc_datetime(t)).value(), t) << t;
  }
}

}  // namespace
}  // namespace zeph
