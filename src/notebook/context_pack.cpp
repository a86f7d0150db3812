// The agent context pack and its wire form with sorted keys.
#include "notebook/context_pack.h"

#include <fmt/format.h>

#include <algorithm>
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

AgentContextPack build_agent_context_pack(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards,
                                          const std::vector<FeatureRegistryEntry>& registry, std::int64_t now_s,
                                          const HypothesisMap* map) {
  AgentContextPack pack;
  pack.generated_at = now_s;
  pack.objective =
      "Use saved reports and hypotheses as curated research memory. Prefer robust, repeatable strategy families over "
      "isolated high-return backtests.";
  pack.constraints = {
      "Do not expose private chain-of-thought; save only user-facing hypotheses, evidence, metrics, and next "
      "experiments.",
      "Treat return_pct, max_dd and win_rate as percentage points; max_dd is a positive drawdown depth (30.95 means a "
      "30.95% drawdown).",
      "Promote only after robustness checks such as walk-forward and Monte Carlo.",
      "Prefer Feature Lab promoted features (promoted_features) over arbitrary columns when inventing entry rules."};

  // 1. Report lists.
  std::vector<std::size_t> idx(reports.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  pack.top_reports.reserve(8);
  pack.rejected_patterns.reserve(6);
  pack.robust_candidates.reserve(6);
  pack.active_hypotheses.reserve(12);
  {
    std::vector<double> score(reports.size());
    for (std::size_t i = 0; i < reports.size(); ++i)
      score[i] = reports[i].return_pct + 10.0 * reports[i].sharpe - std::fabs(reports[i].max_dd);
    std::vector<std::size_t> order = idx;
    stable_first(order, 8, [&](std::size_t a, std::size_t b) { return desc_nan_last(score[a], score[b]); });
    for (std::size_t k = 0; k < order.size() && k < 8; ++k) pack.top_reports.push_back(&reports[order[k]]);
  }
  {
    std::vector<std::size_t> losing;
    for (std::size_t i : idx)
      if (reports[i].return_pct < 0 || reports[i].sharpe < 0) losing.push_back(i);
    stable_first(losing, 6, [&](std::size_t a, std::size_t b) {
      return nan_last_less(reports[a].return_pct, reports[b].return_pct);
    });
    for (std::size_t k = 0; k < losing.size() && k < 6; ++k) pack.rejected_patterns.push_back(&reports[losing[k]]);
  }
  {
    std::vector<std::size_t> robust;
    for (std::size_t i : idx) {
      const Report& r = reports[i];
      if (r.return_pct > 0 && r.sharpe > 0.5 && r.wfe && *r.wfe >= 0.5) robust.push_back(i);
    }
    stable_first(robust, 6, [&](std::size_t a, std::size_t b) {
      return desc_nan_last(reports[a].return_pct, reports[b].return_pct);
    });
    for (std::size_t k = 0; k < robust.size() && k < 6; ++k) pack.robust_candidates.push_back(&reports[robust[k]]);
  }
  // 2. Open cards.
  for (const Hypothesis& h : cards) {
    if (pack.active_hypotheses.size() >= 12) break;
    if (h.status != "rejected"sv && h.status != "archived"sv) pack.active_hypotheses.push_back(&h);
  }
  // The map's figures when it was built from these very lists, else worked out here.
  std::optional<NotebookLineage> own_lineage;
  NotebookLineage* lineage = map && map->lineage && map->lineage->built_from(reports, cards) ? map->lineage.get()
                                                                                            : nullptr;
  if (!lineage) lineage = &own_lineage.emplace(reports, cards);
  NotebookLineage& sides = *lineage;
  const FirstCards first_card(cards);

  // 3, 4. Family rows and candidate features.
  // Each report's family, once: the summary rows and the walk-forward backing both read it.
  const std::vector<std::string>* families = map ? &map->report_families : nullptr;
  std::vector<std::string> classified;
  if (!families || families->size() != reports.size()) {
    classified.reserve(reports.size());
    for (const Report& r : reports) classified.push_back(classify_report_family(r));
    families = &classified;
  }
  const std::vector<std::string>& labels = *families;
  const auto rows = reports_by_family_summary(reports, labels);
  std::vector<const FeatureRegistryEntry*> candidates;
  for (const FeatureRegistryEntry& e : registry)
    if (e.status == "watch"sv || e.status == "promoted"sv) candidates.push_back(&e);
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const FeatureRegistryEntry* a, const FeatureRegistryEntry* b) { return desc_nan_last(a->score, b->score); });
  std::vector<char> used(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i)
    used[i] = feature_used_by_hypotheses(cards, candidates[i]->feature);

  // 5. Proposed direction.
  std::string direction;
  {
    const Hypothesis* pick = nullptr;
    double pick_strength = -std::numeric_limits<double>::infinity();
    for (const Hypothesis& h : cards) {
      if (h.status != "promising"sv) continue;
      const double strength = sides.of(h).strength;
      if (!pick || !(strength < pick_strength)) {
        pick = &h;
        pick_strength = strength;
      }
    }
    if (pick) {
      direction = fmt::format(
          "Continue `{}`: derive one focused mutation (exits/filters, not a rewrite) and validate with walk_forward.",
          pick->title);
    } else if (!rows.empty()) {
      direction = fmt::format(
          "Start from the strongest family `{}` ({}% avg return, Sharpe {}) and generate one focused variant, then "
          "validate.",
          rows[0].family, f2(rows[0].mean_return_pct), f2(rows[0].mean_sharpe));
    } else {
      for (std::size_t i = 0; i < candidates.size(); ++i)
        if (!used[i]) {
          direction = fmt::format(
              "No strategy evidence yet, but Feature Lab validated `{}` (score {}) — build the first strategy from its "
              "response profile.",
              candidates[i]->feature, f2(candidates[i]->score));
          break;
        }
      if (direction.empty())
        direction =
            "No saved research context yet; load data, run the Feature Lab to find where the signal lives, then build "
            "a first hypothesis from its strongest response bucket.";
    }
  }

  // 6. Research plan.
  json avoid = json::array();
  for (const ReportFamilySummary& row : rows)
    if (row.count > 1 && (row.mean_return_pct <= 1.0 || row.mean_sharpe <= 0.1))
      avoid.push_back(fmt::format(
          "Avoid standalone {} variants for now: {} reports average {}% return and Sharpe {}. Use only as a filter "
          "unless new evidence improves.",
          row.family, row.count, f2(row.mean_return_pct), f2(row.mean_sharpe)));
  for (std::size_t k = 0; k < pack.rejected_patterns.size() && k < 3; ++k) {
    const Report& r = *pack.rejected_patterns[k];
    avoid.push_back(fmt::format("Avoid repeating rejected pattern `{}`: {}% return, Sharpe {}.", r.name,
                                f2(r.return_pct), f2(r.sharpe)));
  }

  json explore = json::array();
  {
    std::size_t added = 0;
    for (std::size_t i = 0; i < candidates.size() && added < 3; ++i) {
      if (used[i]) continue;
      std::string suffix;
      if (auto best = feature_best_entry(candidates[i]->metrics_snapshot); best && (*best)["condition"].is_string())
        suffix = fmt::format(" — start from its best response bucket: `{}`", (*best)["condition"].get<std::string>());
      explore.push_back(fmt::format("Feature `{}` ({}, score {}) is not used by any hypothesis{}.",
                                    candidates[i]->feature, candidates[i]->status, f2(candidates[i]->score), suffix));
      ++added;
    }
    added = 0;
    for (const ReportFamilySummary& row : rows) {
      if (added >= 3) break;
      if (row.count != 1) continue;
      explore.push_back(fmt::format(
          "Family `{}` has a single report ({}% return, Sharpe {}) — evidence is insufficient, not disproven; one more "
          "focused variant would settle it.",
          row.family, f2(row.mean_return_pct), f2(row.mean_sharpe)));
      ++added;
    }
    added = 0;
    for (const Hypothesis& h : cards) {
      if (added >= 3) break;
      if (h.status == "archived"sv || h.status == "rejected"sv || !h.parent_id) continue;
      const Hypothesis* parent = first_card.find(*h.parent_id);
      if (!parent) continue;
      if (!sides.figures(*parent, h).untested()) continue;
      explore.push_back(
          fmt::format("Lineage child `{}` (mutation: {}) is untested — run it before inventing new mutations.", h.title,
                      h.mutation ? *h.mutation : std::string("unlabeled")));
      ++added;
    }
    if (!explore.empty())
      explore.push_back(
          "Budget: spend roughly one run in three on an explore item; following prioritize alone converges to a local "
          "optimum.");
  }

  json evidence = json::array();
  for (std::size_t i = 0; i < candidates.size() && i < 6; ++i) {
    auto best = feature_best_entry(candidates[i]->metrics_snapshot);
    evidence.push_back(json{{"best_entry", best ? *best : json()},
                            {"feature", candidates[i]->feature},
                            {"score", candidates[i]->score},
                            {"status", candidates[i]->status},
                            {"used_by_hypotheses", static_cast<bool>(used[i])}});
  }

  json prioritize = json::array();
  {
    std::vector<std::string_view> wfe_families;
    for (std::size_t i = 0; i < reports.size(); ++i)
      if (reports[i].wfe && *reports[i].wfe >= 0.5) wfe_families.push_back(labels[i]);
    for (const ReportFamilySummary& row : rows) {
      if (prioritize.size() >= 4) break;
      if (!(row.count >= 2 && row.mean_return_pct > 5.0 && row.mean_sharpe > 0.3)) continue;
      const bool backed = std::find(wfe_families.begin(), wfe_families.end(), row.family) != wfe_families.end();
      prioritize.push_back(
          fmt::format("Prioritize {}: {} reports average {}% return, Sharpe {}, win rate {}% ({}).", row.family,
                      row.count, f2(row.mean_return_pct), f2(row.mean_sharpe), f1(row.mean_win_rate),
                      backed ? "WFE-backed" : "no walk-forward evidence yet — validate before trusting"));
    }
  }

  json validate = json::array();
  if (pack.robust_candidates.empty()) {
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

  pack.research_plan = json{{"agent_output_contract",
                             json::array({"Before proposing strategy rules, state which Canvas context items you used.",
                                          "Create or update a hypothesis card for the selected idea.",
                                          "Create a Canvas note if you make a user-facing decision.",
                                          "Report strategy_graph_created with exact rule graph before ai_run_backtest.",
                                          "After each run, report backtest_result with exact rules and metrics."})},
                            {"avoid", std::move(avoid)},
                            {"explore", std::move(explore)},
                            {"feature_evidence", std::move(evidence)},
                            {"must_use_before_strategy", true},
                            {"prioritize", std::move(prioritize)},
                            {"proposed_direction", direction},
                            {"validate", std::move(validate)}};

  // 8. Next experiments.
  {
    std::vector<std::string> promoted;
    for (const FeatureRegistryEntry& e : registry)
      if (e.status == "promoted"sv && promoted.size() < 8) promoted.push_back(e.feature);
    if (!promoted.empty())
      pack.next_experiments.push_back(fmt::format(
          "Feature Lab promoted columns to prioritize: {}. Use get_feature_thresholds then run_strategy_sweep.",
          fmt::join(promoted, ", ")));
    std::size_t from_cards = 0;
    for (const Hypothesis& h : cards) {
      if (from_cards >= 6) break;
      if (!h.next_experiment) continue;
      pack.next_experiments.push_back(*h.next_experiment);
      ++from_cards;
    }
    if (!rows.empty())
      pack.next_experiments.push_back(fmt::format(
          "Prioritize {} variants: family average return {}% and Sharpe {}. Run exit/risk sweeps, then walk-forward.",
          rows[0].family, f2(rows[0].mean_return_pct), f2(rows[0].mean_sharpe)));
    if (pack.robust_candidates.empty())
      pack.next_experiments.push_back(
          "No robust candidates above WFE >= 0.5 yet. Run walk-forward on top profitable reports before promotion.");
  }

  // 9. Metric summary.
  {
    json fam = json::array();
    for (const ReportFamilySummary& row : rows)
      fam.push_back(json{{"avg_return_pct", row.mean_return_pct},
                         {"avg_sharpe", row.mean_sharpe},
                         {"avg_win_rate", row.mean_win_rate},
                         {"count", static_cast<std::uint64_t>(row.count)},
                         {"family", row.family}});
    pack.metric_summary = json{{"family_summary", std::move(fam)},
                               {"hypothesis_count", static_cast<std::uint64_t>(cards.size())},
                               {"report_count", static_cast<std::uint64_t>(reports.size())}};
  }

  // 10. Lineage insights.
  {
    // The text is made only for the few recommendations shown.
    struct Rec {
      const Hypothesis* parent;
      const Hypothesis* child;
      double score;
      Delta delta;
      std::string text() const {
        return fmt::format("{} -> {}: {}", parent->title, child->title,
                           child->mutation ? *child->mutation : std::string("(unlabeled mutation)"));
      }
    };
    std::vector<Rec> recs;
    std::uint64_t children = 0;
    for (const Hypothesis& h : cards) {
      if (!h.parent_id) continue;
      ++children;
      const Hypothesis* parent = first_card.find(*h.parent_id);
      if (!parent) continue;
      const Delta d = sides.figures(*parent, h);
      if (d.untested()) continue;
      const double s = d.delta_wfe ? *d.delta_wfe : d.delta_sharpe();
      recs.push_back(Rec{parent, &h, s, d});
    }
    std::stable_sort(recs.begin(), recs.end(),
                     [](const Rec& a, const Rec& b) { return desc_nan_last(a.score, b.score); });
    json helped = json::array(), hurt = json::array();
    auto mutation = [](const Rec& r) {
      json::object_t o;
      o.emplace("delta", delta_json(r.delta));
      o.emplace("mutation", r.text());
      return json(std::move(o));
    };
    for (const Rec& r : recs) {
      if (helped.size() >= 5) break;
      if (r.score > 0) helped.push_back(mutation(r));
    }
    for (auto it = recs.rbegin(); it != recs.rend() && hurt.size() < 5; ++it)
      if (it->score < 0) hurt.push_back(mutation(*it));
    json lessons = json::array();
    for (const Hypothesis& h : cards)
      for (const std::string& l : h.lessons) {
        if (lessons.size() >= 20) break;
        json::object_t o;
        o.emplace("hypothesis", h.title);
        o.emplace("lesson", l);
        lessons.push_back(json(std::move(o)));
      }
    pack.lineage_insights = json{{"lessons", std::move(lessons)},
                                 {"mutations_that_helped", std::move(helped)},
                                 {"mutations_that_hurt", std::move(hurt)},
                                 {"untested_lineage_count", children - recs.size()}};
  }

  // 11. Promoted features, registry order.
  for (const FeatureRegistryEntry& e : registry) {
    if (pack.promoted_features.size() >= 20) break;
    if (e.status == "watch"sv || e.status == "promoted"sv)
      pack.promoted_features.push_back(
          json{{"feature", e.feature}, {"notes", e.notes}, {"score", e.score}, {"status", e.status}});
  }
  return pack;
}

}  // namespace zeph
