// The hypothesis map: reports, families, cards and notes as nodes, their links and lineage deltas as edges, and
// the summary counts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "notebook/notebook.h"
#include "reports/report.h"

namespace zeph {

struct HypothesisMapQuery {
  std::optional<std::string> q;
  std::optional<std::string> family;
  std::optional<std::string> status;
  std::optional<std::uint64_t> limit;  // absent: 150; 0 counts as 1
  std::optional<bool> include_archived;
};

template <>
struct JsonRecord<HypothesisMapQuery> {
  static constexpr std::string_view name = "HypothesisMapQuery";
  static constexpr auto fields =
      std::make_tuple(json_field("q", &HypothesisMapQuery::q, JsonDefault),
                      json_field("family", &HypothesisMapQuery::family, JsonDefault),
                      json_field("status", &HypothesisMapQuery::status, JsonDefault),
                      json_field("limit", &HypothesisMapQuery::limit, JsonDefault | JsonUsize),
                      json_field("include_archived", &HypothesisMapQuery::include_archived, JsonDefault));
};

struct HypothesisNode {
  // Views into the lists the map was built from (and the map's family labels). The node's id ("{kind}:{id}") and
  // its metrics object are written with the map, from the record it shows: a map is built to be written once.
  std::string_view kind;  // "report", "family", "hypothesis" or "note"
  std::string_view id;    // the record's id; a family's name
  std::string_view label;
  std::string_view status;
  std::string_view family;
  const Report* report = nullptr;
  const Hypothesis* card = nullptr;
  const std::vector<std::string>* missing = nullptr;  // with `card`: its missing report ids, when it has some
  const CanvasNote* note = nullptr;
};

// Ends as kind and id ("report" and "rpt_1" read "report:rpt_1"); every view points into the lists the map was
// built from or into the map itself.
struct HypothesisEdge {
  std::string_view from_kind;
  std::string_view from_id;
  std::string_view to_kind;
  std::string_view to_id;
  std::string_view label;
  std::string_view kind;
  nlohmann::json metrics;  // null, or the lineage delta
};

struct MissingReportRefs {
  const Hypothesis* card = nullptr;
  std::vector<std::string> missing;
};

struct DriftedReport {
  const Report* report = nullptr;
  std::string drift;
};

// Counts over everything given to the map; written with its keys in byte order at every level.
struct HypothesisMapSummary {
  std::uint64_t reports = 0;
  std::uint64_t hypotheses = 0;
  std::uint64_t active_hypotheses = 0;
  std::uint64_t archived_hypotheses = 0;
  std::uint64_t notes = 0;
  std::uint64_t profitable_reports = 0;
  std::uint64_t robust_reports = 0;
  std::map<std::string, std::uint64_t> families;
  std::uint64_t shown_hypotheses = 0;
  std::uint64_t matching_hypotheses = 0;
  std::uint64_t map_limit = 0;
  std::map<std::string, std::uint64_t> hidden_by_family;
  std::map<std::string, std::uint64_t> drift_counts;  // stable, drifted, broken, unverifiable
  std::uint64_t unverified = 0;
  std::vector<DriftedReport> drifted_reports;
  std::vector<MissingReportRefs> missing_report_refs;
  std::vector<const Report*> shell_reports;
  bool ok() const { return missing_report_refs.empty() && shell_reports.empty(); }
};

void write_json(JsonWriter& w, const HypothesisMapSummary& s);

// Each card's linked-report figures, worked out as they are first read, over the report and card lists a map was
// built from.
class NotebookLineage;

// The records shown point into the lists the map was built from: write it out before those lists change.
struct HypothesisMap {
  std::vector<HypothesisNode> nodes;
  std::vector<HypothesisEdge> edges;
  std::vector<const Hypothesis*> hypotheses;
  std::vector<const CanvasNote*> notes;
  std::vector<const Report*> reports;
  HypothesisMapSummary summary;
  std::vector<std::string> report_families;  // each report's family, in store order: what family edges point at
  // The lineage figures the map weighed, for a context pack of the same lists. Filled further as it is read, so one
  // thread at a time.
  std::shared_ptr<NotebookLineage> lineage;
};

void write_json(JsonWriter& w, const HypothesisNode& n);
void write_json(JsonWriter& w, const HypothesisEdge& e);
void write_json(JsonWriter& w, const HypothesisMap& m);

HypothesisMap build_hypothesis_map_from(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards,
                                        const std::vector<CanvasNote>& notes, const HypothesisMapQuery& query);
nlohmann::json lineage_delta(const Hypothesis& parent, const Hypothesis& child, const std::vector<Report>& reports);

}  // namespace zeph
