// What the report routes decide, free of the server: the request records, the evaluation window of a re-run, the
// patch check, the agents' inventory, the prune pass and the drift verdict. Pure functions, testable alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json_reader.h"
#include "engine/bar.h"
#include "reports/report.h"

namespace zeph {

// ---- request bodies ----

struct ReportCreate {
  std::optional<std::string> name;
  nlohmann::json strategy_config;
  std::optional<std::string> dataset_path;
  std::optional<std::string> dataset_name;
  std::optional<double> return_pct;
  std::optional<double> sharpe;
  std::optional<double> max_dd;
  std::optional<std::uint64_t> trades;
  std::optional<double> win_rate;
  std::optional<double> wfe;
};
template <>
struct JsonRecord<ReportCreate> {
  static constexpr std::string_view name = "ReportCreate";
  static constexpr auto fields = std::make_tuple(
      json_field("name", &ReportCreate::name), json_field("strategy_config", &ReportCreate::strategy_config),
      json_field("dataset_path", &ReportCreate::dataset_path, JsonDefault),
      json_field("dataset_name", &ReportCreate::dataset_name, JsonDefault),
      json_field("return_pct", &ReportCreate::return_pct, JsonDefault),
      json_field("sharpe", &ReportCreate::sharpe, JsonDefault),
      json_field("max_dd", &ReportCreate::max_dd, JsonDefault),
      json_field("trades", &ReportCreate::trades, JsonDefault),
      json_field("win_rate", &ReportCreate::win_rate, JsonDefault), json_field("wfe", &ReportCreate::wfe, JsonDefault));
};

struct ReportPatch {
  std::optional<bool> pinned;
  std::optional<std::string> name;
  std::optional<double> wfe;
  std::optional<double> risk_of_ruin;
  std::optional<nlohmann::json> wfa_details;
  std::optional<std::string> validity;
};
template <>
struct JsonRecord<ReportPatch> {
  static constexpr std::string_view name = "ReportPatch";
  static constexpr auto fields = std::make_tuple(json_field("pinned", &ReportPatch::pinned, JsonDefault),
                                                 json_field("name", &ReportPatch::name, JsonDefault),
                                                 json_field("wfe", &ReportPatch::wfe, JsonDefault),
                                                 json_field("risk_of_ruin", &ReportPatch::risk_of_ruin, JsonDefault),
                                                 json_field("wfa_details", &ReportPatch::wfa_details, JsonDefault),
                                                 json_field("validity", &ReportPatch::validity, JsonDefault));
};

struct LinkReportHypothesisRequest {
  std::string hypothesis_id;
};
template <>
struct JsonRecord<LinkReportHypothesisRequest> {
  static constexpr std::string_view name = "LinkReportHypothesisRequest";
  static constexpr auto fields =
      std::make_tuple(json_field("hypothesis_id", &LinkReportHypothesisRequest::hypothesis_id));
};

struct PruneGarbageRequest {
  std::optional<double> min_sharpe;
  std::optional<double> min_return_pct;
  std::optional<std::uint64_t> min_trades;
  bool dry_run = false;
};
template <>
struct JsonRecord<PruneGarbageRequest> {
  static constexpr std::string_view name = "PruneGarbageRequest";
  static constexpr auto fields = std::make_tuple(json_field("min_sharpe", &PruneGarbageRequest::min_sharpe),
                                                 json_field("min_return_pct", &PruneGarbageRequest::min_return_pct),
                                                 json_field("min_trades", &PruneGarbageRequest::min_trades),
                                                 json_field("dry_run", &PruneGarbageRequest::dry_run, JsonDefault));
};

struct ReportsVerifyRequest {
  std::optional<std::vector<std::string>> ids;
};
template <>
struct JsonRecord<ReportsVerifyRequest> {
  static constexpr std::string_view name = "ReportsVerifyRequest";
  static constexpr auto fields = std::make_tuple(json_field("ids", &ReportsVerifyRequest::ids, JsonDefault));
};

// ---- re-runs ----

// research."evaluation_window"."start_timestamp" when it is an integer in the signed 64-bit range.
std::optional<std::int64_t> evaluation_window_start(const Report& report);
// Bars strictly before `start` (bars ascend); 0 without a start.
std::size_t window_index(std::span<const Bar> bars, std::optional<std::int64_t> start);

// ---- patch ----

bool is_report_validity(std::string_view v);
// The bare status that refuses the patch (400 unknown validity, 409 promoting a drifted report), if any.
std::optional<int> refuse_report_patch(const Report& report, const ReportPatch& patch);
void apply_report_patch(Report& report, ReportPatch patch);

// ---- inventory ----

// Report id -> ids of the hypotheses that cite it, one entry per citation. Views into the hypotheses.
using ReportLinkMap = std::unordered_map<std::string_view, std::vector<std::string_view>>;

template <class H>
ReportLinkMap report_link_map(const std::vector<H>& hypotheses) {
  ReportLinkMap links;
  for (const H& h : hypotheses)
    for (const std::string& rid : h.report_ids) links[rid].push_back(h.id);
  return links;
}

// The inventory document written straight to compact text (keys in byte order); the handler's road.
void write_reports_inventory(JsonWriter& w, const std::vector<Report>& reports, const ReportLinkMap& links);
// The same document as a generic value.
nlohmann::json enrich_reports_for_agents(const std::vector<Report>& reports, const ReportLinkMap& links);
template <class H>
nlohmann::json enrich_reports_for_agents(const std::vector<Report>& reports, const std::vector<H>& hypotheses) {
  return enrich_reports_for_agents(reports, report_link_map(hypotheses));
}

// ---- prune ----

struct PruneThresholds {
  double min_sharpe = 0.2;
  double min_return_pct = 0.0;
  std::uint64_t min_trades = 5;
};
PruneThresholds prune_thresholds(const PruneGarbageRequest& request);

using LinkedReportIds = std::unordered_set<std::string_view>;

template <class H>
LinkedReportIds linked_report_ids(const std::vector<H>& hypotheses) {
  LinkedReportIds ids;
  for (const H& h : hypotheses)
    for (const std::string& rid : h.report_ids) ids.insert(rid);
  return ids;
}

struct PrunePlan {
  std::vector<std::size_t> kept;  // indices into the reports, in stored order
  std::vector<std::string> duplicates, bad_metrics, feature_drift, preserved_linked;
  std::uint64_t preserved_pinned = 0;
};

// The dataset-and-strategy key: "{dataset identity}:{compact strategy JSON}".
std::string report_dedup_key(const Report& report);
PrunePlan plan_report_prune(const std::vector<Report>& reports, const LinkedReportIds& linked,
                            const PruneThresholds& t);
// The answer written straight to text (keys in byte order); the handler's road.
void write_prune_answer(JsonWriter& w, const PrunePlan& plan, std::size_t before, const PruneThresholds& t,
                        bool dry_run);
// The same answer as a generic value.
nlohmann::json prune_answer(const PrunePlan& plan, std::size_t before, const PruneThresholds& t, bool dry_run);

// ---- drift ----

struct RerunFigures {
  double return_pct = 0.0;  // percent
  double sharpe = 0.0;
  std::int64_t trades = 0;
};

// The verification stamp of one re-run (its "drift" is the verdict).
nlohmann::json drift_stamp(const Report& report, bool costs_known, const std::expected<RerunFigures, std::string>& run,
                           std::int64_t at);
// The result entry of one re-run, from its stamp.
nlohmann::json drift_entry(const Report& report, const nlohmann::json& stamp);

}  // namespace zeph

namespace zeph {

// The unpinned cap after a patch: the patched report (at `spared`) always stays, so the 200 unpinned are it and the
// first 199 others in list order. Returns the patched report's new index.
std::size_t apply_unpinned_cap_sparing(std::vector<Report>& reports, std::size_t spared);

}  // namespace zeph
