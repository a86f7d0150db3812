// Every place an engine is built from settings outside the routes, against a path where the setting is proven:
// each command by its flags, the commands that read a rules document, the start-up run, and the re-runs of an
// archived report.
#include "settings_paths.h"

namespace zeph::testing::settings_paths {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The start-up run of `zeph run --rules` makes the run run-backtest makes of the same file on that server: the
// command's costs, spread and timing included.
TEST(StartUpRun, HonoursTheCommandsCostsSpreadAndTiming) {
  TempDir home, work;
  const fs::path slice = work.path() / "slice.csv", rules = work.path() / "ls.json";
  write_slice(slice, 0, 900);
  write_text(rules, kGraph.dump());
  ZephProcess p(
      {"run", "--port", "0", "--api-only", "--data", slice.string(), "--rules", rules.string(), "--commission", "0.001",
       "--slippage", "0.0005", "--spread-bps", "30", "--signal-execution-timing", "next_open"},
      {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}, {"MERVO_MNEMA", "off"}},
      work.path());
  auto port = p.wait_for_port();
  ASSERT_TRUE(port) << p.err();
  const HttpResult startup = curl(*port, "/api/dashboard-data?full=1");
  ASSERT_EQ(startup.status, 200) << startup.body.substr(0, 300);
  const json first = json::parse(startup.body)["data"];
  const HttpResult again = curl(*port, "/api/run-backtest", post(kGraph.dump()));
  ASSERT_EQ(again.status, 200);
  const json second = json::parse(again.body)["data"];
  EXPECT_EQ(first["backtest_result"]["total_return"], second["backtest_result"]["total_return"]);
  EXPECT_EQ(first["backtest_result"]["total_trades"], second["backtest_result"]["total_trades"]);
  EXPECT_GT(second["backtest_result"]["total_trades"].get<int>(), 5);
  double commission = 0.0;
  for (const json& t : first["extended_trades"]) commission += t["commission_amount"].get<double>();
  EXPECT_GT(commission, 0.0);
}

// Every place an engine is built from settings, as a row: each command by its flags, the commands that read a
// rules document by the document, and each re-run of an archived report. The rows come from the settings table's
// commands, so a command that takes settings without a runner here fails by name.
constexpr std::array<std::string_view, kSettingCommandCount> kCommandNames{"backtest", "intrabar-backtest",
                                                                           "rules-backtest", "dashboard", "run"};
constexpr std::array kDocumentCommands{SettingCommand::RulesBacktest, SettingCommand::Run};
constexpr std::array<std::string_view, 3> kReRuns{"open", "equity", "verify"};

std::vector<std::string> engine_paths() {
  std::vector<std::string> out;
  for (std::size_t c = 0; c < kSettingCommandCount; ++c)
    out.push_back(fmt::format("zeph {} by flag", kCommandNames[c]));
  for (SettingCommand c : kDocumentCommands)
    out.push_back(fmt::format("zeph {} by document", kCommandNames[static_cast<std::size_t>(c)]));
  for (std::string_view r : kReRuns) out.push_back(fmt::format("report {}", r));
  return out;
}

// A run's money and sizes, as every path can show them: final capital, return, trade count and each trade's size.
json run_summary(const json& final_capital, const json& total_return, const json& trades, const json& list) {
  json quantities = json::array();
  for (const json& t : list) quantities.push_back(t["quantity"]);
  return {
      {"final_capital", final_capital}, {"total_return", total_return}, {"trades", trades}, {"quantities", quantities}};
}
// Of a result file (`backtest`, `intrabar-backtest`, `rules-backtest`).
json result_file_summary(const json& r) {
  return run_summary(r["final_capital"], r["total_return"], r["total_trades"], r["trades"]);
}
// Of a server's answer (run-backtest, a report's open, the dashboard data).
json answer_summary(const json& d) {
  const json& r = d["backtest_result"];
  return run_summary(r["final_capital"], r["total_return"], r["total_trades"], d["extended_trades"]);
}

// The command-line flag of a setting at `value`.
std::vector<std::string> flag_args(const SettingSpec& s, const json& value) {
  const std::string name(s.flag.name);
  if (s.type == SettingType::Bool) return {value.get<bool>() ? "--" + name : "--no-" + name};
  return {"--" + name, value.is_string() ? value.get<std::string>() : value.dump()};
}

// A value of the setting other than the one the command starts from: its example, or a switch's other side.
json command_value(const SettingSpec& s) {
  const json example = example_of(s);
  if (s.type == SettingType::Bool && setting_value_of(s, example) == setting_default(s, true))
    return !example.get<bool>();
  return example;
}

// A load with the settings the command starts from, where a load takes them: the server's run of the command's.
json command_load(SettingCommand command) {
  const EngineOverrides o = command_defaults(command);
  json load = json::object();
  for (const SettingSpec& s : engine_settings())
    if (const auto& v = o.values[setting_index(s)]; v && s.load) load[std::string(s.key)] = setting_json(s, *v);
  return load;
}

class SettingsEnginePathOf : public SettingsPaths, public ::testing::WithParamInterface<std::string> {
 protected:
  std::vector<std::string> command_env() const { return {"HOME=" + home_.path().string(), "MERVO_MNEMA=off"}; }
  // A file command's result file (or dashboard document) as JSON.
  json file_command(std::vector<std::string> args, const fs::path& out) {
    fs::remove(out);
    const CommandResult r = run_zeph(args, work_.path(), command_env());
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return json::parse(slurp(out), nullptr, false);
  }
  json signal_command(SettingCommand c, const std::vector<std::string>& flags) {
    const fs::path out = work_.path() / "out.json";
    std::vector<std::string> args;
    if (c == SettingCommand::IntrabarBacktest)
      args = {"intrabar-backtest", "-m", signals_.string(), "-i", intraday_.string(), "-o", out.string()};
    else if (c == SettingCommand::Dashboard)
      args = {"dashboard", "-d", signals_.string(), "-o", out.string()};
    else
      args = {"backtest", "-d", signals_.string(), "-o", out.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    const json r = file_command(args, out);
    if (c != SettingCommand::Dashboard) return r;
    const json& b = r["backtest_summary"];
    return run_summary(b["final_capital"], b["total_return"], b["total_trades"], r["trades"]);
  }
  // The engine itself on a signal command's files, started from the command's settings with `value` for `s`:
  // the result file the command's flag must give.
  json engine_run(SettingCommand c, const SettingSpec& s, const json& value) {
    EngineOverrides given = command_defaults(c);
    given.values[setting_index(s)] = setting_value_of(s, value);
    const EngineConfig config = resolve_engine_config(EngineConfig{}, given);
    const SignalBars data = *load_data_with_signals(signals_, "signal");
    // The engine itself, never the command's own helper around it: a slip there would move both sides.
    BaseTradingEngine engine = make_engine(config);
    const BacktestResult r =
        c == SettingCommand::IntrabarBacktest
            ? engine.run_intrabar_with_bars_and_signals(data.bars, *load_data(intraday_), data.signals)
            : engine.run_with_bars_and_signals(data.bars, data.signals);
    return json::parse(to_json(r));
  }
  json rules_backtest(const json& doc, const std::vector<std::string>& flags) {
    const fs::path rules = work_.path() / "doc.json", out = work_.path() / "out.json";
    write_text(rules, doc.dump());
    std::vector<std::string> args = {"rules-backtest", "--data",   slice_.string(), "--rules",
                                     rules.string(),   "--output", out.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    return result_file_summary(file_command(args, out));
  }
  // `zeph run --data --rules`: the start-up run, as the dashboard data shows it.
  json startup_run(const json& doc, const std::vector<std::string>& flags) {
    const fs::path rules = work_.path() / "startup.json";
    write_text(rules, doc.dump());
    std::vector<std::string> args = {"run",    "--port",        "0",       "--api-only",
                                     "--data", slice_.string(), "--rules", rules.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    TempDir home;
    ZephProcess p(
        args,
        {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}, {"MERVO_MNEMA", "off"}},
        work_.path());
    const auto port = p.wait_for_port();
    EXPECT_TRUE(port) << p.err();
    if (!port) return nullptr;
    const HttpResult r = curl(*port, "/api/dashboard-data?full=1");
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    return answer_summary(json::parse(r.body)["data"]);
  }
  json server_run(const json& load_with, const json& doc) {
    ensure_loaded(slice_, load_with);
    return answer_summary(call("/api/run-backtest", doc));
  }
};

// Each path, for every setting it takes: the setting changes the path's run of some strategy (a path that drops
// it fails here by its name), and the run equals the same setting given where it is proven: run-backtest with it
// on the load or in the document, the engine itself on the signals of `backtest` and `intrabar-backtest`,
// `zeph backtest` for the dashboard of the same signals, the run itself for an archived report's re-run on a
// dataset loaded without it.
TEST_P(SettingsEnginePathOf, EveryPathHonoursEverySettingItTakes) {
  const std::string path = GetParam();
  using Run = std::function<json(const json& strategy, const std::vector<std::string>& flags)>;
  struct CommandPath {
    SettingCommand command;
    bool document;  // the setting is given in the rules document, not by flag
    Run run;
    // What the same setting gives where it is proven (none: it is only asked to change the run).
    std::function<json(const json& strategy, const SettingSpec& s, const json& value)> reference = {};
  };
  const auto on_server = [&](SettingCommand c, bool document) {
    return [this, c, document](const json& strategy, const SettingSpec& s, const json& value) -> json {
      const json given = {{std::string(s.key), value}};
      if (document) return server_run(command_load(c), with(strategy, given));
      if (!s.load) return nullptr;
      return server_run(with(command_load(c), given), strategy);
    };
  };
  const auto signals = [this](SettingCommand c) {
    return [this, c](const json&, const std::vector<std::string>& flags) { return signal_command(c, flags); };
  };
  const auto on_engine = [this](SettingCommand c) {
    return [this, c](const json&, const SettingSpec& s, const json& value) { return engine_run(c, s, value); };
  };
  const Run rules = [this](const json& doc, const std::vector<std::string>& flags) {
    return rules_backtest(doc, flags);
  };
  const Run startup = [this](const json& doc, const std::vector<std::string>& flags) {
    return startup_run(doc, flags);
  };
  const std::map<std::string, CommandPath> commands = {
      {"zeph backtest by flag",
       {SettingCommand::Backtest, false, signals(SettingCommand::Backtest), on_engine(SettingCommand::Backtest)}},
      {"zeph intrabar-backtest by flag",
       {SettingCommand::IntrabarBacktest, false, signals(SettingCommand::IntrabarBacktest),
        on_engine(SettingCommand::IntrabarBacktest)}},
      {"zeph dashboard by flag",
       {SettingCommand::Dashboard, false, signals(SettingCommand::Dashboard),
        [this](const json&, const SettingSpec& s, const json& value) -> json {
          if (!(s.flag.commands & command_bit(SettingCommand::Backtest))) return nullptr;
          return result_file_summary(signal_command(SettingCommand::Backtest, flag_args(s, value)));
        }}},
      {"zeph rules-backtest by flag",
       {SettingCommand::RulesBacktest, false, rules, on_server(SettingCommand::RulesBacktest, false)}},
      {"zeph rules-backtest by document",
       {SettingCommand::RulesBacktest, true, rules, on_server(SettingCommand::RulesBacktest, true)}},
      {"zeph run by flag", {SettingCommand::Run, false, startup, on_server(SettingCommand::Run, false)}},
      {"zeph run by document", {SettingCommand::Run, true, startup, on_server(SettingCommand::Run, true)}},
  };

  if (path.starts_with("zeph ")) {
    const auto row = commands.find(path);
    ASSERT_NE(row, commands.end()) << path << " takes settings, and no test here runs it";
    const CommandPath& p = row->second;
    std::map<std::string, json> plain;  // by strategy
    for (const SettingSpec& s : engine_settings()) {
      const bool takes = p.document ? s.document == DocumentUse::Read : (s.flag.commands & command_bit(p.command)) != 0;
      if (!takes || s.example.empty()) continue;
      const std::string key(s.key);
      SCOPED_TRACE(key + " on " + path);
      const json value = p.document ? example_of(s) : command_value(s);
      // A document's value stands over the command's flag, given here at the command's own start.
      std::vector<std::string> flags;
      if (p.document && (s.flag.commands & command_bit(p.command)))
        flags = flag_args(s, setting_json(s, *setting_default(s, true)));
      bool acts = false;
      for (json strategy : path_strategies()) {
        if (s.document_note.find("graph") != std::string_view::npos && !strategy.contains("entry_rules")) continue;
        auto& before = plain[strategy.dump()];
        if (before.is_null()) before = p.run(strategy, flags);
        std::vector<std::string> given_flags = flags;
        json doc = strategy;
        if (p.document)
          doc[key] = value;
        else
          for (std::string& a : flag_args(s, value)) given_flags.push_back(a);
        const json given = p.run(doc, given_flags);
        if (given == before) continue;
        acts = true;
        if (p.reference)
          if (const json ref = p.reference(strategy, s, value); !ref.is_null())
            EXPECT_EQ(given, ref) << path << " runs " << key << " otherwise than where it is proven";
        break;
      }
      EXPECT_TRUE(acts) << key << " changes nothing on " << path;
    }
    return;
  }

  // An archived report re-run on the slice loaded without the setting.
  const std::string route = path.substr(std::string("report ").size());
  ASSERT_NE(std::find(kReRuns.begin(), kReRuns.end(), route), kReRuns.end()) << path << " has no runner here";
  std::map<std::string, json> plain;
  for (const SettingCase& c : kCases) {
    if (c.key.empty()) continue;
    SCOPED_TRACE(c.name + " on " + path);
    bool acts = false;
    for (const json& strategy : path_strategies()) {
      if (c.graph_only && !strategy.contains("entry_rules")) continue;
      auto& before = plain[strategy.dump()];
      if (before.is_null()) before = server_run(json::object(), strategy);
      const json ran = server_run(c.load, with(strategy, c.doc));
      if (ran == before) continue;
      acts = true;
      // The run's report: the archive's newest, new or refreshed.
      const json listed = json::parse(curl(*port_, "/api/reports").body)["data"];
      ASSERT_FALSE(listed.empty()) << "the run was not archived";
      load(slice_, json::object());
      const std::string id = listed[0]["id"];
      if (route == "open") {
        EXPECT_EQ(answer_summary(call("/api/reports/" + id + "/open", json::object())), ran) << path;
      } else if (route == "equity") {
        const json curve = call("/api/reports/" + id + "/equity", json::object())["equity_curve"];
        ASSERT_FALSE(curve.empty());
        // The curve's figures are rounded to the cent.
        EXPECT_NEAR(curve.back()["equity"].get<double>(), ran["final_capital"].get<double>(), 0.006) << path;
      } else {
        const json verdict = call("/api/reports/verify", {{"ids", {id}}})["results"][0];
        EXPECT_EQ(verdict["drift"], "stable") << path << ": " << verdict.dump();
        // A verdict within its tolerance would pass a re-run with another value: the figures themselves agree.
        EXPECT_EQ(verdict["fresh"], verdict["archived"]) << path << ": " << verdict.dump();
      }
      break;
    }
    EXPECT_TRUE(acts) << c.name << " changes no run-backtest run";
  }
}
INSTANTIATE_TEST_SUITE_P(Paths, SettingsEnginePathOf, ::testing::ValuesIn(engine_paths()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace zeph::testing::settings_paths
