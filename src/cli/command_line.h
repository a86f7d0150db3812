// The command table of zeph: eight commands, their options, defaults and environment fallbacks, parsed into one
// record per command. Usage errors end the process with status 2 before any command runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine_settings.h"
#include "engine/settings_registry.h"

namespace zeph::cli {

inline constexpr const char* kVersion = "0.2.17";
inline constexpr const char* kDescription = "ZEPH High-Performance Trading Backtester";

struct ConvertArgs {
  std::filesystem::path input;
  std::filesystem::path output;
  bool headers = true;
};

struct ConvertFeaturesArgs {
  std::filesystem::path input;
  std::filesystem::path output;
  bool headers = true;
};

struct BacktestArgs {
  // The settings its flags give (the settings table's), from the commands' defaults.
  EngineOverrides settings = command_defaults(SettingCommand::Backtest);
  std::filesystem::path data;
  std::string signal_column = "signal";
  std::optional<std::filesystem::path> output;
};

struct IntrabarArgs {
  // The settings its flags give (the settings table's), from the commands' defaults.
  EngineOverrides settings = command_defaults(SettingCommand::IntrabarBacktest);
  std::filesystem::path main_data;
  std::filesystem::path intrabar_data;
  std::string signal_column = "signal";
  std::optional<std::filesystem::path> output;
};

struct RulesArgs {
  // The settings its flags give (the settings table's), from the commands' defaults.
  EngineOverrides settings = command_defaults(SettingCommand::RulesBacktest);
  std::filesystem::path data;
  std::filesystem::path rules_file;
  std::optional<std::filesystem::path> intrabar_data;
  std::optional<std::filesystem::path> features_chunk;
  bool use_intrabar_resolution = false;
  std::optional<std::filesystem::path> output;
  bool dashboard = false;
  std::uint16_t dashboard_port = 8000;
};

struct DashboardArgs {
  // The settings its flags give (the settings table's), from the commands' defaults.
  EngineOverrides settings = command_defaults(SettingCommand::Dashboard);
  std::filesystem::path data;
  std::optional<std::filesystem::path> intrabar_data;
  std::string signal_column = "signal";
  bool intrabar_resolution = true;
  std::filesystem::path output = "dashboard.json";
  std::optional<std::filesystem::path> export_trades;
};

struct RunArgs {
  // The settings its flags give (the settings table's), from the commands' defaults.
  EngineOverrides settings = command_defaults(SettingCommand::Run);
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> rules_file;
  std::optional<std::filesystem::path> features_chunk;
  std::uint16_t port = 8000;
  std::string bind_host = "127.0.0.1";
  std::optional<std::string> api_key;
  bool api_only = false;
  // As written: `run` checks the exact name at launch.
  std::string signal_execution_timing = "current_close";
  std::optional<std::filesystem::path> intrabar_data;
  std::vector<std::filesystem::path> allow_write;  // folders a request's output may go to, beside the defaults
};

struct InfoArgs {
  std::filesystem::path data;
};

using Commands = std::variant<ConvertArgs, ConvertFeaturesArgs, BacktestArgs, IntrabarArgs, RulesArgs, DashboardArgs,
                              RunArgs, InfoArgs>;

struct Cli {
  Commands command;
};

// Either a parsed command line, or the status the process ends with (0 after help or version, 2 after a usage
// error); the texts have then been written to `out` / `err`.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
};

// `args` excludes the program name. Environment fallbacks are read through getenv.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// One option as the command table declares it. Every option a command accepts is read by it, or refused: always
// ("{name} does not apply to this command: {why}"), or without the option it needs ("{name} does not apply to
// this command without {needs}").
struct DeclaredOption {
  enum class Kind { Path, Text, Number, Port, Switch };
  std::string command;
  std::string name;  // the long form, "--data"
  Kind kind = Kind::Path;
  bool required = false;
  bool refused = false;
  std::string needs;
  bool states_default = false;  // a switch that is on by default and has no off form: it says what always holds
  std::string opposite;         // a switch's other half ("--no-dynamic-tp-sl"), when it has one
};

// Every option of every command, in the table's order: what the tests read to check each one.
std::vector<DeclaredOption> declared_options();

}  // namespace zeph::cli
