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
  std::filesystem::path data;
  std::string signal_column = "signal";
  double capital = 100000.0;
  double commission = 0.0;
  double slippage = 0.0;
  double contract_size = 1.0;
  bool dynamic_tp_sl = true;
  std::optional<std::filesystem::path> output;
};

struct IntrabarArgs {
  std::filesystem::path main_data;
  std::filesystem::path intrabar_data;
  std::string signal_column = "signal";
  double capital = 100000.0;
  double commission = 0.0;
  double slippage = 0.0;
  bool dynamic_tp_sl = true;
  std::optional<std::filesystem::path> output;
};

struct RulesArgs {
  std::filesystem::path data;
  std::filesystem::path rules_file;
  std::optional<std::filesystem::path> intrabar_data;
  std::optional<std::filesystem::path> features_chunk;
  double capital = 100000.0;
  double commission = 0.0;
  double slippage = 0.0;
  double contract_size = 1.0;
  bool dynamic_tp_sl = true;
  bool use_intrabar_resolution = false;
  std::optional<std::filesystem::path> output;
  bool dashboard = false;
  std::uint16_t dashboard_port = 8000;
  std::optional<std::filesystem::path> static_dir;
};

struct DashboardArgs {
  std::filesystem::path data;
  std::optional<std::filesystem::path> intrabar_data;
  std::optional<std::filesystem::path> features_chunk;
  std::string signal_column = "signal";
  double capital = 100000.0;
  double commission = 0.0;
  double slippage = 0.0;
  double contract_size = 1.0;
  bool dynamic_tp_sl = true;
  bool intrabar_resolution = true;
  std::filesystem::path output = "dashboard.json";
  std::optional<std::filesystem::path> export_trades;
};

struct RunArgs {
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> rules_file;
  std::optional<std::filesystem::path> features_chunk;
  std::uint16_t port = 8000;
  std::string bind_host = "127.0.0.1";
  std::optional<std::string> api_key;
  bool api_only = false;
  double capital = 100000.0;
  double commission = 0.0;
  double slippage = 0.0;
  double spread_bps = 0.0;
  std::string signal_execution_timing = "current_close";
  std::optional<std::filesystem::path> intrabar_data;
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

}  // namespace zeph::cli
