// The notebook's decisions as pure functions of the stores' lists: request records, the near-duplicate guard and
// the card cap, patches, listing filters, the hypothesis map with lineage deltas, report analysis into cluster
// cards, curation, the agent context pack and combination suggestions. Nothing here locks or talks to a service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "notebook/notebook.h"
#include "reports/report.h"

namespace zeph {

inline constexpr std::size_t kMaxHypotheses = 1000;
inline constexpr std::size_t kMaxCanvasNotes = 300;

// ---- request records ----

struct HypothesisCreate {
  std::string title;
  std::string summary;
  std::optional<std::string> status;  // absent or null: "active"
  std::optional<std::string> family;
  std::vector<std::string> report_ids;
  std::vector<std::string> evidence;
  std::optional<std::string> next_experiment;
  std::optional<std::string> parent_id;
  std::optional<std::string> mutation;
  std::vector<std::string> lessons;
  std::vector<std::string> flags;
  bool allow_duplicate = false;
};

template <>
struct JsonRecord<HypothesisCreate> {
  static constexpr std::string_view name = "HypothesisCreate";
  static constexpr auto fields = std::make_tuple(
      json_field("title", &HypothesisCreate::title), json_field("summary", &HypothesisCreate::summary, JsonDefault),
      json_field("status", &HypothesisCreate::status, JsonDefault),
      json_field("family", &HypothesisCreate::family, JsonDefault),
      json_field("report_ids", &HypothesisCreate::report_ids, JsonDefault),
      json_field("evidence", &HypothesisCreate::evidence, JsonDefault),
      json_field("next_experiment", &HypothesisCreate::next_experiment, JsonDefault),
      json_field("parent_id", &HypothesisCreate::parent_id, JsonDefault),
      json_field("mutation", &HypothesisCreate::mutation, JsonDefault),
      json_field("lessons", &HypothesisCreate::lessons, JsonDefault),
      json_field("flags", &HypothesisCreate::flags, JsonDefault),
      json_field("allow_duplicate", &HypothesisCreate::allow_duplicate, JsonDefault));
};

// Absent keys keep the card's value; null keeps it too, except for `next_experiment`, where null clears.
struct HypothesisPatch {
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> status;
  std::optional<std::string> family;
  std::optional<std::vector<std::string>> report_ids;
  std::optional<std::vector<std::string>> evidence;
  std::optional<std::optional<std::string>> next_experiment;  // engaged-empty: an explicit null
  std::optional<std::string> parent_id;                       // "" clears
  std::optional<std::string> mutation;                        // "" clears
  std::optional<std::vector<std::string>> lessons;
  std::optional<std::vector<std::string>> flags;
};

template <>
struct JsonRecord<HypothesisPatch> {
  static constexpr std::string_view name = "HypothesisPatch";
  static constexpr auto fields =
      std::make_tuple(json_field("title", &HypothesisPatch::title, JsonDefault),
                      json_field("summary", &HypothesisPatch::summary, JsonDefault),
                      json_field("status", &HypothesisPatch::status, JsonDefault),
                      json_field("family", &HypothesisPatch::family, JsonDefault),
                      json_field("report_ids", &HypothesisPatch::report_ids, JsonDefault),
                      json_field("evidence", &HypothesisPatch::evidence, JsonDefault),
                      json_field("next_experiment", &HypothesisPatch::next_experiment, JsonDefault),
                      json_field("parent_id", &HypothesisPatch::parent_id, JsonDefault),
                      json_field("mutation", &HypothesisPatch::mutation, JsonDefault),
                      json_field("lessons", &HypothesisPatch::lessons, JsonDefault),
                      json_field("flags", &HypothesisPatch::flags, JsonDefault));
};

struct HypothesisListQuery {
  std::optional<std::string> q;
  std::optional<std::string> status;  // one status or several joined by ","
  std::optional<std::string> family;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

template <>
struct JsonRecord<HypothesisListQuery> {
  static constexpr std::string_view name = "HypothesisListQuery";
  static constexpr auto fields =
      std::make_tuple(json_field("q", &HypothesisListQuery::q, JsonDefault),
                      json_field("status", &HypothesisListQuery::status, JsonDefault),
                      json_field("family", &HypothesisListQuery::family, JsonDefault),
                      json_field("limit", &HypothesisListQuery::limit, JsonDefault | JsonUsize),
                      json_field("offset", &HypothesisListQuery::offset, JsonDefault | JsonUsize));
};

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

struct CanvasNoteCreate {
  std::optional<std::string> note_type;  // absent or null: "idea"
  std::string title;
  std::string body;
  std::optional<std::string> hypothesis_id;
  std::vector<std::string> report_ids;
  std::vector<std::string> tags;
};

template <>
struct JsonRecord<CanvasNoteCreate> {
  static constexpr std::string_view name = "CanvasNoteCreate";
  static constexpr auto fields =
      std::make_tuple(json_field("note_type", &CanvasNoteCreate::note_type, JsonDefault),
                      json_field("title", &CanvasNoteCreate::title), json_field("body", &CanvasNoteCreate::body),
                      json_field("hypothesis_id", &CanvasNoteCreate::hypothesis_id, JsonDefault),
                      json_field("report_ids", &CanvasNoteCreate::report_ids, JsonDefault),
                      json_field("tags", &CanvasNoteCreate::tags, JsonDefault));
};

struct CanvasNotePatch {
  std::optional<std::string> note_type;
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::optional<std::string>> hypothesis_id;  // engaged-empty: an explicit null clears the link
  std::optional<std::vector<std::string>> report_ids;
  std::optional<std::vector<std::string>> tags;
};

template <>
struct JsonRecord<CanvasNotePatch> {
  static constexpr std::string_view name = "CanvasNotePatch";
  static constexpr auto fields =
      std::make_tuple(json_field("note_type", &CanvasNotePatch::note_type, JsonDefault),
                      json_field("title", &CanvasNotePatch::title, JsonDefault),
                      json_field("body", &CanvasNotePatch::body, JsonDefault),
                      json_field("hypothesis_id", &CanvasNotePatch::hypothesis_id, JsonDefault),
                      json_field("report_ids", &CanvasNotePatch::report_ids, JsonDefault),
                      json_field("tags", &CanvasNotePatch::tags, JsonDefault));
};

// ---- cards ----

// Jaccard index of the two titles' word sets (lower-cased runs of letters, numbers and "_" of 3 bytes or more).
double hypothesis_title_similarity(std::string_view existing, std::string_view candidate);

// Why a creation is refused (unknown parent, near duplicate), or nullopt when it may go ahead.
std::optional<std::string> hypothesis_create_refusal(const std::vector<Hypothesis>& cards,
                                                     const HypothesisCreate& request);
Hypothesis build_hypothesis_card(HypothesisCreate request, std::string id, std::int64_t now_s);
void apply_hypothesis_patch(Hypothesis& card, const HypothesisPatch& patch, std::int64_t now_s);

// Holds the list to kMaxHypotheses: "rejected" or "archived" cards nearest the end go first, else the last card.
// The first `spared` cards (the ones the request itself just put at the front) are never evicted, so a creation
// answered with success is always stored. Returns the list's old storage, which holds the evicted cards (empty
// when nothing was cut): a caller under a lock frees it after (free_in_background), since freeing thousands of
// cards costs more than choosing them.
std::vector<Hypothesis> apply_hypothesis_cap(std::vector<Hypothesis>& cards, std::size_t spared = 0);
// A new card at the front with the cap applied after it, sparing it: the same list as inserting it and applying
// apply_hypothesis_cap(cards, 1), without moving every card twice. Returns what the cap cut, as that does.
std::vector<Hypothesis> add_hypothesis_at_front(std::vector<Hypothesis>& cards, Hypothesis card);

std::vector<Hypothesis> filter_hypotheses(const std::vector<Hypothesis>& cards, const HypothesisListQuery& query);

// Whether a status change is worth a learning note: a change to one of the decisive statuses.
bool is_brain_worthy_transition(std::string_view previous, std::string_view next);
// The card's strongest linked report (sharpe + 10 × wfe; ties go to the later id), if any is stored.
std::optional<Report> strongest_linked_report(const Hypothesis& card, const std::vector<Report>& reports);

// ---- canvas ----

CanvasNote build_canvas_note(CanvasNoteCreate request, std::string id, std::int64_t now_s);
void apply_canvas_note_patch(CanvasNote& note, const CanvasNotePatch& patch, std::int64_t now_s);
// Only three keys of an object body are looked at; any other body changes nothing.
void apply_canvas_settings_body(CanvasSettings& settings, const nlohmann::json& body);

// ---- map ----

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

// ---- analysis ----

// One "research cluster" card per strong family not yet carded, each put at the front; returns them in creation
// order.
std::vector<Hypothesis> upsert_analysis_hypotheses(const std::vector<Report>& reports, std::vector<Hypothesis>& cards,
                                                   std::int64_t now_s);

// ---- curation ----

std::string normalize_hypothesis_key(const Hypothesis& card);
// Archives duplicates and evidence-free cards, replaces the curation brief at the front of the notes; returns the
// curation result.
nlohmann::json curate_hypotheses_and_notes(const std::vector<Report>& reports, std::vector<Hypothesis>& cards,
                                           std::vector<CanvasNote>& notes, std::int64_t now_s);

// ---- Feature Lab registry, read only ----

struct FeatureRegistryEntry {
  std::string feature;
  std::string status;
  double score = 0.0;
  std::string notes;
  std::int64_t promoted_at = 0;
  nlohmann::json metrics_snapshot;
};

template <>
struct JsonRecord<FeatureRegistryEntry> {
  static constexpr std::string_view name = "FeatureRegistryEntry";
  static constexpr auto fields = std::make_tuple(
      json_field("feature", &FeatureRegistryEntry::feature), json_field("status", &FeatureRegistryEntry::status),
      json_field("score", &FeatureRegistryEntry::score, JsonDefault),
      json_field("notes", &FeatureRegistryEntry::notes, JsonDefault),
      json_field("promoted_at", &FeatureRegistryEntry::promoted_at, JsonDefault),
      json_field("metrics_snapshot", &FeatureRegistryEntry::metrics_snapshot, JsonDefault));
};

// "feature_registry.json" of the store folder in file order; a missing or unreadable file reads as empty.
std::vector<FeatureRegistryEntry> read_feature_registry(const std::filesystem::path& store = store_dir());

// ---- agent context pack ----

// The cards and reports shown point into the lists the pack was built from: write it out before those lists change.
struct AgentContextPack {
  std::int64_t generated_at = 0;
  std::string objective;
  nlohmann::json research_plan = nlohmann::json::object();
  std::vector<std::string> constraints;
  std::vector<const Hypothesis*> active_hypotheses;
  std::vector<const Report*> top_reports;
  std::vector<const Report*> rejected_patterns;
  std::vector<const Report*> robust_candidates;
  std::vector<std::string> next_experiments;
  nlohmann::json metric_summary = nlohmann::json::object();
  nlohmann::json lineage_insights = nlohmann::json::object();
  std::vector<nlohmann::json> promoted_features;
};

// The wire form: a generic value, so every object in it (embedded reports and cards too) has sorted keys.
nlohmann::json agent_context_pack_to_generic(const AgentContextPack& pack);
void write_json(JsonWriter& w, const AgentContextPack& pack);

// Built afresh from the lists (store order) and the registry file of `store`; changes nothing.
AgentContextPack build_agent_context_pack(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards,
                                          const std::filesystem::path& store = store_dir(),
                                          const HypothesisMap* map = nullptr);
// `map`, when given, is a map built from these same lists (an unfiltered one or not): a caller that builds both
// classifies the reports and weighs lineage once. The pack reads its family labels and lineage figures, and fills
// in the figures the map did not need, so it is not shared with another thread meanwhile.
AgentContextPack build_agent_context_pack(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards,
                                          const std::vector<FeatureRegistryEntry>& registry, std::int64_t now_s,
                                          const HypothesisMap* map = nullptr);

std::optional<nlohmann::json> feature_best_entry(const nlohmann::json& metrics_snapshot);
bool feature_used_by_hypotheses(const std::vector<Hypothesis>& cards, std::string_view feature);

nlohmann::json combination_suggestion(const Report& first, const Report& second);
// Neighbouring profitable reports (return > 0, Sharpe > 0.5, best return first), at most six pairs.
nlohmann::json hypothesis_suggestions(const std::vector<Report>& reports);

}  // namespace zeph
