// The command table built on CLI11. Every value is taken as text by CLI11 and converted here, so that numbers are
// read by our one strict parser and every failure maps to status 2 with a message naming the option.
#include "cli/command_line.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <ostream>
#include <string_view>
#include <type_traits>

#include "base/number_text.h"
#include "base/unicode.h"
#include "engine/config.h"
#include "engine/settings_registry.h"

namespace zeph::cli {
namespace {

struct UsageError {
  std::string message;
};

// The heading of the options a command declares and never reads.
constexpr const char* kRefusedGroup = "Not read by this command (given, each ends it with status 2)";

// The converters take `--headers` so that command lines written for it keep working; a header row is recognised
// by itself either way.
constexpr const char* kHeadersHelp =
    "Always on, changes nothing: whether the first row is a header is read from the row itself";

// One option of one command: how CLI11 sees it and how its text becomes the record's field.
struct Binding {
  CLI::Option* option = nullptr;
  std::string name;       // "-d,--data", for messages
  std::string long_name;  // "--data"
  std::string raw;
  std::vector<std::string> raws;  // every value of an option that may be given more than once, in order
  bool repeated = false;
  const char* env = nullptr;
  std::function<std::optional<std::string>(const std::string&)> assign;  // error text, or nothing
  DeclaredOption::Kind kind = DeclaredOption::Kind::Path;
  bool refused = false;         // never applies to its command
  std::string needs;            // the option without which it does not apply
  bool states_default = false;  // a switch that is on by default and has no off form
  std::string opposite;         // a switch's other half
};

class CommandTable {
 public:
  // With `only`, the table holds that one command (none if it names no command): a command line that names its
  // command needs no other, and building every command's options is most of what a short command's start costs.
  explicit CommandTable(std::optional<std::string_view> only = std::nullopt)
      : app_(kDescription, "zeph"), only_(only) {
    app_.set_version_flag("-V,--version", kVersion);
    app_.require_subcommand(1, 1);
    app_.fallthrough(false);
    build();
  }

  CLI::App& app() { return app_; }
  std::vector<std::string>& switches() { return switches_; }

  // Converts every given (or environment-supplied) value into the chosen command's record.
  std::optional<UsageError> finish(Cli& cli) {
    for (auto& [sub, make] : commands_) {
      if (!sub->parsed()) continue;
      cli.command = make();
      for (auto& b : bindings_[sub]) {
        if (b.repeated) {
          for (const std::string& v : b.raws)
            if (auto err = b.assign(v)) return UsageError{*err};
          continue;
        }
        std::optional<std::string> value;
        if (b.option->count() > 0) {
          value = b.raw;
        } else if (b.env != nullptr) {
          if (const char* e = std::getenv(b.env)) value = std::string(e);
        }
        if (!value) continue;
        if (auto err = b.assign(*value)) return UsageError{*err};
      }
      // An option that only means something beside another one would otherwise be taken and never read.
      for (auto& b : bindings_[sub]) {
        if (b.needs.empty() || b.option->count() == 0) continue;
        if (const Binding* needed = find(sub, b.needs); needed && needed->option->count() == 0)
          return UsageError{b.long_name + " does not apply to this command without " + b.needs};
      }
      return std::nullopt;
    }
    return UsageError{"a command is required"};
  }

  void bind_target(Commands& target) { target_ = &target; }

  std::vector<DeclaredOption> declared() const {
    std::vector<DeclaredOption> out;
    for (const auto& [sub, make] : commands_) {
      for (const Binding& b : bindings_.at(sub)) {
        out.push_back(DeclaredOption{sub->get_name(), b.long_name, b.kind, b.option->get_required(), b.refused, b.needs,
                                     b.states_default, b.opposite});
      }
    }
    return out;
  }

 private:
  template <class Args>
  CLI::App* command(const char* name, const char* description) {
    if (only_ && *only_ != name) return nullptr;
    CLI::App* sub = app_.add_subcommand(name, description);
    sub->fallthrough(false);
    commands_.emplace_back(sub, [] { return Commands{Args{}}; });
    return sub;
  }

  template <class Args>
  Args& args() {
    return std::get<Args>(*target_);
  }

  Binding* find(CLI::App* sub, const std::string& name) {
    for (auto& b : bindings_[sub])
      if (b.long_name == name) return &b;
    return nullptr;
  }

  // The option `name` applies only when `needed` is given too.
  void needs(CLI::App* sub, const std::string& name, const std::string& needed) { find(sub, name)->needs = needed; }

  // An option the command declares but never reads: given, it is a usage error saying why, rather than a value
  // taken and silently dropped.
  void refused(CLI::App* sub, const std::string& flags, const std::string& value_name, const std::string& why) {
    // Listed, so that a command line written for it finds it, but under its own heading and saying why: the help
    // of a command offers nothing it would refuse.
    Binding& b = add(sub, flags, value_name, why, false);
    b.refused = true;
    b.option->group(kRefusedGroup);
    b.assign = [message = b.long_name + " does not apply to this command: " + why](const std::string&) {
      return std::optional<std::string>(message);
    };
  }

  Binding& add(CLI::App* sub, const std::string& flags, const std::string& value_name, const std::string& help,
               bool required) {
    auto& list = bindings_[sub];
    list.push_back(Binding{});
    Binding& b = list.back();
    b.option = sub->add_option(flags, b.raw, help);
    b.option->type_name(value_name)->multi_option_policy(CLI::MultiOptionPolicy::Throw)->expected(1);
    if (required) b.option->required();
    b.name = b.option->get_name(false, true);
    b.long_name = "--" + b.option->get_lnames().front();
    return b;
  }

  // A path field, plain (required unless `required` is false) or optional; an empty value is refused either way.
  template <class Args, class Field>
  void path(CLI::App* sub, const std::string& flags, const std::string& value_name, const std::string& help,
            Field Args::*field, bool required = true) {
    Binding& b = add(sub, flags, value_name, help, required);
    if constexpr (std::is_same_v<Field, std::filesystem::path>) {
      if (!required) b.option->default_str(Args{}.*field);
    }
    std::string name = b.option->get_name(false, true);
    b.assign = [this, field, name](const std::string& v) -> std::optional<std::string> {
      if (v.empty()) return "a value is required for '" + name + "' but none was supplied";
      args<Args>().*field = std::filesystem::path(v);
      return std::nullopt;
    };
  }

  // A path option that may be given any number of times; each value is kept, in the order given.
  template <class Args>
  void repeated_path(CLI::App* sub, const std::string& flags, const std::string& value_name, const std::string& help,
                     std::vector<std::filesystem::path> Args::*field) {
    auto& list = bindings_[sub];
    list.push_back(Binding{});
    Binding& b = list.back();
    b.option = sub->add_option(flags, b.raws, help);
    b.option->type_name(value_name)->expected(1)->allow_extra_args(false)->multi_option_policy(
        CLI::MultiOptionPolicy::TakeAll);
    b.name = b.option->get_name(false, true);
    b.long_name = "--" + b.option->get_lnames().front();
    b.repeated = true;
    b.assign = [this, field, name = b.name](const std::string& v) -> std::optional<std::string> {
      if (v.empty()) return "a value is required for '" + name + "' but none was supplied";
      (args<Args>().*field).emplace_back(v);
      return std::nullopt;
    };
  }

  template <class Args>
  void opt_path(CLI::App* sub, const std::string& flags, const std::string& value_name, const std::string& help,
                std::optional<std::filesystem::path> Args::*field) {
    path(sub, flags, value_name, help, field, false);
  }

  template <class Args, class Field>
  void text(CLI::App* sub, const std::string& flags, const std::string& value_name, const std::string& help,
            Field Args::*field, const char* env = nullptr) {
    Binding& b = add(sub, flags, value_name, help, false);
    b.kind = DeclaredOption::Kind::Text;
    b.env = env;
    if constexpr (std::is_same_v<Field, std::string>) b.option->default_str(Args{}.*field);
    std::string name = b.option->get_name(false, true);
    b.assign = [this, field, name](const std::string& v) -> std::optional<std::string> {
      if (!is_valid_utf8(v)) return "invalid UTF-8 was detected in the value of '" + name + "'";
      args<Args>().*field = v;
      return std::nullopt;
    };
  }

  // The timing of `run`: exactly one of its three names (the engine's lenient reading of JSON settings, with its
  // case and aliases, is not the command line's), so any other text is a usage error before anything loads.
  template <class Args>
  void timing(CLI::App* sub, const std::string& flags, const std::string& value_name, const std::string& help) {
    Binding& b = add(sub, flags, value_name, help, false);
    b.kind = DeclaredOption::Kind::Text;
    b.option->default_str(Args{}.signal_execution_timing);
    b.assign = [this](const std::string& v) -> std::optional<std::string> {
      if (v != "current_close" && v != "next_open" && v != "next_close")
        return "Unsupported signal execution timing '" + v + "', expected current_close, next_open, or next_close";
      args<Args>().signal_execution_timing = v;
      return std::nullopt;
    };
  }

  // A setting's flag: its value must keep the setting's rule from the settings table (a NaN, infinite or
  // out-of-bounds amount gives a run whose every number is meaningless), so a broken one is a usage error.
  template <class Args>
  void setting_number(CLI::App* sub, const std::string& flags, const std::string& value_name, const std::string& help,
                      const SettingSpec& spec) {
    Binding& b = add(sub, flags, value_name, help, false);
    b.kind = DeclaredOption::Kind::Number;
    const std::size_t slot = setting_index(spec);
    b.option->default_str(json_float(Args{}.settings.values[slot].value_or(0.0)));
    std::string name = b.option->get_name(false, true);
    b.assign = [this, slot, name, spec = &spec](const std::string& v) -> std::optional<std::string> {
      auto parsed = parse_float_strict(v);
      if (!parsed) return "invalid value '" + v + "' for '" + name + "': " + parsed.error();
      std::optional<std::string_view> broken;
      if (spec->rule) broken = spec->rule(*parsed);
      if (!broken && !std::isfinite(*parsed)) broken = "must be a finite number";
      if (broken) return "invalid value '" + v + "' for '" + name + "': " + std::string(*broken);
      args<Args>().settings.values[slot] = *parsed;
      return std::nullopt;
    };
  }

  template <class Args>
  void port(CLI::App* sub, const std::string& flags, const std::string& value_name, const std::string& help,
            std::uint16_t Args::*field) {
    Binding& b = add(sub, flags, value_name, help, false);
    b.kind = DeclaredOption::Kind::Port;
    b.option->default_str(std::to_string(Args{}.*field));
    std::string name = b.option->get_name(false, true);
    b.assign = [this, field, name](const std::string& v) -> std::optional<std::string> {
      auto parsed = parse_u64_strict(v);
      if (!parsed || *parsed > std::numeric_limits<std::uint16_t>::max()) {
        return "invalid value '" + v + "' for '" + name + "': " +
               (parsed ? v + " is not in 0..=65535" : parsed.error());
      }
      args<Args>().*field = static_cast<std::uint16_t>(*parsed);
      return std::nullopt;
    };
  }

  // A switch that sets `field` to `value` when given.
  template <class Args>
  CLI::Option* flag(CLI::App* sub, const std::string& long_name, const std::string& help, bool Args::*field,
                    bool value = true) {
    CLI::Option* o = switch_option(sub, long_name, help, [this, field, value] { args<Args>().*field = value; });
    bindings_[sub].back().states_default = Args{}.*field == value;
    return o;
  }

  CLI::Option* switch_option(CLI::App* sub, const std::string& long_name, const std::string& help,
                             std::function<void()> set) {
    auto& list = bindings_[sub];
    list.push_back(Binding{});
    Binding& b = list.back();
    b.option = sub->add_flag("--" + long_name, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    b.name = "--" + long_name;
    b.long_name = b.name;
    b.kind = DeclaredOption::Kind::Switch;
    switches_.push_back("--" + long_name + "=");
    b.assign = [set = std::move(set)](const std::string&) -> std::optional<std::string> {
      set();
      return std::nullopt;
    };
    return b.option;
  }

  // The flags of the settings the table gives `command`, in the table's order: a number's value keeps the
  // setting's rule, a Bool is a switch pair (on, and `--no-` off; both at once is a usage error), and a timing is
  // `run`'s text, whose exact name `run` checks at launch.
  template <class Args>
  void settings_flags(CLI::App* sub, SettingCommand command) {
    for (const SettingSpec& s : engine_settings()) {
      if (!(s.flag.commands & command_bit(command))) continue;
      const std::string name(s.flag.name);
      const std::string help(command == SettingCommand::Run && !s.flag.run_help.empty() ? s.flag.run_help
                                                                                          : s.flag.help);
      std::string value_name = "<" + name + ">";
      for (char& c : value_name) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const std::size_t slot = setting_index(s);
      switch (s.type) {
        case SettingType::Number: setting_number<Args>(sub, "--" + name, value_name, help, s); break;
        case SettingType::Bool: {
          CLI::Option* on = switch_option(sub, name, help, [this, slot] { args<Args>().settings.values[slot] = 1.0; });
          CLI::Option* off = switch_option(sub, "no-" + name, std::string(s.flag.off_help),
                                           [this, slot] { args<Args>().settings.values[slot] = 0.0; });
          off->excludes(on);
          auto& list = bindings_[sub];
          std::prev(list.end())->opposite = "--" + name;
          std::prev(list.end(), 2)->opposite = "--no-" + name;
          break;
        }
        case SettingType::Timing:
          if constexpr (requires(Args a) { a.signal_execution_timing; })
            timing<Args>(sub, "--" + name, value_name, help);
          break;
        case SettingType::Count: break;
      }
    }
  }

  void add_convert() {
    auto* s = command<ConvertArgs>("convert", "Convert CSV to optimized binary format");
    if (s == nullptr) return;
    path(s, "-i,--input", "<INPUT>", "Input CSV file path", &ConvertArgs::input);
    path(s, "-o,--output", "<OUTPUT>", "Output binary chunk file path", &ConvertArgs::output);
    flag(s, "headers", kHeadersHelp, &ConvertArgs::headers);
  }

  void add_convert_features() {
    auto* s = command<ConvertFeaturesArgs>("convert-features", "Convert CSV features to optimized binary format");
    if (s == nullptr) return;
    path(s, "-i,--input", "<INPUT>", "Input CSV file path", &ConvertFeaturesArgs::input);
    path(s, "-o,--output", "<OUTPUT>",
         "Output binary features file path (.fchunk); the column names go to the .fchunk.headers file beside it "
         "(its last extension replaced: x.fchunk and x.bin give x.fchunk.headers)",
         &ConvertFeaturesArgs::output);
    flag(s, "headers", kHeadersHelp, &ConvertFeaturesArgs::headers);
    s->footer(
        "The .fchunk and its .fchunk.headers are replaced as one pair: whatever stops a conversion, a reader reads "
        "the earlier pair or the new one, never a mix. A reader that cannot set a pair right refuses it, naming the "
        "record of the replacement and who can settle it; for your own, convert the features again, which replaces "
        "both files and removes the record.");
  }

  void add_backtest() {
    auto* s = command<BacktestArgs>("backtest", "Run backtest on CSV data with a signal column");
    if (s == nullptr) return;
    path(s, "-d,--data", "<DATA>", "Data file (CSV) with OHLCV + signal columns", &BacktestArgs::data);
    text(s, "--signal-column", "<SIGNAL_COLUMN>", "Signal column name (default: \"signal\")",
         &BacktestArgs::signal_column);
    settings_flags<BacktestArgs>(s, SettingCommand::Backtest);
    opt_path(s, "-o,--output", "<OUTPUT>", "Output results to JSON file", &BacktestArgs::output);
  }

  void add_intrabar_backtest() {
    auto* s = command<IntrabarArgs>("intrabar-backtest", "Run backtest with intrabar resolution");
    if (s == nullptr) return;
    path(s, "-m,--main-data", "<MAIN_DATA>", "Main timeframe data file with OHLCV + signal columns",
         &IntrabarArgs::main_data);
    path(s, "-i,--intrabar-data", "<INTRABAR_DATA>", "Intrabar data file (higher resolution OHLCV)",
         &IntrabarArgs::intrabar_data);
    text(s, "--signal-column", "<SIGNAL_COLUMN>", "Signal column name (default: \"signal\")",
         &IntrabarArgs::signal_column);
    settings_flags<IntrabarArgs>(s, SettingCommand::IntrabarBacktest);
    opt_path(s, "-o,--output", "<OUTPUT>", "Output results to JSON file", &IntrabarArgs::output);
  }

  void add_rules_backtest() {
    auto* s =
        command<RulesArgs>("rules-backtest", "Run backtest using JSON rules and indicator CSV (signals are generated)");
    if (s == nullptr) return;
    path(s, "-d,--data", "<DATA>",
         "CSV file with OHLCV + indicator columns (no signal needed), or a .chunk whose features come from "
         "--features-chunk or the CSV of the same name beside it",
         &RulesArgs::data);
    path(s, "-r,--rules", "<RULES_FILE>", "JSON file with strategy rules (entry/exit expressions, optional TP/SL)",
         &RulesArgs::rules_file);
    opt_path(s, "--intrabar-data", "<INTRABAR_DATA>",
             "Optional intrabar data file for higher resolution exits (CSV or chunk)", &RulesArgs::intrabar_data);
    opt_path(s, "--features-chunk", "<FEATURES_CHUNK>", "Optional binary features file (.fchunk)",
             &RulesArgs::features_chunk);
    settings_flags<RulesArgs>(s, SettingCommand::RulesBacktest);
    flag(s, "use-intrabar-resolution",
         "Enable intrabar resolution using provided intrabar data (falls back to main data if omitted)",
         &RulesArgs::use_intrabar_resolution);
    opt_path(s, "-o,--output", "<OUTPUT>", "Output results to JSON file", &RulesArgs::output);
    flag(s, "dashboard",
         "Launch web dashboard after backtest, on MERVO_BIND_HOST (else 127.0.0.1) and with MERVO_API_KEY as run "
         "reads them",
         &RulesArgs::dashboard);
    port(s, "--dashboard-port", "<DASHBOARD_PORT>", "Port for dashboard server", &RulesArgs::dashboard_port);
    needs(s, "--dashboard-port", "--dashboard");
    refused(s, "--static-dir", "<STATIC_DIR>",
            "the dashboard serves lumira/dist under the working directory, else under its grandparent");
  }

  void add_dashboard() {
    auto* s = command<DashboardArgs>("dashboard", "Generate detailed dashboard with statistics and JSON export");
    if (s == nullptr) return;
    path(s, "-d,--data", "<DATA>", "Data file (CSV) with OHLCV + signal columns", &DashboardArgs::data);
    opt_path(s, "-i,--intrabar-data", "<INTRABAR_DATA>", "Intrabar data file for high-precision analysis (optional)",
             &DashboardArgs::intrabar_data);
    refused(s, "--features-chunk", "<FEATURES_CHUNK>", "the dashboard runs the signal column and reads no features");
    text(s, "--signal-column", "<SIGNAL_COLUMN>", "Signal column name (default: \"signal\")",
         &DashboardArgs::signal_column);
    settings_flags<DashboardArgs>(s, SettingCommand::Dashboard);
    flag(s, "intrabar-resolution",
         "Always on, changes nothing: with --intrabar-data, exits are always resolved on the intrabar bars",
         &DashboardArgs::intrabar_resolution);
    needs(s, "--intrabar-resolution", "--intrabar-data");
    path(s, "-o,--output", "<OUTPUT>", "Output JSON file for dashboard data", &DashboardArgs::output, false);
    opt_path(s, "--export-trades", "<EXPORT_TRADES>", "Export trades to CSV file", &DashboardArgs::export_trades);
  }

  void add_run() {
    auto* s = command<RunArgs>("run", "[KIVU] Launch interactive No-Code platform");
    if (s == nullptr) return;
    opt_path(s, "-d,--data", "<DATA>",
             "Optional startup data file (CSV or binary chunk) - can be 10GB+. If omitted, the engine starts empty "
             "and the user/agent loads data at runtime via POST /api/load-data",
             &RunArgs::data);
    opt_path(s, "-r,--rules", "<RULES_FILE>", "Optional JSON file with strategy rules", &RunArgs::rules_file);
    opt_path(s, "--features-chunk", "<FEATURES_CHUNK>", "Optional binary features file path (.fchunk)",
             &RunArgs::features_chunk);
    port(s, "--port", "<PORT>", "Port for the KIVU platform", &RunArgs::port);
    text(s, "--bind-host", "<BIND_HOST>",
         "Bind host for the daemon HTTP listener; also reads MERVO_BIND_HOST from env. Defaults to loopback only "
         "\u2014 the API exposes file read/write and backtest endpoints, so opt in to network exposure explicitly "
         "with --bind-host 0.0.0.0 (and then with a key in MERVO_API_KEY)",
         &RunArgs::bind_host, "MERVO_BIND_HOST");
    text(
        s, "--api-key", "<API_KEY>",
        "Require this API key for every API call but GETs (and for both MCP routes); also reads MERVO_API_KEY from "
        "env, the better way: a key given here shows in ps to every user of the machine",
        &RunArgs::api_key, "MERVO_API_KEY");
    flag(s, "api-only", "Start as a headless API daemon without serving the dashboard UI", &RunArgs::api_only);
    const std::size_t before_settings = bindings_[s].size();
    settings_flags<RunArgs>(s, SettingCommand::Run);
    const std::size_t after_settings = bindings_[s].size();
    opt_path(s, "--intrabar-data", "<INTRABAR_DATA>", "Optional intrabar data file path", &RunArgs::intrabar_data);
    repeated_path(s, "--allow-write", "<DIR>",
                  "Let requests (POST /api/convert, MCP convert_dataset, the candle file of POST /api/fetch-data) write "
                  "their output files inside DIR as well. "
                  "Without it the server writes only inside its data folder and the temporary folder ($TMPDIR, else "
                  "/tmp), and never over its own store files; give it once per folder",
                  &RunArgs::allow_write);
    // Without start-up data these have nothing to act on: a later load takes its own files, costs and timing.
    std::size_t index = 0;
    for (Binding& b : bindings_[s]) {
      const bool setting = index >= before_settings && index < after_settings;
      if (setting || b.long_name == "--rules" || b.long_name == "--features-chunk" || b.long_name == "--intrabar-data")
        b.needs = "--data";
      ++index;
    }
  }

  void add_info() {
    auto* s = command<InfoArgs>("info", "Show data info");
    if (s == nullptr) return;
    path(s, "-d,--data", "<DATA>", "Data file to analyze", &InfoArgs::data);
  }

  // The commands in the order the help lists them.
  void build() {
    add_convert();
    add_convert_features();
    add_backtest();
    add_intrabar_backtest();
    add_rules_backtest();
    add_dashboard();
    add_run();
    add_info();
    // Answered before CLI11 parses (see parse_command_line); declared so that the list of commands shows it.
    if (!only_)
      app_.add_subcommand("help", "Print this message or the help of the given command (zeph help <COMMAND>)");
    // The help says what the parse enforces: an option that applies only beside another one says so.
    for (auto& [sub, list] : bindings_)
      for (Binding& b : list)
        if (!b.needs.empty())
          b.option->description(b.option->get_description() + " (only with " + b.needs + "; refused without it)");
  }

  CLI::App app_;
  std::vector<std::pair<CLI::App*, std::function<Commands()>>> commands_;
  std::map<CLI::App*, std::list<Binding>> bindings_;
  std::vector<std::string> switches_;
  Commands* target_ = nullptr;
  std::optional<std::string_view> only_;
};

int usage_error(std::ostream& err, const std::string& message, const std::string& command) {
  err << "error: " << message << "\n\nUsage: zeph " << (command.empty() ? "<COMMAND>" : command)
      << " [OPTIONS]\n\nFor more information, try '--help'.\n";
  return 2;
}

}  // namespace

std::vector<DeclaredOption> declared_options() {
  CommandTable table;
  return table.declared();
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The version alone needs no command table: building it is most of what the answer would cost.
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
    out << kVersion << "\n";
    return {std::nullopt, 0};
  }
  // A first word that is neither an option nor `help` names the command, and only that command is built.
  std::optional<std::string_view> only;
  if (!args.empty() && !args[0].empty() && args[0][0] != '-' && args[0] != "help") only = args[0];
  CommandTable table(only);
  CLI::App& app = table.app();

  if (args.empty()) {
    err << app.help();
    return {std::nullopt, 2};
  }
  // `zeph help` and `zeph help <command>`, which CLI11 has no notion of.
  if (args[0] == "help") {
    if (args.size() == 1) {
      out << app.help();
      return {std::nullopt, 0};
    }
    if (args.size() == 2) {
      for (CLI::App* sub : app.get_subcommands({})) {
        if (sub->get_name() == args[1]) {
          out << sub->help("zeph");
          return {std::nullopt, 0};
        }
      }
      return {std::nullopt, usage_error(err, "unrecognized subcommand '" + args[1] + "'", "")};
    }
    return {std::nullopt, usage_error(err, "unexpected argument '" + args[2] + "' found", "help")};
  }

  // CLI11 would only say that a command is required; name the word that is not one.
  if (args[0].empty() || args[0][0] != '-') {
    bool known = false;
    for (CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == args[0];
    if (!known) return {std::nullopt, usage_error(err, "unrecognized subcommand '" + args[0] + "'", "")};
  }

  // A switch never takes a value; CLI11 would accept "--switch=false" and silently mean something else.
  for (std::size_t i = 1; i < args.size(); ++i) {
    for (const auto& prefix : table.switches()) {
      if (args[i].rfind(prefix, 0) == 0) {
        return {std::nullopt,
                usage_error(err, "unexpected value '" + args[i].substr(prefix.size()) + "' for '" +
                                     prefix.substr(0, prefix.size() - 1) + "' found; no more were expected",
                            args[0])};
      }
    }
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion&) {
    out << kVersion << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, usage_error(err, e.what(), args[0])};
  }

  Cli cli{Commands{InfoArgs{}}};
  table.bind_target(cli.command);
  if (auto e = table.finish(cli)) return {std::nullopt, usage_error(err, e->message, args[0])};
  return {std::move(cli), 0};
}

}  // namespace zeph::cli
