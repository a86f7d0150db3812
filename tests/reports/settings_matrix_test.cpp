// The settings table against the code it drives, setting by setting: every setting lands in its own config member
// and nowhere else (a swapped member shows), every command flag and engine construction keeps each value in place,
// every setting a report records comes back from the stored record and takes part in the duplicate check (a
// dropped one shows), every rule is checked where settings enter, and the README's table and the MCP load schema
// are the table's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/command_line.h"
#include "engine/engine_settings.h"
#include "engine/settings_registry.h"
#include "mcp/dispatcher.h"
#include "reports/report.h"
#include "strategy/run_settings.h"

namespace zeph {
namespace {

using nlohmann::json;

// A value of the setting's type that no default has, different for every setting, so a value that lands in the
// wrong member is seen.
json distinct_value(const SettingSpec& s, std::size_t index) {
  switch (s.type) {
    case SettingType::Bool: return true;
    case SettingType::Timing: return "next_open";
    case SettingType::Count: return 7 + index;
    case SettingType::Number: return 0.0125 + 0.001 * static_cast<double>(index);
  }
  return nullptr;
}

// The value every setting the config holds, by its place in the table.
EngineOverrides every_value(const EngineConfig& c) {
  EngineOverrides o;
  for (const SettingSpec& s : engine_settings()) o.values[setting_index(s)] = config_value(s, c);
  return o;
}

// A value outside the setting's rule, found among values that break some rule.
std::optional<double> broken_value(const SettingSpec& s) {
  if (!s.rule) return std::nullopt;
  for (double v : {-1e9, 1e12, 0.0, 1.5, -0.5})
    if (s.rule(v)) return v;
  return std::nullopt;
}

// The path tests try each setting at its example: a row without one, or with one no path could tell from the
// default, would be proven nowhere.
TEST(SettingsMatrix, EverySettingHasAnExampleOfItsTypeBesidesItsDefault) {
  for (const SettingSpec& s : engine_settings()) {
    ASSERT_FALSE(s.example.empty()) << s.key << " has no example in the settings table";
    const json parsed = json::parse(std::string(s.example), nullptr, false);
    const auto value = setting_value_of(s, parsed.is_discarded() ? json(std::string(s.example)) : parsed);
    ASSERT_TRUE(value) << s.key << ": its example " << s.example << " is no value of its type";
    EXPECT_NE(value, setting_default(s)) << s.key << ": its example is its default";
  }
}

TEST(SettingsMatrix, EachSettingLandsInItsOwnMember) {
  const auto settings = engine_settings();
  const EngineOverrides defaults = every_value(EngineConfig{});
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const SettingSpec& s = settings[i];
    if (!s.member.held()) continue;
    EngineOverrides given;
    given.values[i] = setting_value_of(s, distinct_value(s, i));
    ASSERT_TRUE(given.values[i]) << s.key << ": its reader takes no value of its own type";
    const EngineConfig c = resolve_engine_config(EngineConfig{}, given);
    // Exactly this setting moved, to the value given.
    EXPECT_EQ(every_value(c), layered(defaults, given)) << s.key;
    if (s.key == "commission") {
      EXPECT_EQ(c.bracket_fee_rate, c.commission);
      EXPECT_EQ(c.market_fee_rate, c.commission);
    }
    EXPECT_EQ(setting_value_of(s, setting_json(s, *given.values[i])), given.values[i]) << s.key;
  }
}

// Every flag of every command puts its value in its own setting, and the command's engine runs with it.
TEST(SettingsMatrix, CommandFlagsAndEngineConstructionKeepEveryValueInPlace) {
  const std::vector<std::vector<std::string>> commands = {{"backtest", "-d", "a.csv"},
                                                          {"intrabar-backtest", "-m", "a.csv", "-i", "b.csv"},
                                                          {"rules-backtest", "-d", "a.csv", "-r", "r.json"},
                                                          {"dashboard", "-d", "a.csv"},
                                                          {"run", "-d", "a.csv"}};
  const auto settings = engine_settings();
  for (std::size_t k = 0; k < commands.size(); ++k) {
    const auto command = static_cast<SettingCommand>(k);
    for (std::size_t i = 0; i < settings.size(); ++i) {
      const SettingSpec& s = settings[i];
      if (!(s.flag.commands & command_bit(command)) || s.type != SettingType::Number) continue;
      SCOPED_TRACE(commands[k][0] + " " + setting_flag_name(s));
      std::vector<std::string> args = commands[k];
      const double value = distinct_value(s, i).get<double>();
      args.insert(args.end(), {setting_flag_name(s), json(value).dump()});
      std::ostringstream out, err;
      const cli::ParseOutcome parsed = cli::parse_command_line(args, out, err);
      ASSERT_TRUE(parsed.cli) << err.str();
      const EngineOverrides flags = std::visit(
          [](const auto& a) {
            if constexpr (requires { a.settings; })
              return a.settings;
            else
              return EngineOverrides{};
          },
          parsed.cli->command);
      EngineOverrides want = command_defaults(command);
      want.values[i] = value;
      EXPECT_EQ(flags, want);
      if (command != SettingCommand::Run)
        EXPECT_EQ(every_value(command_engine_config(flags)), every_value(resolve_engine_config(EngineConfig{}, want)));
      // A value outside the rule is a usage error naming the flag.
      if (auto bad = broken_value(s)) {
        args.back() = json(*bad).dump();
        std::ostringstream o2, e2;
        EXPECT_EQ(cli::parse_command_line(args, o2, e2).exit_status, 2);
        EXPECT_THAT(e2.str(), ::testing::HasSubstr(setting_flag_name(s)));
      }
    }
  }
  // The engine's positional constructor and make_engine, against a config of distinct values.
  EngineConfig distinct;
  distinct.initial_capital = 1234.0;
  set_commission(distinct, 0.0011);
  distinct.slippage = 0.0022;
  distinct.contract_size = 3.5;
  distinct.dynamic_tp_sl = true;
  const BaseTradingEngine from_args(true, std::nullopt, 1234.0, 0.0011, 0.0022, 3.5);
  EXPECT_EQ(every_value(from_args.config), every_value(distinct));
  EXPECT_EQ(every_value(make_engine(distinct).config), every_value(distinct));
}

TEST(SettingsMatrix, ReportsRecordEverySettingTheRunUsedAndReRunWithIt) {
  const auto settings = engine_settings();
  EngineOverrides all;
  for (std::size_t i = 0; i < settings.size(); ++i) all.values[i] = setting_value_of(settings[i], distinct_value(settings[i], i));
  const EngineConfig used = resolve_engine_config(EngineConfig{}, all);
  // The record as the store writes and reads it.
  auto stored = read_json<ReportCosts>(to_json(report_costs_of(used)));
  ASSERT_TRUE(stored) << stored.error().text();
  // Re-run on a dataset loaded with other settings: every recorded one comes back, the rest are the dataset's.
  EngineConfig other;
  other.initial_capital = 5.0;
  other.contract_size = 2.0;
  const EngineConfig rerun = with_recorded_settings(other, recorded_overrides(*stored));
  const EngineOverrides want = every_value(used), got = every_value(rerun), kept = every_value(other);
  const EngineOverrides recorded = recorded_overrides(*stored);
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const SettingSpec& s = settings[i];
    if (!s.member.held()) continue;
    if (s.recorded) {
      EXPECT_EQ(got.values[i], want.values[i]) << s.key << " is not re-run as recorded";
      // The duplicate check tells a run with another value of it from this one.
      EngineOverrides moved = recorded;
      moved.values[i] = *moved.values[i] + (s.type == SettingType::Number ? 0.5 : 1.0);
      if (s.type == SettingType::Bool) moved.values[i] = 1.0 - *recorded.values[i];
      EXPECT_TRUE(same_recorded_settings(recorded, recorded)) << s.key;
      EXPECT_FALSE(same_recorded_settings(recorded, moved)) << s.key << " is ignored by the duplicate check";
      // A record archived before the setting was recorded is no difference.
      EngineOverrides older = recorded;
      older.values[i].reset();
      if (s.key != "initial_capital" && s.key != "commission" && s.key != "slippage")
        EXPECT_TRUE(same_recorded_settings(older, moved)) << s.key;
    } else {
      EXPECT_EQ(got.values[i], kept.values[i]) << s.key << " is not recorded, so the dataset's stays";
    }
  }
}

TEST(SettingsMatrix, ReportsArchivedBeforeKeepTheDatasetsNewerSettingsAndTheirForm) {
  auto old = read_json<ReportCosts>(R"({"initial_capital":1000,"commission":0.002,"slippage":0.001})");
  ASSERT_TRUE(old) << old.error().text();
  EngineConfig loaded;
  loaded.spread_bps = 20.0;
  loaded.signal_execution_timing = SignalExecutionTiming::NextOpen;
  const EngineConfig rerun = with_recorded_settings(loaded, recorded_overrides(*old));
  EXPECT_EQ(rerun.commission, 0.002);
  EXPECT_EQ(rerun.market_fee_rate, 0.002);
  EXPECT_EQ(rerun.spread_bps, 20.0);
  EXPECT_EQ(rerun.signal_execution_timing, SignalExecutionTiming::NextOpen);
  EXPECT_EQ(to_json(*old), R"({"initial_capital":1000.0,"commission":0.002,"slippage":0.001})");
  // A full record keeps its field order and types; a timing it cannot read leaves the record readable.
  const std::string full =
      R"({"initial_capital":1000.0,"commission":0.002,"slippage":0.001,"spread_bps":20.0,)"
      R"("signal_execution_timing":"next_open","dynamic_tp_sl":true,"position_size":0.5,)"
      R"("reenter_same_bar_after_stop":false})";
  auto back = read_json<ReportCosts>(full);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(to_json(*back), full);
  auto odd = read_json<ReportCosts>(R"({"initial_capital":1,"commission":0,"slippage":0,"signal_execution_timing":"x"})");
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_FALSE(odd->recorded["signal_execution_timing"]);
}

// Every rule is checked on the settings a document, a load or the command line gives, naming the setting.
TEST(SettingsMatrix, BoundsComeFromTheTable) {
  struct Case {
    const char* key;
    double value;
    const char* error;  // nullptr: accepted
  };
  for (const Case& c : std::vector<Case>{{"spread_bps", -10, "spread_bps must be a finite number in [0, 1000), got -10"},
                                         {"spread_bps", 1e9, "spread_bps must be a finite number in [0, 1000), got 1000000000"},
                                         {"spread_bps", 0, nullptr},
                                         {"spread_bps", 999.5, nullptr},
                                         {"commission", -0.01, nullptr},
                                         {"commission", 0.1, "commission must be a finite number in [-0.1, 0.1), got 0.1"},
                                         {"position_size", 1.5, "position_size must be a finite fraction in (0, 1], got 1.5"},
                                         {"slippage", -0.001, "slippage must be a finite number in [0, 0.1), got -0.001"}}) {
    auto e = setting_bound_error(c.key, c.value);
    if (c.error)
      EXPECT_EQ(e.value_or("(accepted)"), c.error);
    else
      EXPECT_FALSE(e) << c.key << " " << c.value << ": " << *e;
  }
  for (const SettingSpec& s : engine_settings()) {
    const auto bad = broken_value(s);
    if (!bad) continue;
    SCOPED_TRACE(s.key);
    EngineOverrides o;
    o[s.key] = *bad;
    EXPECT_THAT(overrides_bound_error(o).value_or(""), ::testing::StartsWith(std::string(s.key) + " must be"));
    if (s.document == DocumentUse::Read) {
      auto refused = document_overrides(json{{std::string(s.key), *bad}});
      ASSERT_FALSE(refused);
      EXPECT_THAT(refused.error(), ::testing::StartsWith(std::string(s.key) + " must be"));
    }
  }
}

std::string source_text(const char* path) {
  std::ifstream in(std::string(ZEPH_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SettingsMatrix, ReadmeTableIsTheRegistrys) {
  EXPECT_THAT(source_text("README.md"), ::testing::HasSubstr(settings_table_markdown()))
      << "README.md's settings table differs from the registry's; it should read:\n"
      << settings_table_markdown();
}

// The MCP tools that forward to a route reading settings: a tool's schema carries either none of the settings
// (its route reads them from the arguments as they come) or exactly those its route reads, each of its type, as
// tools/list gives them; load_dataset carries every setting a load takes.
TEST(SettingsMatrix, McpSchemasCarryTheSettingsTheirRoutesRead) {
  const json tools = json::parse(tool_catalogue_text())["tools"];
  const std::vector<std::pair<std::string, SettingRoute>> forwarded = {
      {"load_dataset", SettingRoute::LoadData},
      {"fetch_market_data", SettingRoute::FetchData},
      {"start_research_autopilot", SettingRoute::Autopilot},
      {"run_pattern_experiment", SettingRoute::PatternExperiment},
      {"run_feature_lab", SettingRoute::FeatureLab},
      {"optimize_exits", SettingRoute::ExitGrids},
      {"sensitivity", SettingRoute::ExitGrids},
      {"portfolio", SettingRoute::Portfolio},
  };
  for (const auto& [name, route] : forwarded) {
    SCOPED_TRACE(name);
    const auto tool = std::find_if(tools.begin(), tools.end(), [&](const json& t) { return t["name"] == name; });
    ASSERT_NE(tool, tools.end());
    const json& properties = (*tool)["inputSchema"]["properties"];
    bool carries_any = route == SettingRoute::LoadData;
    for (const SettingSpec& s : engine_settings()) carries_any = carries_any || properties.contains(std::string(s.key));
    if (!carries_any) continue;
    for (const SettingSpec& s : engine_settings()) {
      const std::string key(s.key);
      EXPECT_EQ(properties.contains(key), reads_setting(s, route))
          << "the MCP tool " << name << (properties.contains(key) ? " carries " : " lacks ") << key << ", which "
          << setting_route_name(route) << (reads_setting(s, route) ? " reads" : " does not read");
      if (reads_setting(s, route) && properties.contains(key))
        EXPECT_EQ(properties[key]["type"], setting_json_schema(s)["type"]) << name << " / " << key;
    }
  }
}

}  // namespace
}  // namespace zeph
