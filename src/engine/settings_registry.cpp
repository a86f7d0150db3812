#include "engine/settings_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/number_text.h"

namespace zeph {
namespace {

using R = SettingRoute;

// One override member copied onto one config member; the settings that move several members say so in place.
template <auto Override, auto Config>
void apply_member(EngineConfig& c, const EngineOverrides& o) {
  if (o.*Override) c.*Config = *(o.*Override);
}
template <auto Override>
void layer_member(EngineOverrides& lower, const EngineOverrides& upper) {
  if (upper.*Override) lower.*Override = upper.*Override;
}
template <auto Override, auto Config>
void capture_member(EngineOverrides& o, const EngineConfig& c) {
  o.*Override = c.*Config;
}

template <auto Override>
void read_number(EngineOverrides& o, const nlohmann::json& v) {
  if (v.is_number()) o.*Override = v.get<double>();
}
template <auto Override>
void read_bool(EngineOverrides& o, const nlohmann::json& v) {
  if (v.is_boolean()) o.*Override = v.get<bool>();
}

void read_timing(EngineOverrides& o, const nlohmann::json& v) {
  if (!v.is_string()) return;
  if (auto t = signal_execution_timing_from_str(v.get_ref<const std::string&>())) o.signal_execution_timing = *t;
}

// Both fee rates follow the commission: fills read them, callers give one number.
void apply_commission(EngineConfig& c, const EngineOverrides& o) {
  if (o.commission) set_commission(c, *o.commission);
}

constexpr SettingRoutes kExitGrids = routes(R::ExitGrids);

constexpr std::array kSettings{
    SettingSpec{"initial_capital", "initial capital", SettingType::Number, "100000", capital_rule_broken, "`--capital`",
                true, DocumentUse::Read, "", routes(R::RunBacktest, R::MonteCarlo, R::ExitGrids, R::Portfolio, R::FetchData), true, "a portfolio's `initial_capital` scales only its combined curve",
                apply_member<&EngineOverrides::initial_capital, &EngineConfig::initial_capital>,
                layer_member<&EngineOverrides::initial_capital>,
                capture_member<&EngineOverrides::initial_capital, &EngineConfig::initial_capital>,
                read_number<&EngineOverrides::initial_capital>},
    SettingSpec{"commission", "commission (both fee rates)", SettingType::Number, "0", commission_rule_broken,
                "`--commission`", true, DocumentUse::Read, "",
                kExitGrids | routes(R::PatternExperiment, R::Autopilot, R::FetchData), true,
                "`rules-backtest`: the document's over the flag", apply_commission,
                layer_member<&EngineOverrides::commission>,
                capture_member<&EngineOverrides::commission, &EngineConfig::commission>,
                read_number<&EngineOverrides::commission>},
    SettingSpec{"slippage", "slippage", SettingType::Number, "0", slippage_rule_broken, "`--slippage`", true,
                DocumentUse::Read, "", kExitGrids | routes(R::PatternExperiment, R::Autopilot, R::FetchData), true,
                "as commission", apply_member<&EngineOverrides::slippage, &EngineConfig::slippage>,
                layer_member<&EngineOverrides::slippage>,
                capture_member<&EngineOverrides::slippage, &EngineConfig::slippage>,
                read_number<&EngineOverrides::slippage>},
    SettingSpec{"spread_bps", "spread (basis points)", SettingType::Number, "0", spread_rule_broken,
                "`--spread-bps` (`run`)", true, DocumentUse::Refused, "", 0, true,
                "in [0, 1000); half paid on every market fill; the command's backtests run without spread",
                apply_member<&EngineOverrides::spread_bps, &EngineConfig::spread_bps>,
                layer_member<&EngineOverrides::spread_bps>,
                capture_member<&EngineOverrides::spread_bps, &EngineConfig::spread_bps>,
                read_number<&EngineOverrides::spread_bps>},
    SettingSpec{"contract_size", "contract size", SettingType::Number, "1", contract_size_rule_broken,
                "`--contract-size` (`backtest`, `rules-backtest`, `dashboard`)", false, DocumentUse::Refused, "", 0,
                false, "1 on the server", apply_member<&EngineOverrides::contract_size, &EngineConfig::contract_size>,
                layer_member<&EngineOverrides::contract_size>, nullptr,
                read_number<&EngineOverrides::contract_size>},
    SettingSpec{"position_size", "position size", SettingType::Number, "1", position_size_rule_broken, "", false,
                DocumentUse::Read, " (either form)", kExitGrids | routes(R::PatternExperiment), true, "",
                apply_member<&EngineOverrides::position_size, &EngineConfig::order_size_fraction>,
                layer_member<&EngineOverrides::position_size>,
                capture_member<&EngineOverrides::position_size, &EngineConfig::order_size_fraction>,
                read_number<&EngineOverrides::position_size>},
    SettingSpec{"signal_execution_timing", "execution timing", SettingType::Timing, "current_close", nullptr,
                "`--signal-execution-timing` (`run`)", true, DocumentUse::Refused, "", 0, true,
                "the command's backtests execute at the close",
                apply_member<&EngineOverrides::signal_execution_timing, &EngineConfig::signal_execution_timing>,
                layer_member<&EngineOverrides::signal_execution_timing>,
                capture_member<&EngineOverrides::signal_execution_timing, &EngineConfig::signal_execution_timing>,
                read_timing},
    SettingSpec{"reenter_same_bar_after_stop", "re-entry after a stop", SettingType::Bool, "false", nullptr, "", false,
                DocumentUse::Read, "", kExitGrids, true, "",
                apply_member<&EngineOverrides::reenter_same_bar_after_stop, &EngineConfig::reenter_same_bar_after_stop>,
                layer_member<&EngineOverrides::reenter_same_bar_after_stop>,
                capture_member<&EngineOverrides::reenter_same_bar_after_stop,
                               &EngineConfig::reenter_same_bar_after_stop>,
                read_bool<&EngineOverrides::reenter_same_bar_after_stop>},
    // Read by the strategy runners from the document, never by the engine config; a report keeps it in its document.
    SettingSpec{"max_hold_bars", "holding limit", SettingType::Count, "none", nullptr, "", false, DocumentUse::Read,
                " (graph documents)", kExitGrids | routes(R::PatternExperiment, R::FeatureLab), false, "", nullptr,
                nullptr, nullptr, nullptr},
    SettingSpec{"dynamic_tp_sl", "automatic brackets", SettingType::Bool, "false", nullptr,
                "`--dynamic-tp-sl` (on) / `--no-dynamic-tp-sl` (`backtest`, `intrabar-backtest`, `rules-backtest`, `dashboard`)", true, DocumentUse::Refused, "", 0, true,
                "off on the server unless the load turns it on",
                apply_member<&EngineOverrides::dynamic_tp_sl, &EngineConfig::dynamic_tp_sl>,
                layer_member<&EngineOverrides::dynamic_tp_sl>,
                capture_member<&EngineOverrides::dynamic_tp_sl, &EngineConfig::dynamic_tp_sl>,
                read_bool<&EngineOverrides::dynamic_tp_sl>},
};

constexpr std::array<std::string_view, kSettingRouteCount> kRouteNames{
    "load-data",       "fetch-data",  "run-backtest",       "portfolio",          "walk-forward",
    "monte-carlo",     "strategy-sweep", "optimize-exits and sensitivity", "patterns/experiment",
    "research/autopilot", "feature-lab/analyze", "rl/train", "rl/train-multi", "rl/evaluate"};

bool is_field(std::string_view key, std::span<const std::string_view> fields) {
  return std::find(fields.begin(), fields.end(), key) != fields.end();
}

std::string join_or(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += parts.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == parts.size()) out += "or ";
    out += parts[i];
  }
  return out;
}

// `beside`: the key that holds the strategy document when the body wraps one.
std::string refusal_text(const SettingSpec& s, SettingRoute route, std::string_view beside) {
  if (route == SettingRoute::LoadData)
    return fmt::format("`{}` is not a dataset setting: it is given by {}", s.key, setting_places(s));
  if (!beside.empty() && s.document == DocumentUse::Read)
    return fmt::format("`{}` is not read by {} beside `{}`: give it inside the strategy document", s.key,
                       setting_route_name(route), beside);
  return fmt::format("`{}` is not read by {}: it is given by {}", s.key, setting_route_name(route),
                     setting_places(s));
}

}  // namespace

std::string_view setting_route_name(SettingRoute route) noexcept {
  return kRouteNames[static_cast<std::size_t>(route)];
}

std::span<const SettingSpec> engine_settings() noexcept { return kSettings; }

const SettingSpec* find_setting(std::string_view key) noexcept {
  for (const SettingSpec& s : kSettings)
    if (s.key == key) return &s;
  return nullptr;
}

bool reads_setting(const SettingSpec& s, SettingRoute route) noexcept {
  if (route == SettingRoute::LoadData) return s.load;
  return (s.requests & route_bit(route)) != 0;
}

std::optional<std::string> setting_bound_error(std::string_view key, double value) {
  const SettingSpec* s = find_setting(key);
  if (!s || !s->rule) return std::nullopt;
  if (auto broken = s->rule(value)) return fmt::format("{} {}, got {}", key, *broken, plain_float(value));
  return std::nullopt;
}

std::string setting_places(const SettingSpec& s) {
  std::vector<std::string> parts;
  if (!s.flag.empty()) parts.push_back(fmt::format("the command line ({})", s.flag));
  if (s.load) parts.push_back(fmt::format("load-data (`{}`)", s.key));
  if (s.document == DocumentUse::Read) parts.push_back("the strategy document");
  std::vector<std::string> names;
  for (std::size_t r = 0; r < kSettingRouteCount; ++r)
    if (s.requests & route_bit(static_cast<SettingRoute>(r))) names.emplace_back(kRouteNames[r]);
  if (!names.empty()) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
    parts.push_back(fmt::format("the requests of {}", list));
  }
  return parts.empty() ? std::string("nowhere") : join_or(parts);
}

std::optional<JsonKeyRefusal> unread_setting(const JsonValue& body, SettingRoute route,
                                             std::span<const std::string_view> fields, DocumentForm form) {
  if (body.kind != JsonValue::Kind::Object) return std::nullopt;
  bool inline_document = false;
  bool beside_document = false;
  if (form == DocumentForm::Inline) {
    const JsonValue* given = body.find("strategy_json");
    beside_document = given && given->kind != JsonValue::Kind::Null;
    inline_document = !beside_document && (body.find("entry_rules") || body.find("entry_long"));
  }
  for (const JsonValue::Member& m : body.members) {
    // A seed where nothing is drawn at random would promise a repeatable run that no seed changes.
    if (m.key == "seed" && !is_field(m.key, fields))
      return JsonKeyRefusal{
          fmt::format("`seed` is not read by {}: it draws no random numbers", setting_route_name(route)), m.key_end};
    const SettingSpec* s = find_setting(m.key);
    if (!s || is_field(m.key, fields)) continue;
    // The body is the document: its settings are the document's, read (or refused) by the document's reader.
    if (inline_document) continue;
    return JsonKeyRefusal{refusal_text(*s, route, beside_document ? "strategy_json" : ""), m.key_end};
  }
  return std::nullopt;
}

std::optional<std::string> unread_setting(const nlohmann::json& body, SettingRoute route,
                                          std::span<const std::string_view> fields, std::string_view beside) {
  if (!body.is_object()) return std::nullopt;
  for (const auto& [key, value] : body.items()) {
    const SettingSpec* s = find_setting(key);
    if (!s || is_field(key, fields)) continue;
    return refusal_text(*s, route, beside);
  }
  return std::nullopt;
}

EngineConfig with_recorded_settings(EngineConfig base, const EngineOverrides& recorded) {
  for (const SettingSpec& s : kSettings)
    if (s.recorded && s.apply) s.apply(base, recorded);
  return base;
}

EngineOverrides recorded_settings(const EngineConfig& used) {
  EngineOverrides o;
  for (const SettingSpec& s : kSettings)
    if (s.recorded && s.capture) s.capture(o, used);
  return o;
}

std::string settings_table_markdown() {
  std::string out =
      "| setting | command flag | load | document | request | notes |\n"
      "| --- | --- | --- | --- | --- | --- |\n";
  for (const SettingSpec& s : kSettings) {
    std::string load = s.load ? fmt::format("`{}` ({})", s.key, s.default_text) : std::string("refused");
    std::string doc = s.document == DocumentUse::Read ? fmt::format("`{}`{}", s.key, s.document_note)
                                                      : std::string("refused");
    std::vector<std::string> names;
    for (std::size_t r = 0; r < kSettingRouteCount; ++r)
      if (s.requests & route_bit(static_cast<SettingRoute>(r))) names.emplace_back(kRouteNames[r]);
    std::string request;
    if (!names.empty()) {
      request = fmt::format("`{}` (", s.key);
      for (std::size_t i = 0; i < names.size(); ++i) request += (i ? ", " : "") + names[i];
      request += ")";
    }
    std::string notes(s.notes);
    if (s.recorded) notes += notes.empty() ? "recorded by reports" : "; recorded by reports";
    out += fmt::format("| {} | {} | {} | {} | {} | {} |\n", s.label, s.flag, load, doc, request, notes);
  }
  return out;
}

}  // namespace zeph
