// The rules-backtest command through the zeph binary: both strategy forms on the S&P 500 example as CSV and as
// .chunk / .fchunk, the feature sources, the failures that end with status 1, and what the intrabar runs say of
// finer bars that end early.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "finer_bars_gap.h"
#include "test_support.h"

namespace zeph::testing {
namespace {

const std::filesystem::path kExamples = source_dir() / "examples";

std::string str(const std::filesystem::path& p) { return p.string(); }

TEST(RulesBacktest, ExamplesGiveTheSameResultFromCsvAndBinaryFiles) {
  TempDir dir;
  const auto csv = kExamples / "sp500_features.csv";
  ASSERT_EQ(run_zeph({"convert", "-i", str(csv), "-o", str(dir / "sp500.chunk")}).status, 0);
  ASSERT_EQ(run_zeph({"convert-features", "-i", str(csv), "-o", str(dir / "sp500.fchunk")}).status, 0);

  for (const std::string form : {"simple", "graph"}) {
    const auto rules = kExamples / ("rules_" + form + ".json");
    auto from_csv = run_zeph(
        {"rules-backtest", "--data", str(csv), "--rules", str(rules), "--output", str(dir / (form + "_csv.json"))});
    ASSERT_EQ(from_csv.status, 0) << from_csv.err;
    EXPECT_EQ(from_csv.out.rfind("🧠 Starting rules-based backtest...\n", 0), 0u);
    EXPECT_NE(from_csv.out.find("⏱️  Rules backtest completed in "), std::string::npos);
    auto from_binary =
        run_zeph({"rules-backtest", "--data", str(dir / "sp500.chunk"), "--features-chunk", str(dir / "sp500.fchunk"),
                  "--rules", str(rules), "--output", str(dir / (form + "_bin.json"))});
    ASSERT_EQ(from_binary.status, 0) << from_binary.err;

    const std::string a = slurp(dir / (form + "_csv.json")), b = slurp(dir / (form + "_bin.json"));
    EXPECT_EQ(a, b) << form;
    EXPECT_NE(a.find("\"exit_reason\""), std::string::npos) << form << ": the example should trade";
    EXPECT_EQ(a.find("\"metrics\": {\n    \"features_size_mismatch\""), std::string::npos);
  }

  // A bar CSV beside the .chunk supplies the feature rows when no .fchunk is given.
  std::filesystem::copy_file(csv, dir / "sp500.csv");
  auto sibling = run_zeph({"rules-backtest", "--data", str(dir / "sp500.chunk"), "--rules",
                           str(kExamples / "rules_graph.json"), "--output", str(dir / "sibling.json")});
  ASSERT_EQ(sibling.status, 0) << sibling.err;
  EXPECT_EQ(slurp(dir / "sibling.json"), slurp(dir / "graph_csv.json"));
}

TEST(RulesBacktest, FeatureSourcesAndFailures) {
  TempDir dir;
  write_text(dir / "bars.csv",
             "timestamp,open,high,low,close,volume,f\n"
             "1704067200,100,101,99,100,10,1\n"
             "1704153600,100,103,99,102,10,0\n"
             "1704240000,102,104,101,103,10,0\n");
  write_text(dir / "rules.json", R"({"entry_long": "f > 0", "exit_long": "f < 0"})");
  ASSERT_EQ(run_zeph({"convert", "-i", str(dir / "bars.csv"), "-o", str(dir / "prices.chunk")}).status, 0);

  auto no_features =
      run_zeph({"rules-backtest", "--data", str(dir / "prices.chunk"), "--rules", str(dir / "rules.json")});
  EXPECT_EQ(no_features.status, 1);
  // It names the CSV it looked for, beside the .chunk.
  EXPECT_EQ(no_features.err,
            "Error: \"CSV features are required when using binary bars unless --features-chunk is provided (looked "
            "for " +
                str(dir / "prices.csv") + ")\"\n");

  // A sibling CSV with another row count means the rules never ran: a failure, with the result file naming it.
  write_text(dir / "prices.csv", "timestamp,open,high,low,close,volume,f\n1704067200,100,101,99,100,10,1\n");
  auto mismatch = run_zeph({"rules-backtest", "--data", str(dir / "prices.chunk"), "--rules", str(dir / "rules.json"),
                            "--output", str(dir / "mismatch.json")});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.err,
            "Error: \"the feature rows (1) and the bars (3) differ in count, so the rules were not run\"\n");
  EXPECT_NE(slurp(dir / "mismatch.json").find("\"features_size_mismatch\": 1.0"), std::string::npos);

  // A .fchunk with fewer rows than bars is refused rather than read past its end.
  write_text(dir / "short.csv", "timestamp,f\n1704067200,1\n1704153600,0\n");
  ASSERT_EQ(run_zeph({"convert-features", "-i", str(dir / "short.csv"), "-o", str(dir / "short.fchunk")}).status, 0);
  auto short_chunk = run_zeph({"rules-backtest", "--data", str(dir / "prices.chunk"), "--features-chunk",
                               str(dir / "short.fchunk"), "--rules", str(dir / "rules.json")});
  EXPECT_EQ(short_chunk.status, 1);
  EXPECT_EQ(short_chunk.err, "Error: \"Feature chunk has 2 rows but there are 3 bars\"\n");

  auto no_rules = run_zeph({"rules-backtest", "--data", str(dir / "bars.csv"), "--rules", str(dir / "none.json")});
  EXPECT_EQ(no_rules.status, 1);
  EXPECT_EQ(no_rules.err, "Error: Io(\"" + str(dir / "none.json") + ": No such file or directory (os error 2)\")\n");

  auto onto_input = run_zeph({"rules-backtest", "--data", str(dir / "bars.csv"), "--rules", str(dir / "rules.json"),
                              "--output", str(dir / "rules.json")});
  EXPECT_EQ(onto_input.status, 1);
  EXPECT_EQ(slurp(dir / "rules.json"), R"({"entry_long": "f > 0", "exit_long": "f < 0"})");

  // An unreadable graph document fails the command; the result file still records why.
  write_text(dir / "graph.json", R"({"entry_rules": [{"condition": "f >"}], "exit_rules": []})");
  auto bad_graph = run_zeph({"rules-backtest", "--data", str(dir / "bars.csv"), "--rules", str(dir / "graph.json"),
                             "--output", str(dir / "bad.json")});
  EXPECT_EQ(bad_graph.status, 1);
  EXPECT_EQ(bad_graph.err, "Error: \"graph strategy " + str(dir / "graph.json") +
                               " does not read or compile: entry_rules[0].condition: Invalid syntax: Unexpected end "
                               "of expression\"\n");
  EXPECT_NE(slurp(dir / "bad.json")
                .find("\"graph_strategy_parse_error:entry_rules[0].condition: Invalid syntax: Unexpected end of "
                      "expression\""),
            std::string::npos);
}

// Feature rows are matched to bars by position on the command line. A feature file of the same length whose times
// disagree with the bars (rows out of order, half of them later, or dated 40 years earlier) is named, from the CSV
// beside a .chunk as from the same rows as a .fchunk: the first row whose time is not its bar's.
TEST(RulesBacktest, FeatureRowsWhoseTimesDisagreeWithTheBarsAreNamed) {
  TempDir dir;
  write_text(dir / "bars.csv",
             "timestamp,open,high,low,close,volume\n"
             "1704067200,100,101,99,100,10\n"
             "1704153600,100,103,99,102,10\n"
             "1704240000,102,104,101,103,10\n");
  write_text(dir / "rules.json", R"({"entry_long": "f > 0", "exit_long": "f < 0"})");
  ASSERT_EQ(run_zeph({"convert", "-i", str(dir / "bars.csv"), "-o", str(dir / "prices.chunk")}).status, 0);
  const std::string tail = "; rows are matched to bars by position, so conditions may read another bar's features\n";
  struct Shape {
    const char* rows;
    std::string first_disagreement;  // empty: the rows are the bars'
  } shapes[] = {
      {"1704067200,1\n1704153600,0\n1704240000,-1\n", ""},
      {"1704153600,1\n1704067200,0\n1704240000,-1\n",
       "row 1 has timestamp 1704153600 but bar 1 has timestamp 1704067200"},
      {"1704067200,1\n1704240000,0\n1704326400,-1\n",
       "row 2 has timestamp 1704240000 but bar 2 has timestamp 1704153600"},
      {"441763200,1\n441849600,0\n441936000,-1\n", "row 1 has timestamp 441763200 but bar 1 has timestamp 1704067200"},
  };
  for (const Shape& s : shapes) {
    write_text(dir / "prices.csv", std::string("timestamp,f\n") + s.rows);
    auto sibling =
        run_zeph({"rules-backtest", "--data", str(dir / "prices.chunk"), "--rules", str(dir / "rules.json")});
    EXPECT_EQ(sibling.status, 0) << sibling.err;
    EXPECT_EQ(sibling.err, s.first_disagreement.empty() ? ""
                                                        : "zeph: warning: feature CSV " + str(dir / "prices.csv") +
                                                              ": " + s.first_disagreement + tail)
        << s.rows;

    ASSERT_EQ(run_zeph({"convert-features", "-i", str(dir / "prices.csv"), "-o", str(dir / "f.fchunk")}).status, 0);
    auto chunk = run_zeph({"rules-backtest", "--data", str(dir / "prices.chunk"), "--features-chunk",
                           str(dir / "f.fchunk"), "--rules", str(dir / "rules.json")});
    EXPECT_EQ(chunk.status, 0) << chunk.err;
    EXPECT_EQ(chunk.err, s.first_disagreement.empty() ? ""
                                                      : "zeph: warning: feature chunk " + str(dir / "f.fchunk") + ": " +
                                                            s.first_disagreement + tail)
        << s.rows;
  }
}

// On a long history the feature rows are read a block at a time on several threads at once, in any order; the
// warning still names the first row whose time disagrees, not the first one a thread happened to read.
TEST(RulesBacktest, TheFirstDisagreeingRowIsNamedWhenBlocksAreReadAtOnce) {
  TempDir dir;
  constexpr std::size_t n = 40'000;
  std::string bars, rows;
  const auto put = [](std::string& into, auto value) { into.append(reinterpret_cast<const char*>(&value), 8); };
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t t = 1'704'067'200 + static_cast<std::int64_t>(i) * 60;
    put(bars, t);
    for (double v : {100.0, 106.0, 99.0, 100.0 + static_cast<double>(i % 5), 10.0}) put(bars, v);
    // Two rows disagree, far apart: the later one lies in a block that some thread may well read first.
    put(rows, static_cast<double>(i == 5'000 || i == 30'000 ? t + 1 : t));
    put(rows, static_cast<double>(i % 3));
  }
  write_text(dir / "p.chunk", bars);
  write_text(dir / "f.fchunk", rows);
  write_text(dir / "f.fchunk.headers", R"(["timestamp", "f"])");
  write_text(dir / "rules.json", R"({"entry_long": "f > 1", "exit_long": "f < 1"})");
  for (int round = 0; round < 3; ++round) {
    auto r = run_zeph({"rules-backtest", "--data", str(dir / "p.chunk"), "--features-chunk", str(dir / "f.fchunk"),
                       "--rules", str(dir / "rules.json")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "zeph: warning: feature chunk " + str(dir / "f.fchunk") +
                         ": row 5001 has timestamp 1704367201 but bar 5001 has timestamp 1704367200; rows are matched "
                         "to bars by position, so conditions may read another bar's features\n");
  }
}

// A feature column named like a position or portfolio variable is read by no condition: the command names it and
// the variable, from a CSV as from a .fchunk.
TEST(RulesBacktest, FeatureColumnsHiddenByVariablesAreNamed) {
  TempDir dir;
  write_text(dir / "bars.csv",
             "timestamp,open,high,low,close,volume,f,bars_held,current_balance\n"
             "1704067200,100,101,99,100,10,1,5,7\n"
             "1704153600,100,103,99,102,10,0,5,7\n");
  write_text(dir / "rules.json", R"({"entry_long": "f > 0", "exit_long": "bars_held > 3"})");
  const std::string warnings =
      "zeph: warning: feature column 'bars_held' has the name of the position variable `bars_held`, which simple "
      "rules and graph exit rules read in its place; rename the column to use it in a strategy\n"
      "zeph: warning: feature column 'current_balance' has the name of the portfolio variable `current_balance`, "
      "which graph strategy conditions read in its place; rename the column to use it in a strategy\n";
  auto from_csv = run_zeph({"rules-backtest", "--data", str(dir / "bars.csv"), "--rules", str(dir / "rules.json")});
  EXPECT_EQ(from_csv.status, 0) << from_csv.err;
  EXPECT_EQ(from_csv.err, warnings);
  ASSERT_EQ(run_zeph({"convert", "-i", str(dir / "bars.csv"), "-o", str(dir / "p.chunk")}).status, 0);
  ASSERT_EQ(run_zeph({"convert-features", "-i", str(dir / "bars.csv"), "-o", str(dir / "p.fchunk")}).status, 0);
  auto from_chunk = run_zeph({"rules-backtest", "--data", str(dir / "p.chunk"), "--features-chunk",
                              str(dir / "p.fchunk"), "--rules", str(dir / "rules.json")});
  EXPECT_EQ(from_chunk.status, 0) << from_chunk.err;
  EXPECT_EQ(from_chunk.err, warnings);
}

// --use-intrabar-resolution alone judges the main bars as finer bars, which have no gap rule: a bar that opens below
// the stop fills at the stop, where the run without the switch fills it at the open. The notice says so, and only
// where it applies; the same bars given as an intrabar file fill alike, without it.
TEST(RulesBacktest, IntrabarResolutionAloneSaysHowItsFillsDiffer) {
  TempDir dir;
  write_text(dir / "bars.csv",
             "timestamp,open,high,low,close,volume,f\n"
             "1704067200,100,101,99,100,10,1\n"
             "1704153600,90,91,89,90,10,0\n"
             "1704240000,90,91,89,90,10,0\n");
  write_text(dir / "rules.json", R"({"entry_long": "f > 0", "exit_long": "f < 1", "stop_loss_pct": 0.05})");
  const std::string notice =
      "zeph: notice: --use-intrabar-resolution without --intrabar-data takes the main bars as the finer bars, on which "
      "a take-profit or stop-loss fills at its level even when the bar opens beyond it (without the switch such a bar "
      "fills at its open), so results can differ from a run without it; give --intrabar-data FILE for finer exits\n";
  const struct {
    std::vector<std::string> flags;
    double exit_price;  // the stop is at 95; the bar after the entry opens at 90
    bool noticed;
  } runs[] = {
      {{}, 90.0, false},
      {{"--use-intrabar-resolution"}, 95.0, true},
      {{"--intrabar-data", str(dir / "bars.csv")}, 95.0, false},
  };
  for (const auto& run : runs) {
    std::vector<std::string> args = {"rules-backtest",        "--data",   str(dir / "bars.csv"), "--rules",
                                     str(dir / "rules.json"), "--output", str(dir / "out.json")};
    args.insert(args.end(), run.flags.begin(), run.flags.end());
    auto r = run_zeph(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, run.noticed ? notice : "") << ::testing::PrintToString(run.flags);
    const auto trades = nlohmann::json::parse(slurp(dir / "out.json"))["trades"];
    ASSERT_EQ(trades.size(), 1u) << ::testing::PrintToString(run.flags);
    EXPECT_EQ(trades[0]["exit_reason"], "StopLoss");
    EXPECT_EQ(trades[0]["exit_price"].get<double>(), run.exit_price) << ::testing::PrintToString(run.flags);
  }
}

TEST(RulesBacktest, IntrabarSourcesAndDashboard) {
  TempDir dir;
  write_text(dir / "bars.csv",
             "timestamp,open,high,low,close,volume,f\n"
             "1704067200,100,101,99,100,10,1\n"
             "1704070800,100,112,99,102,10,0\n"
             "1704074400,102,104,101,103,10,0\n");
  write_text(dir / "graph.json",
             R"({"entry_rules": [{"condition": "f > 0"}], "exit_rules": [], "take_profit_pct": 0.1})");
  auto plain = run_zeph({"rules-backtest", "--data", str(dir / "bars.csv"), "--rules", str(dir / "graph.json"),
                         "--output", str(dir / "plain.json")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The main bars as their own finer bars, and the same bars given as an intrabar file, run the same way.
  auto self = run_zeph({"rules-backtest", "--data", str(dir / "bars.csv"), "--rules", str(dir / "graph.json"),
                        "--use-intrabar-resolution", "--output", str(dir / "self.json")});
  ASSERT_EQ(self.status, 0) << self.err;
  auto file = run_zeph({"rules-backtest", "--data", str(dir / "bars.csv"), "--rules", str(dir / "graph.json"),
                        "--intrabar-data", str(dir / "bars.csv"), "--output", str(dir / "file.json")});
  ASSERT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(slurp(dir / "self.json"), slurp(dir / "file.json"));
  EXPECT_NE(slurp(dir / "self.json").find("\"exit_reason\": \"TakeProfit\""), std::string::npos);

  // The result file is written before the dashboard starts; a dashboard port that is taken ends the command with
  // the server's error line and status 1 instead of serving.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  auto dash =
      run_zeph({"rules-backtest", "--data", str(dir / "bars.csv"), "--rules", str(dir / "graph.json"), "--output",
                str(dir / "dash.json"), "--dashboard", "--dashboard-port", std::to_string(ntohs(a.sin_port))},
               {}, {"MERVO_MNEMA=off", "MERVO_BIND_HOST=127.0.0.1"});
  ::close(taken);
  EXPECT_EQ(dash.status, 1);
  EXPECT_EQ(dash.err, "Dashboard server error: Address already in use (os error 98) on 127.0.0.1:" +
                          std::to_string(ntohs(a.sin_port)) + "\n");
  EXPECT_EQ(slurp(dir / "dash.json"), slurp(dir / "plain.json"));
}

// Finer bars that end halfway leave every later main bar without an exit check. Each command-line run that takes
// them says how many of those bars held a position and when, recounted here from the run's trades: a bar after the
// finer bars that lies after a trade's entry and no later than its exit (or anywhere before the end of the data,
// for the close at the end, which is stamped with the last finer bar's time). Finer bars for every bar make the
// stop fire and say nothing.
TEST(IntrabarRuns, SayHowManyHeldBarsHadNoFinerBars) {
  using namespace finer_gap;
  TempDir dir;
  write_text(dir / "bars.csv", main_csv());
  write_text(dir / "half.csv", finer_csv(kCoveredBars));
  write_text(dir / "all.csv", finer_csv(kMainBars));
  write_text(dir / "graph.json", kGraph);
  auto warning_of = [](const nlohmann::json& trades) -> std::string {
    std::size_t count = 0, first = 0, last = 0;
    for (std::size_t i = kCoveredBars; i < kMainBars; ++i) {
      bool held = false;
      for (const auto& t : trades)
        held = held || (t["entry_time"].get<std::int64_t>() < main_time(i) &&
                        (main_time(i) <= t["exit_time"].get<std::int64_t>() || t["exit_reason"] == "EndOfData"));
      if (!held) continue;
      if (count++ == 0) first = i;
      last = i;
    }
    if (count == 0) return "";
    return fmt::format(
        "zeph: warning: {} main bars that held an open position had no intrabar bar within their time, from {} "
        "(2024-01-01T{:02}:00:00Z) to {} (2024-01-01T{:02}:00:00Z) (timestamps are Unix seconds): no take-profit, "
        "stop-loss or rule exit is checked on such a bar, so a position there runs on until a signal or the end of "
        "the data; give intrabar data that covers every main bar for exits on each of them\n",
        count, main_time(first), first, main_time(last), last);
  };
  const std::string bars = str(dir / "bars.csv"), out = str(dir / "out.json");
  const std::vector<std::string> rules = {"rules-backtest", "--data", bars, "--rules", str(dir / "graph.json"),
                                          "--output", out, "--intrabar-data"};
  const std::vector<std::string> signals = {"intrabar-backtest", "-m", bars, "-o", out, "-i"};
  std::map<std::string, std::string> said;
  for (const auto& command : {signals, rules}) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> args = command;
    args.push_back(str(dir / "half.csv"));
    auto half = run_zeph(args);
    ASSERT_EQ(half.status, 0) << half.err;
    const auto trades = nlohmann::json::parse(slurp(dir / "out.json"))["trades"];
    EXPECT_EQ(half.err, warning_of(trades));
    EXPECT_NE(half.err, "");
    said[command[0]] = half.err;

    args.back() = str(dir / "all.csv");
    auto all = run_zeph(args);
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "");
  }
  // The stop the main bars reach after the finer bars end fires where finer bars cover it.
  const auto stopped = nlohmann::json::parse(slurp(dir / "out.json"))["trades"];
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["exit_reason"], "StopLoss");
  EXPECT_EQ(stopped[0]["exit_price"], 95.0);
  // The dashboard export runs the signals as intrabar-backtest does, and says the same.
  auto dashboard = run_zeph({"dashboard", "-d", bars, "-i", str(dir / "half.csv"), "-o", str(dir / "dash.json")});
  ASSERT_EQ(dashboard.status, 0) << dashboard.err;
  EXPECT_EQ(dashboard.err, said["intrabar-backtest"]);
}

}  // namespace
}  // namespace zeph::testing
