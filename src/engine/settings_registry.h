// The engine's settings, each declared once: its key, type, default, bounds, where a caller may give it (command
// flag, load, strategy document, the research requests that read it), how it lands in `EngineConfig` and whether a
// report records it. Readers, bounds checks, report records, the README's table and the settings tests all come
// from this one table, so a new setting is one entry here and the engine code that uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

struct SettingSpec {
  std::string_view key;
  std::string_view label;  // the README's name for it
  SettingType type;
  std::string_view default_text;  // as a load or a new engine starts
  // The rule a value breaks ("must be a finite number in [0, 1000)"), or nothing; none for unbounded settings.
  std::optional<std::string_view> (*rule)(double) noexcept;
  std::string_view flag;  // the README's command-flag cell; empty when no command takes it
  bool load;              // a key of `POST /api/load-data` (and the flags of `run --data`)
  DocumentUse document;
  std::string_view document_note;  // after the key in the README's document cell
  SettingRoutes requests;          // routes whose own request reads the key
  bool recorded;                   // reports record the value their run used
  std::string_view notes;
  // The setting's value in `o` onto `c` when given; nothing for settings the engine config does not hold.
  void (*apply)(EngineConfig& c, const EngineOverrides& o);
  // `upper`'s value over `lower`'s when given.
  void (*layer)(EngineOverrides& lower, const EngineOverrides& upper);
  // The value `c` holds, as an override (what a report records).
  void (*capture)(EngineOverrides& o, const EngineConfig& c);
  // A JSON value into `o` when it has the setting's type (a document's reader refuses other types); nothing for
  // settings the engine config does not hold.
  void (*read)(EngineOverrides& o, const nlohmann::json& value);
};

std::span<const SettingSpec> engine_settings() noexcept;
const SettingSpec* find_setting(std::string_view key) noexcept;
bool reads_setting(const SettingSpec& s, SettingRoute route) noexcept;

// "<key> must be …, got <x>" when `value` breaks the setting's rule.
std::optional<std::string> setting_bound_error(std::string_view key, double value);
// Where a setting is given, for a refusal's advice: "it is given by `--commission`, load-data, the strategy
// document, or the requests of optimize-exits, sensitivity".
std::string setting_places(const SettingSpec& s);

// How a request body holds a strategy document, which decides whether a document's keys stand at its top level.
enum class DocumentForm : std::uint8_t {
  None,    // the route takes no strategy document at the top level
  Inline,  // the document may be the body itself unless `strategy_json` is given
};

// The first key of `body` (an object) that names a setting while `fields` does not read it: the refusal names the
// key, the route, and where the setting is given instead. Other unknown keys pass.
std::optional<JsonKeyRefusal> unread_setting(const JsonValue& body, SettingRoute route,
                                             std::span<const std::string_view> fields,
                                             DocumentForm form = DocumentForm::None);
// The same over a generic object (a run-backtest payload, whose only own key beside a wrapped `strategy` is
// `initial_capital`): the refusal's text. `beside` names the key holding the document, when one does.
std::optional<std::string> unread_setting(const nlohmann::json& body, SettingRoute route,
                                          std::span<const std::string_view> fields, std::string_view beside = {});

// For a request record's `refused_key`: its fields are what it reads.
template <class T>
std::optional<JsonKeyRefusal> unread_setting_of(const JsonValue& body, SettingRoute route,
                                                DocumentForm form = DocumentForm::None) {
  static constexpr auto names = detail::field_names<T>();
  return unread_setting(body, route, std::span<const std::string_view>(names.data(), names.size()), form);
}

// `base` with every recorded setting `recorded` gives; what a report re-runs with.
EngineConfig with_recorded_settings(EngineConfig base, const EngineOverrides& recorded);
// Every setting a report records, from the config its run used.
EngineOverrides recorded_settings(const EngineConfig& used);

// The README's settings table (header, rule and one row per setting), generated from the table above.
std::string settings_table_markdown();

}  // namespace zeph
