// Reading and writing of the Report record, and report ids.
#include "reports/report.h"

#include <fmt/format.h>

#include <stdexcept>

#include "base/ids.h"
#include "base/json_list_reader.h"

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

}  // namespace

std::expected<Report, JsonError> read_report(std::string_view text) { return read_json<Report>(text, kStoreRead); }

std::expected<std::vector<Report>, JsonError> read_reports(std::string_view text) {
  return read_json_list<Report>(text, kStoreRead);
}

void write_json(JsonWriter& w, const ReportCosts& c) {
  w.begin_object();
  w.field("initial_capital", c.initial_capital);
  w.field("commission", c.commission);
  w.field("slippage", c.slippage);
  w.end_object();
}

void write_json(JsonWriter& w, const Report& r) {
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
  w.end_object();
}

// Through the compact text, so the generic value can never disagree with the writers on keys or number forms.
nlohmann::json report_to_generic(const Report& r) { return generic_or_throw(to_json(r), "report " + r.id); }

nlohmann::json reports_to_generic(const std::vector<Report>& reports) {
  return generic_or_throw(to_json(reports), "report list");
}

std::string make_report_id() { return make_record_id("rpt_", REPORT_SEQ); }

}  // namespace zeph
