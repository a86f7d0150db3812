// The settings table against the code it drives: every setting lands in its own config member and nowhere else
// (a swapped argument shows), every setting a report records comes back from the stored record (a dropped one
// shows), and the README's table is the table's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/engine_settings.h"
#include "engine/settings_registry.h"
#include "reports/report.h"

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

// The value of every setting the config holds, as overrides (capture of each spec that has one).
EngineOverrides every_value(const EngineConfig& c) {
  EngineOverrides o;
  for (const SettingSpec& s : engine_settings())
    if (s.capture) s.capture(o, c);
  if (!o.contract_size) o.contract_size = c.contract_size;
  return o;
}

TEST(SettingsMatrix, EachSettingLandsInItsOwnMember) {
  const auto settings = engine_settings();
  const EngineOverrides defaults = every_value(EngineConfig{});
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const SettingSpec& s = settings[i];
    if (!s.apply) continue;
    ASSERT_TRUE(s.read) << s.key;
    EngineOverrides given;
    s.read(given, distinct_value(s, i));
    ASSERT_NE(given, EngineOverrides{}) << s.key << ": its reader takes no value of its own type";
    const EngineConfig c = resolve_engine_config(EngineConfig{}, given);
    // Exactly this setting moved, to the value given.
    EngineOverrides expected = defaults;
    expected = layered(expected, given);
    EXPECT_EQ(every_value(c), expected) << s.key;
    if (s.key == "commission") {
      EXPECT_EQ(c.bracket_fee_rate, c.commission);
      EXPECT_EQ(c.market_fee_rate, c.commission);
    }
  }
}

TEST(SettingsMatrix, CommandAndEngineConstructionKeepEveryArgumentInPlace) {
  const EngineConfig c = command_engine_config(1234.0, 0.0011, 0.0022, 3.5, true);
  EXPECT_EQ(c.initial_capital, 1234.0);
  EXPECT_EQ(c.commission, 0.0011);
  EXPECT_EQ(c.bracket_fee_rate, 0.0011);
  EXPECT_EQ(c.market_fee_rate, 0.0011);
  EXPECT_EQ(c.slippage, 0.0022);
  EXPECT_EQ(c.contract_size, 3.5);
  EXPECT_TRUE(c.dynamic_tp_sl);
  const BaseTradingEngine e(true, std::nullopt, 1234.0, 0.0011, 0.0022, 3.5);
  EngineConfig from_engine = e.config;
  EXPECT_EQ(every_value(from_engine), every_value(c));
  EXPECT_EQ(e.current_equity, 1234.0);
}

TEST(SettingsMatrix, ReportsRecordEverySettingTheRunUsedAndReRunWithIt) {
  const auto settings = engine_settings();
  EngineOverrides all;
  for (std::size_t i = 0; i < settings.size(); ++i)
    if (settings[i].read) settings[i].read(all, distinct_value(settings[i], i));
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
  for (const SettingSpec& s : settings) {
    if (!s.capture && !s.apply) continue;
    EngineOverrides w, g, k;
    auto pick = [&](const EngineOverrides& from, EngineOverrides& into) {
      // The one member this setting holds, through its own layer.
      if (s.layer) s.layer(into, from);
    };
    pick(want, w);
    pick(got, g);
    pick(kept, k);
    if (s.recorded)
      EXPECT_EQ(g, w) << s.key << " is not re-run as recorded";
    else
      EXPECT_EQ(g, k) << s.key << " is not recorded, so the dataset's stays";
  }
}

TEST(SettingsMatrix, ReportsArchivedBeforeKeepTheDatasetsNewerSettings) {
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
}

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
}

TEST(SettingsMatrix, ReadmeTableIsTheRegistrys) {
  std::ifstream in(std::string(ZEPH_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), ::testing::HasSubstr(settings_table_markdown()))
      << "README.md's settings table differs from the registry's; it should read:\n"
      << settings_table_markdown();
}

}  // namespace
}  // namespace zeph
