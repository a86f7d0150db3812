// The engine's settings, each declared once: its key, type, default, bounds, where a caller may give it (command
// flag, load, strategy document, the research requests that read it), how it lands in `EngineConfig` and whether a
// report records it. The command flags, the load and grid requests, the document reader, the bounds checks, the
// report record and its duplicate check, MCP's load schema, the README's table and the settings tests all come
// from this one table, so a new setting is one entry here and the engine code that uses it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json_reader.h"
#include "engine/engine_settings.h"

namespace zeph {

// The routes whose own request body may carry settings. Each request record names its route, and a setting its
// route does not read is refused by the record's reader.
enum class SettingRoute : std::uint8_t {
  LoadData,
  FetchData,
  RunBacktest,
  Portfolio,
  WalkForward,
  MonteCarlo,
  StrategySweep,
  ExitGrids,  // optimize-exits and sensitivity read one request record
  PatternExperiment,
  Autopilot,
  FeatureLab,
  RlTrain,
  RlTrainMulti,
  RlEvaluate,
};
inline constexpr std::size_t kSettingRouteCount = 14;
// "walk-forward", "patterns/experiment", … (the path under /api).
std::string_view setting_route_name(SettingRoute route) noexcept;

using SettingRoutes = std::uint32_t;
constexpr SettingRoutes route_bit(SettingRoute r) { return SettingRoutes{1} << static_cast<unsigned>(r); }
template <class... R>
constexpr SettingRoutes routes(R... r) {
  return (SettingRoutes{0} | ... | route_bit(r));
}

enum class SettingType : std::uint8_t { Number, Count, Bool, Timing };
// In a strategy document: read, refused (held by the dataset or the command line), or not a document key at all.
enum class DocumentUse : std::uint8_t { Read, Refused };

// The commands whose flags may give a setting.
enum class SettingCommand : std::uint8_t { Backtest, IntrabarBacktest, RulesBacktest, Dashboard, Run };
inline constexpr std::size_t kSettingCommandCount = 5;
using SettingCommands = std::uint8_t;
constexpr SettingCommands command_bit(SettingCommand c) { return SettingCommands(1u << static_cast<unsigned>(c)); }
template <class... C>
constexpr SettingCommands commands(C... c) {
  return SettingCommands((0u | ... | command_bit(c)));
}
inline constexpr SettingCommands kEveryCommand = (1u << kSettingCommandCount) - 1;

// A setting's command-line flag: `--<name>` taking a value, or for a Bool the switch pair `--<name>` (on) /
// `--no-<name>` (off).
struct SettingFlag {
  std::string_view name = {};  // "commission": `--commission`, value name <COMMISSION>
  std::string_view help = {};
  std::string_view run_help = {};  // `run`'s wording where it differs
  std::string_view off_help = {};  // a switch pair's `--no-` help
  SettingCommands commands = 0;
};

// Where a setting lives in `EngineConfig`: one member of its type, or none (the runners read it themselves).
struct ConfigMember {
  double EngineConfig::*number = nullptr;
  bool EngineConfig::*flag = nullptr;
  SignalExecutionTiming EngineConfig::*timing = nullptr;
  constexpr ConfigMember() = default;
  constexpr ConfigMember(double EngineConfig::*m) : number(m) {}
  constexpr ConfigMember(bool EngineConfig::*m) : flag(m) {}
  constexpr ConfigMember(SignalExecutionTiming EngineConfig::*m) : timing(m) {}
  constexpr bool held() const { return number || flag || timing; }
};

struct SettingSpec {
  std::string_view key;
  std::string_view label;  // the README's name for it
  SettingType type;
  std::string_view default_text;  // as a load or a new engine starts
  // The rule a value breaks ("must be a finite number in [0, 1000)"), or nothing; none for unbounded settings.
  std::optional<std::string_view> (*rule)(double) noexcept;
  SettingFlag flag = {};  // no name when no command takes it
  std::string_view command_default = {};  // the commands' default where it differs from `default_text`
  bool load;  // a key of `POST /api/load-data` (and the flags of `run --data`)
  DocumentUse document;
  std::string_view document_note = {};  // after the key in the README's document cell
  SettingRoutes requests;          // routes whose own request reads the key
  bool recorded;                   // reports record the value their run used
  std::string_view notes = {};
  ConfigMember member = {};
  // Sets the config for a value where one member is not all of it (the commission moves both fee rates).
  void (*set)(EngineConfig& c, double value) = nullptr;
  // A value to try the setting with: not its default, and one that changes the example strategies' trades.
  std::string_view example = {};
  // Two runs' recorded values are the same run within this (a report's duplicate check); 0: equal.
  double same_within = 0.0;
};

// Values as `EngineOverrides` holds them: a Bool as 0 or 1, a Timing as its code, a Count as its number.
// The JSON value of a setting's type as such a value, or nothing when `value` is not of that type.
std::optional<double> setting_value_of(const SettingSpec& s, const nlohmann::json& value);
nlohmann::json setting_json(const SettingSpec& s, double value);
// The value a config holds for the setting; nothing for a setting the config does not hold.
std::optional<double> config_value(const SettingSpec& s, const EngineConfig& c);
// `value` onto the config member(s) the setting holds.
void apply_setting(const SettingSpec& s, EngineConfig& c, double value);
// The setting's default (as a new engine or a load starts, or as the commands start); nothing for "none".
std::optional<double> setting_default(const SettingSpec& s, bool command = false);
// Every setting's default as the commands start, before their flags.
EngineOverrides command_defaults(SettingCommand command);
// "--commission": the flag of a setting; empty when no command takes it.
std::string setting_flag_name(const SettingSpec& s);
// The place of `s` in the table (its slot in `EngineOverrides`).
std::size_t setting_index(const SettingSpec& s) noexcept;

std::span<const SettingSpec> engine_settings() noexcept;
const SettingSpec* find_setting(std::string_view key) noexcept;
bool reads_setting(const SettingSpec& s, SettingRoute route) noexcept;

// "<key> must be …, got <x>" when `value` breaks the setting's rule.
std::optional<std::string> setting_bound_error(std::string_view key, double value);
// The first given value of `o`, in the table's order, that breaks its setting's rule: every path checks its
// overrides here, so a bound holds wherever the setting enters.
std::optional<std::string> overrides_bound_error(const EngineOverrides& o);
// Where a setting is given, for a refusal's advice: "it is given by `--commission`, load-data, the strategy
// document, or the requests of optimize-exits, sensitivity".
std::string setting_places(const SettingSpec& s);

// The rule keys of both document forms: an object is a strategy document when it holds one of them, which is how
// a request's own top-level keys are told to be its inline document. Every place that asks reads this list.
inline constexpr std::array<std::string_view, 6> kRuleKeys = {"entry_rules", "exit_rules",  "entry_long",
                                                              "exit_long",   "entry_short", "exit_short"};
bool holds_rule_key(const JsonValue& value);

// How a request body holds a strategy document, which decides whether a document's keys stand at its top level.
enum class DocumentForm : std::uint8_t {
  None,    // the route takes no strategy document at the top level
  Inline,  // the document may be the body itself unless `strategy_json` is given
};

// The first key of `body` (an object) that names a setting while `fields` does not read it: the refusal names the
// key, the route, and where the setting is given instead. Other unknown keys pass.
// `reads_table`: the record reads every setting the table lists for the route (a `RouteSettingsReader`).
std::optional<JsonKeyRefusal> unread_setting(const JsonValue& body, SettingRoute route,
                                             std::span<const std::string_view> fields,
                                             DocumentForm form = DocumentForm::None, bool reads_table = false);
// The same over a generic object (a run-backtest payload, whose own keys beside a wrapped `strategy` are the
// settings the table lists for it): the refusal's text. `beside` names the key holding the document, when one does.
std::optional<std::string> unread_setting(const nlohmann::json& body, SettingRoute route,
                                          std::span<const std::string_view> fields, std::string_view beside = {});

// For a request record's `refused_key`: its fields are what it reads, and the table's settings of the route when
// the record reads those through `RouteSettingsReader`.
template <class T>
std::optional<JsonKeyRefusal> unread_setting_of(const JsonValue& body, SettingRoute route,
                                                DocumentForm form = DocumentForm::None) {
  static constexpr auto names = detail::field_names<T>();
  constexpr bool reads_table = requires { JsonRecord<T>::reads_table_settings; };
  return unread_setting(body, route, std::span<const std::string_view>(names.data(), names.size()), form,
                        reads_table);
}

// The settings `route` reads, in the table's order.
std::vector<const SettingSpec*> route_settings(SettingRoute route);

// `base` with every recorded setting `recorded` gives; what a report re-runs with.
EngineConfig with_recorded_settings(EngineConfig base, const EngineOverrides& recorded);
// Every setting a report records, from the config its run used.
EngineOverrides recorded_settings(const EngineConfig& used);
// Every recorded setting `o` gives, by key and of its type: the costs a research record lists, as a report's do.
nlohmann::json recorded_settings_json(const EngineOverrides& o);
// Whether a report recorded with `stored` is the run `now` records: a setting `stored` lacks (archived before it
// was recorded) is no difference; a recorded one must agree (within its `same_within`).
bool same_recorded_settings(const EngineOverrides& stored, const EngineOverrides& now);

// The settings `o` gives that `route` reads, written into `doc` under their keys (a request's settings into the
// document it runs).
void write_settings(nlohmann::json& doc, const EngineOverrides& o, SettingRoute route);
// One setting's value, of the setting's type, with the typed reader's errors (null: not given). A timing name that
// names no timing is refused, unless `lenient`: a stored record keeps reading, and its run leaves the value out.
bool read_setting_value(const SettingSpec& s, const JsonValue& v, std::optional<double>& slot, detail::ReadContext& c,
                        bool lenient = false);
// The settings `route` reads from a request body, each of its type: for a request record's `read_other` (the
// record's own fields stay its own). Returns false, with the error in `c`, for a value of another type.
bool read_route_setting(EngineOverrides& into, SettingRoute route, const JsonValue::Member& m, detail::ReadContext& c,
                        bool& taken);

// Where a setting stands in a request's array form when it keeps the place it had among the record's own fields.
struct SettingPlace {
  std::size_t place;
  std::string_view key;
};
// The settings of the route that are no field of `names`, in the table's order.
std::vector<const SettingSpec*> route_settings_besides(SettingRoute route, std::span<const std::string_view> names);
// The element at place `k` of the array form of a record with own fields `names` reading `route`'s other settings:
// the `placed` settings at their places, the fields in order in the places left, then the other settings in the
// table's order.
JsonArraySlot route_array_slot(SettingRoute route, std::span<const std::string_view> names,
                               std::span<const SettingPlace> placed, std::size_t k);

// How a request record reads its route's settings from the settings table: every setting the table lists for the
// route that is no field of the record goes into its `settings` member, by key in the object form, and after the
// record's fields, in the table's order, in the array form (so a new setting a route reads goes at the end of the
// table), unless the record's `array_settings` (places and keys) keeps them where they stood among its fields. A
// setting the route does not read is refused. `overrides` gives every setting of the route the request gives, its
// own fields' included, so the route checks and applies them in one place and a new setting needs no edit here.
template <class T, SettingRoute Route>
struct RouteSettingsReader {
  static constexpr bool reads_table_settings = true;
  static std::optional<JsonKeyRefusal> refused_key(const JsonValue& body) { return unread_setting_of<T>(body, Route); }
  static bool read_other(T& out, const JsonValue::Member& m, detail::ReadContext& c, bool& taken) {
    return read_route_setting(out.settings, Route, m, c, taken);
  }
  static std::size_t other_item_count() { return besides().size(); }
  static bool read_other_item(T& out, std::size_t k, const JsonValue& v, detail::ReadContext& c) {
    const SettingSpec& s = *besides()[k];
    return read_setting_value(s, v, out.settings.values[setting_index(s)], c);
  }
  static JsonArraySlot array_slot(std::size_t k) {
    if constexpr (requires { JsonRecord<T>::array_settings; })
      return route_array_slot(Route, names(), JsonRecord<T>::array_settings, k);
    else
      return JsonArraySlot{k >= names().size(), k >= names().size() ? k - names().size() : k};
  }
  static EngineOverrides overrides(const T& r) {
    EngineOverrides o = r.settings;
    std::apply([&](const auto&... f) { (own(o, r, f), ...); }, JsonRecord<T>::fields);
    return o;
  }

 private:
  static std::span<const std::string_view> names() {
    static constexpr auto list = detail::field_names<T>();
    return std::span<const std::string_view>(list.data(), list.size());
  }
  static const std::vector<const SettingSpec*>& besides() {
    static const std::vector<const SettingSpec*> list = route_settings_besides(Route, names());
    return list;
  }
  template <class M>
  static void own(EngineOverrides& o, const T& r, const JsonField<T, M>& f) {
    if constexpr (std::is_arithmetic_v<M> || std::is_same_v<M, std::optional<double>>) {
      const SettingSpec* s = find_setting(f.name);
      if (!s || !reads_setting(*s, Route)) return;
      const M& v = r.*(f.member);
      if constexpr (std::is_same_v<M, std::optional<double>>) {
        if (v) o.values[setting_index(*s)] = *v;
      } else if constexpr (std::is_same_v<M, bool>) {
        o.values[setting_index(*s)] = v ? 1.0 : 0.0;
      } else {
        o.values[setting_index(*s)] = static_cast<double>(v);
      }
    }
  }
};

// A record that reads all of its route's settings from the table (none is a field of its own).
template <class T, SettingRoute Route>
struct RouteSettingsRecord : RouteSettingsReader<T, Route> {
  static constexpr SettingRoute settings_route = Route;
};

// A record that keeps some of its route's settings as fields of its own, where the route reads them its own way
// (another default, integer type or place, a narrower clamp of its own), and reads the rest from the table.
template <class T, SettingRoute Route>
struct RouteSettingsBeside : RouteSettingsReader<T, Route> {
  static constexpr SettingRoute settings_route_beside_fields = Route;
};

// The JSON schema of the setting's value (its type; a timing's names), described by its label and default: what
// the MCP tools that carry the setting say of it where their catalogue does not in its own words.
nlohmann::json setting_json_schema(const SettingSpec& s);

// The README's settings table (header, rule and one row per setting), generated from the table above.
std::string settings_table_markdown();

}  // namespace zeph
