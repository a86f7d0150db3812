// The rules-backtest command through the zeph binary: both strategy forms on the S&P 500 example as CSV and as
// .chunk / .fchunk, the feature sources, and the failures that end with status 1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  EXPECT_EQ(no_features.err,
            "Error: \"CSV features are required when using binary bars unless --features-chunk is provided\"\n");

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
                               " does not read or compile: Invalid syntax: Unexpected end of expression\"\n");
  EXPECT_NE(slurp(dir / "bad.json").find("\"graph_strategy_parse_error:Invalid syntax: Unexpected end of expression\""),
            std::string::npos);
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
  auto dash = run_zeph({"rules-backtest", "--data", str(dir / "bars.csv"), "--rules", str(dir / "graph.json"),
                        "--output", str(dir / "dash.json"), "--dashboard", "--dashboard-port",
                        std::to_string(ntohs(a.sin_port)), "--static-dir", str(dir.path())},
                       {}, {"MERVO_MNEMA=off"});
  ::close(taken);
  EXPECT_EQ(dash.status, 1);
  EXPECT_EQ(dash.err, "Dashboard server error: Address already in use (os error 98)\n");
  EXPECT_EQ(slurp(dir / "dash.json"), slurp(dir / "plain.json"));
}

}  // namespace
}  // namespace zeph::testing
