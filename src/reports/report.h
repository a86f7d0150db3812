// The archived result of one research run (backtest, sweep summary, RL training, pattern experiment): the record,
// its reader (object or positional array), its three writers with one set of omission rules, and its ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "data/provenance.h"
#include "engine/engine_settings.h"
#include "reports/exit_diagnostics.h"
#include "reports/rl_model.h"

namespace zeph {

// Every setting the run was executed with that reports record (the settings table's "recorded" ones), as its
// creator gave them to the engine, so that open, equity and verify re-run the run that was archived. Reports
// archived before hold only capital, commission and slippage: the others are then absent, and a re-run takes the
// loaded dataset's.
struct ReportCosts {
  ReportCosts() = default;
  // Capital and costs alone: what reports archived before recorded, and all that an RL training reads.
  ReportCosts(double capital, double commission_rate, double slippage_rate)
      : initial_capital(capital), commission(commission_rate), slippage(slippage_rate) {}

  double initial_capital = 0.0;
  double commission = 0.0;
  double slippage = 0.0;
  // Every other recorded setting, under its key after these three in the table's order; absent when the report
  // was archived before it was recorded. A timing name that names no timing reads as absent.
  EngineOverrides recorded;

  bool operator==(const ReportCosts&) const = default;
};
// The record of a run executed with `used`.
ReportCosts report_costs_of(const EngineConfig& used);
// The recorded settings as overrides (absent ones absent); an unreadable timing text is left out.
EngineOverrides recorded_overrides(const ReportCosts& costs);

inline std::string default_report_kind() { return "backtest"; }
inline std::string default_report_validity() { return "historical"; }

struct Report {
  std::string id;
  std::string name;
  std::int64_t created_at = 0;  // Unix seconds
  bool pinned = false;
  std::optional<std::string> dataset_path;
  std::optional<std::string> dataset_name;
  std::optional<DatasetProvenance> provenance;
  std::string validity = default_report_validity();
  std::optional<ExitDiagnosticsCli> exit_diagnostics;
  std::optional<nlohmann::json> wfa_details;
  std::optional<nlohmann::json> research;  // written only when present
  nlohmann::json strategy_config;          // required on read; null allowed
  double return_pct = 0.0;
  double sharpe = 0.0;
  double max_dd = 0.0;
  std::uint64_t trades = 0;
  double win_rate = 0.0;
  std::optional<double> wfe;
  std::optional<double> risk_of_ruin;
  std::string kind = default_report_kind();
  std::optional<RlModel> rl_model;
  std::optional<ReportCosts> costs;             // written only when present
  std::optional<nlohmann::json> last_verified;  // written only when present

  bool operator==(const Report&) const = default;
};

template <>
struct JsonRecord<ReportCosts> {
  static constexpr std::string_view name = "ReportCosts";
  static constexpr auto fields =
      std::make_tuple(json_field("initial_capital", &ReportCosts::initial_capital, JsonNullAsNaN),
                      json_field("commission", &ReportCosts::commission, JsonNullAsNaN),
                      json_field("slippage", &ReportCosts::slippage, JsonNullAsNaN));
  static bool read_other(ReportCosts& out, const JsonValue::Member& m, detail::ReadContext& c, bool& taken);
  static constexpr JsonForms forms = JsonForms::ObjectOrArray;
};

// The number fields read null (the writer's form of a non-finite value) as NaN, here and in the embedded records,
// so one bad metric never makes the whole store unreadable.
template <>
struct JsonRecord<Report> {
  static constexpr std::string_view name = "Report";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &Report::id), json_field("name", &Report::name), json_field("created_at", &Report::created_at),
      json_field("pinned", &Report::pinned, JsonDefault),
      json_field("dataset_path", &Report::dataset_path, JsonDefault),
      json_field("dataset_name", &Report::dataset_name, JsonDefault),
      json_field("provenance", &Report::provenance, JsonDefault),
      json_field("validity", &Report::validity, JsonDefault),
      json_field("exit_diagnostics", &Report::exit_diagnostics, JsonDefault),
      json_field("wfa_details", &Report::wfa_details, JsonDefault),
      json_field("research", &Report::research, JsonDefault), json_field("strategy_config", &Report::strategy_config),
      json_field("return_pct", &Report::return_pct, JsonDefault | JsonNullAsNaN),
      json_field("sharpe", &Report::sharpe, JsonDefault | JsonNullAsNaN),
      json_field("max_dd", &Report::max_dd, JsonDefault | JsonNullAsNaN),
      json_field("trades", &Report::trades, JsonDefault),
      json_field("win_rate", &Report::win_rate, JsonDefault | JsonNullAsNaN),
      json_field("wfe", &Report::wfe, JsonDefault), json_field("risk_of_ruin", &Report::risk_of_ruin, JsonDefault),
      json_field("kind", &Report::kind, JsonDefault), json_field("rl_model", &Report::rl_model, JsonDefault),
      json_field("costs", &Report::costs, JsonDefault),
      json_field("last_verified", &Report::last_verified, JsonDefault));
  static constexpr JsonForms forms = JsonForms::ObjectOrArray;
};

std::expected<Report, JsonError> read_report(std::string_view text);

// `max_dd` is a positive depth in percent points, like `return_pct` and `win_rate`, whoever wrote the report.
// Earlier stores held some as fractions; where the writer shows in the record, the list reader turns those into
// points: an RL report by its negative value (a fraction at or below zero), a sweep summary whose `max_dd` is its
// best row's `max_drawdown_pct` divided by 100, and a run archive (kind "backtest", with exit diagnostics, without
// a research block) unless the store marks it as written in points. The store file writes that mark,
// "max_dd_unit": "percent", on every run archive; answers never carry it.
inline constexpr std::string_view kMaxDdUnitKey = "max_dd_unit";
inline constexpr std::string_view kMaxDdUnitPoints = "percent";
bool is_run_archive(const Report& r);
std::expected<std::vector<Report>, JsonError> read_reports(std::string_view text);
// The store file's text of the list (pretty JSON): the writer's records, with the unit mark on the run archives.
std::string stored_reports_text(const std::vector<Report>& reports);

// The one writer: `research`, `costs` and `last_verified` are left out when absent, every other key is written.
// Compact and pretty text come from JsonWriter (to_json(report, layout)); the generic value has the same keys.
// Reading (read_report, read_reports) allows the store's nesting limit. The generic converters throw
// std::runtime_error naming the fault when a report nests deeper than that: they never return an empty value.
void write_json(JsonWriter& w, const ReportCosts& c);
void write_json(JsonWriter& w, const Report& r);
nlohmann::json report_to_generic(const Report& r);
nlohmann::json reports_to_generic(const std::vector<Report>& reports);

// Report ids: "rpt_<unix_ms>_<seq>". The counter starts at 0 in every process and is never stored.
inline std::atomic<std::uint64_t> REPORT_SEQ{0};
std::string make_report_id();

// The five figures every report shows, as a run gives them: percent points for the return, the drawdown and the
// win rate.
struct RunFigures {
  double return_pct = 0.0;
  double sharpe = 0.0;
  double max_dd = 0.0;  // a drawdown is a depth: a signed value keeps only its size
  std::uint64_t trades = 0;
  double win_rate = 0.0;
};

// What a run decides in the report it archives.
struct RunReport {
  std::string kind;
  std::string name;
  std::optional<std::string> dataset_path;
  std::optional<DatasetProvenance> provenance;  // of the dataset the run used
  nlohmann::json strategy_config;
  RunFigures figures;
};

// The validity of a report when it is made: "valid_current_pipeline" when its provenance names the feature-spec
// hash (the pipeline that made the features is known and can be compared at the next load), else "historical".
std::string validity_at_creation(const std::optional<DatasetProvenance>& provenance);

// A report of an earlier run of the same strategy on the same dataset, refreshed in place: it takes the run's time
// (now), name, provenance, validity and figures, and keeps its id, pin, kind, dataset, strategy and the rest.
void refresh_from_run(Report& r, RunReport run);

// A new unpinned report of a run under `id` (make_report_id(), or an id the caller fixed before): the run's kind,
// dataset path and its file name, strategy, and what refresh_from_run sets. The parts only some runs have
// (diagnostics, research, costs, model) the caller adds.
Report report_from_run(std::string id, RunReport run);

}  // namespace zeph
