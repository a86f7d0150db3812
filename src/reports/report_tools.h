// What the report routes decide, free of the server: the request records, the evaluation window of a re-run, the
// patch check, the agents' inventory, the prune pass and the drift verdict. Pure functions, testable alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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
      json_field("dataset_path", &ReportCreate::dataset_path, JsonDefault | JsonFilePath),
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
  static constexpr auto fields =
      std::make_tuple(json_field("min_sharpe", &PruneGarbageRequest::min_sharpe),
                      json_field("min_return_pct", &PruneGarbageRequest::min_return_pct),
                      json_field("min_trades", &PruneGarbageRequest::min_trades),
                      // Left out, the prune deletes: a null is no sign that the caller meant that.
                      json_field("dry_run", &PruneGarbageRequest::dry_run, JsonDefault | JsonNullRefused));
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

// Ids to dense numbers in first-insertion order, by open addressing in one table: an archive's thousands of ids cost
// one allocation, not one node each. Keys are views: the texts must outlive the index.
class IdIndex {
 public:
  static constexpr std::uint32_t npos = UINT32_MAX;

  IdIndex() = default;
  explicit IdIndex(std::size_t expected) { reserve(expected); }
  void reserve(std::size_t expected);

  static std::size_t hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
  // The number of `id`, and whether this call added it (numbered size() before the call).
  std::pair<std::uint32_t, bool> insert(std::string_view id) { return insert(id, hash(id)); }
  std::pair<std::uint32_t, bool> insert(std::string_view id, std::size_t hash);
  std::uint32_t find(std::string_view id) const { return find(id, hash(id)); }
  std::uint32_t find(std::string_view id, std::size_t hash) const;
  bool contains(std::string_view id) const { return find(id) != npos; }
  std::size_t size() const { return keys_.size(); }

 private:
  // Eight bytes a slot, so the table of a large archive stays in cache; the key is compared only on a hash match.
  struct Slot {
    std::uint32_t hash = 0;  // the hash's high half (the low bits pick the slot)
    std::uint32_t number = npos;  // npos: empty
  };
  static std::uint32_t tag(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  void grow(std::size_t slots);
  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::vector<std::pair<std::string_view, std::size_t>> keys_;  // by number: the id and its full hash
};

// Report id -> ids of the hypotheses that cite it, one entry per citation in card order. Views into the hypotheses.
class ReportLinks {
 public:
  ReportLinks() = default;
  // (report id, hypothesis id) per citation, in card order.
  explicit ReportLinks(std::span<const std::pair<std::string_view, std::string_view>> citations);
  // Empty when no card cites the report.
  std::span<const std::string_view> cited_by(std::string_view report_id) const;

 private:
  IdIndex reports_;
  std::vector<std::uint32_t> start_;  // per report number, where its citations begin; one more at the end
  std::vector<std::string_view> cited_by_;
};

template <class H>
ReportLinks report_link_map(const std::vector<H>& hypotheses) {
  std::vector<std::pair<std::string_view, std::string_view>> citations;
  for (const H& h : hypotheses)
    for (const std::string& rid : h.report_ids) citations.emplace_back(rid, h.id);
  return ReportLinks(citations);
}

// The inventory document appended to `out` as compact text (keys in byte order); the handler's road.
void write_reports_inventory(std::string& out, const std::vector<Report>& reports, const ReportLinks& links);
// The same document as a generic value.
nlohmann::json enrich_reports_for_agents(const std::vector<Report>& reports, const ReportLinks& links);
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

using LinkedReportIds = IdIndex;

template <class H>
LinkedReportIds linked_report_ids(const std::vector<H>& hypotheses) {
  std::size_t citations = 0;
  for (const H& h : hypotheses) citations += h.report_ids.size();
  LinkedReportIds ids(citations);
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
