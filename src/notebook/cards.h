// Hypothesis cards: creation and patch requests, the near-duplicate guard and the card cap, listing filters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "notebook/notebook.h"
#include "reports/report.h"

namespace zeph {

inline constexpr std::size_t kMaxHypotheses = 1000;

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

}  // namespace zeph
