// The command table: defaults, environment fallbacks and the exit status of every kind of usage error.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>
#include <variant>

namespace zeph::cli {
namespace {

// One parse as the tests see it: the outcome together with the texts of both streams, kept apart
// because where a message goes is part of what is checked.
struct Parsed {
  ParseOutcome outcome;
  std::string out;
  std::string err;
};

// The arguments start at the command, without a program name, so an empty list means zeph called
// with nothing after it.
Parsed parse(std::vector<std::string> args) {
  std::ostringstream out, err;
  // The parse has to finish before the streams are read below, since their text is copied out at
  // that moment.
  auto o = parse_command_line(args, out, err);
  return {std::move(o), out.str(), err.str()};
}

TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
  // Each line is meant to break one rule, with the rest of it acceptable, so that the refusal
  // comes from that rule. Ports are tried just outside the range: 65536 is one above the highest,
  // and -1 is joined with "=" so that its dash cannot be taken for the start of an option.
  const std::vector<std::vector<std::string>> cases = {
      {"convert", "--input", "a.csv"},                                    // missing required option
      {"convert", "-i", "a.csv", "-o", "b.chunk", "--headers=false"},     // a switch takes no value
      {"backtest", "--output", "r.json"},                                 // --data missing
      {"backtest", "--data", "a.csv", "--data", "b.csv"},                 // given twice
      {"backtest", "--data=", "--capital", "1"},                          // empty path
      {"backtest", "--data", "a.csv", "--capital", "abc"},                // not a float
      {"backtest", "--data", "a.csv", "--capital", " 1"},                 // no surrounding spaces
      {"backtest", "--data", "a.csv", "--cap", "1"},                      // no abbreviations
      {"backtest", "--data", "a.csv", "extra"},                           // no positional arguments
      {"run", "--port", "65536"},
      {"run", "--port=-1"},
      {"run", "--port", "eighty"},
      {"rules-backtest", "-d", "a.csv", "-r", "r.json", "--dashboard-port", "70000"},
      {"rules-backtest", "-d", "a.csv", "--rules-file", "r.json"},        // the field name is not the option
      {"--data", "a.csv", "backtest"},                                    // options before the command
      {"nosuch"},
      {"back"},                                                           // command names in full
      {"help", "nosuch"},
      {"run", "--api-only", "--api-only"},
      {"run", "--data", "a.csv", "--signal-execution-timing", "next-open"},  // timings by their exact names
  };
  for (const auto& args : cases) {
    auto p = parse(args);
    EXPECT_EQ(p.outcome.exit_status, 2) << ::testing::PrintToString(args);
    // A refused line must carry no command at all, so a caller cannot go on with half-read
    // arguments.
    EXPECT_FALSE(p.outcome.cli.has_value()) << ::testing::PrintToString(args);
    EXPECT_FALSE(p.err.empty()) << ::testing::PrintToString(args);
  }
}

// The message names what was refused, so a user can see which value to fix.
TEST(CommandLine, UsageErrorsNameTheOffendingValue) {
  // The texts are parts of the message, so the wording around them may change. "Next_Open" differs
  // from a valid timing only in its capitals, which shows that timings are compared exactly.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"run", "--port", "70000"}, "70000 is not in 0..=65535"},
      {{"rules-backtest", "-d", "a", "-r", "r", "--dashboard-port", "99999"}, "99999 is not in 0..=65535"},
      {{"nosuch", "--data", "a.csv"}, "'nosuch'"},
      {{"run", "--data", "a.csv", "--signal-execution-timing", "Next_Open"},
       "Unsupported signal execution timing 'Next_Open', expected current_close, next_open, or next_close"},
  };
  for (const auto& [args, text] : cases) {
    auto p = parse(args);
    EXPECT_EQ(p.outcome.exit_status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(p.err.find(text), std::string::npos) << p.err;
  }
}

// Calling with nothing is a usage error, so the help goes to standard error and standard output
// stays empty for whatever reads it. One command name stands in for the whole list.
TEST(CommandLine, NoArgumentsPrintsHelpToStderr) {
  auto p = parse({});
  EXPECT_EQ(p.outcome.exit_status, 2);
  EXPECT_NE(p.err.find("convert-features"), std::string::npos);
  EXPECT_TRUE(p.out.empty());
}

TEST(CommandLine, HelpAndVersionEndWithZero) {
  auto v = parse({"--version"});
  EXPECT_EQ(v.outcome.exit_status, 0);
  // The version is spelt out here, so raising it means changing this line too.
  EXPECT_NE(v.out.find("0.2.17"), std::string::npos);
  EXPECT_EQ(parse({"-V"}).outcome.exit_status, 0);
  // Help that was asked for is a success, whether by switch or by the help command, at the top or
  // for one command, and it goes to standard output, unlike the help printed for an empty line.
  for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}, {"help", "backtest"},
                                                          {"backtest", "--help"}, {"intrabar-backtest", "-h"}}) {
    auto p = parse(args);
    EXPECT_EQ(p.outcome.exit_status, 0) << ::testing::PrintToString(args);
    EXPECT_FALSE(p.out.empty());
  }
  // The list of commands names `help` too, which CLI11 alone would leave out.
  const std::string top = parse({"--help"}).out;
  // The line break and two spaces before the name, and the space after it, tie the match to an
  // entry of the list: "convert" is not satisfied by the "convert-features" line or by a mention
  // inside a description.
  for (const char* command : {"convert", "convert-features", "backtest", "intrabar-backtest", "rules-backtest",
                              "dashboard", "run", "info", "help"})
    EXPECT_NE(top.find("\n  " + std::string(command) + " "), std::string::npos) << command << "\n" << top;
  auto h = parse({"help", "backtest"});
  EXPECT_NE(h.out.find("--signal-column"), std::string::npos);
  EXPECT_NE(h.out.find("Signal column name (default: \"signal\")"), std::string::npos);
  // The command refuses a .chunk, so its help must not offer one.
  EXPECT_NE(h.out.find("Data file (CSV) with OHLCV + signal columns"), std::string::npos);
  // This searches the whole help text of backtest, so the word may not appear under any other
  // option either.
  EXPECT_EQ(h.out.find("chunk"), std::string::npos);
}

TEST(CommandLine, BacktestDefaults) {
  auto p = parse({"backtest", "--data", "a.csv"});
  ASSERT_TRUE(p.outcome.cli);
  // The reference points into `p`, which must therefore outlive it. std::get throws if the parser
  // chose another command's type, and the test fails.
  const auto& a = std::get<BacktestArgs>(p.outcome.cli->command);
  EXPECT_EQ(a.data, "a.csv");
  EXPECT_EQ(a.signal_column, "signal");
  EXPECT_EQ(a.settings["initial_capital"], 100000.0);
  EXPECT_EQ(a.settings["commission"], 0.0);
  EXPECT_EQ(a.settings["contract_size"], 1.0);
  // Settings are looked up by name and hold numbers, so a switch is stored as 1.0 when it is on.
  EXPECT_EQ(a.settings["dynamic_tp_sl"], 1.0);
  EXPECT_FALSE(a.output);
}

TEST(CommandLine, ValuesAndShortLetters) {
  // An empty signal column is accepted as given and does not fall back to "signal", while an empty
  // --data path is refused. Values are given both as the next argument and after "=".
  auto p = parse({"backtest", "-d", "a.csv", "--capital", "1e6", "--commission=0.001", "--signal-column", "",
                  "-o", "r.json", "--dynamic-tp-sl"});
  ASSERT_TRUE(p.outcome.cli);
  const auto& a = std::get<BacktestArgs>(p.outcome.cli->command);
  // Comparing floating-point values exactly is sound here: 1e6 has an exact double, and 0.001
  // below gives the same nearest double from the text as from the literal.
  EXPECT_EQ(a.settings["initial_capital"], 1000000.0);
  EXPECT_EQ(a.settings["commission"], 0.001);
  EXPECT_EQ(a.signal_column, "");
  EXPECT_EQ(a.output, std::filesystem::path("r.json"));

  // The letter -i belongs to each command separately: the finer bars here, the input file in
  // convert.
  auto ib = parse({"intrabar-backtest", "-m", "main.csv", "-i", "fine.csv"});
  ASSERT_TRUE(ib.outcome.cli);
  EXPECT_EQ(std::get<IntrabarArgs>(ib.outcome.cli->command).intrabar_data, "fine.csv");
  auto cv = parse({"convert", "-i", "in.csv", "-o", "out.chunk", "--headers"});
  ASSERT_TRUE(cv.outcome.cli);
  EXPECT_EQ(std::get<ConvertArgs>(cv.outcome.cli->command).input, "in.csv");
  EXPECT_TRUE(std::get<ConvertArgs>(cv.outcome.cli->command).headers);

  // The two ends of the port range are accepted; their neighbours -1 and 65536 are among the usage
  // errors above.
  for (std::string port : {"0", "65535"}) {
    auto r = parse({"run", "--port", port});
    ASSERT_TRUE(r.outcome.cli) << port;
    EXPECT_EQ(std::get<RunArgs>(r.outcome.cli->command).port, std::stoi(port));
  }
}

// The automatic exit levels are on unless switched off, on every command that adds them; the help says so.
TEST(CommandLine, AutomaticBracketsCanBeSwitchedOff) {
  // The first word of each line is also used as the name whose help is looked up at the end of the
  // loop.
  const std::vector<std::vector<std::string>> commands = {{"backtest", "-d", "a.csv"},
                                                          {"intrabar-backtest", "-m", "a.csv", "-i", "b.csv"},
                                                          {"dashboard", "-d", "a.csv"},
                                                          {"rules-backtest", "-d", "a.csv", "-r", "r.json"}};
  auto brackets = [](const Cli& cli) {
    return std::visit(
        [](const auto& a) {
          // visit compiles this lambda for every command's type, and some have no settings. The
          // requires check drops the lookup for those, which then count as false; without it the
          // test would not compile.
          if constexpr (requires { a.settings; }) return a.settings["dynamic_tp_sl"] == 1.0;
          return false;
        },
        cli.command);
  };
  for (const auto& base : commands) {
    // With no switch and with the positive one the levels are on; only the negative one turns them
    // off.
    for (const auto& [extra, want] : std::vector<std::pair<std::vector<std::string>, bool>>{
             {{}, true}, {{"--dynamic-tp-sl"}, true}, {{"--no-dynamic-tp-sl"}, false}}) {
      auto args = base;
      args.insert(args.end(), extra.begin(), extra.end());
      auto p = parse(args);
      ASSERT_TRUE(p.outcome.cli) << ::testing::PrintToString(args) << p.err;
      EXPECT_EQ(brackets(*p.outcome.cli), want) << ::testing::PrintToString(args);
    }
    // Giving both switches is refused and does not let the last one win; a value or a repeat is
    // refused as for other switches.
    for (const auto& extra : std::vector<std::vector<std::string>>{{"--dynamic-tp-sl", "--no-dynamic-tp-sl"},
                                                                   {"--no-dynamic-tp-sl=true"},
                                                                   {"--no-dynamic-tp-sl", "--no-dynamic-tp-sl"}}) {
      // A fresh copy for each try keeps the extras of one from piling up in the next.
      auto args = base;
      args.insert(args.end(), extra.begin(), extra.end());
      EXPECT_EQ(parse(args).outcome.exit_status, 2) << ::testing::PrintToString(args);
    }
    const auto help = parse({"help", base[0]}).out;
    EXPECT_NE(help.find("Automatic exit levels, on by default"), std::string::npos) << help;
    EXPECT_NE(help.find("--no-dynamic-tp-sl"), std::string::npos) << help;
  }
}

TEST(CommandLine, DashboardAndRulesDefaults) {
  auto d = parse({"dashboard", "--data", "a.csv"});
  ASSERT_TRUE(d.outcome.cli);
  const auto& da = std::get<DashboardArgs>(d.outcome.cli->command);
  EXPECT_EQ(da.output, "dashboard.json");
  // The finer resolution is on by default for the dashboard but off for rules-backtest, checked
  // below.
  EXPECT_TRUE(da.intrabar_resolution);
  // One check for both: it fails if either optional value is set without having been asked for.
  EXPECT_FALSE(da.intrabar_data || da.export_trades);

  auto r = parse({"rules-backtest", "--data", "a.csv", "--rules", "r.json"});
  ASSERT_TRUE(r.outcome.cli);
  const auto& ra = std::get<RulesArgs>(r.outcome.cli->command);
  EXPECT_EQ(ra.rules_file, "r.json");
  EXPECT_FALSE(ra.dashboard);
  EXPECT_EQ(ra.dashboard_port, 8000);
  EXPECT_FALSE(ra.use_intrabar_resolution);
  EXPECT_FALSE(ra.intrabar_data || ra.features_chunk || ra.output);
}

// One option's entry in a command's help: the heading it stands under and its description.
struct HelpEntry {
  // The heading is kept because it tells whether the command reads the option or always refuses
  // it.
  std::string heading;
  std::string description;
};

// Reads the printed help line by line, so it relies on the layout: headings start at the margin
// and end with a colon, options are indented by two spaces, and their further lines by at least
// four. Entries are filed under the long name.
std::map<std::string, HelpEntry> help_entries(const std::string& help) {
  std::map<std::string, HelpEntry> entries;
  std::istringstream lines(help);
  std::string line, heading;
  // This points into the map, whose elements stay where they are when others are added, so it
  // remains valid while later lines are read.
  HelpEntry* last = nullptr;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ' && line.back() == ':') heading = line;
    if (line.rfind("  -", 0) == 0) {
      // In "  -d,--data TEXT" the first space after the flags is at 11, so the nine characters
      // from 2 on are "-d,--data". A line that ends after its flags has no such space; substr then
      // takes the rest, and the description is empty.
      const std::size_t end = line.find(' ', 2);
      std::istringstream flags(line.substr(2, end - 2));
      std::string flag;
      // Cleared first, so that an option with only a short letter gets no entry and its further
      // lines are not added to the option before it.
      last = nullptr;
      while (std::getline(flags, flag, ','))
        if (flag.rfind("--", 0) == 0) last = &entries[flag];
      if (last != nullptr) *last = {heading, end == std::string::npos ? "" : line.substr(end)};
    } else if (last != nullptr && line.rfind("    ", 0) == 0) {
      // The line is added with its indentation, so a phrase that the help breaks over two lines
      // will not be found in one search.
      last->description += line;
    } else {
      // A heading, a blank line or any other text ends the entry.
      last = nullptr;
    }
  }
  return entries;
}

// Each command's help offers only what the command reads: an option it always refuses stands apart under a heading
// that says so, and one that needs another says which.
TEST(CommandLine, HelpListsWhatEachCommandReads) {
  // The options come from the command table itself, so a new one is checked here without being
  // listed by hand.
  for (const DeclaredOption& d : declared_options()) {
    SCOPED_TRACE(d.command + " " + d.name);
    const auto entries = help_entries(parse({"help", d.command}).out);
    // Ends the test with the traced option's name; otherwise at() below would throw.
    ASSERT_TRUE(entries.contains(d.name));
    const HelpEntry& e = entries.at(d.name);
    // The heading must match whole, so an option under any other group fails, whichever way it is
    // wrong.
    EXPECT_EQ(e.heading, d.refused ? "Not read by this command (given, each ends it with status 2):" : "Options:");
    if (!d.needs.empty())
      EXPECT_NE(e.description.find("only with " + d.needs + "; refused without it"), std::string::npos);
  }
  // What the README advises: the key in the environment, and the features pair and its recovery.
  // What each option's help promises: the variable it reads, a switch that is always on.
  const std::vector<std::array<std::string, 3>> promises = {
      {"run", "--bind-host", "also reads MERVO_BIND_HOST from env"},
      {"run", "--api-key", "also reads MERVO_API_KEY from env"},
      {"dashboard", "--intrabar-resolution", "Always on, changes nothing"},
      {"convert", "--headers", "Always on, changes nothing"},
      {"convert-features", "--headers", "Always on, changes nothing"},
  };
  // at() throws when the option is missing from the help, which fails the test as well.
  for (const auto& [command, option, text] : promises)
    EXPECT_NE(help_entries(parse({"help", command}).out).at(option).description.find(text), std::string::npos)
        << command << " " << option;
  const auto run = help_entries(parse({"help", "run"}).out);
  // The help on the bind address must point to the key's variable and not to --api-key, whose own
  // help warns that a key given as an argument shows in ps.
  EXPECT_NE(run.at("--bind-host").description.find("MERVO_API_KEY"), std::string::npos);
  EXPECT_EQ(run.at("--bind-host").description.find("--api-key"), std::string::npos);
  EXPECT_NE(run.at("--api-key").description.find("shows in ps"), std::string::npos);
  const std::string features = parse({"help", "convert-features"}).out;
  EXPECT_NE(help_entries(features).at("--output").description.find("x.bin give x.fchunk.headers"), std::string::npos);
  EXPECT_NE(features.find("convert the features again, which replaces both files and removes the record"),
            std::string::npos);
}

TEST(CommandLine, RunEnvironmentFallbacks) {
  ::unsetenv("MERVO_BIND_HOST");
  ::unsetenv("MERVO_API_KEY");
  // Both variables were cleared first, because values from the shell that started the tests would
  // replace the defaults expected here: the loopback address and no key.
  auto plain = parse({"run"});
  ASSERT_TRUE(plain.outcome.cli);
  const auto& a = std::get<RunArgs>(plain.outcome.cli->command);
  EXPECT_EQ(a.bind_host, "127.0.0.1");
  EXPECT_FALSE(a.api_key);
  EXPECT_EQ(a.port, 8000);
  EXPECT_EQ(a.signal_execution_timing, "current_close");
  EXPECT_FALSE(a.api_only);

  ::setenv("MERVO_BIND_HOST", "0.0.0.0", 1);
  ::setenv("MERVO_API_KEY", "k1", 1);
  // The same process parses again after setting the variables, so they have to be read at each
  // parse and not remembered from the first.
  auto env = parse({"run"});
  ASSERT_TRUE(env.outcome.cli);
  EXPECT_EQ(std::get<RunArgs>(env.outcome.cli->command).bind_host, "0.0.0.0");
  EXPECT_EQ(std::get<RunArgs>(env.outcome.cli->command).api_key, "k1");
  // The variables are still set to other values here, so this shows that the command line wins
  // over the environment.
  auto given = parse({"run", "--bind-host", "::1", "--api-key", "k2", "--data", "bars.csv", "--signal-execution-timing",
                      "next_open"});
  ASSERT_TRUE(given.outcome.cli);
  EXPECT_EQ(std::get<RunArgs>(given.outcome.cli->command).bind_host, "::1");
  EXPECT_EQ(std::get<RunArgs>(given.outcome.cli->command).api_key, "k2");
  EXPECT_EQ(std::get<RunArgs>(given.outcome.cli->command).signal_execution_timing, "next_open");
  ::unsetenv("MERVO_BIND_HOST");
  ::unsetenv("MERVO_API_KEY");
}

}  // namespace
}  // namespace zeph::cli
