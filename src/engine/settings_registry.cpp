/*
 * Keeps one table of settings and derives from it the defaults, bounds, refusals, JSON forms and
 * README table that concern them. Values travel as optional doubles in EngineOverrides, one slot
 * per row, found by the row's position in the table. Readers turn JSON into those doubles,
 * apply_setting and config_value move them in and out of an EngineConfig, and setting_json turns
 * them back into typed JSON. The lookups return references or pointers into the constant table,
 * and the slot arithmetic depends on callers passing those on rather than copies of a row. A key
 * that a route does not read is answered with a refusal that says where it can be given.
 */
#include "engine/settings_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/number_text.h"

namespace zeph {
namespace {

using R = SettingRoute;
using C = SettingCommand;

// Both fee rates follow the commission: fills read them, callers give one number.
void set_commission_value(EngineConfig& c, double v) { set_commission(c, v); }

// Rows join further routes to this mask with `|`, so a route added here reaches every row that
// uses it.
constexpr SettingRoutes kExitGrids = routes(R::ExitGrids);
constexpr SettingCommands kFileCommands = commands(C::Backtest, C::IntrabarBacktest, C::RulesBacktest, C::Dashboard);

// The order is the order of the README's table, of each command's flags and of a report's record.
constexpr std::array kSettings{
    SettingSpec{.key = "initial_capital",
                .label = "initial capital",
                .type = SettingType::Number,
                .default_text = "100000",
                .rule = capital_rule_broken,
                .flag = {.name = "capital", .help = "Initial capital", .commands = kEveryCommand},
                .load = true,
                .document = DocumentUse::Read,
                .requests = routes(R::RunBacktest, R::MonteCarlo, R::ExitGrids, R::Portfolio, R::FetchData),
                .recorded = true,
                .notes = "a portfolio's `initial_capital` scales only its combined curve",
                .member = &EngineConfig::initial_capital,
                .example = "25000",
                .same_within = 1e-6},
    SettingSpec{.key = "commission",
                .label = "commission (both fee rates)",
                .type = SettingType::Number,
                .default_text = "0",
                .rule = commission_rule_broken,
                .flag = {.name = "commission",
                         .help = "Commission per trade",
                         .run_help = "Commission per trade (e.g. 0.001 for 0.1%)",
                         .commands = kEveryCommand},
                .load = true,
                .document = DocumentUse::Read,
                .requests = kExitGrids | routes(R::PatternExperiment, R::Autopilot, R::FetchData),
                .recorded = true,
                .notes = "`rules-backtest`: the document's over the flag",
                .member = &EngineConfig::commission,
                .set = set_commission_value,
                .example = "0.002",
                .same_within = 1e-12},
    SettingSpec{.key = "slippage",
                .label = "slippage",
                .type = SettingType::Number,
                .default_text = "0",
                .rule = slippage_rule_broken,
                .flag = {.name = "slippage", .help = "Slippage per trade", .commands = kEveryCommand},
                .load = true,
                .document = DocumentUse::Read,
                .requests = kExitGrids | routes(R::PatternExperiment, R::Autopilot, R::FetchData),
                .recorded = true,
                .notes = "as commission",
                .member = &EngineConfig::slippage,
                .example = "0.001",
                .same_within = 1e-12},
    SettingSpec{.key = "spread_bps",
                .label = "spread (basis points)",
                .type = SettingType::Number,
                .default_text = "0",
                .rule = spread_rule_broken,
                .flag = {.name = "spread-bps",
                         .help = "Bid/ask spread in basis points applied to market fills",
                         .commands = commands(C::Run)},
                .load = true,
                .document = DocumentUse::Refused,
                .requests = 0,
                .recorded = true,
                .notes = "in [0, 1000); half paid on every market fill; the command's backtests run without spread",
                .member = &EngineConfig::spread_bps,
                .example = "40"},
    SettingSpec{.key = "contract_size",
                .label = "contract size",
                .type = SettingType::Number,
                .default_text = "1",
                .rule = contract_size_rule_broken,
                .flag = {.name = "contract-size",
                         .help = "Contract size",
                         .commands = commands(C::Backtest, C::RulesBacktest, C::Dashboard)},
                .load = false,
                .document = DocumentUse::Refused,
                .requests = 0,
                .recorded = false,
                .notes = "1 on the server",
                .member = &EngineConfig::contract_size,
                .example = "2"},
    SettingSpec{.key = "signal_execution_timing",
                .label = "execution timing",
                .type = SettingType::Timing,
                .default_text = "current_close",
                .rule = nullptr,
                .flag = {.name = "signal-execution-timing",
                         .help = "When a signal becomes executable: current_close, next_open, next_close",
                         .commands = commands(C::Run)},
                .load = true,
                .document = DocumentUse::Refused,
                .requests = 0,
                .recorded = true,
                .notes = "the command's backtests execute at the close",
                .member = &EngineConfig::signal_execution_timing,
                // In the example's early years each open is the close before it, so next_open could hide a change.
                .example = "next_close"},
    SettingSpec{.key = "dynamic_tp_sl",
                .label = "automatic brackets",
                .type = SettingType::Bool,
                .default_text = "false",
                .rule = nullptr,
                .flag = {.name = "dynamic-tp-sl",
                         .help = "Automatic exit levels, on by default: a position opened without levels of its own "
                                 "gets a take-profit 2 x and a stop-loss 1 x the entry bar's high-low range away from "
                                 "its close",
                         .off_help = "Turn the automatic exit levels off: positions close only on their own levels, "
                                     "on exit rules or on a change of the signal",
                         .commands = kFileCommands},
                .command_default = "true",
                .load = true,
                .document = DocumentUse::Refused,
                .requests = 0,
                .recorded = true,
                .notes = "off on the server unless the load turns it on",
                .member = &EngineConfig::dynamic_tp_sl,
                .example = "true"},
    // Read by the strategy runners from the document, never by the engine config; a report keeps it in its document.
    SettingSpec{.key = "max_hold_bars",
                .label = "holding limit",
                .type = SettingType::Count,
                .default_text = "none",
                .rule = nullptr,
                .load = false,
                .document = DocumentUse::Read,
                .document_note = " (graph documents)",
                .requests = kExitGrids | routes(R::PatternExperiment, R::FeatureLab),
                .recorded = false,
                .example = "4"},
    SettingSpec{.key = "position_size",
                .label = "position size",
                .type = SettingType::Number,
                .default_text = "1",
                .rule = position_size_rule_broken,
                .load = false,
                .document = DocumentUse::Read,
                .document_note = " (either form)",
                .requests = kExitGrids | routes(R::PatternExperiment),
                .recorded = true,
                .member = &EngineConfig::order_size_fraction,
                .example = "0.4"},
    SettingSpec{.key = "reenter_same_bar_after_stop",
                .label = "re-entry after a stop",
                .type = SettingType::Bool,
                .default_text = "false",
                .rule = nullptr,
                .load = false,
                .document = DocumentUse::Read,
                .requests = kExitGrids,
                .recorded = true,
                .member = &EngineConfig::reenter_same_bar_after_stop,
                .example = "true"},
};
// A row's position is its slot in EngineOverrides::values, so a table longer than the capacity has
// to stop the build instead of indexing past the slots.
static_assert(kSettings.size() <= kSettingCapacity, "raise kSettingCapacity");

// Indexed by the numeric value of SettingCommand, so the order here must follow the enum. A name
// too many fails to compile, but a missing one would leave an empty string at the end.
constexpr std::array<std::string_view, kSettingCommandCount> kCommandNames{"backtest", "intrabar-backtest",
                                                                           "rules-backtest", "dashboard", "run"};

// Indexed by the numeric value of SettingRoute, under the same ordering rule as the command names.
// The entries go straight into messages and the README, which is why one of them can name two
// requests at once.
constexpr std::array<std::string_view, kSettingRouteCount> kRouteNames{
    "load-data",       "fetch-data",  "run-backtest",       "portfolio",          "walk-forward",
    "monte-carlo",     "strategy-sweep", "optimize-exits and sensitivity", "patterns/experiment",
    "research/autopilot", "feature-lab/analyze", "rl/train", "rl/train-multi", "rl/evaluate"};

// Compares whole keys, case included; an empty `fields` matches nothing.
bool is_field(std::string_view key, std::span<const std::string_view> fields) {
  return std::find(fields.begin(), fields.end(), key) != fields.end();
}

// One part comes back as it is, two become "a or b", and three become "a, b, or c": the comma
// appears from three parts on, and "or " goes before the last part. An empty list gives an empty
// string, which setting_places replaces before it gets here.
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
  // Tested first because a load has its own wording and no strategy document beside it, so
  // `beside` plays no part for that route.
  if (route == SettingRoute::LoadData)
    return fmt::format("`{}` is not a dataset setting: it is given by {}", s.key, setting_places(s));
  // Only a setting the document can hold gets this advice. For one the document refuses, such as
  // `spread_bps`, moving it inside would just earn a second refusal, so it falls through to the
  // general list of places.
  if (!beside.empty() && s.document == DocumentUse::Read)
    return fmt::format("`{}` is not read by {} beside `{}`: give it inside the strategy document", s.key,
                       setting_route_name(route), beside);
  return fmt::format("`{}` is not read by {}: it is given by {}", s.key, setting_route_name(route),
                     setting_places(s));
}

// The README's command-flag cell: the flag, a switch pair's `--no-` form, and the commands when not all take it.
std::string flag_cell(const SettingSpec& s) {
  // An empty result means the setting has no flag; the README cell then stays blank.
  if (s.flag.name.empty()) return {};
  std::string cell = fmt::format("`--{}`", s.flag.name);
  if (s.type == SettingType::Bool) cell += fmt::format(" (on) / `--no-{}`", s.flag.name);
  // The commands are listed only when some of them lack the flag: `slippage` gives just
  // "`--slippage`", while `spread_bps` gives "`--spread-bps` (`run`)".
  if (s.flag.commands != kEveryCommand) {
    std::vector<std::string> names;
    for (std::size_t k = 0; k < kSettingCommandCount; ++k)
      if (s.flag.commands & command_bit(static_cast<SettingCommand>(k))) names.push_back(fmt::format("`{}`", kCommandNames[k]));
    cell += " (";
    for (std::size_t i = 0; i < names.size(); ++i) cell += (i ? ", " : "") + names[i];
    cell += ")";
  }
  return cell;
}

}  // namespace

// The enum value is used as an unchecked index, so `route` must be a real enumerator below
// kSettingRouteCount.
std::string_view setting_route_name(SettingRoute route) noexcept {
  return kRouteNames[static_cast<std::size_t>(route)];
}

// The span views the constant table, so it and pointers to its rows stay valid for the whole run.
std::span<const SettingSpec> engine_settings() noexcept { return kSettings; }

// Returns the row itself, not a copy, so the result can be handed to setting_index. An unknown key
// gives nullptr, which callers take to mean "not a setting" rather than an error.
const SettingSpec* find_setting(std::string_view key) noexcept {
  for (const SettingSpec& s : kSettings)
    if (s.key == key) return &s;
  return nullptr;
}

// Loading is answered by the row's `load` flag and the other routes by its bit in `requests`. A
// LoadData bit set in `requests` would therefore have no effect here.
bool reads_setting(const SettingSpec& s, SettingRoute route) noexcept {
  if (route == SettingRoute::LoadData) return s.load;
  return (s.requests & route_bit(route)) != 0;
}

// An unknown key and a row without a rule both pass, so an empty answer does not prove that the
// key is a setting. `max_hold_bars` is such a row; request_bound_error bounds it from its own
// table before it falls back to this function.
std::optional<std::string> setting_bound_error(std::string_view key, double value) {
  const SettingSpec* s = find_setting(key);
  if (!s || !s->rule) return std::nullopt;
  // A rule returns the predicate of the sentence when it is broken and nothing when it is kept;
  // the key goes in front and the given number behind.
  if (auto broken = s->rule(value)) return fmt::format("{} {}, got {}", key, *broken, plain_float(value));
  return std::nullopt;
}

// Collects the places in a fixed order: command line, load, document, requests. For `spread_bps`
// the first two apply, which gives "the command line (`--spread-bps` (`run`)) or load-data
// (`spread_bps`)".
std::string setting_places(const SettingSpec& s) {
  std::vector<std::string> parts;
  if (!s.flag.name.empty()) parts.push_back(fmt::format("the command line ({})", flag_cell(s)));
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
  // A row with no flag, load, document or request still yields a word, so the refusal sentence
  // that embeds this text stays complete.
  return parts.empty() ? std::string("nowhere") : join_or(parts);
}

// The presence of a key is enough and its value is not looked at, so a rule key of the wrong type
// still marks the body as a document and leaves the complaint to the document's reader.
bool holds_rule_key(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Object) return false;
  for (std::string_view key : kRuleKeys)
    if (value.find(key)) return true;
  return false;
}

// Walks the body in its own order and refuses the first setting that nobody would read, so a
// caller is not left believing that it took effect. A key passes when it is in `fields`, when
// `reads_table` is set and the table gives it to this route, or when the body itself is the
// strategy document. Keys that are not settings pass too, apart from `seed`. The refusal carries
// the position of the key's end for the error message.
std::optional<JsonKeyRefusal> unread_setting(const JsonValue& body, SettingRoute route,
                                             std::span<const std::string_view> fields, DocumentForm form,
                                             bool reads_table) {
  if (body.kind != JsonValue::Kind::Object) return std::nullopt;
  // At most one of these two becomes true. A non-null `strategy_json` wins even if the body also
  // holds rule keys, since the document is then the wrapped one and settings next to it are
  // outside it. A null `strategy_json` counts as not given.
  bool inline_document = false;
  bool beside_document = false;
  if (form == DocumentForm::Inline) {
    const JsonValue* given = body.find("strategy_json");
    beside_document = given && given->kind != JsonValue::Kind::Null;
    inline_document = !beside_document && holds_rule_key(body);
  }
  // The seed test comes before the inline-document exemption, so a `seed` the route does not read
  // is refused even when the body is the document.
  for (const JsonValue::Member& m : body.members) {
    // A seed where nothing is drawn at random would promise a repeatable run that no seed changes.
    if (m.key == "seed" && !is_field(m.key, fields))
      return JsonKeyRefusal{
          fmt::format("`seed` is not read by {}: it draws no random numbers", setting_route_name(route)), m.key_end};
    const SettingSpec* s = find_setting(m.key);
    if (!s || is_field(m.key, fields) || (reads_table && reads_setting(*s, route))) continue;
    // The body is the document: its settings are the document's, read (or refused) by the document's reader.
    if (inline_document) continue;
    // Naming `strategy_json` switches refusal_text to the advice to move the setting inside the
    // document; the empty string keeps the general wording.
    return JsonKeyRefusal{refusal_text(*s, route, beside_document ? "strategy_json" : ""), m.key_end};
  }
  return std::nullopt;
}

// The variant for an already parsed document: it makes no seed test, does not detect inline
// documents, and leaves it to the caller to name in `beside` the key holding the strategy. A
// default nlohmann object iterates in key order, so with several unread settings the
// alphabetically first one is reported, not the first one written.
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

// Copies only the slots a report records. Values in `recorded` for other rows, such as
// `contract_size`, are dropped, so those settings are not overridden from the report.
EngineConfig with_recorded_settings(EngineConfig base, const EngineOverrides& recorded) {
  EngineOverrides kept;
  for (const SettingSpec& s : kSettings)
    if (s.recorded) kept.values[setting_index(s)] = recorded.values[setting_index(s)];
  return resolve_engine_config(base, kept);
}

// Takes the values from the config a run actually used, so defaults are captured as well as
// explicit choices. Slots of unrecorded rows stay empty.
EngineOverrides recorded_settings(const EngineConfig& used) {
  EngineOverrides o;
  for (const SettingSpec& s : kSettings)
    if (s.recorded) o.values[setting_index(s)] = config_value(s, used);
  return o;
}

// An empty slot is left out rather than written as null, so a reader can tell "not recorded" from
// a value.
nlohmann::json recorded_settings_json(const EngineOverrides& o) {
  nlohmann::json out = nlohmann::json::object();
  for (const SettingSpec& s : kSettings)
    if (const auto& v = o.values[setting_index(s)]; v && s.recorded) out[std::string(s.key)] = setting_json(s, *v);
  return out;
}

// The comparison is one-sided. A setting missing from `stored` is skipped, so a report that lacks
// it can still match, but one that is stored and missing from `now` is a difference. Tolerances
// come from the row and are inclusive: a stored capital of 100000 matches 100000.0000005 within
// 1e-6, but not 100000.01.
bool same_recorded_settings(const EngineOverrides& stored, const EngineOverrides& now) {
  for (const SettingSpec& s : kSettings) {
    const std::size_t i = setting_index(s);
    if (!s.recorded || !stored.values[i]) continue;
    if (!now.values[i]) return false;
    // NaN (a value written as null) matches nothing, as before.
    if (!(std::fabs(*stored.values[i] - *now.values[i]) <= s.same_within)) return false;
  }
  return true;
}

// Writes only settings the route reads and that have a value, replacing a key already in `doc`.
// `doc` must be an object or null, because nlohmann's keyed access throws on other types.
void write_settings(nlohmann::json& doc, const EngineOverrides& o, SettingRoute route) {
  for (const SettingSpec& s : kSettings)
    if (reads_setting(s, route))
      if (const auto& v = o.values[setting_index(s)]) doc[std::string(s.key)] = setting_json(s, *v);
}

// Reads a value by the row's type and stores it as a double. A false return means the read failed,
// with the reason in `c`. `lenient` matters only for a timing: an unknown name is then passed over
// and the slot keeps what it held.
bool read_setting_value(const SettingSpec& s, const JsonValue& v, std::optional<double>& slot, detail::ReadContext& c,
                        bool lenient) {
  switch (s.type) {
    case SettingType::Number: return detail::read_into(v, slot, c, 0);
    case SettingType::Bool: {
      // Read into a local first, since the slot holds a double. If the read succeeds but yields no
      // value, the slot is left as it was; the count and timing cases work the same way.
      std::optional<bool> b;
      if (!detail::read_into(v, b, c, 0)) return false;
      if (b) slot = *b ? 1.0 : 0.0;
      return true;
    }
    case SettingType::Count: {
      std::optional<std::uint64_t> n;
      if (!detail::read_into(v, n, c, JsonUsize)) return false;
      // A double holds whole numbers exactly up to 2^53; a larger count may be rounded here.
      if (n) slot = static_cast<double>(*n);
      return true;
    }
    case SettingType::Timing: {
      std::optional<std::string> text;
      if (!detail::read_into(v, text, c, 0)) return false;
      if (!text) return true;
      auto t = signal_execution_timing_from_str(*text);
      if (t) {
        slot = signal_execution_timing_code(*t);
      } else if (!lenient) {
        // The parser's message lists no key, so the row's key is put in front, and the position is
        // the end of the value.
        c.fail(JsonError::Kind::Refused, fmt::format("{}: {}", s.key, t.error()), v.end);
        return false;
      }
      return true;
    }
  }
  return true;
}

// Table order matters: route_array_slot returns indices into this same sequence.
std::vector<const SettingSpec*> route_settings(SettingRoute route) {
  std::vector<const SettingSpec*> out;
  for (const SettingSpec& s : kSettings)
    if (reads_setting(s, route)) out.push_back(&s);
  return out;
}

// Leaves out settings that the request record already reads as fields of its own, so that none is
// handled twice.
std::vector<const SettingSpec*> route_settings_besides(SettingRoute route, std::span<const std::string_view> names) {
  std::vector<const SettingSpec*> out = route_settings(route);
  std::erase_if(out, [&](const SettingSpec* s) { return is_field(s->key, names); });
  return out;
}

// Maps position `k` of a request written as an array to what stands there: {true, i} is the i-th
// entry of route_settings_besides, {false, j} is field j of `names`. Fixed places come first, the
// fields fill the gaps, and the remaining settings follow. With three fields and settings S0, S1,
// S2, where S1 is placed at 1, positions 0 to 5 are field 0, S1, field 1, field 2, S0, S2.
JsonArraySlot route_array_slot(SettingRoute route, std::span<const std::string_view> names,
                               std::span<const SettingPlace> placed, std::size_t k) {
  const std::vector<const SettingSpec*> read = route_settings_besides(route, names);
  auto index_of = [&](std::string_view key) {
    for (std::size_t i = 0; i < read.size(); ++i)
      if (read[i]->key == key) return i;
    // The size of the list serves as "no such setting", for a placed key that this route does not
    // read.
    return read.size();
  };
  // Counts the placed settings below `k` in any order of `placed`. Places must be distinct: two
  // rows at one place would be counted twice and shift everything after them.
  std::size_t before = 0;  // placed settings before place k
  for (const SettingPlace& p : placed) {
    if (p.place == k) return {true, index_of(p.key)};
    if (p.place < k) ++before;
  }
  // Removing the placed settings gives the position among the rest. In the example above, k = 2
  // has one placed setting before it, so j = 1 and the slot is field 1.
  const std::size_t j = k - before;
  if (j < names.size()) return {false, j};
  // The settings placed nowhere, in the table's order, after the fields.
  std::size_t left = j - names.size();
  for (std::size_t i = 0; i < read.size(); ++i) {
    const bool is_placed = std::any_of(placed.begin(), placed.end(),
                                       [&](const SettingPlace& p) { return p.key == read[i]->key; });
    // A placed setting already has its position, so it must not use up one of the trailing ones.
    // In the example k = 5 gives left = 1: S0 uses it up, S1 is skipped and S2 is the answer.
    if (is_placed) continue;
    if (left == 0) return {true, i};
    --left;
  }
  // Past the last setting the index equals the size of the list, so callers must check it before
  // using it.
  return {true, read.size()};
}

// Two answers are given: `taken` says whether the key is a setting of this route, and the return
// value whether reading went well. A key that is not taken returns true with nothing stored, so
// the caller can go on to treat it otherwise.
bool read_route_setting(EngineOverrides& into, SettingRoute route, const JsonValue::Member& m, detail::ReadContext& c,
                        bool& taken) {
  const SettingSpec* s = find_setting(m.key);
  taken = s && reads_setting(*s, route);
  return !taken || read_setting_value(*s, m.value, into.values[setting_index(*s)], c);
}

// The counterpart of read_setting_value for nlohmann values, without messages: a value of the
// wrong type gives nothing and is not converted. A switch given as 1 is refused, and a count must
// be held as unsigned, so parsed "4" passes while "-4" and "4.0" do not.
std::optional<double> setting_value_of(const SettingSpec& s, const nlohmann::json& v) {
  switch (s.type) {
    case SettingType::Number:
      if (v.is_number()) return v.get<double>();
      break;
    case SettingType::Bool:
      if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
      break;
    case SettingType::Count:
      if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
      break;
    case SettingType::Timing:
      if (v.is_string())
        if (auto t = signal_execution_timing_from_str(v.get_ref<const std::string&>()))
          return signal_execution_timing_code(*t);
      break;
  }
  return std::nullopt;
}

// Undoes the double encoding, so a switch is written as true or false and a timing by its name. A
// count must be finite and not negative, and a timing must be a valid code, because both are cast
// without a check.
nlohmann::json setting_json(const SettingSpec& s, double value) {
  switch (s.type) {
    case SettingType::Number: return value;
    case SettingType::Bool: return value != 0.0;
    case SettingType::Count: return static_cast<std::uint64_t>(value);
    case SettingType::Timing:
      return std::string(signal_execution_timing_text(static_cast<SignalExecutionTiming>(static_cast<int>(value))));
  }
  return nullptr;
}

// A row points at no more than one kind of config member, and the pointer that is set picks the
// conversion. `max_hold_bars` has no member, so it yields nothing.
std::optional<double> config_value(const SettingSpec& s, const EngineConfig& c) {
  if (s.member.number) return c.*s.member.number;
  if (s.member.flag) return c.*s.member.flag ? 1.0 : 0.0;
  if (s.member.timing) return signal_execution_timing_code(c.*s.member.timing);
  return std::nullopt;
}

// A row's `set` goes before its member, because writing the member alone would change `commission`
// without the fee rates that must follow it. A row with neither is passed over silently.
void apply_setting(const SettingSpec& s, EngineConfig& c, double v) {
  if (s.set)
    s.set(c, v);
  else if (s.member.number)
    c.*s.member.number = v;
  else if (s.member.flag)
    c.*s.member.flag = v != 0.0;
  else if (s.member.timing)
    c.*s.member.timing = static_cast<SignalExecutionTiming>(static_cast<int>(v));
}

// The command's own default applies only when the row has one: `dynamic_tp_sl` is 1.0 for a
// command and 0.0 otherwise.
std::optional<double> setting_default(const SettingSpec& s, bool command) {
  const std::string_view text = command && !s.command_default.empty() ? s.command_default : s.default_text;
  // Numbers and booleans are JSON as written; a timing is its name.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  // Parsing runs without exceptions, and text that is not JSON becomes a plain string.
  // "current_close" then resolves as a timing, while "none" for `max_hold_bars` is a string where
  // a count is expected and so gives no default at all.
  if (value.is_discarded()) value = std::string(text);
  return setting_value_of(s, value);
}

// Slots of settings the command has no flag for stay empty, so they are not mistaken for a default
// the command chose.
EngineOverrides command_defaults(SettingCommand command) {
  EngineOverrides o;
  for (const SettingSpec& s : kSettings)
    if (s.flag.commands & command_bit(command)) o.values[setting_index(s)] = setting_default(s, true);
  return o;
}

std::string setting_flag_name(const SettingSpec& s) {
  return s.flag.name.empty() ? std::string() : fmt::format("--{}", s.flag.name);
}

// Subtracts addresses, so `s` must be a row of kSettings itself; for a copied SettingSpec the
// result is meaningless. Reordering the table changes the slots, which is harmless only while
// overrides live in memory and stored forms use the keys.
std::size_t setting_index(const SettingSpec& s) noexcept { return static_cast<std::size_t>(&s - kSettings.data()); }

// Applies the rules to values already collected, with the wording of setting_bound_error. Empty
// slots are skipped, and the first broken row in table order is reported.
std::optional<std::string> overrides_bound_error(const EngineOverrides& o) {
  for (const SettingSpec& s : kSettings)
    if (const auto& v = o.values[setting_index(s)]; v && s.rule)
      if (auto broken = s.rule(*v)) return fmt::format("{} {}, got {}", s.key, *broken, plain_float(*v));
  return std::nullopt;
}

// Describes type and default only; the limits of a row's rule are not part of the schema. The
// default is the general one, not a command's.
nlohmann::json setting_json_schema(const SettingSpec& s) {
  nlohmann::json schema = nlohmann::json::object();
  switch (s.type) {
    case SettingType::Number: schema["type"] = "number"; break;
    case SettingType::Bool: schema["type"] = "boolean"; break;
    case SettingType::Count: schema["type"] = "integer"; break;
    case SettingType::Timing:
      schema["type"] = "string";
      // These names must stay in step with those signal_execution_timing_from_str accepts, since
      // the schema does not take them from there.
      schema["enum"] = {"current_close", "next_open", "next_close"};
      break;
  }
  schema["description"] = fmt::format("The {}. Default {}.", s.label, s.default_text);
  return schema;
}

// Builds the table from the same rows the readers use, in table order. The load column also shows
// the default, as in "`commission` (0)".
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
    // Stays empty when no request reads the setting, where the load and document columns say
    // "refused" instead.
    std::string request;
    if (!names.empty()) {
      request = fmt::format("`{}` (", s.key);
      for (std::size_t i = 0; i < names.size(); ++i) request += (i ? ", " : "") + names[i];
      request += ")";
    }
    std::string notes(s.notes);
    // The separator is added only after a note of the row's own, so `position_size`, which has
    // none, reads just "recorded by reports".
    if (s.recorded) notes += notes.empty() ? "recorded by reports" : "; recorded by reports";
    out += fmt::format("| {} | {} | {} | {} | {} | {} |\n", s.label, flag_cell(s), load, doc, request, notes);
  }
  return out;
}

}  // namespace zeph
