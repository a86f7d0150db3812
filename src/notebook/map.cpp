// The hypothesis map: building it from the stores' lists, and its compact wire form.
#include "notebook/map.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/thread_start.h"
#include "notebook/lineage.h"
#include "notebook/logic_helpers.h"
#include "reports/families.h"
#include "reports/report_tools.h"

using namespace std::string_view_literals;

namespace zeph {

using json = nlohmann::json;
using namespace notebook_detail;

namespace {

// Scratch text of each thread for the map's ids and metrics.
struct MapScratch {
  std::string ref, metrics, end;
};
[[maybe_unused]] const bool touched_at_thread_start =
    on_thread_start([] { (void)thread_own<MapScratch>(); });

bool is_shell_report(const Report& r) {
  if (r.trades == 0) return false;
  const json& s = r.strategy_config;
  if (!s.is_object()) return true;
  auto er = s.find("entry_rules");
  if (er != s.end() && er->is_array() && !er->empty()) return false;
  auto el = s.find("entry_long");
  if (el != s.end() && el->is_string() && !el->get_ref<const std::string&>().empty()) return false;
  return true;
}

int status_rank(std::string_view s) {
  if (s == "robust" || s == "promoted" || s == "promising") return 0;
  if (s == "active") return 1;
  if (s == "rejected") return 3;
  return 2;
}

// Nodes and edges are most of a map's text: in the compact layout they are appended as text, their constant keys
// copied rather than escaped one by one; `nested` (a writer on `o` at its top level) writes the other values in
// the writer's forms. Other layouts go through the writer.
void append_text_list(std::string& o, const std::vector<std::string>& list) {
  o += '[';
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (k) o += ',';
    append_json_string(o, list[k]);
  }
  o += ']';
}

void append_node_metrics(std::string& o, JsonWriter& nested, const HypothesisNode& n) {
  if (const Report* r = n.report) {
    o += "{\"drift\":"sv;
    const json* drift = nullptr;
    if (r->last_verified && r->last_verified->is_object())
      if (auto it = r->last_verified->find("drift"); it != r->last_verified->end()) drift = &*it;
    if (drift)
      nested.value(*drift);
    else
      o += "null"sv;
    o += ",\"max_dd\":"sv;
    append_json_float(o, r->max_dd);
    o += ",\"return_pct\":"sv;
    append_json_float(o, r->return_pct);
    o += ",\"risk_of_ruin\":"sv;
    nested.value(r->risk_of_ruin);
    o += ",\"sharpe\":"sv;
    append_json_float(o, r->sharpe);
    o += ",\"trades\":"sv;
    nested.value(r->trades);
    o += ",\"wfe\":"sv;
    nested.value(r->wfe);
    o += ",\"win_rate\":"sv;
    append_json_float(o, r->win_rate);
    o += '}';
  } else if (const Hypothesis* h = n.card) {
    o += "{\"evidence\":"sv;
    append_text_list(o, h->evidence);
    o += ",\"flags\":"sv;
    append_text_list(o, h->flags);
    o += ",\"lessons\":"sv;
    append_text_list(o, h->lessons);
    o += ",\"missing_reports\":"sv;
    if (n.missing)
      append_text_list(o, *n.missing);
    else
      o += "[]"sv;
    o += ",\"mutation\":"sv;
    nested.value(h->mutation);
    o += ",\"next_experiment\":"sv;
    nested.value(h->next_experiment);
    o += ",\"parent_id\":"sv;
    nested.value(h->parent_id);
    o += ",\"summary\":"sv;
    append_json_string(o, h->summary);
    o += '}';
  } else if (const CanvasNote* note = n.note) {
    o += "{\"body\":"sv;
    append_json_string(o, note->body);
    o += ",\"hypothesis_id\":"sv;
    nested.value(note->hypothesis_id);
    o += ",\"note_type\":"sv;
    append_json_string(o, note->note_type);
    o += ",\"report_ids\":"sv;
    append_text_list(o, note->report_ids);
    o += ",\"tags\":"sv;
    append_text_list(o, note->tags);
    o += '}';
  } else {
    o += "{}"sv;
  }
}

// `kind:id` as one string literal, its opening quote written already. Kinds are this file's own plain ASCII words,
// which escaping leaves as they are, so only the id goes through the escaper: its opening quote becomes the ':'.
void append_node_ref_after_quote(std::string& o, std::string_view kind, std::string_view id) {
  o += kind;
  const std::size_t at = o.size();
  append_json_string(o, id);
  o[at] = ':';
}

// One of this file's own plain ASCII words (kinds, fixed statuses and labels), which escaping leaves as it is.
void append_word(std::string& o, std::string_view word) {
  o += '"';
  o += word;
  o += '"';
}

void append_node(std::string& o, JsonWriter& nested, const HypothesisNode& n) {
  o += "{\"id\":\""sv;
  append_node_ref_after_quote(o, n.kind, n.id);
  o += ",\"label\":"sv;
  append_json_string(o, n.label);
  o += ",\"kind\":\""sv;
  o += n.kind;
  // A card's status and a note's type are stored text; report and family nodes have the map's own words.
  if (n.card || n.note) {
    o += "\",\"status\":"sv;
    append_json_string(o, n.status);
  } else {
    o += "\",\"status\":\""sv;
    o += n.status;
    o += '"';
  }
  o += ",\"family\":"sv;
  append_json_string(o, n.family);
  o += ",\"metrics\":"sv;
  append_node_metrics(o, nested, n);
  o += '}';
}

void append_edge(std::string& o, JsonWriter& nested, const HypothesisEdge& e) {
  o += "{\"from\":\""sv;
  append_node_ref_after_quote(o, e.from_kind, e.from_id);
  o += ",\"to\":\""sv;
  append_node_ref_after_quote(o, e.to_kind, e.to_id);
  if (e.kind != "derived"sv && e.metrics.is_null()) {
    // All but the derived edges: the rest is the map's own words, in one run of text.
    o += ",\"label\":\""sv;
    o += e.label;
    o += "\",\"kind\":\""sv;
    o += e.kind;
    o += "\",\"metrics\":null}"sv;
    return;
  }
  o += ",\"label\":"sv;
  // A derived edge's label is the child's mutation: stored text.
  if (e.kind == "derived"sv)
    append_json_string(o, e.label);
  else
    append_word(o, e.label);
  o += ",\"kind\":"sv;
  append_word(o, e.kind);
  o += ",\"metrics\":"sv;
  if (e.metrics.is_null())
    o += "null"sv;
  else
    nested.value(e.metrics);
  o += '}';
}

// Writes one node or edge: appended as text in the compact layout, straight to the writer's buffer.
template <class T, class Append>
void write_appended(JsonWriter& w, const T& v, Append append) {
  std::string& text = w.raw_buffer();
  JsonWriter nested(text);
  append(text, nested, v);
}

}  // namespace

void write_json(JsonWriter& w, const HypothesisNode& n) {
  if (w.layout() == JsonLayout::Compact) return write_appended(w, n, append_node);
  w.begin_object();
  std::string& ref = thread_own<MapScratch>().ref;
  ref.assign(n.kind).append(":").append(n.id);
  w.field("id", ref);
  w.field("label", n.label);
  w.field("kind", n.kind);
  w.field("status", n.status);
  w.field("family", n.family);
  w.key("metrics");
  // The metrics object is compact in every layout.
  std::string& metrics = thread_own<MapScratch>().metrics;
  metrics.clear();
  JsonWriter nested(metrics);
  append_node_metrics(metrics, nested, n);
  w.raw(metrics);
  w.end_object();
}

void write_json(JsonWriter& w, const HypothesisEdge& e) {
  if (w.layout() == JsonLayout::Compact) return write_appended(w, e, append_edge);
  std::string& end = thread_own<MapScratch>().end;
  auto field = [&](std::string_view key, std::string_view kind, std::string_view id) {
    end.assign(kind).append(":").append(id);
    w.field(key, end);
  };
  w.begin_object();
  field("from", e.from_kind, e.from_id);
  field("to", e.to_kind, e.to_id);
  w.field("label", e.label);
  w.field("kind", e.kind);
  w.field("metrics", e.metrics);
  w.end_object();
}

void write_json(JsonWriter& w, const HypothesisMapSummary& s) {
  w.begin_object();
  w.field("active_hypotheses", s.active_hypotheses);
  w.field("archived_hypotheses", s.archived_hypotheses);
  w.key("drift");
  w.begin_object();
  for (const auto& [k, v] : s.drift_counts) {
    // "drifted_reports" sorts right after "drifted"; every other count key sorts apart from it.
    w.field(k, v);
    if (k == "drifted") {
      w.key("drifted_reports");
      w.begin_array();
      for (const DriftedReport& d : s.drifted_reports) {
        w.begin_object();
        w.field("drift", d.drift);
        w.field("id", d.report->id);
        w.field("name", d.report->name);
        w.end_object();
      }
      w.end_array();
    }
  }
  w.field("unverified", s.unverified);
  w.end_object();
  w.field("families", s.families);
  w.field("hidden_by_family", s.hidden_by_family);
  w.field("hypotheses", s.hypotheses);
  w.key("integrity");
  w.begin_object();
  w.key("missing_report_refs");
  w.begin_array();
  for (const MissingReportRefs& m : s.missing_report_refs) {
    w.begin_object();
    w.field("hypothesis_id", m.card->id);
    w.field("missing", m.missing);
    w.field("title", m.card->title);
    w.end_object();
  }
  w.end_array();
  w.field("ok", s.ok());
  w.key("shell_reports");
  w.begin_array();
  for (const Report* r : s.shell_reports) {
    w.begin_object();
    w.field("id", r->id);
    w.field("name", r->name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.field("map_limit", s.map_limit);
  w.field("matching_hypotheses", s.matching_hypotheses);
  w.field("notes", s.notes);
  w.field("profitable_reports", s.profitable_reports);
  w.field("reports", s.reports);
  w.field("robust_reports", s.robust_reports);
  w.field("shown_hypotheses", s.shown_hypotheses);
  w.end_object();
}

void write_json(JsonWriter& w, const HypothesisMap& m) {
  w.begin_object();
  if (w.layout() == JsonLayout::Compact) {
    // Each list as one text, with one nested writer, appended straight to the writer's buffer: hundreds of nodes
    // and edges cost neither a writer nor a copy each.
    auto list = [&](std::string_view key, const auto& items, auto append) {
      w.key(key);
      std::string& text = w.raw_buffer();
      JsonWriter nested(text);
      text += '[';
      for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) text += ',';
        append(text, nested, items[k]);
      }
      text += ']';
    };
    list("nodes", m.nodes, append_node);
    list("edges", m.edges, append_edge);
  } else {
    w.field("nodes", m.nodes);
    w.field("edges", m.edges);
  }
  auto records = [&](std::string_view key, const auto& list) {
    w.key(key);
    w.begin_array();
    for (const auto* r : list) w.value(*r);
    w.end_array();
  };
  records("hypotheses", m.hypotheses);
  records("notes", m.notes);
  records("reports", m.reports);
  w.field("summary", m.summary);
  w.end_object();
}

json lineage_delta(const Hypothesis& parent, const Hypothesis& child, const std::vector<Report>& reports) {
  static const std::vector<Hypothesis> no_cards;
  NotebookLineage sides(reports, no_cards);
  return delta_json(sides.figures(parent, child));
}

namespace {

// The canvas draws the map: these bound the graph it is given, while the summary still counts the whole notebook.
constexpr std::size_t kMaxReportNodes = 80;
constexpr std::uint64_t kDefaultCardCap = 150;  // hypothesis nodes when the query sets no limit
constexpr std::size_t kMaxNoteNodes = 60;
// A report with a positive return is drawn "promising" from this Sharpe up. Inclusive, unlike the profitable test
// of the pack and the suggestions: a report at exactly 0.5 is drawn promising but not suggested.
constexpr double kPromisingNodeMinSharpe = 0.5;
// Family names and hidden-card families are kept by a linear scan while they are few, which a store's handful of
// families always is; past these many the rest go to the sort (names) or the summary's map (hidden cards).
constexpr std::size_t kFamilyNamesScanned = 64;
constexpr std::size_t kHiddenFamiliesScanned = 16;

// Each report's family, once. The list is never grown afterwards: family nodes and edges point into it.
void classify_reports(const std::vector<Report>& reports, std::vector<std::string>& families) {
  families.reserve(reports.size());
  for (const Report& r : reports) families.push_back(classify_report_family(r));
}

// What the card passes read of each card: whether it is archived (compared once), and which cards cite reports
// that are not stored (card id -> its entry in missing_report_refs, the first card of that id).
struct CardChecks {
  std::vector<char> archived;
  IdIndex missing_ids;
  std::vector<std::size_t> missing_entry;
};

// Counts the archived cards and lists each open card's missing references, weighing its lineage figures on the way:
// one look-up per link serves both.
CardChecks check_cards(const std::vector<Hypothesis>& cards, NotebookLineage& sides, HypothesisMapSummary& sum) {
  CardChecks c;
  c.archived.assign(cards.size(), 0);
  for (std::size_t k = 0; k < cards.size(); ++k) {
    const Hypothesis& h = cards[k];
    if (h.status == "archived"sv) {
      c.archived[k] = 1;
      ++sum.archived_hypotheses;
      continue;
    }
    std::vector<std::string> missing;
    sides.weigh(k, missing);
    if (missing.empty()) continue;
    if (c.missing_ids.insert(h.id).second) c.missing_entry.push_back(sum.missing_report_refs.size());
    sum.missing_report_refs.push_back(MissingReportRefs{&h, std::move(missing)});
  }
  return c;
}

// Lists the shell reports in the summary; answers which reports are shells.
std::vector<char> find_shell_reports(const std::vector<Report>& reports, HypothesisMapSummary& sum) {
  std::vector<char> shell(reports.size(), 0);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (!is_shell_report(reports[i])) continue;
    shell[i] = 1;
    sum.shell_reports.push_back(&reports[i]);
  }
  return shell;
}

// The reports the filters keep, best return first (stable), at most kMaxReportNodes.
std::vector<std::size_t> select_reports(const std::vector<Report>& reports, const std::vector<std::string>& families,
                                        const HypothesisMapQuery& query, const std::optional<std::string>& q) {
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (query.family && families[i] != *query.family) continue;
    if (q && !q->empty() && to_lower_unicode(reports[i].name).find(*q) == std::string::npos) continue;
    shown.push_back(i);
  }
  std::stable_sort(shown.begin(), shown.end(), [&](std::size_t a, std::size_t b) {
    return desc_nan_last(reports[a].return_pct, reports[b].return_pct);
  });
  if (shown.size() > kMaxReportNodes) shown.resize(kMaxReportNodes);
  return shown;
}

// A store has a handful of families over hundreds of records: each name is kept once as it comes, so the sort
// further down sees a few names, not every record's.
void add_family_name(std::vector<std::string_view>& names, std::string_view f) {
  if (names.size() < kFamilyNamesScanned) {
    if (std::find(names.begin(), names.end(), f) == names.end()) names.push_back(f);
  } else {
    names.push_back(f);  // many families: left to the sort and unique
  }
}

std::string_view report_status(const Report& r, bool shell) {
  if (shell) return "shell";
  if (r.return_pct > 0 && r.sharpe >= kPromisingNodeMinSharpe) return "promising";
  if (losing(r)) return "rejected";
  return "watch";
}

// Report nodes with their "tested_by" edges; gathers the reports' family names.
void add_report_nodes(HypothesisMap& m, const std::vector<Report>& reports, const std::vector<std::size_t>& shown,
                      const std::vector<char>& shell, std::vector<std::string_view>& family_names) {
  const std::vector<std::string>& families = m.report_families;
  family_names.reserve(shown.size() + kDefaultCardCap);  // room for the card families of a default-sized map
  m.nodes.reserve(shown.size());
  for (std::size_t i : shown) {
    const Report& r = reports[i];
    add_family_name(family_names, families[i]);
    m.nodes.push_back(HypothesisNode{.kind = "report",
                                     .id = r.id,
                                     .label = r.name,
                                     .status = report_status(r, shell[i]),
                                     .family = families[i],
                                     .report = &r});
    m.edges.push_back(HypothesisEdge{"family", families[i], "report", r.id, "tested by", "tested_by", json()});
    m.reports.push_back(&r);
  }
}

// The cards the filters keep, in store order.
std::vector<const Hypothesis*> select_cards(const std::vector<Hypothesis>& cards, const std::vector<char>& archived,
                                            const HypothesisMapQuery& query, const std::optional<std::string>& q) {
  const auto pieces = query.status ? status_pieces(*query.status) : std::vector<std::string>{};
  const bool with_archived = query.include_archived.value_or(false);
  std::vector<const Hypothesis*> kept;
  kept.reserve(cards.size());
  for (std::size_t k = 0; k < cards.size(); ++k) {
    const Hypothesis& h = cards[k];
    if (archived[k] && !with_archived) continue;
    if (query.family && h.family != *query.family) continue;
    if (query.status && !status_in(pieces, h.status)) continue;
    if (q && !text_matches(h, *q)) continue;
    kept.push_back(&h);
  }
  return kept;
}

// Puts the first `cap` cards in map order (status rank, then newest first, ties in list order); the rest stay
// behind them in no particular order.
void rank_cards(std::vector<const Hypothesis*>& kept, std::size_t cap) {
  // Ranks once per card, not once per comparison, with the card's time beside it.
  struct Ranked {
    int rank;
    std::int64_t updated_at;
    const Hypothesis* card;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(kept.size());
  for (const Hypothesis* h : kept) ranked.push_back(Ranked{status_rank(h->status), h->updated_at, h});
  // Ties keep list order: the cards point into one list in its order, so the address breaks them. That makes the
  // order total, so the cards past the cap are one set however they lie, and only those shown need sorting.
  auto before = [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return std::less<>{}(a.card, b.card);
  };
  const auto shown_end = ranked.begin() + static_cast<std::ptrdiff_t>(std::min(cap, ranked.size()));
  if (shown_end != ranked.end()) std::nth_element(ranked.begin(), shown_end, ranked.end(), before);
  std::sort(ranked.begin(), shown_end, before);
  for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = ranked[i].card;
}

// Counts the cards past the cap by family. Counted by view first: a store has few families and hundreds of hidden
// cards.
void count_hidden_cards(const std::vector<const Hypothesis*>& kept, std::size_t cap, HypothesisMapSummary& sum) {
  std::vector<std::pair<std::string_view, std::uint64_t>> hidden;
  hidden.reserve(kHiddenFamiliesScanned);
  for (std::size_t i = cap; i < kept.size(); ++i) {
    const std::string_view f = kept[i]->family.empty() ? std::string_view("(no family)") : kept[i]->family;
    auto it = std::find_if(hidden.begin(), hidden.end(), [&](const auto& e) { return e.first == f; });
    if (it != hidden.end())
      ++it->second;
    else if (hidden.size() < kHiddenFamiliesScanned)
      hidden.emplace_back(f, 1);
    else
      ++sum.hidden_by_family[std::string(f)];
  }
  for (const auto& [f, n] : hidden) sum.hidden_by_family[std::string(f)] += n;
}

// One family node per name of the shown reports and cards, in byte order.
void add_family_nodes(HypothesisMap& m, std::vector<std::string_view>& family_names,
                      const std::vector<const Hypothesis*>& shown_cards) {
  for (const Hypothesis* h : shown_cards)
    if (!h->family.empty()) add_family_name(family_names, h->family);
  std::sort(family_names.begin(), family_names.end());
  family_names.erase(std::unique(family_names.begin(), family_names.end()), family_names.end());
  for (std::string_view f : family_names)
    m.nodes.push_back(HypothesisNode{.kind = "family", .id = f, .label = f, .status = "context", .family = f});
}

void reserve_card_and_note_room(HypothesisMap& m, const std::vector<const Hypothesis*>& shown_cards,
                                const std::vector<CanvasNote>& notes) {
  const std::size_t note_nodes = std::min<std::size_t>(notes.size(), kMaxNoteNodes);
  std::size_t edges = m.edges.size() + note_nodes * 3;
  for (const Hypothesis* h : shown_cards) edges += 2 + h->report_ids.size();
  m.edges.reserve(edges);
  m.nodes.reserve(m.nodes.size() + shown_cards.size() + note_nodes);
}

// The shown cards' ids, and the first shown card of each id by its number.
struct ShownCards {
  IdIndex ids;
  std::vector<const Hypothesis*> first;
};

// Hypothesis nodes, each followed by its "frames" edge and its "evidence" edges.
ShownCards add_card_nodes(HypothesisMap& m, const std::vector<const Hypothesis*>& shown_cards,
                          const CardChecks& checks) {
  ShownCards shown{IdIndex(shown_cards.size()), {}};
  shown.first.reserve(shown_cards.size());
  for (const Hypothesis* h : shown_cards) {
    if (shown.ids.insert(h->id).second) shown.first.push_back(h);
    const std::uint32_t mi = checks.missing_ids.find(h->id);
    m.nodes.push_back(HypothesisNode{
        .kind = "hypothesis",
        .id = h->id,
        .label = h->title,
        .status = h->status,
        .family = h->family,
        .card = h,
        .missing = mi == IdIndex::npos ? nullptr : &m.summary.missing_report_refs[checks.missing_entry[mi]].missing});
    if (!h->family.empty())
      m.edges.push_back(HypothesisEdge{"family", h->family, "hypothesis", h->id, "frames", "frames", json()});
    for (const std::string& rid : h->report_ids)
      m.edges.push_back(HypothesisEdge{"hypothesis", h->id, "report", rid, "evidence", "evidence", json()});
    m.hypotheses.push_back(h);
  }
  return shown;
}

// A lineage edge for each shown card whose parent is shown too, with the pair's delta.
void add_lineage_edges(HypothesisMap& m, const std::vector<const Hypothesis*>& shown_cards, const ShownCards& shown,
                       NotebookLineage& sides) {
  for (const Hypothesis* h : shown_cards) {
    if (!h->parent_id) continue;
    const std::uint32_t pn = shown.ids.find(*h->parent_id);
    if (pn == IdIndex::npos) continue;
    const Hypothesis* parent = shown.first[pn];
    m.edges.push_back(HypothesisEdge{"hypothesis", parent->id, "hypothesis", h->id,
                                     h->mutation ? std::string_view(*h->mutation) : "derived", "derived",
                                     delta_json(sides.figures(*parent, *h))});
  }
}

// Notes on a shown card, and with no filter in force the notes on no card, at most kMaxNoteNodes, in store order.
void add_note_nodes(HypothesisMap& m, const std::vector<CanvasNote>& notes, const ShownCards& shown, bool filtered) {
  for (const CanvasNote& n : notes) {
    if (m.notes.size() >= kMaxNoteNodes) break;
    const bool show = n.hypothesis_id ? shown.ids.contains(*n.hypothesis_id) : !filtered;
    if (!show) continue;
    m.nodes.push_back(HypothesisNode{.kind = "note",
                                     .id = n.id,
                                     .label = n.title,
                                     .status = n.note_type,
                                     .family = n.tags.empty() ? std::string_view() : std::string_view(n.tags.front()),
                                     .note = &n});
    if (n.hypothesis_id)
      m.edges.push_back(HypothesisEdge{"note", n.id, "hypothesis", *n.hypothesis_id, "explains", "explains", json()});
    for (const std::string& rid : n.report_ids)
      m.edges.push_back(HypothesisEdge{"note", n.id, "report", rid, "mentions", "mentions", json()});
    m.notes.push_back(&n);
  }
}

// The counts over everything given, not only what is shown.
void count_everything(HypothesisMapSummary& sum, const std::vector<Report>& reports,
                      const std::vector<std::string>& families, std::size_t cards, std::size_t notes) {
  sum.reports = reports.size();
  sum.hypotheses = cards;
  sum.notes = notes;
  sum.active_hypotheses = sum.hypotheses - sum.archived_hypotheses;
  sum.drift_counts = {{"stable", 0}, {"drifted", 0}, {"broken", 0}, {"unverifiable", 0}};
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const Report& r = reports[i];
    sum.profitable_reports += r.return_pct > 0;
    sum.robust_reports += wfe_backed(r);
    ++sum.families[families[i]];
    if (!r.last_verified) {
      ++sum.unverified;
      continue;
    }
    if (!r.last_verified->is_object()) continue;
    auto it = r.last_verified->find("drift");
    if (it == r.last_verified->end() || !it->is_string()) continue;
    const auto& d = it->get_ref<const std::string&>();
    if (auto c = sum.drift_counts.find(d); c != sum.drift_counts.end()) ++c->second;
    if (d == "broken" || d == "drifted") sum.drifted_reports.push_back(DriftedReport{&r, d});
  }
}

}  // namespace

HypothesisMap build_hypothesis_map_from(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards,
                                        const std::vector<CanvasNote>& notes, const HypothesisMapQuery& query) {
  HypothesisMap m;
  const std::optional<std::string> q = query.q ? std::optional<std::string>(to_lower_unicode(*query.q)) : std::nullopt;
  const bool filtered = query.q || query.family || query.status;
  classify_reports(reports, m.report_families);
  // The reports by id, for the missing references here and lineage further down; kept with the map for a pack
  // of the same lists.
  m.lineage = std::make_shared<NotebookLineage>(reports, cards);
  const CardChecks checks = check_cards(cards, *m.lineage, m.summary);
  const std::vector<char> shell = find_shell_reports(reports, m.summary);

  std::vector<std::string_view> family_names;  // views into the report families and the cards
  add_report_nodes(m, reports, select_reports(reports, m.report_families, query, q), shell, family_names);

  std::vector<const Hypothesis*> shown_cards = select_cards(cards, checks.archived, query, q);
  const std::size_t cap = query.limit ? std::max<std::uint64_t>(*query.limit, 1) : kDefaultCardCap;
  const std::size_t matching = shown_cards.size();
  rank_cards(shown_cards, cap);
  count_hidden_cards(shown_cards, cap, m.summary);
  if (shown_cards.size() > cap) shown_cards.resize(cap);
  add_family_nodes(m, family_names, shown_cards);

  reserve_card_and_note_room(m, shown_cards, notes);
  const ShownCards shown = add_card_nodes(m, shown_cards, checks);
  add_lineage_edges(m, shown_cards, shown, *m.lineage);
  add_note_nodes(m, notes, shown, filtered);

  count_everything(m.summary, reports, m.report_families, cards.size(), notes.size());
  m.summary.shown_hypotheses = shown_cards.size();
  m.summary.matching_hypotheses = matching;
  m.summary.map_limit = cap;
  return m;
}

}  // namespace zeph
