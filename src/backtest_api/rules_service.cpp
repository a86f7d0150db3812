// Server rules runs: validation before anything runs, one engine per run, and the result stored, announced and
// archived in that order so a failed run changes nothing.
#include "backtest_api/rules_service.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "backtest_api/run_figures.h"
#include "base/ids.h"
#include "base/json_writer.h"
#include "base/path_text.h"
#include "base/text.h"
#include "engine/settings_registry.h"
#include "reports/families.h"
#include "reports/reports_store.h"
#include "server/envelope.h"
#include "server/extract.h"
#include "server/state.h"
#include "strategy/compiled_rules.h"
#include "strategy/graph_run.h"
#include "strategy/graph_strategy.h"
#include "strategy/json_rules.h"
#include "strategy/run_settings.h"
#include "strategy/strategy_checks.h"

namespace zeph {
namespace {

using Clock = std::chrono::steady_clock;

// Each duration in its largest whole unit, no decimals: "12ms", "850µs".
std::string whole_unit(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  if (ns >= 1'000'000'000) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000) return fmt::format("{}ms", ns / 1'000'000);
  if (ns >= 1'000) return fmt::format("{}µs", ns / 1'000);
  return fmt::format("{}ns", ns);
}

// Beside a wrapped `strategy` only the settings the table lists for run-backtest are read (the capital); every
// other setting belongs inside the document.
std::optional<std::string> wrapper_setting_refusal(const nlohmann::json& payload) {
  if (!payload.is_object() || payload.contains("entry_rules")) return std::nullopt;
  auto inner = payload.find("strategy");
  if (inner == payload.end() || !inner->is_object()) return std::nullopt;
  std::vector<std::string_view> keys{"strategy"};
  for (const SettingSpec* s : route_settings(SettingRoute::RunBacktest)) keys.push_back(s->key);
  return unread_setting(payload, SettingRoute::RunBacktest, keys, "strategy");
}

std::optional<std::string> provenance_hash(const std::optional<DatasetProvenance>& p) {
  if (!p) return std::nullopt;
  return p->dataset_sha256;
}

// The document as the source holds it (inside `strategy` for a wrapped payload), or none.
const JsonValue* sent_value(const DocumentSource* source, bool wrapped) {
  const JsonValue* sent = source && source->sent ? source->sent->parsed() : nullptr;
  if (!sent) return nullptr;
  const JsonValue* doc = json_value_at(*sent, source->path);
  if (doc && wrapped) doc = doc->find("strategy");
  return doc;
}

// The reader's refusal of the planned text (the document as the server wrote it), said of the text its sender
// wrote: the key path, at the same place of the value its steps lead to in the sent document (its start or its
// end, as the reader pointed). Without a sent text, or where the steps lead nowhere in it, the key path alone.
std::string sent_refusal(JsonError error, const JsonValue& planned, const JsonValue* sent, bool own_writing) {
  const JsonValue* value = sent && !own_writing ? json_value_at(*sent, error.steps) : nullptr;
  if (!value) return error.text_without_position();
  const JsonValue* read = json_value_at(planned, error.steps);
  const bool at_start = read && read->begin.line == error.pos.line && read->begin.column == error.pos.column;
  error.pos = at_start ? value->begin : value->end;
  return error.text_with_path();
}

// A fault of a document and where it stands in the planner's text: the place of the top-level key it belongs to
// (past the last key for the object as a whole, a field it lacks) and its position in the text. Of several, the
// first in the text is the one named.
struct PlacedFault {
  std::size_t key = 0;
  JsonPos pos;
  RulesRefusal refusal;
};

bool stands_before(const PlacedFault& a, const PlacedFault& b) {
  if (a.key != b.key) return a.key < b.key;
  if (a.pos.line != b.pos.line) return a.pos.line < b.pos.line;
  return a.pos.column < b.pos.column;
}

// Keeps the earlier fault; of two on one value, the one kept first.
void keep_first(std::optional<PlacedFault>& first, std::optional<PlacedFault> next) {
  if (next && (!first || stands_before(*next, *first))) first = std::move(next);
}

// The place among the document's keys of the one that `steps` start with; past the last for none.
std::size_t key_place(const JsonValue& doc, std::span<const JsonPathSegment> steps) {
  if (!steps.empty() && !steps[0].index)
    for (std::size_t i = 0; i < doc.members.size(); ++i)
      if (doc.members[i].key == steps[0].text) return i;
  return doc.members.size();
}

// The planner's reading of one document: its text parsed once, in the order its sender wrote its keys.
struct PlanReading {
  const JsonValue& ordered;
  const nlohmann::json& doc;
  const JsonValue* sent;  // the document as its sender wrote it, where a reader's refusal points
  bool own_writing;
  bool graph;
  std::span<const std::string> rendering_keys;  // DocumentSource's
};

// An entry's side that the reader takes (a whole number in the 32-bit range) and no run can hold.
std::optional<PlacedFault> entry_sides_fault(const JsonValue& entries, std::size_t key) {
  if (entries.kind != JsonValue::Kind::Array) return std::nullopt;
  for (std::size_t r = 0; r < entries.items.size(); ++r) {
    const JsonValue& rule = entries.items[r];
    const JsonValue* d = rule.kind == JsonValue::Kind::Object ? rule.find("direction") : nullptr;
    std::optional<std::int64_t> side;
    if (d && d->kind == JsonValue::Kind::Int && d->i >= std::numeric_limits<std::int32_t>::min()) side = d->i;
    if (d && d->kind == JsonValue::Kind::UInt && d->u <= std::numeric_limits<std::int32_t>::max())
      side = static_cast<std::int64_t>(d->u);
    if (auto e = side ? entry_direction_fault(r, *side) : std::nullopt)
      return PlacedFault{key, d->begin, RulesRefusal{RulesRefusalKind::Schema, std::move(*e), {}}};
  }
  return std::nullopt;
}

// The first of the document's keys that the planner itself refuses, in the order its text gives them: a setting, an
// exit level, and in a graph document a key only the simple form reads or an entry's side. The form's reader knows
// none of these rules.
std::optional<PlacedFault> own_key_fault(const PlanReading& r) {
  using K = RulesRefusalKind;
  for (std::size_t i = 0; i < r.ordered.members.size(); ++i) {
    const JsonValue::Member& m = r.ordered.members[i];
    const nlohmann::json& value = r.doc.at(m.key);
    auto placed = [&](K kind, std::string message) {
      return PlacedFault{i, m.value.begin, RulesRefusal{kind, std::move(message), {}}};
    };
    if (auto e = document_setting_fault(m.key, value)) return placed(K::Settings, std::move(*e));
    if (auto e = exit_level_fault(m.key, value)) return placed(K::RiskUnit, std::move(*e));
    if (!r.graph) continue;
    if (auto e = simple_key_in_graph_refusal(m.key)) return placed(K::Schema, std::move(*e));
    if (m.key == "entry_rules")
      if (auto f = entry_sides_fault(m.value, i)) return f;
  }
  return std::nullopt;
}

// The document's keys read in the order its text gives them, by the planner's own rules and the form's reader: the
// first fault in the text is the one refused (the planner's word first where both speak of one value).
template <class Form>
std::expected<Form, RulesRefusal> read_keys(const PlanReading& r, std::vector<std::string>* unread = nullptr) {
  std::optional<PlacedFault> first = own_key_fault(r);
  auto form = read_json_value<Form>(r.ordered, {}, unread);
  if (!form) {
    const JsonError& e = form.error();
    const auto kind = r.graph ? RulesRefusalKind::Compilation : RulesRefusalKind::Syntax;
    std::string message = fmt::format("strategy parse error: {}", sent_refusal(e, r.ordered, r.sent, r.own_writing));
    keep_first(first, PlacedFault{key_place(r.ordered, e.steps), e.pos, RulesRefusal{kind, std::move(message), {}}});
  }
  if (first) return std::unexpected(std::move(first->refusal));
  return std::move(*form);
}

// The settings and the levels' advice of a document whose keys all read.
std::optional<RulesRefusal> settle_keys(RulesRunPlan& plan, const EngineConfig& config) {
  const nlohmann::json& doc = plan.normalized;
  auto settings = document_settings(config, doc);
  if (!settings) return RulesRefusal{RulesRefusalKind::Settings, std::move(settings.error()), {}};
  plan.settings = *settings;
  auto risk = validate_strategy_risk_units(doc);
  if (!risk) return RulesRefusal{RulesRefusalKind::RiskUnit, std::move(risk.error()), {}};
  plan.warnings = std::move(*risk);
  // A sound trailing stop is said to be unread (only the exit grids apply one), never silently dropped.
  if (doc.contains("trailing_stop_pct") && !doc["trailing_stop_pct"].is_null())
    plan.warnings.emplace_back(kTrailingStopUnread);
  return std::nullopt;
}

// Of a graph document's rules that do not compile, the first in its text.
RulesRefusal first_rule_fault(const JsonValue& ordered, const std::vector<GraphRuleFault>& faults) {
  std::optional<PlacedFault> first;
  for (const GraphRuleFault& f : faults) {
    const std::vector<JsonPathSegment> steps = {json_key_step(std::string(f.list)), json_index_step(f.index),
                                                json_key_step("condition")};
    const JsonValue* at = json_value_at(ordered, steps);
    RulesRefusal refusal{RulesRefusalKind::Compilation, fmt::format("strategy parse error: {}", f.message), {}};
    keep_first(first, PlacedFault{key_place(ordered, steps), at ? at->begin : JsonPos{}, std::move(refusal)});
  }
  return std::move(first->refusal);
}

// The rule keys of a simple document in the order its text gives them.
std::vector<std::string_view> rule_key_order(const JsonValue& ordered) {
  std::vector<std::string_view> keys;
  for (const JsonValue::Member& m : ordered.members)
    if (m.key == "entry_long" || m.key == "exit_long" || m.key == "entry_short" || m.key == "exit_short")
      keys.push_back(m.key);
  return keys;
}

// A simple document runs when either side has an entry rule, as the command line runs it.
bool has_simple_entry(const JsonRules& rules) {
  auto given = [](const std::optional<std::string>& rule) {
    return rule && !trim_unicode_whitespace(*rule).empty();
  };
  return given(rules.entry_long) || given(rules.entry_short);
}

}  // namespace

const JsonValue* SentText::parsed() const {
  // Not std::call_once: the parse can run out of memory, and an exception thrown through call_once crosses glibc's
  // pthread_once, whose unwinding needs libgcc_s loaded at that moment and aborts the process when it cannot be.
  std::lock_guard lock(mutex_);
  if (!tried_) {
    if (auto v = parse_json(text_)) value_ = std::move(*v);
    tried_ = true;
  }
  return value_ ? &*value_ : nullptr;
}

std::optional<DocumentSource> sent_document(const HttpRequest& req, std::vector<JsonPathSegment> path) {
  return DocumentSource{std::make_shared<const SentText>(req.body), std::move(path),
                        body_places(req) == BodyPlaces::KeyPathOnly};
}

std::optional<DocumentSource> document_text_source(std::string_view text) {
  return DocumentSource{std::make_shared<const SentText>(std::string(text)), {}};
}

std::vector<std::string> RulesRunPlan::document_warnings() const {
  std::vector<std::string> out = key_warnings;
  out.insert(out.end(), name_warnings.begin(), name_warnings.end());
  out.insert(out.end(), warnings.begin(), warnings.end());
  return out;
}

bool wraps_document(const nlohmann::json& payload) {
  if (!payload.is_object() || payload.contains("entry_rules")) return false;
  auto it = payload.find("strategy");
  return it != payload.end() && it->is_object();
}

nlohmann::json normalize_strategy_payload(const nlohmann::json& payload) {
  if (!wraps_document(payload)) return payload;
  nlohmann::json inner = payload["strategy"];
  // A setting beside the document stands in for the document's own only where the document has none.
  for (const SettingSpec* s : route_settings(SettingRoute::RunBacktest)) {
    const std::string key(s->key);
    auto beside = payload.find(key);
    if (!inner.contains(key) && beside != payload.end()) inner[key] = *beside;
  }
  return inner;
}

std::vector<std::string> keys_beside_document(const nlohmann::json& payload) {
  std::vector<std::string> out;
  if (!payload.is_object() || payload.contains("entry_rules")) return out;
  auto inner = payload.find("strategy");
  if (inner == payload.end() || !inner->is_object()) return out;
  for (const auto& [key, value] : payload.items())
    if (key != "strategy" && !find_setting(key)) out.push_back(key);
  return out;
}

ReportCosts resolve_run_costs(const nlohmann::json& normalized, const EngineConfig& config) {
  return report_costs_of(resolve_engine_config(config, document_values(normalized)));
}

namespace {

// A graph document after its keys: every rule of both lists compiled, an empty entry list, the features its
// conditions name.
std::optional<RulesRefusal> plan_graph(RulesRunPlan& plan, const PlanReading& r, const EngineConfig& config,
                                       FeatureRowsView rows) {
  using K = RulesRefusalKind;
  std::vector<std::string> unread;
  auto strategy = read_keys<StrategyConfig>(r, &unread);
  if (!strategy) return std::move(strategy.error());
  if (auto e = settle_keys(plan, config)) return e;
  // The graph runner's own compiler, every node of both lists.
  auto compiled = CompiledStrategy::compile(std::move(*strategy));
  if (!compiled) return first_rule_fault(r.ordered, compiled.error());
  if (auto e = empty_entry_refusal(compiled->config)) return RulesRefusal{K::Schema, std::move(*e), {}};
  if (!r.rendering_keys.empty()) {
    // Spelled once each and looked up: a sweep's rendering may write as many keys as the document has unread ones.
    std::unordered_set<std::string> spelled;
    spelled.reserve(r.rendering_keys.size());
    for (const std::string& key : r.rendering_keys) {
      std::string place;
      append_json_key_step(place, key);
      spelled.insert(std::move(place));
    }
    std::erase_if(unread, [&](const std::string& place) { return spelled.contains(place); });
  }
  plan.key_warnings = graph_unknown_key_warnings(unread);
  std::vector<std::string> unknown = graph_strategy_unknown_features(*compiled, rows);
  if (!unknown.empty()) return RulesRefusal{K::UnknownFeature, unknown_features_error(unknown), std::move(unknown)};
  return std::nullopt;
}

// A simple document after its keys, read as run_with_json_rules reads it: both sides, every rule compiled, and an
// entry rule on either side.
std::optional<RulesRefusal> plan_simple(RulesRunPlan& plan, const PlanReading& r, const EngineConfig& config,
                                        std::span<const Bar> bars, FeatureRowsView rows) {
  using K = RulesRefusalKind;
  auto rules = read_keys<JsonRules>(r);
  if (!rules) return std::move(rules.error());
  if (auto e = settle_keys(plan, config)) return e;
  auto compiled = CompiledRules::from_simple(*rules, rule_key_order(r.ordered));
  if (!compiled) return RulesRefusal{K::Compilation, fmt::format("strategy compile error: {}", compiled.error()), {}};
  // A short-only document runs (as on the command line); one with no entry on either side never opens a position.
  if (!has_simple_entry(*rules))
    return RulesRefusal{K::Schema,
                        "strategy has no entry rules: pass graph-style `entry_rules` or simple-style `entry_long` / "
                        "`entry_short` at the top level of the request body",
                        {}};
  // An absolute level beyond every price of the data can never fire (a percentage written as a price, most often).
  for (std::string& w : unreachable_bracket_levels(*rules, bars)) plan.warnings.push_back(std::move(w));
  // What the simple format would leave unread runs without it: said, as the run says it, not refused.
  nlohmann::json as_sent;
  if (!r.rendering_keys.empty()) {
    as_sent = r.doc;
    for (const std::string& key : r.rendering_keys) as_sent.erase(key);
  }
  if (auto inspection = inspect_simple_rules(r.rendering_keys.empty() ? r.doc : as_sent))
    plan.key_warnings = std::move(inspection->warnings);
  else
    plan.key_warnings.push_back(std::move(inspection.error()));
  // A condition naming no column never fires: said as the run says it (nothing to check without a dataset).
  if (rows.count > 0 && rows.table)
    if (const std::vector<std::string> known = dataset_columns(*rows.table); !known.empty())
      plan.name_warnings = condition_name_warnings(*compiled, known);
  plan.simple_rules = std::move(*compiled);
  return std::nullopt;
}

}  // namespace

std::expected<RulesRunPlan, RulesRefusal> plan_rules_run(std::span<const Bar> bars, FeatureRowsView rows,
                                                         const EngineConfig& config, const nlohmann::json& payload,
                                                         const DocumentSource* source) {
  using K = RulesRefusalKind;
  auto refused = [](K kind, std::string message) { return std::unexpected(RulesRefusal{kind, std::move(message), {}}); };
  if (auto e = wrapper_setting_refusal(payload)) return refused(K::Settings, std::move(*e));
  RulesRunPlan plan;
  plan.normalized = normalize_strategy_payload(payload);
  const nlohmann::json& doc = plan.normalized;
  // The reader would take an array field by field, which the run refuses to run as a strategy nobody wrote; the run
  // refuses a string, a number or null as it refuses an array, before reading any of it.
  if (!doc.is_object())
    return refused(K::Schema,
                   "strategy must be a JSON object: pass graph-style `entry_rules` or simple-style `entry_long` / "
                   "`entry_short` at the top level of the request body");
  const JsonValue* sent = sent_value(source, wraps_document(payload));
  // Written in its sender's order, the document is read as the command line reads its file: key by key in that
  // order, so the first fault found is the first one written.
  plan.text = to_json_in_order(doc, sent);
  plan.graph = doc.contains("entry_rules");
  const auto ordered = parse_json(plan.text);
  if (!ordered) return refused(K::Syntax, fmt::format("strategy parse error: {}", ordered.error().text_with_path()));
  const PlanReading reading{*ordered, doc, sent, source && source->own_writing, plan.graph,
                            source ? std::span<const std::string>(source->rendering_keys)
                                   : std::span<const std::string>()};
  if (auto e = plan.graph ? plan_graph(plan, reading, config, rows) : plan_simple(plan, reading, config, bars, rows))
    return std::unexpected(std::move(*e));
  return plan;
}

std::optional<std::string> failure_summary_refusal(const BacktestResult& result) {
  for (const auto& [name, value] : result.metrics) {
    auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
      if (!std::string_view(name).starts_with(prefix)) return std::nullopt;
      return std::string_view(name).substr(prefix.size());
    };
    if (auto t = after("compile_error:")) return fmt::format("strategy compile error: {}", *t);
    if (auto t = after("json_error:")) return fmt::format("strategy parse error: {}", *t);
    if (auto t = after("graph_strategy_parse_error:")) return fmt::format("strategy parse error: {}", *t);
    if (auto t = after("features_read_error:")) return fmt::format("feature rows could not be read: {}", *t);
    if (name == "features_size_mismatch")
      return std::string("the feature rows and the bars differ in count, so the strategy was not run");
    // Beside a run's own figures this is advice; alone it is the summary of a document that did not run.
    if (auto t = after("rules_warning:"); t && result.metrics.size() == 1 && result.trades.empty())
      return std::string(*t);
  }
  return std::nullopt;
}

std::expected<SnapshotRunResult, std::string> run_rules_on_snapshot(std::span<const Bar> bars, FeatureRowsView rows,
                                                                    const EngineConfig& config,
                                                                    std::optional<std::span<const Bar>> intrabar,
                                                                    const nlohmann::json& payload,
                                                                    const DocumentSource* source) {
  auto plan = plan_rules_run(bars, rows, config, payload, source);
  if (!plan) return std::unexpected(std::move(plan.error().message));
  SnapshotRunResult out;
  out.document_warnings = plan->document_warnings();
  out.normalized = std::move(plan->normalized);
  const EngineConfig& settings = plan->settings;
  const ReportCosts costs = report_costs_of(settings);
  const std::string& text = plan->text;
  const bool graph = plan->graph;
  std::vector<std::string> warnings = std::move(plan->warnings);
  if (!charges_costs(settings)) warnings.emplace_back(kZeroCostWarning);
  // The simple run says its own (it is the command line's run too); the graph run reads no unknown key to say.
  if (graph) out.rule_warnings = std::move(plan->key_warnings);

  BaseTradingEngine engine = make_engine(settings);

  const auto t0 = Clock::now();
  // The server runs strategies by the thousand (windows, sweep rows): the rules' console advice stays unprinted.
  BacktestResult result = graph ? run_with_graph_strategy_rules(engine, bars, rows, text, intrabar)
                                : run_with_json_rules(engine, bars, rows, text, intrabar,
                                                      RuleWarnings::quiet(&out.rule_warnings));
  const auto t1 = Clock::now();
  if (auto e = failure_summary_refusal(result)) return std::unexpected(std::move(*e));
  out.unchecked_exits = engine.unchecked_exit_bars;
  if (auto w = unchecked_exits_warning(out.unchecked_exits)) warnings.push_back(std::move(*w));
  DashboardGeneratorCli gen{costs.initial_capital, costs.commission, costs.slippage, settings.contract_size,
                            intrabar.has_value()};
  out.document = gen.generate_dashboard(std::move(result), bars, intrabar, "dashboard");
  auto& w = out.document.exit_diagnostics.warnings;
  w.insert(w.end(), std::make_move_iterator(warnings.begin()), std::make_move_iterator(warnings.end()));
  const auto t2 = Clock::now();
  out.engine_time = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0);
  out.build_time = std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1);
  return out;
}

std::string new_strategy_event(const DashboardResultCli& doc, const nlohmann::json& normalized) {
  // Keys in byte order: metrics, rules, type; inside metrics: sharpe, total_return, trades, win_rate.
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("metrics");
  w.begin_object();
  w.field("sharpe", doc.performance_metrics.sharpe_ratio);
  w.field("total_return", doc.performance_metrics.total_return);
  w.field("trades", doc.trade_statistics.total_trades);
  w.field("win_rate", doc.trade_statistics.win_rate);
  w.end_object();
  w.field("rules", normalized);
  w.field("type", "NEW_STRATEGY");
  w.end_object();
  return out;
}

std::expected<std::string, std::string> archive_backtest_report(AppStateCli& state, const DashboardResultCli& doc, const nlohmann::json& normalized,
                                    const ReportCosts& costs, const LoadedDataset& snapshot) {
  const std::optional<std::string>& path = snapshot.path;
  const std::optional<DatasetProvenance>& provenance = snapshot.provenance;

  const std::string name = auto_report_name(normalized, costs);
  const auto hash = provenance_hash(provenance);

  auto matches = [&](const Report& r) {
    if (r.pinned || r.kind != "backtest" || r.name != name || r.dataset_path != path) return false;
    if (r.strategy_config != normalized) return false;
    if (r.costs) {
      // A setting the report did not record (archived before it was) is no difference; a recorded one must agree.
      if (!same_recorded_settings(recorded_overrides(*r.costs), recorded_overrides(costs))) return false;
    } else if (!(std::fabs(costs.commission) < 1e-15) || !(std::fabs(costs.slippage) < 1e-15)) {
      return false;
    }
    return provenance_hash(r.provenance) == hash;
  };

  RunReport run;
  run.kind = "backtest";
  run.name = name;
  run.dataset_path = path;
  run.provenance = provenance;
  run.strategy_config = normalized;
  run.figures = run_figures_of(doc);

  // The same run archived before is refreshed in place and moves to the front; anything else is a new report.
  auto archive = [&](std::vector<Report>& reports) -> std::expected<std::string, std::string> {
    Report r;
    if (auto it = std::find_if(reports.begin(), reports.end(), matches); it != reports.end()) {
      r = std::move(*it);
      reports.erase(it);
      refresh_from_run(r, std::move(run));
      r.last_verified.reset();
    } else {
      r = report_from_run(make_report_id(), std::move(run));
    }
    r.exit_diagnostics = doc.exit_diagnostics;
    r.costs = costs;
    std::string id = r.id;
    reports.insert(reports.begin(), std::move(r));
    return id;
  };
  return change_reports(state.reports, reports_file_path(state.store), ReportsCap::Apply, archive,
                        [](const ReportsNotSaved& failure) { return failure.message; });
}

std::expected<std::shared_ptr<const DashboardResultCli>, std::string> run_rules_into_dashboard(
    AppStateCli& state, const nlohmann::json& payload, bool archive, RulesRunData data, const DocumentSource* source) {
  auto run = run_rules_into_dashboard_with_report(state, payload, archive, std::move(data), source);
  if (!run) return std::unexpected(std::move(run.error()));
  return std::move(run->document);
}

std::expected<DashboardRun, std::string> run_rules_into_dashboard_with_report(AppStateCli& state,
                                                                              const nlohmann::json& payload,
                                                                              bool archive, RulesRunData data,
                                                                              const DocumentSource* source) {
  if (auto e = wrapper_setting_refusal(payload)) return std::unexpected(std::move(*e));
  std::shared_ptr<const LoadedDataset> snap = data.snapshot ? data.snapshot : state.dataset();
  if (!snap || !snap->engine_config) return std::unexpected("No dataset loaded");
  const std::span<const Bar> bars = data.bars ? *data.bars : std::span<const Bar>(snap->bars);
  const FeatureRowsView rows = data.rows ? *data.rows : FeatureRowsView(snap->features);
  std::optional<std::span<const Bar>> intrabar;
  if (snap->intrabar_bars) intrabar = std::span<const Bar>(*snap->intrabar_bars);

  const EngineConfig& config = data.config ? *data.config : *snap->engine_config;
  auto run = run_rules_on_snapshot(bars, rows, config, intrabar, payload, source);
  if (!run) return std::unexpected(std::move(run.error()));
  const ReportCosts costs = resolve_run_costs(run->normalized, config);

  const auto t0 = Clock::now();
  auto doc = std::make_shared<const DashboardResultCli>(std::move(run->document));
  {
    std::lock_guard lock(state.current_result.mu);
    state.current_result.value = doc;
  }
  const auto clone = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
  write_log_lines(stdout, fmt::format("⏱  backtest phases: engine={} dashboard={} state_clone={} (trades={})\n",
                                      whole_unit(run->engine_time), whole_unit(run->build_time), whole_unit(clone),
                                      doc->trade_statistics.total_trades));
  state.events_tx.send(new_strategy_event(*doc, run->normalized));
  DashboardRun out{doc, std::nullopt, std::nullopt, std::move(run->rule_warnings), std::move(run->document_warnings)};
  if (archive) {
    auto archived = archive_backtest_report(state, *doc, run->normalized, costs, *snap);
    if (archived)
      out.report_id = std::move(*archived);
    else
      out.archive_error = std::move(archived.error());
  }
  return out;
}

Reply run_backtest_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<nlohmann::json>(req);
  if (!body) return refuse(body.error());
  for (std::string& key : keys_beside_document(*body)) req.unread_keys.push_back(std::move(key));
  auto source = sent_document(req);
  return Reply::blocking([state, payload = std::move(*body), source = std::move(source)]() -> HttpResponse {
    write_log_lines(stdout, fmt::format("🚀 Received remote backtest request: {}\n", to_json(payload)));
    const auto start = Clock::now();
    auto run = run_rules_into_dashboard_with_report(*state, payload, true, {}, source ? &*source : nullptr);
    if (!run) {
      write_log_lines(stdout, fmt::format("⚠️ Remote backtest rejected: {}\n", run.error()));
      return error_envelope(200, run.error());
    }
    // The run itself stands (it is the current result), but a report the user would look for later is not there:
    // that is the route's failure, never a silent success.
    if (run->archive_error)
      return error_envelope(500, report_not_archived("Backtest", *run->archive_error));
    write_log_lines(stdout, fmt::format("✅ Remote backtest completed in {}\n",
                                        format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            Clock::now() - start))));
    const DashboardResultCli compact = compact_for_transport(*run->document, kDefaultMaxPoints);
    if (run->rule_warnings.empty()) return success_envelope(compact);
    // The warnings stand beside the document's own keys, so a reader of the document sees nothing new.
    std::string data = to_json(compact);
    data.pop_back();
    data += ",\"warnings\":";
    data += to_json(run->rule_warnings);
    data += '}';
    return success_envelope_raw(data);
  });
}

}  // namespace zeph
