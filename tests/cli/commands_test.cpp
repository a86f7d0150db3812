// The file commands end to end through the zeph binary: console lines, output files, exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace zeph::testing {
namespace {

// Runs the built zeph binary as a user would and checks what a caller can observe: exit status,
// stdout, stderr and the bytes of the files it writes. Each test makes its own temporary folder,
// writes small inputs there, passes arguments to run_zeph and reads the results back, so the tests
// need no order among themselves and share just these five daily bars with their signal column.
// Where a line ends in an elapsed time, the checks match the text before it, by prefix or by
// search. Status 1 stands for a command that failed on its data or files, 2 for arguments it could
// not accept.
const char* kBars =
    "timestamp,open,high,low,close,volume,signal\n"
    "1704067200,100,101,99,100,10,1\n"
    "1704153600,100,103,99,102,10,1\n"
    "1704240000,102,104,101,103,10,0\n"
    "1704326400,103,104,100,101,10,-1\n"
    "1704412800,101,102,98,99,10,-1\n";

TEST(Commands, ConvertThenInfo) {
  TempDir dir;
  // The two rows give their time in different forms, a date and epoch seconds. The date is read as
  // UTC: 2024-01-01 00:00:00 must come out as 1704067200, one day before the second row. The
  // seventh column must not reach the chunk.
  write_text(dir / "bars.csv", "timestamp,open,high,low,close,volume,extra\n"
                               "2024-01-01 00:00:00,1,2,0.5,1.5,10,x\n"
                               "1704153600,1.5,2.5,1,2,20,y\n");
  auto r = run_zeph({"convert", "-i", (dir / "bars.csv").string(), "-o", (dir / "bars.chunk").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // expected text stops before the elapsed time, which differs from run to run.
  EXPECT_EQ(r.out.rfind("📥 Converting CSV to binary chunk (.chunk)...\n✅ Converted 2 bars in ", 0), 0u);
  EXPECT_NE(r.out.find("💾 Output: " + (dir / "bars.chunk").string() + "\n"), std::string::npos);
  auto bytes = slurp(dir / "bars.chunk");
  // 2 bars x 6 fields x 8 bytes = 96: the chunk has no header of its own, and the extra column is
  // dropped.
  ASSERT_EQ(bytes.size(), 96u);
  // The first field is a 64-bit integer, not a double. memcpy reads it in the machine's own byte
  // order without caring how the string's buffer is aligned.
  std::int64_t ts;
  std::memcpy(&ts, bytes.data(), 8);
  EXPECT_EQ(ts, 1704067200);

  auto info = run_zeph({"info", "-d", (dir / "bars.chunk").string()});
  ASSERT_EQ(info.status, 0);
  // The range runs from the lowest low to the highest high over both bars (0.5 in the first, 2.5
  // in the second), not over the closes.
  EXPECT_EQ(info.out, "📊 Analyzing data file...\n📈 Data Information:\n  Total Bars: 2\n"
                      "  First Timestamp: 1704067200\n  Last Timestamp: 1704153600\n  Price Range: $0.50 - $2.50\n"
                      "  File: " + (dir / "bars.chunk").string() + "\n");

  // A chunk of zero bytes is an error, not a report of 0 bars. The progress line is already on
  // stdout by then, while the reason goes to stderr alone.
  write_text(dir / "empty.chunk", "");
  auto empty = run_zeph({"info", "-d", (dir / "empty.chunk").string()});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "📊 Analyzing data file...\n");
  EXPECT_EQ(empty.err, "Error: \"" + (dir / "empty.chunk").string() +
                           ": the file holds no bars (it is empty or has a header but no data rows); a bar file needs "
                           "at least one row of timestamp, open, high, low, close, volume\"\n");
}

TEST(Commands, ConvertErrorsKeepEarlierOutput) {
  TempDir dir;
  // No header name is a bar column, so the fields are taken by position with a notice. The row is
  // then refused for having 5 fields where 6 are needed, so stderr holds the notice first and the
  // error after it.
  write_text(dir / "short.csv", "a,b,c,d,e\n1,2,3,4,5\n");
  write_text(dir / "out.chunk", "previous");
  auto r = run_zeph({"convert", "-i", (dir / "short.csv").string(), "-o", (dir / "out.chunk").string()});
  EXPECT_EQ(r.status, 1);
  const std::string file = (dir / "short.csv").string();
  EXPECT_EQ(r.err, "zeph: notice: " + file +
                       ": the header names none of the bar columns (timestamp, open, high, low, close, volume); its "
                       "first six fields are read by position in that order\nError: \"" + file +
                       ": data row 1: a bar needs at least 6 fields (timestamp,open,high,low,close,volume), got 5\"\n");
  // A failed conversion must leave the earlier output's bytes in place, neither truncated nor half
  // written.
  EXPECT_EQ(slurp(dir / "out.chunk"), "previous");

  // With the input also named as the output, the failure must not cost the user the source file.
  auto same = run_zeph({"convert", "-i", (dir / "short.csv").string(), "-o", (dir / "short.csv").string()});
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(slurp(dir / "short.csv"), "a,b,c,d,e\n1,2,3,4,5\n");
}

TEST(Commands, ConvertFeaturesWritesHeadersBeside) {
  TempDir dir;
  // One cell of each kind: plain numbers, text that is no number, and a date outside the first
  // column.
  write_text(dir / "f.csv", "timestamp,rsi,when\n1,n/a,2024-01-02 03:04:05\n2,3.5,4\n");
  auto r = run_zeph({"convert-features", "-i", (dir / "f.csv").string(), "-o", (dir / "x.bin").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("✅ Converted 2 feature rows in "), std::string::npos);
  // The column list's name comes from replacing the output's extension: x.bin gives
  // x.fchunk.headers, not x.bin.headers.
  EXPECT_NE(r.out.find("📝 Headers saved to: " + (dir / "x.fchunk.headers").string()), std::string::npos);
  EXPECT_EQ(slurp(dir / "x.fchunk.headers"), "[\n  \"timestamp\",\n  \"rsi\",\n  \"when\"\n]");
  auto bytes = slurp(dir / "x.bin");
  // Two rows of three doubles stored row after row, with no header: v[0] to v[2] are the first
  // row, v[3] to v[5] the second, so v[4] is the second row's rsi.
  ASSERT_EQ(bytes.size(), 6u * 8u);
  double v[6];
  std::memcpy(v, bytes.data(), sizeof v);
  EXPECT_EQ(v[0], 1.0);
  // NaN compares unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_TRUE(std::isnan(v[2]));  // a date in a feature column holds no value, as a CSV read holds it
  EXPECT_EQ(v[4], 3.5);
}

// The data file and its column list replace their targets together or not at all: names up to the folder's limit
// convert (the column list's name at the limit itself), over nothing and over an earlier pair; a column list that
// cannot be written once the data file is whole (a full disk) leaves the folder exactly as it was.
TEST(Commands, ConvertFeaturesWritesItsPairWholeOrNotAtAll) {
  TempDir dir;
  write_text(dir / "f.csv", "timestamp,rsi\n1700000000,55.5\n");
  // The limit is asked of the file system that holds the folder, as it is not the same on all of
  // them.
  const auto name_max = static_cast<std::size_t>(::pathconf(dir.path().c_str(), _PC_NAME_MAX));
  const auto convert = [&](const std::filesystem::path& out, const std::vector<std::string>& env = {}) {
    return run_zeph({"convert-features", "-i", (dir / "f.csv").string(), "-o", out.string()}, {}, env);
  };
  // The size counts the .fchunk name, and ".headers" adds 8 bytes. With a limit of 255, the second
  // size is 247 and the column list's name is exactly 255; a temporary name built by lengthening
  // either one would no longer fit.
  for (const std::size_t bytes : {std::size_t{240}, name_max - 8}) {
    for (const bool earlier : {false, true}) {
      SCOPED_TRACE(std::to_string(bytes) + (earlier ? " bytes over an earlier pair" : " bytes"));
      // ".fchunk" takes 7 bytes, so the padding is 7 short of the wanted length.
      const auto out = dir / (std::string(bytes - 7, 'n') + ".fchunk");
      if (earlier) {
        write_text(out, "earlier");
        write_text(out.string() + ".headers", "[\"earlier\"]");
      }
      const auto r = convert(out);
      ASSERT_EQ(r.status, 0) << r.err;
      // One data row of two columns is 16 bytes, so nothing of the earlier pair's text remains.
      EXPECT_EQ(slurp(out).size(), 2 * sizeof(double));
      EXPECT_EQ(slurp(out.string() + ".headers"), "[\n  \"timestamp\",\n  \"rsi\"\n]");
      std::filesystem::remove(out);
      std::filesystem::remove(out.string() + ".headers");
    }
  }

  const auto out = dir / "pair.fchunk";
  // The fault names the column list alone, so the data file can still be written. This file lies
  // in the folder under test and must be written before the snapshot, or it would show up as a
  // difference.
  write_text(dir / "faults", "write pair.fchunk.headers ENOSPC\n");
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier pair" : "a new pair");
    if (earlier) {
      write_text(out, "earlier");
      write_text(out.string() + ".headers", "[\"earlier\"]");
    }
    // Taken after the earlier pair is in place. The comparison at the end also catches a leftover
    // temporary, since an added name makes the trees differ.
    const auto before = folder_tree(dir.path());
    const auto r = convert(out, {"ZEPH_TEST_FAULTS_FILE=" + (dir / "faults").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(out.string() + ".headers"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device (os error 28)"), std::string::npos) << r.err;
    EXPECT_EQ(folder_tree(dir.path()), before);
  }
}

TEST(Commands, BacktestPrintsSummaryAndSavesResult) {
  TempDir dir;
  write_text(dir / "bars.csv", kBars);
  auto r = run_zeph({"backtest", "--data", (dir / "bars.csv").string(), "-o", (dir / "r.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // All five rows count as signals, the one holding 0 included.
  EXPECT_EQ(r.out.rfind("🚀 Starting backtest...\n📂 Loaded 5 bars with 5 signals from column 'signal'\n\n"
                        "🎯 === BACKTEST RESULTS ===\n", 0), 0u);
  EXPECT_NE(r.out.find("⏱️  Backtest completed in "), std::string::npos);
  EXPECT_NE(r.out.find("💾 Results saved to: " + (dir / "r.json").string() + "\n"), std::string::npos);
  auto json = slurp(dir / "r.json");
  // No capital is passed on the command line, so this is the default.
  EXPECT_EQ(json.rfind("{\n  \"initial_capital\": 100000.0,\n", 0), 0u);
  EXPECT_EQ(json.back(), '}');

  // The output's folder does not exist. The run must fail, and must not claim on stdout to have
  // saved anything.
  auto bad_dir = run_zeph({"backtest", "--data", (dir / "bars.csv").string(), "-o",
                           (dir / "missing" / "r.json").string()});
  EXPECT_EQ(bad_dir.status, 1);
  EXPECT_EQ(bad_dir.out.find("Results saved"), std::string::npos);
}

TEST(Commands, FailuresGiveOneErrorLineAndStatusOne) {
  TempDir dir;
  write_text(dir / "bars.csv", kBars);
  // Left empty on purpose: the refusal must be about signals, not the "holds no bars" error that
  // info gives for such a file.
  write_text(dir / "bars.chunk", "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"backtest", "-d", (dir / "bars.chunk").string()},
       "Error: \"Binary chunk files don't support signal data. Use CSV format.\"\n"},
      {{"backtest", "-d", (dir / "bars.csv").string(), "--signal-column", "sig\"x"},
       "Error: \"" + (dir / "bars.csv").string() +
           ": Signal column 'sig\\\"x' not found; the columns are: timestamp, open, high, low, close, volume, "
           "signal\"\n"},
      {{"dashboard", "-d", (dir / "bars.chunk").string()},
       "Error: \"Binary chunk files don't support signal data. Use CSV format.\"\n"},
  };
  for (const auto& c : cases) {
    auto r = run_zeph(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
  auto missing = run_zeph({"info", "-d", (dir / "nope.csv").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("Error: ", 0), 0u);
}

TEST(Commands, DashboardWritesDocumentAndTrades) {
  TempDir dir;
  write_text(dir / "bars.csv", kBars);
  auto r = run_zeph({"dashboard", "-d", (dir / "bars.csv").string(), "-o", (dir / "d.json").string(), "--export-trades",
                     (dir / "t.csv").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("📊 Generating comprehensive dashboard...\n📂 Loaded 5 main bars with 5 signals from column "
                        "'signal'\n📊 Dashboard exported to: " + (dir / "d.json").string() +
                            "\n📄 Trades exported to: " + (dir / "t.csv").string() + "\n⏱️  Dashboard generation "
                            "completed in ", 0), 0u);
  EXPECT_NE(r.out.find("✨ Full statistics and detailed analysis exported\n"), std::string::npos);
  auto doc = slurp(dir / "d.json");
  EXPECT_EQ(doc.rfind("{\n  \"backtest_summary\": {\n    \"annual_return\": ", 0), 0u);
  EXPECT_NE(doc.find("\"total_bars\": 5"), std::string::npos);
  auto trades = slurp(dir / "t.csv");
  EXPECT_EQ(trades.rfind("trade_id,entry_time,", 0), 0u);
  // The first trade is stamped with the time of the first bar, the one that carries its signal.
  EXPECT_NE(trades.find("\n1,1704067200,"), std::string::npos);
}

// The automatic brackets: on by default (the first long reaches its take-profit of close + 2 x range on bar 3),
// and switched off the same long closes on the signal instead, on every command that adds them.
TEST(Commands, AutomaticBracketsAreOnUnlessSwitchedOff) {
  TempDir dir;
  write_text(dir / "bars.csv", kBars);
  // The runs below all write to this one path, and it is read back after each of them. For
  // dashboard it is the trades file, for the other two the result.
  const std::string bars = (dir / "bars.csv").string(), out = (dir / "out").string();
  const std::vector<std::vector<std::string>> commands = {
      {"backtest", "-d", bars, "-o", out},
      {"intrabar-backtest", "-m", bars, "-i", bars, "-o", out},
      {"dashboard", "-d", bars, "-o", (dir / "d.json").string(), "--export-trades", out},
  };
  for (const auto& command : commands) {
    for (const bool off : {false, true}) {
      auto args = command;
      if (off) args.push_back("--no-dynamic-tp-sl");
      auto r = run_zeph(args);
      ASSERT_EQ(r.status, 0) << command[0] << r.err;
      const std::string written = slurp(dir / "out");
      // Each line checks both settings at once. With brackets on, the first long's target is 100 +
      // 2 x (101 - 99) = 104, which the third bar's high just touches, so TakeProfit must appear
      // and Signal must not. With them off, the long lasts until the -1 on the fourth bar, and the
      // two words swap.
      EXPECT_EQ(written.find("TakeProfit") == std::string::npos, off) << command[0] << " off=" << off << written;
      EXPECT_EQ(written.find("Signal") != std::string::npos, off) << command[0] << " off=" << off;
    }
  }
}

TEST(Commands, ExampleDataGivesTheSameInfoAsCsvAndChunk) {
  TempDir dir;
  const auto csv = (source_dir() / "examples" / "sp500.csv").string();
  const auto chunk = (dir / "sp500.chunk").string();
  ASSERT_EQ(run_zeph({"convert", "-i", csv, "-o", chunk}).status, 0);
  auto from_csv = run_zeph({"info", "-d", csv});
  auto from_chunk = run_zeph({"info", "-d", chunk});
  ASSERT_EQ(from_csv.status, 0);
  ASSERT_EQ(from_chunk.status, 0);
  // Cuts the report before the File line, the one part that must differ between the two inputs.
  auto figures = [](const std::string& out) { return out.substr(0, out.find("  File: ")); };
  EXPECT_EQ(figures(from_csv.out), figures(from_chunk.out));
  EXPECT_NE(from_csv.out.find("  Total Bars: 5105\n"), std::string::npos);
}

TEST(Commands, UsageErrorsWriteNothing) {
  TempDir dir;
  // The required data file is not given, so the arguments are refused before the output is
  // created.
  auto r = run_zeph({"backtest", "--output", (dir / "r.json").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(std::filesystem::exists(dir / "r.json"));
  auto none = run_zeph({});
  EXPECT_EQ(none.status, 2);
  EXPECT_FALSE(none.err.empty());
  auto v = run_zeph({"--version"});
  EXPECT_EQ(v.status, 0);
  // The whole output is compared, so this line has to change together with the program's version
  // number.
  EXPECT_EQ(v.out, "0.2.17\n");
}

}  // namespace
}  // namespace zeph::testing
