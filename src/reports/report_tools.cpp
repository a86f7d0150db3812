// Decisions of the report routes. Every free-form document is a generic value, so its keys come out sorted.
#include "reports/report_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "base/json_writer.h"
#include "reports/reports_store.h"

namespace zeph {
namespace {

using json = nlohmann::json;

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

const char* validity_warning(std::string_view v) {
  if (v == "rejected") return "marked rejected — treat as negative evidence only";
  if (v == "historical") return "no feature-spec hash — may not match current canonical pipeline";
  if (v == "invalidated_feature_drift") return "feature pipeline drifted — do not promote; re-run on current dataset";
  return nullptr;
}

// The research summary's keys, in byte order.
constexpr std::array<const char*, 9> kResearchKeysSorted{
    "evaluation_window", "frozen_parameters",   "kind",    "method",           "monte_carlo_pass",
    "pattern_id",        "robustness_complete", "verdict", "walk_forward_pass"};

void write_research_summary(JsonWriter& w, const json& research) {
  w.begin_object();
  for (const char* k : kResearchKeysSorted) {
    w.key(k);
    auto it = research.is_object() ? research.find(k) : research.end();
    if (research.is_object() && it != research.end())
      w.value(*it);
    else
      w.null();
  }
  w.end_object();
}

template <class T>
void opt_field(JsonWriter& w, std::string_view k, const std::optional<T>& v) {
  w.key(k);
  if (v)
    w.value(*v);
  else
    w.null();
}

void write_provenance_sorted(JsonWriter& w, const DatasetProvenance& p) {
  w.begin_object();
  w.field("columns", p.columns);
  opt_field(w, "dataset_sha256", p.dataset_sha256);
  opt_field(w, "feature_spec_hash", p.feature_spec_hash);
  opt_field(w, "feature_spec_version", p.feature_spec_version);
  opt_field(w, "first_timestamp", p.first_timestamp);
  opt_field(w, "generator_sha256", p.generator_sha256);
  opt_field(w, "last_timestamp", p.last_timestamp);
  opt_field(w, "metadata_path", p.metadata_path);
  w.field("row_count", p.row_count);
  w.end_object();
}

// The agent view, keys in byte order, written straight to text: an archive of thousands of reports never becomes
// a tree of generic values.
void write_agent_view(JsonWriter& w, const Report& r, const std::vector<std::string_view>* linked) {
  w.begin_object();
  w.field("created_at", r.created_at);
  opt_field(w, "dataset_name", r.dataset_name);
  opt_field(w, "dataset_path", r.dataset_path);
  w.field("id", r.id);
  w.field("kind", r.kind);
  w.key("linked_hypothesis_ids");
  w.begin_array();
  if (linked)
    for (std::string_view h : *linked) w.value(h);
  w.end_array();
  w.field("max_dd", r.max_dd);
  w.field("name", r.name);
  w.field("pinned", r.pinned);
  w.key("provenance");
  if (r.provenance)
    write_provenance_sorted(w, *r.provenance);
  else
    w.null();
  w.key("research");
  if (r.research)
    write_research_summary(w, *r.research);
  else
    w.null();
  w.field("return_pct", r.return_pct);
  opt_field(w, "risk_of_ruin", r.risk_of_ruin);
  w.field("sharpe", r.sharpe);
  w.key("strategy_config");
  w.value(r.strategy_config);
  w.field("trades", r.trades);
  w.field("validity", r.validity);
  w.key("validity_warning");
  if (const char* warning = validity_warning(r.validity))
    w.value(warning);
  else
    w.null();
  opt_field(w, "wfe", r.wfe);
  w.field("win_rate", r.win_rate);
  w.end_object();
}

}  // namespace

std::optional<std::int64_t> evaluation_window_start(const Report& report) {
  if (!report.research || !report.research->is_object()) return std::nullopt;
  auto w = report.research->find("evaluation_window");
  if (w == report.research->end() || !w->is_object()) return std::nullopt;
  auto s = w->find("start_timestamp");
  if (s == w->end()) return std::nullopt;
  if (s->is_number_unsigned()) {
    const auto u = s->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (s->is_number_integer()) return s->get<std::int64_t>();
  return std::nullopt;
}

std::size_t window_index(std::span<const Bar> bars, std::optional<std::int64_t> start) {
  if (!start) return 0;
  auto it = std::partition_point(bars.begin(), bars.end(), [&](const Bar& b) { return b.timestamp < *start; });
  return static_cast<std::size_t>(it - bars.begin());
}

bool is_report_validity(std::string_view v) {
  return v == "historical" || v == "valid_current_pipeline" || v == "rejected" || v == "promoted" ||
         v == "invalidated_feature_drift";
}

std::optional<int> refuse_report_patch(const Report& report, const ReportPatch& patch) {
  if (!patch.validity) return std::nullopt;
  if (!is_report_validity(*patch.validity)) return 400;
  if (*patch.validity == "promoted" && report.validity == "invalidated_feature_drift") return 409;
  return std::nullopt;
}

void apply_report_patch(Report& report, ReportPatch patch) {
  if (patch.pinned) report.pinned = *patch.pinned;
  if (patch.name) report.name = std::move(*patch.name);
  if (patch.wfe) report.wfe = *patch.wfe;
  if (patch.risk_of_ruin) report.risk_of_ruin = *patch.risk_of_ruin;
  // A null wfa_details keeps the stored value, like every other null of the patch.
  if (patch.wfa_details && !patch.wfa_details->is_null()) report.wfa_details = std::move(*patch.wfa_details);
  if (patch.validity) report.validity = std::move(*patch.validity);
}

void write_reports_inventory(JsonWriter& w, const std::vector<Report>& reports, const ReportLinkMap& links) {
  constexpr std::size_t kWarningCap = 25;
  // Hygiene comes first in byte order, so the counts are taken before the views are written.
  std::vector<const std::vector<std::string_view>*> linked_of(reports.size(), nullptr);
  std::map<std::string_view, std::uint64_t> by_validity;
  std::uint64_t linked_count = 0, pinned = 0, unpinned_unlinked = 0;
  std::size_t flagged = 0;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const Report& r = reports[i];
    ++by_validity[r.validity];
    auto l = links.find(r.id);
    if (l != links.end()) linked_of[i] = &l->second;
    if (l != links.end() && !l->second.empty()) ++linked_count;
    if (r.pinned) ++pinned;
    if (!r.pinned && l == links.end()) ++unpinned_unlinked;
    if (validity_warning(r.validity)) ++flagged;
  }
  w.begin_object();
  w.key("hygiene");
  w.begin_object();
  w.key("by_validity");
  w.begin_object();
  for (const auto& [v, n] : by_validity) w.field(v, n);
  w.end_object();
  w.field("cleanup_hint",
          "Use prune_garbage_reports to remove weak/duplicate/unlinked unpinned rows; pin or link hypotheses first "
          "for keepers.");
  w.field("hypothesis_linked", linked_count);
  w.field("pinned", pinned);
  w.field("total", static_cast<std::uint64_t>(reports.size()));
  w.field("unpinned_unlinked", unpinned_unlinked);
  w.key("warnings");
  w.begin_array();
  std::size_t shown = 0;
  for (const Report& r : reports) {
    if (shown == kWarningCap) break;
    if (const char* warning = validity_warning(r.validity)) {
      w.value(fmt::format("{} ({}): {}", r.id, r.validity, warning));
      ++shown;
    }
  }
  if (flagged > kWarningCap) w.value(fmt::format("…and {} more validity warnings", flagged - kWarningCap));
  w.end_array();
  w.end_object();
  w.key("reports");
  w.begin_array();
  for (std::size_t i = 0; i < reports.size(); ++i) write_agent_view(w, reports[i], linked_of[i]);
  w.end_array();
  w.end_object();
}

json enrich_reports_for_agents(const std::vector<Report>& reports, const ReportLinkMap& links) {
  std::string text;
  JsonWriter w(text);
  write_reports_inventory(w, reports, links);
  return json::parse(text);
}

PruneThresholds prune_thresholds(const PruneGarbageRequest& request) {
  PruneThresholds t;
  if (request.min_sharpe) t.min_sharpe = *request.min_sharpe;
  if (request.min_return_pct) t.min_return_pct = *request.min_return_pct;
  if (request.min_trades) t.min_trades = *request.min_trades;
  return t;
}

std::string report_dedup_key(const Report& report) {
  std::string key;
  if (report.provenance && report.provenance->dataset_sha256)
    key = *report.provenance->dataset_sha256;
  else if (report.dataset_path)
    key = *report.dataset_path;
  else
    key = "unknown";
  key += ':';
  try {
    JsonWriter w(key);
    w.value(report.strategy_config);
  } catch (...) {
    // A document the writer cannot write keys as the empty strategy text.
  }
  return key;
}

PrunePlan plan_report_prune(const std::vector<Report>& reports, const LinkedReportIds& linked,
                            const PruneThresholds& t) {
  PrunePlan plan;
  plan.kept.reserve(reports.size());
  std::unordered_set<std::string> seen;
  seen.reserve(reports.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const Report& r = reports[i];
    const bool cited = linked.contains(r.id);
    const bool protected_ = r.pinned || cited;
    if (r.pinned) ++plan.preserved_pinned;
    if (cited) plan.preserved_linked.push_back(r.id);
    std::string key = report_dedup_key(r);
    if (seen.contains(key)) {
      if (protected_)
        plan.kept.push_back(i);
      else
        plan.duplicates.push_back(r.id);
      continue;
    }
    if (!protected_) {
      if (r.validity == "invalidated_feature_drift") {
        plan.feature_drift.push_back(r.id);
        continue;
      }
      // Comparisons with NaN are false, so a metric that is not a number never fails its test.
      if (r.sharpe <= t.min_sharpe || r.return_pct <= t.min_return_pct || r.trades < t.min_trades) {
        plan.bad_metrics.push_back(r.id);
        continue;
      }
    }
    seen.insert(std::move(key));
    plan.kept.push_back(i);
  }
  return plan;
}

json prune_answer(const PrunePlan& plan, std::size_t before, const PruneThresholds& t, bool dry_run) {
  json out = json::object();
  out["dry_run"] = dry_run;
  out["removed_ids"] = {
      {"duplicates", plan.duplicates}, {"bad_metrics", plan.bad_metrics}, {"feature_drift", plan.feature_drift}};
  out["total_removed"] = static_cast<std::uint64_t>(before - plan.kept.size());
  out["preserved_pinned"] = plan.preserved_pinned;
  out["preserved_hypothesis_linked"] = plan.preserved_linked;
  out["remaining"] = static_cast<std::uint64_t>(plan.kept.size());
  out["thresholds"] = {
      {"min_sharpe", t.min_sharpe}, {"min_return_pct", t.min_return_pct}, {"min_trades", t.min_trades}};
  return out;
}

json drift_stamp(const Report& report, bool costs_known, const std::expected<RerunFigures, std::string>& run,
                 std::int64_t at) {
  json stamp = json::object();
  stamp["at"] = at;
  stamp["costs_known"] = costs_known;
  if (!run) {
    stamp["drift"] = "broken";
    stamp["reason"] = run.error();
    return stamp;
  }
  const RerunFigures& f = *run;
  const double archived_trades = static_cast<double>(report.trades);
  const double fresh_trades = static_cast<double>(std::max<std::int64_t>(f.trades, 0));
  const double rel = std::fabs(f.return_pct - report.return_pct) / std::max(std::fabs(report.return_pct), 2.0);
  const double scale = costs_known ? 1.0 : 2.5;
  std::string verdict = "stable";
  if (fresh_trades == 0.0 && report.trades > 0)
    verdict = "broken";
  else if (rel > 0.1 * scale || std::fabs(f.sharpe - report.sharpe) > 0.15 * scale ||
           std::fabs(fresh_trades - archived_trades) / std::max(archived_trades, 1.0) > 0.1 * scale)
    verdict = "drifted";
  stamp["drift"] = verdict;
  stamp["return_pct"] = number_or_null(f.return_pct);
  stamp["sharpe"] = number_or_null(f.sharpe);
  stamp["trades"] = std::max<std::int64_t>(f.trades, 0);
  stamp["rel_return_diff"] = number_or_null(rel);
  return stamp;
}

json drift_entry(const Report& report, const json& stamp) {
  json e = json::object();
  e["id"] = report.id;
  e["name"] = report.name;
  e["drift"] = stamp.at("drift");
  e["costs_known"] = stamp.value("costs_known", false);
  e["archived"] = {{"return_pct", number_or_null(report.return_pct)},
                   {"sharpe", number_or_null(report.sharpe)},
                   {"trades", report.trades}};
  if (stamp.contains("return_pct"))
    e["fresh"] = {{"return_pct", stamp["return_pct"]}, {"sharpe", stamp["sharpe"]}, {"trades", stamp["trades"]}};
  else
    e["fresh"] = nullptr;
  return e;
}

}  // namespace zeph

namespace zeph {

std::size_t apply_unpinned_cap_sparing(std::vector<Report>& reports, std::size_t spared) {
  const std::size_t others_allowed = reports[spared].pinned ? kMaxUnpinnedReports : kMaxUnpinnedReports - 1;
  std::size_t unpinned_others = 0, out = 0, new_index = 0;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    bool keep = reports[i].pinned || i == spared;
    if (!keep && unpinned_others < others_allowed) {
      ++unpinned_others;
      keep = true;
    }
    if (!keep) continue;
    if (i == spared) new_index = out;
    if (out != i) reports[out] = std::move(reports[i]);
    ++out;
  }
  reports.resize(out);
  return new_index;
}

}  // namespace zeph
