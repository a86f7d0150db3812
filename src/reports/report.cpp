// Reading and writing of the Report record, and report ids.
#include "reports/report.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "base/ids.h"
#include "base/json_list_reader.h"
#include "base/path_text.h"
#include "engine/settings_registry.h"

namespace zeph {

namespace {

constexpr JsonReadOptions kStoreRead{.max_depth = kStoreJsonMaxDepth};

// The generic value comes from the compact text. A report too deep to read back is a fault to report, never an
// empty value: a caller that stored or sent the empty value would lose the report without a word.
nlohmann::json generic_or_throw(const std::string& text, std::string_view what) {
  auto g = parse_generic(text, kStoreJsonMaxDepth);
  if (!g) throw std::runtime_error(fmt::format("{} cannot be converted: {}", what, g.error().text_with_path()));
  return std::move(*g);
}

// A record of the store file: the report and the store's own unit mark beside its fields.
struct StoredReport : Report {
  std::optional<std::string> max_dd_unit;
};

template <class D, class B, class M>
constexpr JsonField<D, M> rebased(const JsonField<B, M>& f) {
  return {f.name, f.member, f.flags};
}

// The best row's `max_drawdown_pct` in a sweep summary's research block; NaN when it holds none.
double sweep_best_drawdown_pct(const nlohmann::json& summary) {
  if (!summary.is_object()) return NAN;
  auto rows = summary.find("top_rows");
  if (rows == summary.end() || !rows->is_array() || rows->empty() || !rows->front().is_object()) return NAN;
  auto dd = rows->front().find("max_drawdown_pct");
  return dd != rows->front().end() && dd->is_number() ? dd->get<double>() : NAN;
}

// Earlier writers' fractions, where the record shows who wrote it. Every test is false for a value already in
// points, so a list read twice is read the same.
void drawdown_to_points(Report& r, bool marked) {
  if (r.kind == "rl") {
    if (r.max_dd < 0.0) r.max_dd = -r.max_dd * 100.0;
  } else if (r.kind == "sweep_summary") {
    const double pct = sweep_best_drawdown_pct(r.strategy_config);
    if (pct != 0.0 && r.max_dd == pct / 100.0) r.max_dd = pct;
  } else if (!marked && is_run_archive(r)) {
    r.max_dd *= 100.0;
  }
}

}  // namespace

template <>
struct JsonRecord<StoredReport> {
  static constexpr std::string_view name = JsonRecord<Report>::name;
  static constexpr auto fields = std::tuple_cat(
      std::apply([](const auto&... f) { return std::make_tuple(rebased<StoredReport>(f)...); },
                 JsonRecord<Report>::fields),
      std::make_tuple(json_field(kMaxDdUnitKey, &StoredReport::max_dd_unit, JsonDefault)));
  static constexpr JsonForms forms = JsonRecord<Report>::forms;
};

std::expected<Report, JsonError> read_report(std::string_view text) { return read_json<Report>(text, kStoreRead); }

bool is_run_archive(const Report& r) { return r.kind == "backtest" && r.exit_diagnostics && !r.research; }

std::expected<std::vector<Report>, JsonError> read_reports(std::string_view text) {
  auto stored = read_json_list<StoredReport>(text, kStoreRead);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<Report> reports;
  reports.reserve(stored->size());
  for (StoredReport& s : *stored) {
    const bool marked = s.max_dd_unit == kMaxDdUnitPoints;
    drawdown_to_points(reports.emplace_back(std::move(static_cast<Report&>(s))), marked);
  }
  return reports;
}

namespace {

// The three settings every record holds as its own fields.
bool own_field(const SettingSpec& s) {
  return s.key == "initial_capital" || s.key == "commission" || s.key == "slippage";
}

}  // namespace

bool JsonRecord<ReportCosts>::read_other(ReportCosts& out, const JsonValue::Member& m, detail::ReadContext& c,
                                         bool& taken) {
  const SettingSpec* s = find_setting(m.key);
  taken = s && s->recorded && !own_field(*s);
  return !taken || read_setting_value(*s, m.value, out.recorded.values[setting_index(*s)], c, true);
}

void write_json(JsonWriter& w, const ReportCosts& c) {
  w.begin_object();
  w.field("initial_capital", c.initial_capital);
  w.field("commission", c.commission);
  w.field("slippage", c.slippage);
  for (const SettingSpec& s : engine_settings())
    if (const auto& v = c.recorded.values[setting_index(s)]; v && s.recorded && !own_field(s))
      w.field(s.key, setting_json(s, *v));
  w.end_object();
}

ReportCosts report_costs_of(const EngineConfig& used) {
  ReportCosts c(used.initial_capital, used.commission, used.slippage);
  c.recorded = recorded_settings(used);
  for (const SettingSpec& s : engine_settings())
    if (own_field(s)) c.recorded.values[setting_index(s)].reset();
  return c;
}

EngineOverrides recorded_overrides(const ReportCosts& c) {
  EngineOverrides o = c.recorded;
  o["initial_capital"] = c.initial_capital;
  o["commission"] = c.commission;
  o["slippage"] = c.slippage;
  return o;
}

namespace {

void write_report(JsonWriter& w, const Report& r, bool mark_unit) {
  w.begin_object();
  w.field("id", r.id);
  w.field("name", r.name);
  w.field("created_at", r.created_at);
  w.field("pinned", r.pinned);
  w.field("dataset_path", r.dataset_path);
  w.field("dataset_name", r.dataset_name);
  w.field("provenance", r.provenance);
  w.field("validity", r.validity);
  w.field("exit_diagnostics", r.exit_diagnostics);
  w.field("wfa_details", r.wfa_details);
  if (r.research) w.field("research", *r.research);
  w.field("strategy_config", r.strategy_config);
  w.field("return_pct", r.return_pct);
  w.field("sharpe", r.sharpe);
  w.field("max_dd", r.max_dd);
  w.field("trades", r.trades);
  w.field("win_rate", r.win_rate);
  w.field("wfe", r.wfe);
  w.field("risk_of_ruin", r.risk_of_ruin);
  w.field("kind", r.kind);
  w.field("rl_model", r.rl_model);
  if (r.costs) w.field("costs", *r.costs);
  if (r.last_verified) w.field("last_verified", *r.last_verified);
  if (mark_unit) w.field(kMaxDdUnitKey, kMaxDdUnitPoints);
  w.end_object();
}

}  // namespace

void write_json(JsonWriter& w, const Report& r) { write_report(w, r, false); }

std::string stored_reports_text(const std::vector<Report>& reports) {
  std::string out;
  JsonWriter w(out, JsonLayout::Pretty);
  w.begin_array();
  for (const Report& r : reports) write_report(w, r, is_run_archive(r));
  w.end_array();
  return out;
}

// Through the compact text, so the generic value can never disagree with the writers on keys or number forms.
nlohmann::json report_to_generic(const Report& r) { return generic_or_throw(to_json(r), "report " + r.id); }

nlohmann::json reports_to_generic(const std::vector<Report>& reports) {
  return generic_or_throw(to_json(reports), "report list");
}

std::string make_report_id() { return make_record_id("rpt_", REPORT_SEQ); }

std::string validity_at_creation(const std::optional<DatasetProvenance>& provenance) {
  return provenance && provenance->feature_spec_hash ? "valid_current_pipeline" : "historical";
}

void refresh_from_run(Report& r, RunReport run) {
  r.created_at = unix_seconds_now();
  r.name = std::move(run.name);
  r.validity = validity_at_creation(run.provenance);
  r.provenance = std::move(run.provenance);
  r.return_pct = run.figures.return_pct;
  r.sharpe = run.figures.sharpe;
  r.max_dd = std::fabs(run.figures.max_dd);
  r.trades = run.figures.trades;
  r.win_rate = run.figures.win_rate;
}

Report report_from_run(std::string id, RunReport run) {
  Report r;
  r.id = std::move(id);
  r.pinned = false;
  r.kind = std::move(run.kind);
  if (run.dataset_path) r.dataset_name = std::string(last_path_segment(*run.dataset_path));
  r.dataset_path = std::move(run.dataset_path);
  r.strategy_config = std::move(run.strategy_config);
  refresh_from_run(r, std::move(run));
  return r;
}

}  // namespace zeph
