// Bar files as users have them, through the zeph binary: columns in another order are read by their names, dates
// read as their Unix seconds, and what cannot be read as written (a high below the low, a date form the readers do
// not know, millisecond timestamps) is refused with the file, the row and the value.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "test_support.h"

namespace zeph::testing {
// Named: the test files of a folder are compiled together, and their unnamed namespaces meet.
namespace bar_columns_cli {

namespace fs = std::filesystem;

// Both tests only read these examples; each rewritten copy and each result goes to a TempDir.
const fs::path kExamples = source_dir() / "examples";

std::string str(const fs::path& p) { return p.string(); }

// Row 0 is the header and each cell stays text, so a copy keeps the numbers exactly as the example
// spells them. It splits at every comma and knows no quoting, and an empty line becomes a row with
// one empty cell.
std::vector<std::vector<std::string>> read_rows(const fs::path& p) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(slurp(p));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::size_t at = 0;
    // For "a,b" the first pass finds the comma at 1, keeps "a" and moves to 2; the second finds
    // none, keeps "b" and stops. Pushing before the break is what keeps the last cell, even an
    // empty one after a trailing comma.
    for (;;) {
      const std::size_t comma = line.find(',', at);
      // With no comma left the length comes out far too large, and substr cuts it to the end of
      // the line.
      cells.push_back(line.substr(at, comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

std::string upper(std::string s) {
  // toupper is undefined for a negative char, hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The examples' first rows are enough to trade and cheap to run many times under the sanitizers.
constexpr std::size_t kDays = 500;

// The first `rows` data rows of an example rewritten: columns in the order `order` gives (indices of the original),
// the bar columns' names in upper case when asked, and each timestamp cell through `stamp`.
void write_variant(const fs::path& from, const fs::path& to, std::size_t rows_wanted,
                   const std::vector<std::size_t>& order,
                   const std::function<std::string(const std::string&)>& stamp = {}, bool upper_bar_names = false) {
  const auto rows = read_rows(from);
  std::string text;
  // Row 0 is the header, so the bound is `<=`: 500 rows wanted gives r from 0 to 500, that is 501
  // lines. A shorter example is copied whole.
  for (std::size_t r = 0; r < rows.size() && r <= rows_wanted; ++r) {
    for (std::size_t k = 0; k < order.size(); ++k) {
      // Neither index is checked: every entry of `order` must be below the width of every row
      // copied. A column that `order` leaves out is dropped from the copy.
      std::string cell = rows[r][order[k]];
      // The test is on the original index, not on the new place k, so the six bar columns are
      // found wherever they moved. Signal and feature names keep their case.
      if (r == 0 && upper_bar_names && order[k] < 6) cell = upper(cell);
      // Original column 0 is the timestamp. The header is left out because its cell is a name, and
      // an empty `stamp` leaves the cells as they are.
      if (r > 0 && order[k] == 0 && stamp) cell = stamp(cell);
      text += (k ? "," : "") + cell;
    }
    text += "\n";
  }
  write_text(to, text);
}

// The usual files are written through write_variant with this order too, so both sides of a
// comparison are cut to the same rows and differ only in what the variant changes.
std::vector<std::size_t> in_order(std::size_t width) {
  std::vector<std::size_t> order(width);
  for (std::size_t k = 0; k < width; ++k) order[k] = k;
  return order;
}

// Entry k is the original column that lands in place k: the 4 in second place brings close right
// after the timestamp. For a width of 7 the loop adds 6, so the signal stays last. The width must
// be at least 6.
std::vector<std::size_t> moved_close(std::size_t width) {
  // timestamp,close,open,high,low,volume, then the rest as they were.
  std::vector<std::size_t> order = {0, 4, 1, 2, 3, 5};
  for (std::size_t k = 6; k < width; ++k) order.push_back(k);
  return order;
}

std::vector<std::size_t> reversed(std::size_t width) {
  std::vector<std::size_t> order;
  // The test comes before the decrement, so a width of 3 gives 2, 1, 0 and the unsigned counter is
  // never used after it wraps.
  for (std::size_t k = width; k-- > 0;) order.push_back(k);
  return order;
}

// Standard output without the lines that differ between two runs on different files (times, paths).
std::string steady_lines(const std::string& out) {
  std::istringstream in(out);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    bool varies = false;
    // A part counts anywhere in the line. When a command starts to print another line with a path
    // or a duration, its wording has to be added here, or equal runs compare as different.
    for (const char* part : {"completed in", "Converted", "File:", "Output:", "saved to"})
      varies |= line.find(part) != std::string::npos;
    // Each kept line gets its own newline, so a missing newline at the very end of the output does
    // not count as a difference.
    if (!varies) kept += line + "\n";
  }
  return kept;
}

// Runs one command on the usual file and on a variant and expects the same output file and the same console.
void expect_same_run(const std::string& what, std::vector<std::string> usual, std::vector<std::string> variant,
                     const fs::path& usual_out, const fs::path& variant_out) {
  auto a = run_zeph(usual);
  auto b = run_zeph(variant);
  // A failed ASSERT leaves only this helper, so the calling test goes on with its next command;
  // `what` tells which one failed.
  ASSERT_EQ(a.status, 0) << what << ": " << a.err;
  ASSERT_EQ(b.status, 0) << what << ": " << b.err;
  // Two runs that trade nothing would agree even if a column were misread, so the usual run has to
  // trade. Output without this line passes.
  EXPECT_EQ(a.out.find("Total Trades: 0\n"), std::string::npos) << what << ": the example should trade";
  EXPECT_EQ(steady_lines(b.out), steady_lines(a.out)) << what;
  // An empty usual path marks a command that writes no file, and then only the consoles are
  // compared.
  if (!usual_out.empty()) EXPECT_EQ(slurp(variant_out), slurp(usual_out)) << what;
}

TEST(BarColumns, ReorderedHeaderGivesTheUsualResultInEveryCommand) {
  TempDir dir;
  // The widths come from the header rows, so an example may gain columns after the first six
  // without a change here.
  const std::size_t signal_width = read_rows(kExamples / "sp500_signals.csv")[0].size();
  const std::size_t feature_width = read_rows(kExamples / "sp500_features.csv")[0].size();
  // The usual order (the example's first days) and the same bars with their columns moved.
  const fs::path signals = dir / "usual_signals.csv", features = dir / "usual_features.csv",
                 finer = dir / "usual_finer.csv";
  write_variant(kExamples / "sp500_signals.csv", signals, kDays, in_order(signal_width));
  write_variant(kExamples / "sp500_features.csv", features, kDays, in_order(feature_width));
  write_variant(kExamples / "sp500_intraday.csv", finer, 3 * kDays, in_order(6));
  // Only the place of close changes here, with names in their usual case. The two files below are
  // turned round completely, which puts the timestamp last, and have their bar names in upper
  // case; a reader going by position or by exact case would fail on them.
  write_variant(kExamples / "sp500_signals.csv", dir / "signals.csv", kDays, moved_close(signal_width));
  write_variant(kExamples / "sp500_features.csv", dir / "features.csv", kDays, reversed(feature_width), {}, true);
  write_variant(kExamples / "sp500_intraday.csv", dir / "finer.csv", 3 * kDays, reversed(6), {}, true);

  // The output names are used again by later commands: each call compares its pair before the next
  // one writes over it.
  expect_same_run("backtest", {"backtest", "--data", str(signals), "-o", str(dir / "a.json")},
                  {"backtest", "--data", str(dir / "signals.csv"), "-o", str(dir / "b.json")}, dir / "a.json",
                  dir / "b.json");
  expect_same_run(
      "intrabar-backtest", {"intrabar-backtest", "-m", str(signals), "-i", str(finer), "-o", str(dir / "a.json")},
      {"intrabar-backtest", "-m", str(dir / "signals.csv"), "-i", str(dir / "finer.csv"), "-o", str(dir / "b.json")},
      dir / "a.json", dir / "b.json");
  expect_same_run("rules-backtest",
                  {"rules-backtest", "--data", str(features), "--rules", str(kExamples / "rules_simple.json"),
                   "--output", str(dir / "a.json")},
                  {"rules-backtest", "--data", str(dir / "features.csv"), "--rules",
                   str(kExamples / "rules_simple.json"), "--output", str(dir / "b.json")},
                  dir / "a.json", dir / "b.json");
  // The two empty paths stand for no output file, so this compares the console alone.
  expect_same_run("info", {"info", "--data", str(signals)}, {"info", "--data", str(dir / "signals.csv")}, {}, {});
  // The chunk files are compared byte for byte, so the column order of the source must leave no
  // trace in them.
  expect_same_run("convert", {"convert", "-i", str(signals), "-o", str(dir / "a.chunk")},
                  {"convert", "-i", str(dir / "signals.csv"), "-o", str(dir / "b.chunk")}, dir / "a.chunk",
                  dir / "b.chunk");
}

TEST(BarColumns, DatesGiveTheSameResultAsTheirUnixSeconds) {
  TempDir dir;
  const std::size_t width = read_rows(kExamples / "sp500_signals.csv")[0].size();
  const fs::path signals = dir / "usual.csv";
  write_variant(kExamples / "sp500_signals.csv", signals, kDays, in_order(width));
  // This is handed data cells only, since write_variant does not stamp the header; stoll would
  // throw on a name.
  auto unix_seconds = [](const std::string& s) { return std::stoll(s); };
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> forms = {
      // The example's bars are at midnight UTC, so the date alone names them.
      {"date", [&](const std::string& s) { return format_utc_date(unix_seconds(s)); }},
      {"date and time",
       [&](const std::string& s) {
         // 1704067200 becomes "2024-01-01T00:00:00Z": index 10 is the T, replaced by a space, and
         // the first 19 characters leave out the Z, giving "2024-01-01 00:00:00".
         std::string t = format_utc_datetime(unix_seconds(s));
         t[10] = ' ';
         return t.substr(0, 19);
       }},
      {"ISO 8601 with Z", [&](const std::string& s) { return format_utc_datetime(unix_seconds(s)); }},
      {"ISO 8601 without Z", [&](const std::string& s) { return format_utc_datetime(unix_seconds(s)).substr(0, 19); }},
  };
  // One run on Unix seconds serves as the reference for all the forms, and it must trade for the
  // comparison to mean anything.
  auto usual = run_zeph({"backtest", "--data", str(signals), "-o", str(dir / "usual.json")});
  ASSERT_EQ(usual.status, 0) << usual.err;
  EXPECT_EQ(usual.out.find("Total Trades: 0\n"), std::string::npos) << usual.out;
  auto usual_info = run_zeph({"info", "--data", str(signals)});
  for (const auto& [name, stamp] : forms) {
    const fs::path file = dir / "dated.csv";
    write_variant(kExamples / "sp500_signals.csv", file, kDays, in_order(width), stamp);
    auto r = run_zeph({"backtest", "--data", str(file), "-o", str(dir / "dated.json")});
    // Every form writes the same dated.json, so a failed run ends the test here, before an earlier
    // form's result could be compared in its place.
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(steady_lines(r.out), steady_lines(usual.out)) << name;
    EXPECT_EQ(slurp(dir / "dated.json"), slurp(dir / "usual.json")) << name;
    auto info = run_zeph({"info", "--data", str(file)});
    EXPECT_EQ(steady_lines(info.out), steady_lines(usual_info.out)) << name;
  }
}

TEST(BarColumns, WhatCannotBeReadAsWrittenIsRefusedWithFileRowAndValue) {
  TempDir dir;
  const std::string head = "timestamp,open,high,low,close,volume,signal\n";
  // Only the third row is wrong: its high of 98 lies under its open of 100. Data rows are counted
  // from 1 after the header, which is why the message says row 3.
  write_text(dir / "high_below_low.csv", head +
                                             "1704067200,100,101,99,100,10,1\n"
                                             "1704153600,100,103,99,102,10,0\n"
                                             "1704240000,100,98,99,99,10,0\n");
  // A valid main file for the intrabar case, so that the refusal there must come from the finer
  // file.
  write_text(dir / "good.csv", head + "1704067200,100,101,99,100,10,1\n1704153600,100,103,99,102,10,0\n");
  write_text(dir / "slashed.csv", head + "1704067200,100,101,99,100,10,1\n01/02/2024,100,103,99,102,10,0\n");
  // The first value is 1704067200, midnight UTC on 1 January 2024, times 1000. Prices are in
  // order, so the timestamps are the only ground for refusal.
  write_text(dir / "ms.csv", head +
                                 "1704067200000,100,101,99,100,10,1\n"
                                 "1704153600000,100,103,99,102,10,0\n"
                                 "1704240000000,102,104,101,103,10,-1\n");
  // Each expected text starts at the bare file name, so the temporary folder printed before it
  // does not matter.
  const std::string geometry = "high_below_low.csv: data row 3: high 98 is below open 100";
  const std::string unreadable =
      "slashed.csv: data row 2, column 1 (timestamp): '01/02/2024' is not a timestamp (expected Unix seconds";
  const std::string ms = "ms.csv: data row 1: timestamp 1704067200000 looks like milliseconds";
  const struct {
    std::vector<std::string> args;
    std::string err_part;
  } cases[] = {
      {{"backtest", "--data", str(dir / "high_below_low.csv")}, geometry},
      {{"info", "--data", str(dir / "high_below_low.csv")}, geometry},
      {{"convert", "-i", str(dir / "high_below_low.csv"), "-o", str(dir / "x.chunk")}, geometry},
      {{"intrabar-backtest", "-m", str(dir / "good.csv"), "-i", str(dir / "high_below_low.csv")}, geometry},
      {{"backtest", "--data", str(dir / "slashed.csv")}, unreadable},
      {{"info", "--data", str(dir / "slashed.csv")}, unreadable},
      {{"convert", "-i", str(dir / "slashed.csv"), "-o", str(dir / "x.chunk")}, unreadable},
      {{"rules-backtest", "--data", str(dir / "slashed.csv"), "--rules", str(kExamples / "rules_simple.json")},
       unreadable},
      {{"backtest", "--data", str(dir / "ms.csv")}, ms},
      {{"info", "--data", str(dir / "ms.csv")}, ms},
      {{"convert", "-i", str(dir / "ms.csv"), "-o", str(dir / "x.chunk")}, ms},
      {{"dashboard", "--data", str(dir / "ms.csv"), "-o", str(dir / "d.json")}, ms},
  };
  for (const auto& c : cases) {
    auto r = run_zeph(c.args);
    // Refused data ends with status 1, apart from the 2 of a usage error. Every case needs at
    // least three arguments, because args[2] is printed as its file.
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[2] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.args[0] << ": " << r.err;
    // No results may be printed: the refusal has to come before any trading on the rows that could
    // be read.
    EXPECT_EQ(r.out.find("BACKTEST RESULTS"), std::string::npos) << c.args[0];
    if (c.err_part == ms) EXPECT_NE(r.err.find("must be Unix seconds"), std::string::npos) << r.err;
  }
  // Nothing removes these files between cases, so one look at the end covers every convert and
  // dashboard case: a refused input leaves no output file behind.
  EXPECT_FALSE(fs::exists(dir / "x.chunk"));
  EXPECT_FALSE(fs::exists(dir / "d.json"));
}

}  // namespace bar_columns_cli
}  // namespace zeph::testing
