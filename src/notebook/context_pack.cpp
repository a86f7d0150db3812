// The agent context pack and its wire form with sorted keys.
#include "notebook/context_pack.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/ids.h"
#include "notebook/lineage.h"
#include "notebook/logic_helpers.h"
#include "reports/families.h"
#include "reports/report_tools.h"

using namespace std::string_view_literals;

namespace zeph {

using json = nlohmann::json;
using namespace notebook_detail;

namespace {

// Puts into the first `k` places of `order` (positions, ascending) what a stable sort by `less` would put there, in
// that order, without sorting the rest: ties go to the earlier position.
template <class Less>
void stable_first(std::vector<std::size_t>& order, std::size_t k, Less less) {
  const auto total = [&](std::size_t a, std::size_t b) { return less(a, b) || (!less(b, a) && a < b); };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(k, order.size())),
                    order.end(), total);
}

}  // namespace

nlohmann::json agent_context_pack_to_generic(const AgentContextPack& p) {
  json cards = json::array();
  for (const Hypothesis* h : p.active_hypotheses) cards.push_back(hypothesis_to_generic(*h));
  auto reports = [](const std::vector<const Report*>& list) {
    json out = json::array();
    for (const Report* r : list) out.push_back(report_to_generic(*r));
    return out;
  };
  return json{{"generated_at", p.generated_at},
              {"objective", p.objective},
              {"research_plan", p.research_plan},
              {"constraints", p.constraints},
              {"active_hypotheses", std::move(cards)},
              {"top_reports", reports(p.top_reports)},
              {"rejected_patterns", reports(p.rejected_patterns)},
              {"robust_candidates", reports(p.robust_candidates)},
              {"next_experiments", p.next_experiments},
              {"metric_summary", p.metric_summary},
              {"lineage_insights", p.lineage_insights},
              {"promoted_features", p.promoted_features}};
}

namespace {

// Re-emits compact JSON from our own writer with every object's members in key byte order: the wire form of a
// generic value, without building one. Keys are compared as their decoded text, as the generic value orders them.
class SortedKeysWriter {
 public:
  explicit SortedKeysWriter(JsonWriter& w) : w_(w), whole_(w.layout() == JsonLayout::Compact) {}

  template <class T>
  void record(const T& v) {
    text_.clear();
    JsonWriter scratch(text_);
    scratch.value(v);
    members_.clear();
    emit(0);
  }

 private:
  struct Member {
    std::string_view key;  // the literal without its quotes, possibly escaped
    std::size_t value;     // where its value starts in text_
    std::size_t end;       // and where it ends
    bool sorted;           // whether every object in the value has its members in key order
  };

  static std::string decoded(std::string_view key) {
    if (key.find('\\') == std::string_view::npos) return std::string(key);
    return nlohmann::json::parse(std::string("\"").append(key).append("\"")).get<std::string>();
  }
  static bool key_less(std::string_view a, std::string_view b) {
    if (a.find('\\') == std::string_view::npos && b.find('\\') == std::string_view::npos) return a < b;
    return decoded(a) < decoded(b);
  }

  // End of the string literal whose opening quote is at i.
  std::size_t string_end(std::size_t i) const {
    for (++i;; ++i) {
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        return i + 1;
      }
    }
  }

  // Where the value at i ends; clears `sorted` when an object in it has members out of key order. Values written
  // from generic ones (strategies, verification notes) are sorted already and go through as they are.
  std::size_t scan(std::size_t i, bool& sorted) const {
    const char c = text_[i];
    if (c == '"') return string_end(i);
    if (c == '[') {
      ++i;
      while (text_[i] != ']') {
        i = scan(i, sorted);
        if (text_[i] == ',') ++i;
      }
      return i + 1;
    }
    if (c == '{') {
      ++i;
      std::string_view previous;
      bool first = true;
      while (text_[i] != '}') {
        const std::size_t key_end = string_end(i);
        const std::string_view key = std::string_view(text_).substr(i + 1, key_end - i - 2);
        if (!first && sorted && key_less(key, previous)) sorted = false;
        first = false;
        previous = key;
        i = scan(key_end + 1, sorted);
        if (text_[i] == ',') ++i;
      }
      return i + 1;
    }
    while (i < text_.size() && text_[i] != ',' && text_[i] != '}' && text_[i] != ']') ++i;
    return i;
  }

  // Writes the value at i; returns where it ends. A value with every object in key order is copied whole.
  std::size_t emit(std::size_t i) {
    const char c = text_[i];
    if (c == '[') {
      bool sorted = true;
      const std::size_t end = scan(i, sorted);
      if (sorted && whole_) {
        w_.raw(std::string_view(text_).substr(i, end - i));
        return end;
      }
      w_.begin_array();
      ++i;
      while (text_[i] != ']') {
        i = emit(i);
        if (text_[i] == ',') ++i;
      }
      w_.end_array();
      return i + 1;
    }
    if (c == '{') {
      const std::size_t base = members_.size();
      const std::size_t start = i;
      bool sorted = true;
      ++i;
      while (text_[i] != '}') {
        const std::size_t key_end = string_end(i);
        const std::size_t value = key_end + 1;  // past the ':'
        Member m{std::string_view(text_).substr(i + 1, key_end - i - 2), value, 0, true};
        if (members_.size() > base && key_less(m.key, members_.back().key)) sorted = false;
        i = m.end = scan(value, m.sorted);
        sorted = sorted && m.sorted;
        members_.push_back(m);
        if (text_[i] == ',') ++i;
      }
      if (sorted && whole_) {
        members_.resize(base);
        w_.raw(std::string_view(text_).substr(start, i + 1 - start));
        return i + 1;
      }
      std::stable_sort(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(),
                       [](const Member& a, const Member& b) { return key_less(a.key, b.key); });
      w_.begin_object();
      for (std::size_t k = base; k < members_.size(); ++k) {
        const Member m = members_[k];  // a copy: the nested calls may grow the list
        if (m.key.find('\\') == std::string_view::npos)
          w_.key(m.key);
        else
          w_.key(decoded(m.key));
        if (m.sorted && whole_)
          w_.raw(std::string_view(text_).substr(m.value, m.end - m.value));
        else
          emit(m.value);
      }
      w_.end_object();
      members_.resize(base);
      return i + 1;
    }
    bool ignored = true;
    const std::size_t end = scan(i, ignored);
    w_.raw(std::string_view(text_).substr(i, end - i));
    return end;
  }

  JsonWriter& w_;
  bool whole_;  // whether sorted containers may be copied whole: only the compact layout is the scratch text's own
  std::string text_;
  std::vector<Member> members_;
};

// A card's generic form written directly: its members in key order.
void write_sorted_card(JsonWriter& w, const Hypothesis& h) {
  w.begin_object();
  w.field("created_at", h.created_at);
  w.field("evidence", h.evidence);
  w.field("family", h.family);
  if (!h.flags.empty()) w.field("flags", h.flags);
  w.field("id", h.id);
  if (!h.lessons.empty()) w.field("lessons", h.lessons);
  if (h.mutation) w.field("mutation", *h.mutation);
  w.field("next_experiment", h.next_experiment);
  if (h.parent_id) w.field("parent_id", *h.parent_id);
  w.field("report_ids", h.report_ids);
  w.field("status", h.status);
  w.field("summary", h.summary);
  w.field("title", h.title);
  w.field("updated_at", h.updated_at);
  w.end_object();
}

// A report's generic form written directly: its members in key order. The generic values in it (strategy,
// verification, research) are written with sorted keys already; only its embedded records go through `sorted`.
void write_sorted_report(JsonWriter& w, SortedKeysWriter& sorted, const Report& r) {
  auto record = [&](std::string_view key, const auto& v) {
    w.key(key);
    if (v)
      sorted.record(*v);
    else
      w.null();
  };
  w.begin_object();
  if (r.costs) record("costs", r.costs);
  w.field("created_at", r.created_at);
  w.field("dataset_name", r.dataset_name);
  w.field("dataset_path", r.dataset_path);
  record("exit_diagnostics", r.exit_diagnostics);
  w.field("id", r.id);
  w.field("kind", r.kind);
  if (r.last_verified) w.field("last_verified", *r.last_verified);
  w.field("max_dd", r.max_dd);
  w.field("name", r.name);
  w.field("pinned", r.pinned);
  record("provenance", r.provenance);
  if (r.research) w.field("research", *r.research);
  w.field("return_pct", r.return_pct);
  w.field("risk_of_ruin", r.risk_of_ruin);
  record("rl_model", r.rl_model);
  w.field("sharpe", r.sharpe);
  w.field("strategy_config", r.strategy_config);
  w.field("trades", r.trades);
  w.field("validity", r.validity);
  w.field("wfa_details", r.wfa_details);
  w.field("wfe", r.wfe);
  w.field("win_rate", r.win_rate);
  w.end_object();
}

}  // namespace

// Straight to text, byte for byte the generic form: members in key order, embedded records with sorted keys.
void write_json(JsonWriter& w, const AgentContextPack& p) {
  SortedKeysWriter sorted(w);
  auto records = [&](const std::vector<const Report*>& list) {
    w.begin_array();
    for (const Report* r : list) write_sorted_report(w, sorted, *r);
    w.end_array();
  };
  w.begin_object();
  w.key("active_hypotheses");
  w.begin_array();
  for (const Hypothesis* h : p.active_hypotheses) write_sorted_card(w, *h);
  w.end_array();
  w.field("constraints", p.constraints);
  w.field("generated_at", p.generated_at);
  w.field("lineage_insights", p.lineage_insights);
  w.field("metric_summary", p.metric_summary);
  w.field("next_experiments", p.next_experiments);
  w.field("objective", p.objective);
  w.field("promoted_features", p.promoted_features);
  w.key("rejected_patterns");
  records(p.rejected_patterns);
  w.field("research_plan", p.research_plan);
  w.key("robust_candidates");
  records(p.robust_candidates);
  w.key("top_reports");
  records(p.top_reports);
  w.end_object();
}

AgentContextPack build_agent_context_pack(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards,
                                          const std::filesystem::path& store, const HypothesisMap* map) {
  return build_agent_context_pack(reports, cards, read_feature_registry(store), unix_seconds_now(), map);
}

namespace {

// The pack is read by an agent before every strategy it proposes: each list is cut to these lengths.
constexpr std::size_t kTopReportsShown = 8;
constexpr std::size_t kRejectedShown = 6;
constexpr std::size_t kRobustShown = 6;
constexpr std::size_t kActiveCardsShown = 12;
constexpr std::size_t kRejectedAvoided = 3;        // the worst rejected patterns named again under "avoid"
constexpr std::size_t kExploreItemsPerSource = 3;  // unused features, single-report families, untested children each
constexpr std::size_t kFeatureEvidenceShown = 6;
constexpr std::size_t kPrioritizeShown = 4;
constexpr std::size_t kPromotedColumnsNamed = 8;  // in the next experiment that lists the promoted columns
constexpr std::size_t kCardExperimentsShown = 6;
constexpr std::size_t kMutationsShown = 5;  // helped, and again hurt
constexpr std::size_t kLessonsShown = 20;
constexpr std::size_t kPromotedFeaturesShown = 20;

// The best-report score is return (percent points) + this × Sharpe − drawdown depth: it puts a Sharpe, a figure of
// a few units, on the scale of percent returns, so steadiness counts beside the raw return.
constexpr double kScoreSharpeWeight = 10.0;

// A family is judged (avoided or prioritised) from two reports on: one report is evidence insufficient, not
// disproven, and goes to "explore" instead.
constexpr std::size_t kMinReportsToJudgeFamily = 2;
// A judged family averaging at most this return or this Sharpe has shown no edge worth another standalone variant.
constexpr double kAvoidMaxMeanReturnPct = 1.0;
constexpr double kAvoidMaxMeanSharpe = 0.1;
// A judged family averaging more than both of these is worth more runs.
constexpr double kPrioritizeMinMeanReturnPct = 5.0;
constexpr double kPrioritizeMinMeanSharpe = 0.3;

constexpr std::string_view kObjective =
    "Use saved reports and hypotheses as curated research memory. Prefer robust, repeatable strategy families over "
    "isolated high-return backtests.";
constexpr std::array<std::string_view, 4> kConstraints = {
    "Do not expose private chain-of-thought; save only user-facing hypotheses, evidence, metrics, and next "
    "experiments.",
    "Treat return_pct, max_dd and win_rate as percentage points; max_dd is a positive drawdown depth (30.95 means a "
    "30.95% drawdown).",
    "Promote only after robustness checks such as walk-forward and Monte Carlo.",
    "Prefer Feature Lab promoted features (promoted_features) over arbitrary columns when inventing entry rules."};

// The reports at `positions` that a stable sort by `less` would put first, at most `k` of them.
template <class Less>
std::vector<const Report*> first_reports(const std::vector<Report>& reports, std::vector<std::size_t> positions,
                                         std::size_t k, Less less) {
  stable_first(positions, k, less);
  std::vector<const Report*> out;
  out.reserve(k);
  for (std::size_t j = 0; j < positions.size() && j < k; ++j) out.push_back(&reports[positions[j]]);
  return out;
}

std::vector<const Report*> top_reports(const std::vector<Report>& reports) {
  std::vector<double> score(reports.size());
  std::vector<std::size_t> all(reports.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const Report& r = reports[i];
    score[i] = r.return_pct + kScoreSharpeWeight * r.sharpe - std::fabs(r.max_dd);
    all[i] = i;
  }
  return first_reports(reports, std::move(all), kTopReportsShown,
                       [&](std::size_t a, std::size_t b) { return desc_nan_last(score[a], score[b]); });
}

// Losing reports, worst return first.
std::vector<const Report*> rejected_patterns(const std::vector<Report>& reports) {
  std::vector<std::size_t> lost;
  for (std::size_t i = 0; i < reports.size(); ++i)
    if (losing(reports[i])) lost.push_back(i);
  return first_reports(reports, std::move(lost), kRejectedShown, [&](std::size_t a, std::size_t b) {
    return nan_last_less(reports[a].return_pct, reports[b].return_pct);
  });
}

// Profitable and walk-forward backed, best return first.
std::vector<const Report*> robust_candidates(const std::vector<Report>& reports) {
  std::vector<std::size_t> robust;
  for (std::size_t i = 0; i < reports.size(); ++i)
    if (profitable(reports[i]) && wfe_backed(reports[i])) robust.push_back(i);
  return first_reports(reports, std::move(robust), kRobustShown, [&](std::size_t a, std::size_t b) {
    return desc_nan_last(reports[a].return_pct, reports[b].return_pct);
  });
}

// Neither rejected nor archived (exact words: "Rejected" is still open).
bool open_card(const Hypothesis& h) { return h.status != "rejected"sv && h.status != "archived"sv; }

std::vector<const Hypothesis*> active_cards(const std::vector<Hypothesis>& cards) {
  std::vector<const Hypothesis*> out;
  out.reserve(kActiveCardsShown);
  for (const Hypothesis& h : cards) {
    if (out.size() >= kActiveCardsShown) break;
    if (open_card(h)) out.push_back(&h);
  }
  return out;
}

// Each report's family, once (the family rows and the walk-forward backing both read it): the map's labels when it
// classified these reports, else classified here into `own`.
const std::vector<std::string>& family_labels(const std::vector<Report>& reports, const HypothesisMap* map,
                                              std::vector<std::string>& own) {
  if (map && map->report_families.size() == reports.size()) return map->report_families;
  own.reserve(reports.size());
  for (const Report& r : reports) own.push_back(classify_report_family(r));
  return own;
}

// The map's lineage figures when it was built from these very lists, else worked out here into `own`.
NotebookLineage& lineage_figures(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards,
                                 const HypothesisMap* map, std::optional<NotebookLineage>& own) {
  if (map && map->lineage && map->lineage->built_from(reports, cards)) return *map->lineage;
  return own.emplace(reports, cards);
}

bool watched(const FeatureRegistryEntry& e) { return e.status == "watch"sv || e.status == "promoted"sv; }

struct CandidateFeature {
  const FeatureRegistryEntry* entry;
  bool used;  // whether a card that is not archived already names it
};

// Watched and promoted features, best score first (ties keep registry order).
std::vector<CandidateFeature> candidate_features(const std::vector<FeatureRegistryEntry>& registry,
                                                 const std::vector<Hypothesis>& cards) {
  std::vector<CandidateFeature> out;
  for (const FeatureRegistryEntry& e : registry)
    if (watched(e)) out.push_back(CandidateFeature{&e, false});
  std::stable_sort(out.begin(), out.end(), [](const CandidateFeature& a, const CandidateFeature& b) {
    return desc_nan_last(a.entry->score, b.entry->score);
  });
  for (CandidateFeature& c : out) c.used = feature_used_by_hypotheses(cards, c.entry->feature);
  return out;
}

// What the sections after the report lists read.
struct PackInputs {
  const std::vector<Report>& reports;
  const std::vector<Hypothesis>& cards;
  const std::vector<std::string>& labels;  // each report's family
  const std::vector<ReportFamilySummary>& rows;
  const std::vector<CandidateFeature>& candidates;
  NotebookLineage& sides;
  const FirstCards& first_card;
};

// The "promising" card whose linked reports are strongest; a later card wins a tie.
const Hypothesis* strongest_promising_card(const PackInputs& in) {
  const Hypothesis* pick = nullptr;
  double pick_strength = -std::numeric_limits<double>::infinity();
  for (const Hypothesis& h : in.cards) {
    if (h.status != "promising"sv) continue;
    const double strength = in.sides.of(h).strength;
    if (!pick || !(strength < pick_strength)) {
      pick = &h;
      pick_strength = strength;
    }
  }
  return pick;
}

std::string proposed_direction(const PackInputs& in) {
  if (const Hypothesis* pick = strongest_promising_card(in))
    return fmt::format(
        "Continue `{}`: derive one focused mutation (exits/filters, not a rewrite) and validate with walk_forward.",
        pick->title);
  if (!in.rows.empty())
    return fmt::format(
        "Start from the strongest family `{}` ({}% avg return, Sharpe {}) and generate one focused variant, then "
        "validate.",
        in.rows[0].family, f2(in.rows[0].mean_return_pct), f2(in.rows[0].mean_sharpe));
  for (const CandidateFeature& c : in.candidates)
    if (!c.used)
      return fmt::format(
          "No strategy evidence yet, but Feature Lab validated `{}` (score {}) — build the first strategy from its "
          "response profile.",
          c.entry->feature, f2(c.entry->score));
  return "No saved research context yet; load data, run the Feature Lab to find where the signal lives, then build "
         "a first hypothesis from its strongest response bucket.";
}

json avoid_items(const PackInputs& in, const std::vector<const Report*>& rejected) {
  json avoid = json::array();
  for (const ReportFamilySummary& row : in.rows)
    if (row.count >= kMinReportsToJudgeFamily &&
        (row.mean_return_pct <= kAvoidMaxMeanReturnPct || row.mean_sharpe <= kAvoidMaxMeanSharpe))
      avoid.push_back(fmt::format(
          "Avoid standalone {} variants for now: {} reports average {}% return and Sharpe {}. Use only as a filter "
          "unless new evidence improves.",
          row.family, row.count, f2(row.mean_return_pct), f2(row.mean_sharpe)));
  for (std::size_t k = 0; k < rejected.size() && k < kRejectedAvoided; ++k) {
    const Report& r = *rejected[k];
    avoid.push_back(fmt::format("Avoid repeating rejected pattern `{}`: {}% return, Sharpe {}.", r.name,
                                f2(r.return_pct), f2(r.sharpe)));
  }
  return avoid;
}

void explore_unused_features(json& explore, const std::vector<CandidateFeature>& candidates) {
  std::size_t added = 0;
  for (std::size_t i = 0; i < candidates.size() && added < kExploreItemsPerSource; ++i) {
    const CandidateFeature& c = candidates[i];
    if (c.used) continue;
    std::string suffix;
    if (auto best = feature_best_entry(c.entry->metrics_snapshot); best && (*best)["condition"].is_string())
      suffix = fmt::format(" — start from its best response bucket: `{}`", (*best)["condition"].get<std::string>());
    explore.push_back(fmt::format("Feature `{}` ({}, score {}) is not used by any hypothesis{}.", c.entry->feature,
                                  c.entry->status, f2(c.entry->score), suffix));
    ++added;
  }
}

void explore_single_report_families(json& explore, const std::vector<ReportFamilySummary>& rows) {
  std::size_t added = 0;
  for (const ReportFamilySummary& row : rows) {
    if (added >= kExploreItemsPerSource) break;
    if (row.count >= kMinReportsToJudgeFamily) continue;
    explore.push_back(fmt::format(
        "Family `{}` has a single report ({}% return, Sharpe {}) — evidence is insufficient, not disproven; one more "
        "focused variant would settle it.",
        row.family, f2(row.mean_return_pct), f2(row.mean_sharpe)));
    ++added;
  }
}

void explore_untested_children(json& explore, const PackInputs& in) {
  std::size_t added = 0;
  for (const Hypothesis& h : in.cards) {
    if (added >= kExploreItemsPerSource) break;
    if (!open_card(h) || !h.parent_id) continue;
    const Hypothesis* parent = in.first_card.find(*h.parent_id);
    if (!parent) continue;
    if (!in.sides.figures(*parent, h).untested()) continue;
    explore.push_back(
        fmt::format("Lineage child `{}` (mutation: {}) is untested — run it before inventing new mutations.", h.title,
                    h.mutation ? *h.mutation : std::string("unlabeled")));
    ++added;
  }
}

json explore_items(const PackInputs& in) {
  json explore = json::array();
  explore_unused_features(explore, in.candidates);
  explore_single_report_families(explore, in.rows);
  explore_untested_children(explore, in);
  if (!explore.empty())
    explore.push_back(
        "Budget: spend roughly one run in three on an explore item; following prioritize alone converges to a local "
        "optimum.");
  return explore;
}

json feature_evidence(const std::vector<CandidateFeature>& candidates) {
  json evidence = json::array();
  for (std::size_t i = 0; i < candidates.size() && i < kFeatureEvidenceShown; ++i) {
    const FeatureRegistryEntry& e = *candidates[i].entry;
    auto best = feature_best_entry(e.metrics_snapshot);
    evidence.push_back(json{{"best_entry", best ? *best : json()},
                            {"feature", e.feature},
                            {"score", e.score},
                            {"status", e.status},
                            {"used_by_hypotheses", candidates[i].used}});
  }
  return evidence;
}

json prioritize_items(const PackInputs& in) {
  std::vector<std::string_view> wfe_families;
  for (std::size_t i = 0; i < in.reports.size(); ++i)
    if (wfe_backed(in.reports[i])) wfe_families.push_back(in.labels[i]);
  json prioritize = json::array();
  for (const ReportFamilySummary& row : in.rows) {
    if (prioritize.size() >= kPrioritizeShown) break;
    if (!(row.count >= kMinReportsToJudgeFamily && row.mean_return_pct > kPrioritizeMinMeanReturnPct &&
          row.mean_sharpe > kPrioritizeMinMeanSharpe))
      continue;
    const bool backed = std::find(wfe_families.begin(), wfe_families.end(), row.family) != wfe_families.end();
    prioritize.push_back(
        fmt::format("Prioritize {}: {} reports average {}% return, Sharpe {}, win rate {}% ({}).", row.family,
                    row.count, f2(row.mean_return_pct), f2(row.mean_sharpe), f1(row.mean_win_rate),
                    backed ? "WFE-backed" : "no walk-forward evidence yet — validate before trusting"));
  }
  return prioritize;
}

json validate_items(bool no_robust_candidate) {
  json validate = json::array();
  if (no_robust_candidate) {
    validate.push_back(
        "Run walk_forward on the best candidate before promotion; no robust WFE-backed candidate is available yet.");
    validate.push_back("Run monte_carlo on any candidate with high return to check risk of ruin and drawdown tail.");
    validate.push_back(
        "Sweep exits/stops before changing entries; the current map suggests exit robustness is the main "
        "uncertainty.");
  } else {
    validate.push_back("Compare new candidates against existing robust/WFE-backed reports, not just raw return.");
    validate.push_back(
        "Promote only if walk-forward and Monte Carlo remain acceptable after costs/slippage assumptions.");
  }
  validate.push_back(
      "Backtests are frictionless unless commission was set at dataset load — re-run promising candidates with a "
      "realistic commission (e.g. 0.0005/side) before promoting.");
  return validate;
}

// The plan's members in key order. The builder never writes "brain": only the memory bridge adds it, afterwards.
json research_plan(const PackInputs& in, const AgentContextPack& pack) {
  return json{{"agent_output_contract",
               json::array({"Before proposing strategy rules, state which Canvas context items you used.",
                            "Create or update a hypothesis card for the selected idea.",
                            "Create a Canvas note if you make a user-facing decision.",
                            "Report strategy_graph_created with exact rule graph before ai_run_backtest.",
                            "After each run, report backtest_result with exact rules and metrics."})},
              {"avoid", avoid_items(in, pack.rejected_patterns)},
              {"explore", explore_items(in)},
              {"feature_evidence", feature_evidence(in.candidates)},
              {"must_use_before_strategy", true},
              {"prioritize", prioritize_items(in)},
              {"proposed_direction", proposed_direction(in)},
              {"validate", validate_items(pack.robust_candidates.empty())}};
}

std::vector<std::string> next_experiments(const std::vector<FeatureRegistryEntry>& registry, const PackInputs& in,
                                          bool no_robust_candidate) {
  std::vector<std::string> out;
  std::vector<std::string> promoted;
  for (const FeatureRegistryEntry& e : registry)
    if (e.status == "promoted"sv && promoted.size() < kPromotedColumnsNamed) promoted.push_back(e.feature);
  if (!promoted.empty())
    out.push_back(fmt::format(
        "Feature Lab promoted columns to prioritize: {}. Use get_feature_thresholds then run_strategy_sweep.",
        fmt::join(promoted, ", ")));
  std::size_t from_cards = 0;
  for (const Hypothesis& h : in.cards) {
    if (from_cards >= kCardExperimentsShown) break;
    if (!h.next_experiment) continue;
    out.push_back(*h.next_experiment);
    ++from_cards;
  }
  if (!in.rows.empty())
    out.push_back(fmt::format(
        "Prioritize {} variants: family average return {}% and Sharpe {}. Run exit/risk sweeps, then walk-forward.",
        in.rows[0].family, f2(in.rows[0].mean_return_pct), f2(in.rows[0].mean_sharpe)));
  // "WFE >= 0.5" in this text is kRobustMinWfe: they change together.
  if (no_robust_candidate)
    out.push_back(
        "No robust candidates above WFE >= 0.5 yet. Run walk-forward on top profitable reports before promotion.");
  return out;
}

json metric_summary(const std::vector<ReportFamilySummary>& rows, std::size_t report_count, std::size_t card_count) {
  json fam = json::array();
  for (const ReportFamilySummary& row : rows)
    fam.push_back(json{{"avg_return_pct", row.mean_return_pct},
                       {"avg_sharpe", row.mean_sharpe},
                       {"avg_win_rate", row.mean_win_rate},
                       {"count", static_cast<std::uint64_t>(row.count)},
                       {"family", row.family}});
  return json{{"family_summary", std::move(fam)},
              {"hypothesis_count", static_cast<std::uint64_t>(card_count)},
              {"report_count", static_cast<std::uint64_t>(report_count)}};
}

// A tested parent-to-child pair, scored by its WFE change, else its Sharpe change. The text is made only for the
// few records shown.
struct LineageRecord {
  const Hypothesis* parent;
  const Hypothesis* child;
  double score;
  Delta delta;
  std::string text() const {
    return fmt::format("{} -> {}: {}", parent->title, child->title,
                       child->mutation ? *child->mutation : std::string("(unlabeled mutation)"));
  }
};

// The tested pairs, best score first, and how many cards name a parent at all.
std::pair<std::vector<LineageRecord>, std::uint64_t> lineage_records(const PackInputs& in) {
  std::vector<LineageRecord> recs;
  std::uint64_t children = 0;
  for (const Hypothesis& h : in.cards) {
    if (!h.parent_id) continue;
    ++children;
    const Hypothesis* parent = in.first_card.find(*h.parent_id);
    if (!parent) continue;
    const Delta d = in.sides.figures(*parent, h);
    if (d.untested()) continue;
    const double s = d.delta_wfe ? *d.delta_wfe : d.delta_sharpe();
    recs.push_back(LineageRecord{parent, &h, s, d});
  }
  std::stable_sort(recs.begin(), recs.end(),
                   [](const LineageRecord& a, const LineageRecord& b) { return desc_nan_last(a.score, b.score); });
  return {std::move(recs), children};
}

json mutation_row(const LineageRecord& r) {
  json::object_t o;
  o.emplace("delta", delta_json(r.delta));
  o.emplace("mutation", r.text());
  return json(std::move(o));
}

json card_lessons(const std::vector<Hypothesis>& cards) {
  json lessons = json::array();
  for (const Hypothesis& h : cards)
    for (const std::string& l : h.lessons) {
      if (lessons.size() >= kLessonsShown) break;
      json::object_t o;
      o.emplace("hypothesis", h.title);
      o.emplace("lesson", l);
      lessons.push_back(json(std::move(o)));
    }
  return lessons;
}

json lineage_insights(const PackInputs& in) {
  const auto [recs, children] = lineage_records(in);
  json helped = json::array(), hurt = json::array();
  for (const LineageRecord& r : recs) {
    if (helped.size() >= kMutationsShown) break;
    if (r.score > 0) helped.push_back(mutation_row(r));
  }
  for (auto it = recs.rbegin(); it != recs.rend() && hurt.size() < kMutationsShown; ++it)
    if (it->score < 0) hurt.push_back(mutation_row(*it));
  return json{{"lessons", card_lessons(in.cards)},
              {"mutations_that_helped", std::move(helped)},
              {"mutations_that_hurt", std::move(hurt)},
              {"untested_lineage_count", children - recs.size()}};
}

// Registry order, not the candidates' score order.
std::vector<json> promoted_features(const std::vector<FeatureRegistryEntry>& registry) {
  std::vector<json> out;
  for (const FeatureRegistryEntry& e : registry) {
    if (out.size() >= kPromotedFeaturesShown) break;
    if (watched(e))
      out.push_back(json{{"feature", e.feature}, {"notes", e.notes}, {"score", e.score}, {"status", e.status}});
  }
  return out;
}

}  // namespace

AgentContextPack build_agent_context_pack(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards,
                                          const std::vector<FeatureRegistryEntry>& registry, std::int64_t now_s,
                                          const HypothesisMap* map) {
  AgentContextPack pack;
  pack.generated_at = now_s;
  pack.objective = kObjective;
  pack.constraints.assign(kConstraints.begin(), kConstraints.end());
  pack.top_reports = top_reports(reports);
  pack.rejected_patterns = rejected_patterns(reports);
  pack.robust_candidates = robust_candidates(reports);
  pack.active_hypotheses = active_cards(cards);

  std::vector<std::string> own_labels;
  const std::vector<std::string>& labels = family_labels(reports, map, own_labels);
  const std::vector<ReportFamilySummary> rows = reports_by_family_summary(reports, labels);
  const std::vector<CandidateFeature> candidates = candidate_features(registry, cards);
  std::optional<NotebookLineage> own_lineage;
  const FirstCards first_card(cards);
  NotebookLineage& sides = lineage_figures(reports, cards, map, own_lineage);
  const PackInputs in{reports, cards, labels, rows, candidates, sides, first_card};

  pack.research_plan = research_plan(in, pack);
  pack.next_experiments = next_experiments(registry, in, pack.robust_candidates.empty());
  pack.metric_summary = metric_summary(rows, reports.size(), cards.size());
  pack.lineage_insights = lineage_insights(in);
  pack.promoted_features = promoted_features(registry);
  return pack;
}

}  // namespace zeph
