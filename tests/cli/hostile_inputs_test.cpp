// Broken and hostile inputs through the zeph binary: each must end with the right status and a message that says
// what is wrong, and must leave every output file as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "backtest_api/rules_service.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "engine/bar.h"
#include "test_support.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;

std::string str(const fs::path& p) { return p.string(); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Bars with a feature column `f` that rises on the second bar; also a valid signal CSV.
const char* kBars =
    "timestamp,open,high,low,close,volume,signal,f\n"
    "1704067200,100,101,99,100,10,1,0\n"
    "1704153600,100,103,99,102,10,1,1\n"
    "1704240000,102,104,101,103,10,0,1\n"
    "1704326400,103,104,100,101,10,-1,0\n";

// One command line to run, with what must come of it. run_cases gives each case a directory of its
// own, so the arguments cannot be fixed when the table is written.
struct Case {
  std::string name;
  // Builds the arguments from the directory of the case. It is called after the file names have
  // been recorded, so a builder that created a file itself would make its own case fail.
  std::function<std::vector<std::string>(const TempDir&)> args;
  // In the tables below, 1 goes with input or output files the command refuses, and 2 with an
  // option value it refuses while reading the command line.
  int status;
  std::string err_part;  // must appear on standard error
};

// Gives the paths below `dir`, folders included, relative to it, so that two calls can be compared
// as sets. Only names are compared: a file rewritten in place does not show here, which is why
// run_cases reads out.json separately.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().lexically_relative(dir).string());
  return names;
}

// Every case writes (or would write) dir/out.json, which holds "previous" before the run and must still hold it;
// no other file may appear either (no new output, no temporary left behind).
void run_cases(const std::vector<Case>& cases, const std::function<void(const TempDir&)>& setup,
               bool refused_before_loading = false) {
  // Each case starts from a new directory, so nothing one command leaves can hide or cause a
  // failure in the next. The price is that `setup` runs once per case, with any commands it
  // starts.
  for (const Case& c : cases) {
    TempDir dir;
    write_text(dir / "bars.csv", kBars);
    setup(dir);
    // Written after `setup`, so out.json holds this text whatever the setup did, and before the
    // names are recorded, so the file itself does not count as new.
    write_text(dir / "out.json", "previous");
    const auto before = names_in(dir.path());
    auto r = run_zeph(c.args(dir));
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.err_part)) << c.name << ": " << r.err;
    EXPECT_EQ(slurp(dir / "out.json"), "previous") << c.name;
    EXPECT_EQ(names_in(dir.path()), before) << c.name;
    EXPECT_FALSE(contains(r.out, "BACKTEST RESULTS")) << c.name << ": no summary for a run that did not happen";
    // For refusals that need no input data, such as a bad output path: the line that reports
    // loaded bars must not have been printed, which shows that the check came before the reading.
    if (refused_before_loading) {
      EXPECT_FALSE(contains(r.out, "📂 Loaded")) << c.name;
    }
  }
}

TEST(HostileInputs, BarsOutOfOrderOrNotFiniteAreRefusedWithFileRowAndValues) {
  // Called by run_cases for each case, so the convert check in it is repeated as well. An ASSERT
  // in a lambda leaves only the lambda: after a failure here the case still runs, with whatever
  // files were written up to then.
  auto setup = [](const TempDir& dir) {
    write_text(dir / "shuffled.csv",
               "timestamp,open,high,low,close,volume,signal,f\n"
               "1704067200,100,101,99,100,10,1,0\n"
               "1704240000,102,104,101,103,10,0,1\n"
               "1704153600,100,103,99,102,10,1,1\n");
    // The second data row has NaN as its close and is otherwise sound. The header is not counted
    // in the row numbers of the messages, so this bar is "data row 2".
    write_text(dir / "nan.csv",
               "timestamp,open,high,low,close,volume,signal,f\n"
               "1704067200,100,101,99,100,10,1,0\n"
               "1704153600,100,103,99,NaN,10,1,1\n");
    // Serves as the finer bars. Its bars start 0 and 3,600 seconds after the first main bar, so
    // they do meet the main bars, and the infinite high is the fault left to report. It has no
    // signal column, as finer bars need none.
    write_text(dir / "inf.csv",
               "timestamp,open,high,low,close,volume\n"
               "1704067200,100,101,99,100,10\n"
               "1704070800,100,inf,99,100,10\n");
    write_text(dir / "rules.json", R"({"entry_long": "f > 0"})");
    // convert refuses the shuffled file, so its .chunk comes from elsewhere.
    const Bar shuffled[] = {{1704067200, 100, 101, 99, 100, 10}, {1704240000, 102, 104, 101, 103, 10},
                            {1704153600, 100, 103, 99, 102, 10}};
    // A .chunk is written here as the plain bytes of the Bar array. The length must be passed: the
    // numbers contain zero bytes, and a string built from the pointer alone would end at the first
    // of them.
    write_text(dir / "shuffled.chunk", std::string(reinterpret_cast<const char*>(shuffled), sizeof shuffled));
    const auto converted = run_zeph({"convert", "-i", str(dir / "shuffled.csv"), "-o", str(dir / "refused.chunk")});
    ASSERT_EQ(converted.status, 1);
    ASSERT_NE(converted.err.find("shuffled.csv: data row 3: timestamp 1704153600 is smaller than 1704240000"),
              std::string::npos)
        << converted.err;
  };
  // Begins after the file name, so that the same text serves the .csv and the .chunk: both readers
  // must count rows alike and use the same words. Row 3 is the first whose timestamp goes down,
  // from 1704240000 to 1704153600.
  const std::string order = ": data row 3: timestamp 1704153600 is smaller than 1704240000 on the row before";
  const std::string nan_close = ": data row 2: close is NaN (open 100, high 103, low 99, close NaN)";
  const std::string inf_high = "inf.csv: data row 2: high is inf (open 100, high inf, low 99, close 100)";
  auto out = [](const TempDir& d) { return str(d / "out.json"); };
  run_cases(
      {
          {"backtest shuffled",
           [&](const TempDir& d) {
             return std::vector<std::string>{"backtest", "-d", str(d / "shuffled.csv"), "-o", out(d)};
           },
           1, "shuffled.csv" + order},
          {"backtest NaN close",
           [&](const TempDir& d) {
             return std::vector<std::string>{"backtest", "-d", str(d / "nan.csv"), "-o", out(d)};
           },
           1, "nan.csv" + nan_close},
          {"intrabar inf high in the finer bars",
           [&](const TempDir& d) {
             // The main bars are sound here, so the message has to name the finer file and not the
             // main one.
             return std::vector<std::string>{
                 "intrabar-backtest", "-m", str(d / "bars.csv"), "-i", str(d / "inf.csv"), "-o", out(d)};
           },
           1, inf_high},
          {"dashboard NaN close",
           [&](const TempDir& d) {
             return std::vector<std::string>{"dashboard", "-d", str(d / "nan.csv"), "-o", out(d)};
           },
           1, nan_close},
          {"rules-backtest shuffled .chunk",
           [&](const TempDir& d) {
             // none.fchunk is never created, yet the expected text is about the order of the bars:
             // a missing feature chunk must not take the place of the bars' own refusal.
             return std::vector<std::string>{"rules-backtest",
                                             "-d",
                                             str(d / "shuffled.chunk"),
                                             "--features-chunk",
                                             str(d / "none.fchunk"),
                                             "-r",
                                             str(d / "rules.json"),
                                             "-o",
                                             out(d)};
           },
           1, "shuffled.chunk" + order},
          {"rules-backtest inf finer bars",
           [&](const TempDir& d) {
             return std::vector<std::string>{"rules-backtest",
                                             "-d",
                                             str(d / "bars.csv"),
                                             "--intrabar-data",
                                             str(d / "inf.csv"),
                                             "-r",
                                             str(d / "rules.json"),
                                             "-o",
                                             out(d)};
           },
           1, inf_high},
      },
      setup);

  // Equal timestamps stay allowed; info describes a shuffled file, but not a bar it cannot trust.
  TempDir dir;
  // Both rows have timestamp 1704067200. The order check refuses only a timestamp smaller than the
  // one before it, so a repeated one passes.
  write_text(dir / "equal.csv",
             "timestamp,open,high,low,close,volume,signal\n1704067200,100,101,99,100,10,1\n"
             "1704067200,100,101,99,100,10,0\n");
  EXPECT_EQ(run_zeph({"backtest", "-d", str(dir / "equal.csv")}).status, 0);
  write_text(dir / "shuffled.csv", "timestamp,open,high,low,close,volume\n2,1,1,1,1,1\n1,1,1,1,1,1\n");
  auto info = run_zeph({"info", "-d", str(dir / "shuffled.csv")});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(contains(info.out, "  Total Bars: 2\n"));
  // The timestamps go down here as well, from 2 to 1, which info accepted just above. What turns
  // status 0 into 1 is the NaN close in the second row.
  write_text(dir / "nan.csv", "timestamp,open,high,low,close,volume\n2,1,1,1,1,1\n1,1,1,1,nan,1\n");
  auto nan_info = run_zeph({"info", "-d", str(dir / "nan.csv")});
  EXPECT_EQ(nan_info.status, 1);
  EXPECT_TRUE(contains(nan_info.err, "nan.csv: data row 2: close is NaN")) << nan_info.err;
}

TEST(HostileInputs, BrokenRulesDocumentsFailAndStillRecordTheFailure) {
  // 200 lists inside one another, beyond the 128 levels a document may have. It is an array at the
  // top like `[]` below, but it fails while being read, before anything asks whether it is an
  // object, so its failure is recorded and that of `[]` is not.
  const std::string too_deep = std::string(200, '[') + std::string(200, ']');
  // The third field: whether the run got as far as a result file. The planner refuses before any run, so a
  // document it refuses (no entry rule, no object) records nothing.
  const std::vector<std::tuple<std::string, std::string, bool>> documents = {
      {"not json", "rules file ", true},
      {R"({"entry_long": 5})", "does not read: entry_long: invalid type: integer `5`, expected a string", true},
      {R"({"entry_long": "f > 0", "entry_long": "f > 1"})", "duplicate field `entry_long`", true},
      {R"({"entry_long": "f >"})", "does not compile: entry_long: ", true},
      {too_deep, "does not read: ", true},
      {R"({"exit_long": "f > 0"})", "rules.json: strategy has no entry rules", false},
      {R"({"entry_rules": [{"condition": "f >"}]})", "graph strategy ", true},
      {R"({"entry_rules": [], "exit_rules": []})", "rules.json: no entry rule: `entry_rules` is empty", false},
      // Read field by field in order, an array would run as rules nobody wrote.
      {"[]", "rules.json: strategy must be a JSON object", false},
      {R"(["f > 0"])", "rules.json: strategy must be a JSON object", false},
  };
  for (const auto& [doc, part, recorded] : documents) {
    TempDir dir;
    write_text(dir / "bars.csv", kBars);
    write_text(dir / "rules.json", doc);
    // Unlike in run_cases, out.json does not exist before the run, so its presence afterwards
    // tells whether this command wrote a result.
    auto r = run_zeph(
        {"rules-backtest", "-d", str(dir / "bars.csv"), "-r", str(dir / "rules.json"), "-o", str(dir / "out.json")});
    EXPECT_EQ(r.status, 1) << doc;
    // First and last occurrence are the same, so the error is not printed twice. With no
    // occurrence at all both searches give npos and this would pass too, so the next check is
    // needed beside it.
    EXPECT_EQ(r.err.rfind("Error: \""), r.err.find("Error: \"")) << r.err;
    EXPECT_TRUE(contains(r.err, "Error: \"")) << doc << ": " << r.err;
    EXPECT_TRUE(contains(r.err, part)) << doc << ": " << r.err;
    // The result file of a failed run holds a trade count of 0, but the same figure on standard
    // output would read like a run that finished without trades.
    EXPECT_FALSE(contains(r.out, "Total Trades: 0")) << doc;
    // The result file of a run is written all the same: it records the failure for whoever reads it.
    if (recorded)
      EXPECT_TRUE(contains(slurp(dir / "out.json"), "\"total_trades\": 0")) << doc;
    else
      EXPECT_FALSE(std::filesystem::exists(dir / "out.json")) << doc;
  }
}

// A document refused for anything but its rules' reading and compiling (a setting, an exit level, no entry rule, no
// object) is refused in the planner's words after "rules file F: ", the words every server path answers it with.
TEST(HostileInputs, PlannerRefusalsKeepThePlannersWords) {
  // Two of the documents have two faults at once: an unfinished exit condition beside a commission
  // that is text, and a stop loss of 2 beside an entry rule that is a number. Whichever fault the
  // planner names, the command must name the same one.
  for (const char* doc : {R"({"exit_long": "f == 1"})", "[]", R"("entry_long")", "5", "null",
                          R"({"exit_long": "f >", "entry_long": "f > 0", "commission": "c"})",
                          R"({"entry_long": "f > 0", "spread_bps": 5})", R"({"entry_long": "f > 0", "slippage": -1})",
                          R"({"stop_loss_pct": 2, "entry_long": 5})"}) {
    TempDir dir;
    write_text(dir / "bars.csv", kBars);
    const fs::path rules = dir / "rules.json";
    write_text(rules, doc);
    // Kept in a variable because the planner gets a pointer to what it holds, which must stay
    // valid during the call below.
    const auto text = document_text_source(doc);
    // The expected message comes from calling the planner directly, with an empty feature view and
    // a default EngineConfig. The command plans with real bars loaded, and its message must still
    // be equal, so these refusals can depend on nothing but the document. Each document has to be
    // valid JSON, since the parse result is used without a check.
    const auto planned = plan_rules_run({}, FeatureRowsView(), EngineConfig{}, *parse_generic(doc), &*text);
    ASSERT_FALSE(planned) << doc;
    auto r = run_zeph({"rules-backtest", "-d", str(dir / "bars.csv"), "-r", str(rules)});
    EXPECT_EQ(r.status, 1) << doc;
    // Compares the whole of standard error, so a warning printed before the refusal would fail the
    // test just as a changed word would.
    EXPECT_EQ(r.err, "Error: " + quote_message("rules file " + str(rules) + ": " + planned.error().message) + "\n")
        << doc;
  }
}

// A document nesting 128 deep (the top object and 127 lists inside one another) reads; one level more is refused
// where it goes deeper.
TEST(HostileInputs, ADocumentNestsAtMost128Deep) {
  TempDir dir;
  write_text(dir / "bars.csv", kBars);
  // The two sides of the limit: with the top object, 127 lists make 128 levels and 128 lists make
  // 129.
  for (const std::size_t lists : {std::size_t{127}, std::size_t{128}}) {
    const std::string tags = std::string(lists, '[') + std::string(lists, ']');
    const std::string doc = R"({"entry_long": "f > 0", "tags": )" + tags + "}";
    write_text(dir / "rules.json", doc);
    auto r = run_zeph({"rules-backtest", "-d", str(dir / "bars.csv"), "-r", str(dir / "rules.json")});
    if (lists == 127) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(contains(r.err, "does not read: tags[0]")) << r.err;
      // The column is that of the bracket that goes too deep. The text before the lists takes 32
      // characters, so the first `[` is in column 33 and the 128th in column 33 + 127 = 160.
      // Changing the rule or the key in the document moves this number.
      EXPECT_TRUE(contains(r.err, ": recursion limit exceeded at line 1 column 160")) << r.err;
    }
  }
}

TEST(HostileInputs, AdviceOnDocumentsAndSignalsLetTheRunGoOn) {
  TempDir dir;
  write_text(dir / "bars.csv", kBars);
  // Two things that only deserve advice: a field name the reader does not know and a condition on
  // a column the bars do not have. Column `f` is 1 from the second bar on, so that half of the
  // condition does hold.
  write_text(dir / "rules.json", R"({"entry_long": "f > 0 && rsi_14 < 70", "stoploss_pct": 0.05})");
  auto rules = run_zeph({"rules-backtest", "-d", str(dir / "bars.csv"), "-r", str(dir / "rules.json")});
  EXPECT_EQ(rules.status, 0) << rules.err;
  EXPECT_TRUE(contains(rules.err, "zeph: warning: unknown field `stoploss_pct` is ignored")) << rules.err;
  EXPECT_TRUE(contains(rules.err, "zeph: warning: condition name `rsi_14` is not a column")) << rules.err;
  // `f` is a column of the bars file, so advice about it would be false alarm. The backquotes
  // matter: a bare f occurs in many words.
  EXPECT_FALSE(contains(rules.err, "`f`"));
  // Although `f > 0` holds on three of the four bars, no trade opens: a comparison with a missing
  // column does not count as true, and `&&` needs both halves.
  EXPECT_TRUE(contains(rules.out, "Total Trades: 0"));

  // pandas writes integer columns holding a NaN as floats: "1.0" and "-1.0" are the positions they hold.
  write_text(dir / "floats.csv",
             "timestamp,open,high,low,close,volume,signal\n"
             "1704067200,100,101,99,100,10,0\n"
             "1704153600,100,103,99,102,10,1.0\n"
             "1704240000,102,104,101,103,10,-1.0\n"
             "1704326400,103,104,100,101,10,1\n");
  // The empty standard error shows that "1.0" and "-1.0" raise no advice. The trade count shows
  // that they were acted on and not quietly read as 0.
  auto floats = run_zeph({"backtest", "-d", str(dir / "floats.csv")});
  EXPECT_EQ(floats.status, 0) << floats.err;
  EXPECT_EQ(floats.err, "");
  EXPECT_FALSE(contains(floats.out, "Total Trades: 0")) << floats.out;
  auto clean = run_zeph({"backtest", "-d", str(dir / "bars.csv")});
  EXPECT_EQ(clean.err, "");
}

TEST(HostileInputs, OutputsAreCheckedBeforeTheRun) {
  // The folder must exist for two of the cases: one names it as the output, the other goes through
  // it and back with `..`.
  auto setup = [](const TempDir& dir) { fs::create_directory(dir / "folder"); };
  run_cases(
      {
          {"dashboard -o X --export-trades X",
           [](const TempDir& d) {
             // out.json already exists here and holds "previous". The clash has to be found before
             // either output is opened for writing, or that text would be lost.
             return std::vector<std::string>{
                 "dashboard",        "-d", str(d / "bars.csv"), "-o", str(d / "out.json"), "--export-trades",
                 str(d / "out.json")};
           },
           1, "--output and --export-trades both name "},
          {"the same file spelled twice",
           [](const TempDir& d) {
             // The two paths differ as text but lead to the same place, and new.json does not
             // exist yet. The check therefore cannot rest on comparing strings, nor on looking up
             // two existing files.
             return std::vector<std::string>{"dashboard",
                                             "-d",
                                             str(d / "bars.csv"),
                                             "-o",
                                             str(d / "new.json"),
                                             "--export-trades",
                                             str(d / "folder" / ".." / "new.json")};
           },
           1, "both name "},
          {"missing folder",
           [](const TempDir& d) {
             return std::vector<std::string>{"backtest", "-d", str(d / "bars.csv"), "-o",
                                             str(d / "missing" / "out.json")};
           },
           1, str(fs::path("missing") / "out.json") + ": No such file or directory"},
          {"a folder as the output",
           [](const TempDir& d) {
             // r.json is never written, so the rules file is missing as well. The expected text is
             // about the folder, which puts the output check ahead of the reading of the rules.
             return std::vector<std::string>{"rules-backtest",  "-d", str(d / "bars.csv"), "-r",
                                             str(d / "r.json"), "-o", str(d / "folder")};
           },
           1, "Is a directory"},
          {"trades into a missing folder",
           [](const TempDir& d) {
             // The first output is fine and only the second cannot be written. Both have to be
             // checked before the run starts, or out.json would be replaced by a command that then
             // fails.
             return std::vector<std::string>{"dashboard",
                                             "-d",
                                             str(d / "bars.csv"),
                                             "-o",
                                             str(d / "out.json"),
                                             "--export-trades",
                                             str(d / "missing" / "t.csv")};
           },
           1, "cannot write --export-trades "},
          {"--capital nan",
           [](const TempDir& d) {
             // The one case here with status 2: the value is refused as an option, before any
             // question about files arises.
             return std::vector<std::string>{"backtest", "-d", str(d / "bars.csv"), "--capital",
                                             "nan",      "-o", str(d / "out.json")};
           },
           2, "invalid value 'nan' for '--capital"},
      },
      setup, true);
}

TEST(HostileInputs, NumericOptionsMustBeUsableAmounts) {
  // Each entry pairs the arguments with a part of the expected message. The files named are not
  // created by this test, and the expected status is 2 with a message about the option, so the
  // values must be judged before any file is opened. The cost ranges include their lower end and
  // exclude the upper: a commission of 0.1 is refused. "-0" counts as zero and so is not above 0.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"backtest", "-d", "a.csv", "--capital", "0"}, "invalid value '0' for '--capital"},
      {{"backtest", "-d", "a.csv", "--capital", "-5"}, "must be a finite number above 0"},
      {{"rules-backtest", "-d", "a.csv", "-r", "r", "--capital", "inf"}, "invalid value 'inf' for '--capital"},
      {{"intrabar-backtest", "-m", "a", "-i", "b", "--commission", "NaN"}, "invalid value 'NaN' for '--commission"},
      {{"dashboard", "-d", "a.csv", "--slippage", "-infinity"}, "invalid value '-infinity' for '--slippage"},
      {{"rules-backtest", "-d", "a.csv", "-r", "r", "--contract-size", "inf"}, "for '--contract-size"},
      // Costs are bounded as the server bounds them: a rebate, but not one of half the notional.
      {{"backtest", "-d", "a.csv", "--commission", "-0.5"}, "'--commission': must be a finite number in [-0.1, 0.1)"},
      {{"rules-backtest", "-d", "a.csv", "-r", "r", "--commission", "0.1"}, "must be a finite number in [-0.1, 0.1)"},
      {{"dashboard", "-d", "a.csv", "--slippage", "-0.01"}, "'--slippage': must be a finite number in [0, 0.1)"},
      {{"intrabar-backtest", "-m", "a", "-i", "b", "--slippage", "0.2"}, "must be a finite number in [0, 0.1)"},
      {{"run", "--capital", "0"}, "invalid value '0' for '--capital': must be a finite number above 0"},
      {{"run", "--commission", "1"}, "invalid value '1' for '--commission'"},
      // A size of 0 makes every trade worth nothing, a negative one turns gains into losses.
      {{"backtest", "-d", "a.csv", "--contract-size", "-1"},
       "invalid value '-1' for '--contract-size': must be a finite number above 0"},
      {{"backtest", "-d", "a.csv", "--contract-size", "0"}, "'--contract-size': must be a finite number above 0"},
      {{"rules-backtest", "-d", "a.csv", "-r", "r", "--contract-size", "-0"}, "must be a finite number above 0"},
      {{"dashboard", "-d", "a.csv", "--contract-size", "0"}, "'--contract-size': must be a finite number above 0"},
  };
  for (const auto& [args, part] : cases) {
    auto r = run_zeph(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(contains(r.err, part)) << r.err;
  }
  // Negative costs stay allowed: they are finite and some venues pay rebates.
  TempDir dir;
  write_text(dir / "bars.csv", kBars);
  // Inside [-0.1, 0.1), unlike the -0.5 refused above. The next line does the same for a contract
  // size: a fraction is fine as long as it is above 0.
  EXPECT_EQ(run_zeph({"backtest", "-d", str(dir / "bars.csv"), "--commission", "-0.0001"}).status, 0);
  EXPECT_EQ(run_zeph({"backtest", "-d", str(dir / "bars.csv"), "--contract-size", "0.5"}).status, 0);
}

TEST(HostileInputs, FinerBarsMustMeetTheMainBars) {
  // The bars 2e9 s later (2087), as from a file of another period; and finer bars within the last main bar only.
  auto setup = [](const TempDir& dir) {
    write_text(dir / "later.csv",
               "timestamp,open,high,low,close,volume\n"
               "3704067200,100,101,99,100,10\n"
               "3704326400,103,104,100,101,10\n");
    // The last main bar starts at 1704326400. The finer bars start 0 and 1,800 seconds after it,
    // so both fall within that bar and the three main bars before it get none.
    write_text(dir / "last_day.csv",
               "timestamp,open,high,low,close,volume\n"
               "1704326400,103,104,102,103,10\n"
               "1704328200,103,104,100,101,10\n");
    write_text(dir / "rules.json", R"({"entry_long": "f > 0"})");
  };
  auto out = [](const TempDir& d) { return str(d / "out.json"); };
  // Stops before the path of the main file, which differs from one case directory to the next. The
  // full sentence is compared once, further down.
  const std::string refused = "later.csv does not overlap the main data ";
  run_cases(
      {
          {"intrabar-backtest",
           [&](const TempDir& d) {
             return std::vector<std::string>{
                 "intrabar-backtest", "-m", str(d / "bars.csv"), "-i", str(d / "later.csv"), "-o", out(d)};
           },
           1, refused},
          {"dashboard",
           [&](const TempDir& d) {
             return std::vector<std::string>{
                 "dashboard", "-d", str(d / "bars.csv"), "-i", str(d / "later.csv"), "-o", out(d)};
           },
           1, refused},
          {"rules-backtest",
           [&](const TempDir& d) {
             return std::vector<std::string>{"rules-backtest",  "-d", str(d / "bars.csv"), "-r", str(d / "rules.json"),
                                             "--intrabar-data", str(d / "later.csv"), "-o", out(d)};
           },
           1, refused},
      },
      setup);

  // Both files' spans are the refusal: what a user needs to see the seconds-against-other-unit mistake.
  TempDir dir;
  write_text(dir / "bars.csv", kBars);
  // Reuses the setup of the table for a directory of the test's own, since the checks below
  // compare whole messages that contain its paths.
  setup(dir);
  auto later = run_zeph({"intrabar-backtest", "-m", str(dir / "bars.csv"), "-i", str(dir / "later.csv")});
  EXPECT_EQ(later.err, "Error: \"intrabar data " + str(dir / "later.csv") + " does not overlap the main data " +
                           str(dir / "bars.csv") +
                           ": the intrabar file has 2 bars from 3704067200 (2087-05-18T03:33:20Z) to 3704326400 "
                           "(2087-05-21T03:33:20Z), the main file 4 bars from 1704067200 (2024-01-01T00:00:00Z) to "
                           "1704326400 (2024-01-04T00:00:00Z) (timestamps are Unix seconds), so no main bar has an "
                           "intrabar bar within its time\"\n");

  // One main bar of four has finer bars: the run goes on, says how little the finer file covers, and then how
  // many of the bars without them held its position (the second and third: it opens at the first bar's close).
  auto partial = run_zeph({"intrabar-backtest", "-m", str(dir / "bars.csv"), "-i", str(dir / "last_day.csv")});
  EXPECT_EQ(partial.status, 0) << partial.err;
  EXPECT_EQ(partial.err, "zeph: warning: intrabar data " + str(dir / "last_day.csv") + " covers only 1 of the 4 main "
                         "bars of " + str(dir / "bars.csv") + " (intrabar file: 2 bars from 1704326400 "
                         "(2024-01-04T00:00:00Z) to 1704328200 (2024-01-04T00:30:00Z); main file: 4 bars from "
                         "1704067200 (2024-01-01T00:00:00Z) to 1704326400 (2024-01-04T00:00:00Z)); a main bar without "
                         "intrabar bars checks no take-profit or stop-loss\n"
                         "zeph: warning: 2 main bars that held an open position had no intrabar bar within their "
                         "time, from 1704153600 (2024-01-02T00:00:00Z) to 1704240000 (2024-01-03T00:00:00Z) "
                         "(timestamps are Unix seconds): no take-profit, stop-loss or rule exit is checked on such a "
                         "bar, so a position there runs on until a signal or the end of the data; give intrabar data "
                         "that covers every main bar for exits on each of them\n");
  // The main file serves as its own finer file: each main bar finds one finer bar at its own
  // timestamp, so neither of the two coverage warnings has a reason to appear.
  auto whole = run_zeph({"intrabar-backtest", "-m", str(dir / "bars.csv"), "-i", str(dir / "bars.csv")});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.err, "");
}

// A full disk: a 64 KiB tmpfs mounted in a mount namespace of the command's own, so nothing outlives it.
TEST(HostileInputs, FullDiskErrorsNameTheirFile) {
  TempDir dir;
  std::string bars = "timestamp,open,high,low,close,volume,signal\n";
  std::string features = "timestamp,a,b,c\n";
  // Enough rows to outgrow the small disk: a bar record is longer than 47 bytes, so 3,000 of them
  // need at least 144,000 bytes against the 65,536 available. The last timestamp, 1704067200 +
  // 2999 * 3600 = 1714863600, still fits an int.
  for (int i = 0; i < 3000; ++i) {
    const std::string ts = std::to_string(1704067200 + i * 3600);
    const int c = 100 + i % 10;
    // The signal is (i / 3) % 3 - 1 in whole numbers: three rows of -1, three of 0, three of 1,
    // and again from the start. The position keeps changing, which gives the result files many
    // trades to hold. Open and close stay between low and high, so each bar is valid.
    bars += ts + "," + std::to_string(c) + "," + std::to_string(c + 2) + "," + std::to_string(c - 2) + "," +
            std::to_string(c + 1) + ",10," + std::to_string(i / 3 % 3 - 1) + "\n";
    features += ts + ",1,2,3\n";
  }
  write_text(dir / "bars.csv", bars);
  write_text(dir / "features.csv", features);
  const fs::path disk = dir / "disk";
  fs::create_directory(disk);
  // Mounts the disk on the first argument and runs the others as the command. Status 97 is kept
  // for a mount that failed, to tell it from a failure of the command. The listing must happen in
  // here, because the mount is gone once the shell ends; the command's status is saved first, as
  // echo would replace it.
  const std::string script =
      "d=$1; shift; mount -t tmpfs -o size=64k zeph-full \"$d\" 2>/dev/null || exit 97; \"$@\"; s=$?; "
      "echo \"left:[$(ls -A \"$d\")]\"; exit $s";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"convert", "-i", str(dir / "bars.csv"), "-o", str(disk / "bars.chunk")}, "bars.chunk"},
      {{"convert-features", "-i", str(dir / "features.csv"), "-o", str(disk / "f.fchunk"), "--headers"}, "f.fchunk"},
      {{"backtest", "-d", str(dir / "bars.csv"), "-o", str(disk / "result.json")}, "result.json"},
      {{"dashboard", "-d", str(dir / "bars.csv"), "-o", str(disk / "dashboard.json")}, "dashboard.json"},
  };
  for (const auto& [args, file] : cases) {
    // `unshare -rm` makes the user root in a new user namespace with mounts of its own, so no real
    // root rights are needed. After the script, "sh" becomes $0 and the disk $1; what is left
    // after the shift is the binary with its arguments.
    std::vector<std::string> argv = {"unshare", "-rm", "sh", "-c", script, "sh", str(disk), ZEPH_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_command(argv);
    // Where such namespaces or mounts are not permitted, nothing can be said about a full disk.
    // The skip ends the whole test, so the remaining commands are not tried either.
    if (r.status == 97 || contains(r.err, "unshare:")) GTEST_SKIP() << "no tmpfs can be mounted here: " << r.err;
    EXPECT_EQ(r.status, 1) << args[0] << r.err;
    // The error must name the file the user asked for, not a temporary one that was being filled
    // when the space ran out.
    EXPECT_EQ(r.err, "Error: Io(\"" + str(disk / file) + ": No space left on device (os error 28)\")\n") << args[0];
    // `ls -A` lists names that start with a dot too, so an empty list means that neither a partial
    // output nor a temporary file stayed behind.
    EXPECT_TRUE(contains(r.out, "left:[]")) << args[0] << ": " << r.out;
  }
}

TEST(HostileInputs, FeaturePairsStayWholeAndMisalignedRowsAreNamed) {
  TempDir dir;
  write_text(dir / "bars.csv", kBars);
  // The last record has a field too few: the read fails after rows were already written to the temporary file.
  write_text(dir / "broken.csv", "timestamp,f\n1704067200,1\n1704153600,2\n1704240000\n");
  // The chunk and its column list belong together: a new one beside an old one would give columns
  // the wrong names. Recognisable old contents show that a failed conversion replaces neither.
  write_text(dir / "f.fchunk", "old chunk");
  write_text(dir / "f.fchunk.headers", "old headers");
  auto r = run_zeph({"convert-features", "-i", str(dir / "broken.csv"), "-o", str(dir / "f.fchunk")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(dir / "f.fchunk"), "old chunk");
  EXPECT_EQ(slurp(dir / "f.fchunk.headers"), "old headers");
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(contains(e.path().filename().string(), ".tmp-")) << e.path();

  // Features of other bars (a day off) are used by position, as documented, but not silently.
  write_text(dir / "shifted.csv",
             "timestamp,f\n1704067200,0\n1704153600,1\n1704326400,1\n1704412800,0\n1704499200,0\n");
  // This conversion succeeds and replaces the old pair. The file leaves out the day 1704240000, so
  // from the third row on its rows are a day ahead of the bars, and it has five rows for four
  // bars.
  ASSERT_EQ(run_zeph({"convert-features", "-i", str(dir / "shifted.csv"), "-o", str(dir / "f.fchunk")}).status, 0);
  write_text(dir / "rules.json", R"({"entry_long": "f > 0"})");
  auto shifted = run_zeph({"rules-backtest", "-d", str(dir / "bars.csv"), "--features-chunk", str(dir / "f.fchunk"),
                           "-r", str(dir / "rules.json")});
  EXPECT_EQ(shifted.status, 0) << shifted.err;
  // Rows are counted from 1, and only the first mismatch is told: row 4 is off as well (1704412800
  // against 1704326400) but adds no line, and neither does the surplus fifth row.
  EXPECT_EQ(shifted.err, "zeph: warning: feature chunk " + str(dir / "f.fchunk") +
                             ": row 3 has timestamp 1704326400 but bar 3 has timestamp 1704240000; rows are matched "
                             "to bars by position, so conditions may read another bar's features\n");
  // The row warning comes before the run's own warnings, and before the failure of a rules file that never runs.
  const std::string row_warning = "zeph: warning: feature chunk " + str(dir / "f.fchunk") + ": row 3 ";
  // `g` is in neither the bars nor the feature chunk, so this run has advice of its own to print
  // after the row warning.
  write_text(dir / "unknown.json", R"({"entry_long": "f > 0 && g > 0"})");
  auto both = run_zeph({"rules-backtest", "-d", str(dir / "bars.csv"), "--features-chunk", str(dir / "f.fchunk"), "-r",
                        str(dir / "unknown.json")});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_TRUE(both.err.starts_with(row_warning)) << both.err;
  EXPECT_TRUE(contains(both.err, "\nzeph: warning: condition name `g`")) << both.err;
  write_text(dir / "broken.json", R"({"entry_long": "f >"})");
  auto broken = run_zeph({"rules-backtest", "-d", str(dir / "bars.csv"), "--features-chunk", str(dir / "f.fchunk"),
                          "-r", str(dir / "broken.json")});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with(row_warning)) << broken.err;
  EXPECT_TRUE(contains(broken.err, "\nError: ")) << broken.err;
  // Made from the bars file itself, so the timestamps agree row by row and the warning has to
  // disappear.
  ASSERT_EQ(run_zeph({"convert-features", "-i", str(dir / "bars.csv"), "-o", str(dir / "f.fchunk")}).status, 0);
  auto aligned = run_zeph({"rules-backtest", "-d", str(dir / "bars.csv"), "--features-chunk", str(dir / "f.fchunk"),
                           "-r", str(dir / "rules.json")});
  EXPECT_EQ(aligned.err, "");
}

TEST(HostileInputs, AnOverLongRecordIsRefusedWithItsPosition) {
  TempDir dir;
  {
    // No line end anywhere: the whole file would be one record.
    std::ofstream f(dir / "nul.csv", std::ios::binary);
    // 65 blocks of 1 MiB, one more than the 64 MiB a record may have. The enclosing braces matter:
    // they close the stream, so the whole file is on disk before a command reads it.
    const std::string block(1 << 20, '\0');
    for (int i = 0; i < 65; ++i) f << block;
  }
  for (const std::string command : {"info", "backtest"}) {
    auto r = run_zeph({command, "-d", str(dir / "nul.csv")});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "Error: \"" + str(dir / "nul.csv") +
                         ": CSV error: record 0 (line: 1, byte: 0): record is longer than 64 MiB\"\n")
        << command;
  }
  {
    // Good rows first, then a record without end: the block-parallel reader must hand it to the bounded one.
    std::ofstream f(dir / "tail.csv", std::ios::binary);
    // Fixes the position expected below: the header line takes 37 bytes and the row 12, so the
    // endless record starts at byte 49. It is record 2 because the CSV reader counts from 0 with
    // the header included, while "data row 2" counts from 1 without it.
    f << "timestamp,open,high,low,close,volume\n1,1,1,1,1,1\n";
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 65; ++i) f << block;
  }
  auto tail = run_zeph({"info", "-d", str(dir / "tail.csv")});
  EXPECT_EQ(tail.status, 1);
  EXPECT_EQ(tail.err, "Error: \"" + str(dir / "tail.csv") +
                          ": data row 2: CSV error: record 2 (line: 3, byte: 49): record is longer than 64 MiB\"\n");
}

// The numbers the README's quick start explains: the demo's trades and why there are so many.
TEST(HostileInputs, ReadmeDemoGivesTheExplainedResult) {
  TempDir dir;
  auto r =
      run_zeph({"backtest", "--data", str(source_dir() / "examples" / "sp500_signals.csv"), "-o", str(dir / "r.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "📊 Total Trades: 858\n")) << r.out;
  const std::string json = slurp(dir / "r.json");
  // Counts trades by searching the result text for the key and value as written, including the
  // space after the colon. A change in how the JSON is laid out would give 0 here, not a parse
  // error.
  auto count = [&](const std::string& reason) {
    std::size_t n = 0;
    const std::string key = "\"exit_reason\": \"" + reason + "\"";
    for (auto p = json.find(key); p != std::string::npos; p = json.find(key, p + 1)) ++n;
    return n;
  };
  // Stops and targets together end 532 + 312 = 844 of the 858 trades, so the other 14 have another
  // exit reason.
  EXPECT_EQ(count("StopLoss"), 532u);
  EXPECT_EQ(count("TakeProfit"), 312u);
}

// Every input of every command, with "{}" where the file under test goes (its name ends in `ext`): a missing file is
// named, and a file without a single bar (empty, a header alone, a .chunk shorter than one record) is refused in
// the one text of every bar reader; a feature file without rows in the features' own.
TEST(HostileInputs, AMissingOrEmptyInputIsNamedByEveryCommand) {
  TempDir dir;
  write_text(dir / "bars.csv", kBars);
  // The condition uses a column of the bars alone, so the rules give no cause for failure in the
  // cases without a feature chunk.
  write_text(dir / "rules.json", R"({"entry_long": "close > 0"})");
  const std::string bars = str(dir / "bars.csv"), rules = str(dir / "rules.json");
  struct Input {
    std::vector<std::string> args;
    std::string ext;
    // Chooses which of the two refusal texts is expected: feature files speak of data rows, bar
    // files of bars.
    bool features = false;
  };
  const std::vector<Input> inputs = {
      {{"info", "--data", "{}"}, ".csv"},
      {{"info", "--data", "{}"}, ".chunk"},
      {{"backtest", "-d", "{}"}, ".csv"},
      {{"convert", "-i", "{}", "-o", str(dir / "x.chunk")}, ".csv"},
      {{"convert-features", "-i", "{}", "-o", str(dir / "x.fchunk"), "--headers"}, ".csv", true},
      {{"intrabar-backtest", "-m", "{}", "-i", bars}, ".csv"},
      {{"intrabar-backtest", "-m", bars, "-i", "{}"}, ".csv"},
      {{"intrabar-backtest", "-m", bars, "-i", "{}"}, ".chunk"},
      {{"dashboard", "-d", "{}", "-o", str(dir / "d.json")}, ".csv"},
      {{"dashboard", "-d", bars, "-i", "{}", "-o", str(dir / "d.json")}, ".csv"},
      {{"dashboard", "-d", bars, "-i", "{}", "-o", str(dir / "d.json")}, ".chunk"},
      {{"rules-backtest", "-d", "{}", "-r", rules}, ".csv"},
      {{"rules-backtest", "-d", "{}", "-r", rules}, ".chunk"},
      {{"rules-backtest", "-d", bars, "-r", rules, "--intrabar-data", "{}"}, ".csv"},
      {{"rules-backtest", "-d", bars, "-r", rules, "--intrabar-data", "{}"}, ".chunk"},
      {{"rules-backtest", "-d", bars, "-r", rules, "--features-chunk", "{}"}, ".fchunk", true},
      {{"run", "--port", "0", "--data", "{}"}, ".csv"},
      {{"run", "--port", "0", "--data", "{}"}, ".chunk"},
  };
  // What a file without bars holds, by its form.
  const std::map<std::string, std::vector<std::string>> empty_contents = {
      {".csv", {"", "timestamp,open,high,low,close,volume\n", "timestamp,open,high,low,close,volume,signal\n"}},
      {".chunk", {"", std::string(47, '\0')}},
      {".fchunk", {""}},
  };
  // Points the home and data folders into the test's directory, so that what a command looks up or
  // stores through these variables stays apart from the user's own files.
  const std::vector<std::string> env = {"HOME=" + str(dir / "home"), "XDG_DATA_HOME=" + str(dir / "home/data"),
                                        "MERVO_MNEMA=off"};
  // Puts the file in place of each argument that is exactly "{}". It works on a copy, because the
  // same entry is used again for the missing file and for each empty form.
  auto run = [&](const Input& in, const fs::path& file) {
    auto args = in.args;
    for (auto& a : args)
      if (a == "{}") a = str(file);
    return run_zeph(args, dir.path(), env);
  };
  for (const Input& in : inputs) {
    std::string invocation;
    for (const auto& a : in.args) invocation += " " + a;
    SCOPED_TRACE(invocation + " with " + in.ext);
    const fs::path none = dir / ("none" + in.ext);
    auto missing = run(in, none);
    EXPECT_EQ(missing.status, 1) << missing.err;
    EXPECT_TRUE(contains(missing.err, str(none))) << missing.err;

    const fs::path empty = dir / ("empty" + in.ext);
    // An empty .fchunk gets a proper column list beside it. Without one the command would have a
    // missing list to complain about, and the refusal for having no rows would not be reached.
    if (in.ext == ".fchunk") write_text(dir / "empty.fchunk.headers", R"(["timestamp", "f"])");
    const std::string refusal =
        in.features ? str(empty) + ": the file holds no data rows (it is empty or has a header alone)"
                    : str(empty) + ": the file holds no bars (it is empty or has a header but no data rows); a bar "
                                   "file needs at least one row of timestamp, open, high, low, close, volume";
    for (const std::string& text : empty_contents.at(in.ext)) {
      write_text(empty, text);
      auto r = run(in, empty);
      EXPECT_EQ(r.status, 1) << text;
      // The closing quote and the line end are part of the comparison, so the error must be
      // exactly this sentence with nothing added, though other lines may stand before it.
      EXPECT_TRUE(contains(r.err, "Error: \"" + refusal + "\"\n")) << text << "\n" << r.err;
    }
  }
}

// The column list beside a .fchunk is an input of its own: missing, a folder or not JSON, every command that reads a
// .fchunk names it in its error line (the command line's "not found" in its own words, with the path it looked for),
// never the .fchunk in its place.
TEST(HostileInputs, AFeatureChunksColumnListThatCannotBeReadIsNamed) {
  TempDir dir;
  write_text(dir / "bars.csv", kBars);
  write_text(dir / "simple.json", R"({"entry_long": "f > 0"})");
  // The same condition as in the simple document, in the graph form. Both forms are tried because
  // each must report a bad column list by itself.
  write_text(dir / "graph.json", R"({"entry_rules": [{"condition": "f > 0", "direction": 1}], "exit_rules": []})");
  const std::string bars = str(dir / "bars.csv"), fchunk = str(dir / "f.fchunk");
  ASSERT_EQ(run_zeph({"convert-features", "-i", bars, "-o", fchunk}).status, 0);
  // The server reads a .fchunk beside a .chunk only.
  ASSERT_EQ(run_zeph({"convert", "-i", bars, "-o", str(dir / "bars.chunk")}).status, 0);
  const fs::path headers = dir / "f.fchunk.headers";
  // The sound column list, kept so that it can be put back after each fault.
  const std::string columns = slurp(headers);
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"rules-backtest, simple rules",
       {"rules-backtest", "-d", bars, "-r", str(dir / "simple.json"), "--features-chunk", fchunk}},
      {"rules-backtest, graph rules",
       {"rules-backtest", "-d", bars, "-r", str(dir / "graph.json"), "--features-chunk", fchunk}},
      {"run", {"run", "--port", "0", "--api-only", "--data", str(dir / "bars.chunk"), "--features-chunk", fchunk}},
  };
  // Each fault changes the column list on disk and leaves the .fchunk alone. The folder case
  // removes the file first, because a folder cannot be created under a name already taken.
  const std::vector<std::pair<std::string, std::function<void()>>> faults = {
      {"missing", [&] { fs::remove(headers); }},
      {"a folder", [&] { fs::remove(headers), fs::create_directory(headers); }},
      {"not JSON", [&] { write_text(headers, R"(["timestamp", )"); }},
  };
  const std::vector<std::string> env = {"HOME=" + str(dir / "home"), "XDG_DATA_HOME=" + str(dir / "home/data"),
                                        "MERVO_MNEMA=off"};
  // Read whole, the pair runs.
  for (std::size_t i = 0; i < 2; ++i) ASSERT_EQ(run_zeph(commands[i].second).status, 0) << commands[i].first;
  for (const auto& [command, args] : commands) {
    for (const auto& [fault, apply] : faults) {
      SCOPED_TRACE(command + ", the column list " + fault);
      apply();
      const auto r = run_zeph(args, dir.path(), env);
      EXPECT_EQ(r.status, 1) << r.err;
      // Only the text from the error on is searched, so a warning that mentions the path does not
      // count. The ASSERT protects the substr after it, which throws when given npos.
      const std::size_t line = r.err.find("Error: ");
      ASSERT_NE(line, std::string::npos) << r.err;
      // The column list's path is the chunk's path with ".headers" added, so a message naming only
      // the .fchunk does not match.
      EXPECT_TRUE(contains(r.err.substr(line), str(headers))) << r.err;
      if (fault == "missing" && args[0] == "rules-backtest")
        EXPECT_TRUE(contains(
            r.err, "Error: \"Feature chunk headers (.fchunk.headers) not found (looked for " + str(headers) + ")\"\n"))
            << r.err;
      // Works for each state a fault leaves: no file, a folder or a broken file. The folder must
      // go before the list can be written again, and without this step the next fault would start
      // from the damage of this one.
      fs::remove_all(headers);
      write_text(headers, columns);
    }
  }
}

}  // namespace
}  // namespace zeph::testing
