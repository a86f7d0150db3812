// Uploaded CSV datasets: the bar cap, the "Uploaded CSV" header message and the shared row rules.
#include "data/upload_csv.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

namespace zeph {
namespace {

// Row i has timestamp i and feature i, so the times rise as bars must. The last argument is added
// as it stands, so it has to bring its own line end.
std::string rows_text(std::size_t n, std::string_view last = {}) {
  std::string s = "timestamp,open,high,low,close,volume,f\n";
  for (std::size_t i = 1; i <= n; ++i) s += fmt::format("{},10,11,9,10,5,{}\n", i, i);
  s += last;
  return s;
}

TEST(UploadCsv, CapCountsBarsBeforeLookingAtTheRecord) {
  // Exactly as many rows as the cap allows is still accepted; the cap refuses the first record
  // beyond it. Bars and feature rows must stay equal in number because they are matched by row.
  auto exact = load_online_csv_dataset(rows_text(10000), 10000);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->bars.size(), 10000u);
  EXPECT_EQ(exact->features.rows(), 10000u);

  const std::string over = "An upload accepts at most 10000 bars";
  EXPECT_EQ(load_online_csv_dataset(rows_text(10001), 10000).error(), over);
  // The record past the cap is refused for its number, whatever it holds.
  EXPECT_EQ(load_online_csv_dataset(rows_text(10000, "garbage\n"), 10000).error(), over);
  // This row has the right number of cells but holds texts in place of prices and an old
  // timestamp. Neither is reported, as the count is checked first.
  EXPECT_EQ(load_online_csv_dataset(rows_text(10000, "1,x,y,z,w,v,u\n"), 10000).error(), over);
  // A cap of 0 refuses the first row, but a file without rows does not exceed it and gets the
  // message about holding no bars instead.
  EXPECT_EQ(load_online_csv_dataset(rows_text(1), 0).error(), "An upload accepts at most 0 bars");
  EXPECT_EQ(load_online_csv_dataset(rows_text(0), 0).error(),
            "Uploaded CSV: the file holds no bars (it is empty or has a header but no data rows); a bar file needs at "
            "least one row of timestamp, open, high, low, close, volume");
}

// Blank lines and line ends inside quotes are no records: an upload past the cap is refused whatever stands
// between its records, never read as a shorter dataset.
TEST(UploadCsv, CapSeesPastBlankLinesAndQuotedLineEnds) {
  const std::string over = "An upload accepts at most 1 bars";
  const std::string head = "timestamp,open,high,low,close,volume,f\n";
  // The three texts have a blank line before the header, blank lines with both kinds of line end
  // between records, and a line end inside a quoted cell. Each holds exactly two records, one more
  // than the cap, although each has more than three line ends or starts in an odd place.
  for (const std::string& text :
       {"\n" + head + "1,10,11,9,10,5,1\n2,10,11,9,10,5,2\n", head + "\r\n\n1,10,11,9,10,5,1\n\n2,10,11,9,10,5,2\n",
        head + "1,10,11,9,10,5,\"a\nb\"\n2,10,11,9,10,5,2\n"}) {
    auto r = load_online_csv_dataset(text, 1);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) EXPECT_EQ(r.error(), over) << text;
    // The sequential reader must come to the same verdict, so the rule is that of both readers and
    // not a habit of the upload path.
    auto sequential = detail::read_validated_csv(text, "Uploaded CSV", 1);
    EXPECT_EQ(r.has_value(), sequential.has_value()) << text;
  }
}

TEST(UploadCsv, RefusalsNameTheUpload) {
  // The same message serves an empty text and a header without rows, so it names both causes.
  const std::string head_msg =
      "Uploaded CSV: the file holds no bars (it is empty or has a header but no data rows); a bar file needs at least "
      "one row of timestamp, open, high, low, close, volume";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"timestamp,open,high,low,close\n1,10,11,9,10\n",
       "Uploaded CSV: the header names the bar columns timestamp, open, high, low, close but not volume; a "
       "bar file needs timestamp, open, high, low, close and volume columns (by these names in any order "
       "and letter case; the time column may also be called time, date, datetime or open_time), or no "
       "header at all"},
      {"open,time,high,low,close,qty\n",
       "Uploaded CSV: the header names the bar columns timestamp, open, high, low, close but not volume; a "
       "bar file needs timestamp, open, high, low, close and volume columns (by these names in any order "
       "and letter case; the time column may also be called time, date, datetime or open_time), or no "
       "header at all"},
      {"stamp,open,high,low,close,volume\n",
       "Uploaded CSV: the header names the bar columns open, high, low, close, volume but not timestamp; a "
       "bar file needs timestamp, open, high, low, close and volume columns (by these names in any order "
       "and letter case; the time column may also be called time, date, datetime or open_time), or no "
       "header at all"},
      {"", head_msg},
      {"timestamp,open,high,low,close,volume\n1,10,11,9,10,5\n2,10,10.5,9,11,5\n",
       "Uploaded CSV: data row 2: high 10.5 is below close 11 (open 10, high 10.5, low 9, "
       "close 11); the high must be at least the open, the close and the low"},
      {"timestamp,open,high,low,close,volume\n1,10,11,9,0,5\n",
       "Uploaded CSV: data row 1: close is 0 (open 10, high 11, low 9, close 0); prices "
       "must be above 0"},
      {"timestamp,open,high,low,close,volume\n1,10,11,9,10,5\n1,10,11,9,10,5\n",
       "Uploaded CSV: data row 2: timestamp 1 is not after 1 on the row before; bars must be in time order"},
      {"timestamp,open,high,low,close,volume\nyesterday,10,11,9,10,5\n",
       "Uploaded CSV: data row 1, column 1 (timestamp): 'yesterday' is not a timestamp (expected Unix seconds (an "
       "integer) or a UTC date: YYYY-MM-DD, YYYY-MM-DD HH:MM:SS or YYYY-MM-DDTHH:MM:SS[Z])"},
      {"timestamp,open,high,low,close,volume\n1,10,11,9,10,five\n",
       "Uploaded CSV: data row 1, column 6 (volume): 'five' is not a number (invalid float literal)"},
      {"timestamp,open,high,low,close,volume\n1500000000000,10,11,9,10,5\n1500000060000,10,11,9,10,5\n",
       "Uploaded CSV: data row 1: timestamp 1500000000000 looks like milliseconds (every timestamp is at least "
       "100000000000); timestamps must be Unix seconds: divide them by 1000"},
      {"timestamp,open,high,low,close,volume\n1,10,11,9,10\n",
       "Uploaded CSV: data row 1: CSV error: record 1 (line: 2, byte: 37): found record with 5 fields, but the "
       "previous record has 6 fields"},
  };
  for (const auto& [text, message] : cases) {
    // The cap of 100 is far above the size of these texts, so it cannot be the reason for a
    // refusal.
    auto r = load_online_csv_dataset(text, 100);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

// Uploads are read in parallel segments: every answer, rows and errors alike, is the sequential reader's.
TEST(UploadCsv, ParallelReadGivesTheSequentialAnswers) {
  // A row takes about 20 bytes, so the text comes to roughly 176000 bytes and reaches into a third
  // segment of 65536.
  const std::size_t rows = 9000;  // several 64 KiB segments
  struct Case {
    const char* what;
    // Row numbers match the timestamps of the generated rows, so {4500, "3,..."} puts timestamp 3
    // right after 4499.
    std::vector<std::pair<std::size_t, std::string>> lines;  // 1-based data row, replacement line
    std::uint64_t cap = 10000;
  };
  // The changed rows lie far apart so that they fall into different segments. What could go wrong
  // in parallel is reporting a later segment's error ahead of an earlier one, missing a time order
  // broken across a border, or losing the row number; two errors in one text and the caps at 5000
  // and 9000 test this. Row 5001 is the first past its cap, row 4999 still lies before it.
  const std::vector<Case> cases = {
      {"clean", {}},
      {"geometry late", {{8123, "8123,10,9,11,10,5,1"}}},
      {"timestamps restart", {{4500, "3,10,11,9,10,5,1"}}},
      {"short record", {{7000, "7000,10"}}},
      {"bad number, then a short record", {{2000, "2000,10,x,9,10,5,1"}, {6000, "6000,10"}}},
      {"quoted cell", {{100, "100,10,11,9,10,5,\"2\""}, {5000, "5000,10,11,9,10,-5,1"}}},
      {"cap inside the text", {}, 5000},
      {"cap, then a short record", {{5001, "5001,10"}}, 5000},
      {"fault before the cap", {{4999, "4999,10,11,9,10,5"}}, 5000},
      {"cap at the last row", {}, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    // Every third row leaves the feature empty, so missing values have to agree as well as present
    // ones.
    for (std::size_t i = 1; i <= rows; ++i) lines.push_back(fmt::format("{},10,11,9,10,5,{}", i, i % 3 ? "1" : ""));
    // The table counts rows from 1 and the vector from 0, hence the -1.
    for (const auto& [row, line] : c.lines) lines[row - 1] = line;
    std::string text = "timestamp,open,high,low,close,volume,f\n";
    for (const auto& line : lines) text += line + "\n";
    auto got = load_online_csv_dataset(text, c.cap);
    // The expected answer is computed by the sequential reader from the same text and cap, so the
    // cases need no messages of their own and follow that reader if its wording changes.
    auto want = detail::read_validated_csv(text, "Uploaded CSV", c.cap);
    // Checked before either error or value is read, because reading the wrong side of an expected
    // is undefined. The message shows the error of whichever reader refused.
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error() : got.error());
    if (!got) {
      EXPECT_EQ(got.error(), want.error());
      continue;
    }
    ASSERT_EQ(got->bars.size(), want->bars.size());
    // Compares the bars byte for byte, which is stricter than comparing numbers: 0 and -0 would
    // differ. Padding would be compared too, so adding a field that leaves a gap in Bar could
    // break this line.
    EXPECT_EQ(0, std::memcmp(got->bars.data(), want->bars.data(), got->bars.size() * sizeof(Bar)));
    const FeatureTable& a = got->features;
    const FeatureTable& b = want->features;
    ASSERT_EQ(a.names(), b.names());
    ASSERT_EQ(a.rows(), b.rows());
    // Differences are added up and checked once, so a shifted column gives one failure and not
    // thousands. Values are compared where both sides have one; an absent cell has to be absent in
    // both.
    std::size_t differ = 0;
    for (std::size_t col = 0; col < a.column_count(); ++col)
      for (std::size_t r = 0; r < a.rows(); ++r)
        differ += a.present(col, r) != b.present(col, r) || (a.present(col, r) && a.value(col, r) != b.value(col, r));
    EXPECT_EQ(differ, 0u);
  }
}

TEST(UploadCsv, FeatureRowsUseLowerCaseBarKeys) {
  // The header mixes letter cases, and the timestamp column mixes a UTC date with Unix seconds.
  // The first row's date is 1704067200, 60 seconds before the second row, so the times are in
  // order.
  auto r = load_online_csv_dataset(
      "TIMESTAMP,Open,HIGH,Low,CLOSE,volume,Sig\n"
      "2024-01-01 00:00:00,10,11,9,10,0,\n"
      "1704067260,10,11,9,10,3,nan\n"
      "1704067320,10,11,9,10,3,-inf\n",
      100);
  ASSERT_TRUE(r.has_value()) << r.error();
  const FeatureTable& f = r->features;
  ASSERT_EQ(f.rows(), 3u);
  // The keys come back sorted, with the bar columns in lower case whatever the header said. Sig is
  // not among them because its cell in row 0 is empty; a row lists the features it has.
  EXPECT_EQ(f.row_keys(0), (std::vector<std::string>{"close", "high", "low", "open", "timestamp", "volume"}));
  EXPECT_EQ(f.value(*f.find("timestamp"), 0), 1704067200.0);
  EXPECT_EQ(f.value(*f.find("volume"), 0), 0.0);
  EXPECT_EQ(f.value(*f.find("volume"), 1), 3.0);
  // A feature column keeps its letter case, unlike the bar columns, so it is looked up as "Sig".
  const std::size_t sig = *f.find("Sig");
  EXPECT_FALSE(f.present(sig, 0));
  // A cell reading nan counts as missing, just like the empty one above, while an infinity is kept
  // as a value.
  EXPECT_FALSE(f.present(sig, 1));
  EXPECT_TRUE(f.present(sig, 2));
  EXPECT_EQ(f.value(sig, 2), -std::numeric_limits<double>::infinity());

  // A header alone names all the needed columns and is still refused. The check asks for the
  // message at position 0, so the upload's name has to come first.
  auto empty = load_online_csv_dataset("timestamp,open,high,low,close,volume\n", 10);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().find("Uploaded CSV: the file holds no bars"), 0u) << empty.error();
}

}  // namespace
}  // namespace zeph
