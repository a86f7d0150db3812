// Decisions of the report routes. Every free-form document is a generic value, so its keys come out sorted.
#include "reports/report_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>


#include "base/json_writer.h"
#include "base/number_text.h"
#include "reports/reports_store.h"

namespace zeph {
namespace {

using json = nlohmann::json;
using namespace std::string_view_literals;

// Reports per block of work on the pool (a block of views is some 30 KB of text).
constexpr std::size_t kViewBlock = 64;

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

constexpr std::array<std::pair<std::string_view, const char*>, 3> kValidityWarnings{{
    {"rejected", "marked rejected — treat as negative evidence only"},
    {"historical", "no feature-spec hash — may not match current canonical pipeline"},
    {"invalidated_feature_drift", "feature pipeline drifted — do not promote; re-run on current dataset"},
}};

// Index into kValidityWarnings of the warning a validity carries, if any.
std::optional<std::size_t> validity_warning_index(std::string_view v) {
  for (std::size_t k = 0; k < kValidityWarnings.size(); ++k)
    if (kValidityWarnings[k].first == v) return k;
  return std::nullopt;
}

const char* validity_warning(std::string_view v) {
  auto k = validity_warning_index(v);
  return k ? kValidityWarnings[*k].second : nullptr;
}

// The warnings as JSON string literals, escaped once rather than once per report.
const std::string& quoted_validity_warning(std::size_t k) {
  static const auto quoted = [] {
    std::array<std::string, kValidityWarnings.size()> q;
    for (std::size_t i = 0; i < q.size(); ++i) append_json_string(q[i], kValidityWarnings[i].second);
    return q;
  }();
  return quoted[k];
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

void append_integer(std::string& o, std::integral auto v) {
  char buf[24];
  o.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void append_optional_text(std::string& o, const std::optional<std::string>& v) {
  if (v)
    append_json_string(o, *v);
  else
    o += "null"sv;
}

void append_optional_float(std::string& o, const std::optional<double>& v) {
  if (v)
    append_json_float(o, *v);
  else
    o += "null"sv;
}

// The agent view, keys in byte order, written straight to text: an archive of thousands of reports never becomes
// a tree of generic values, and the constant keys are copied rather than escaped one by one. Values have the JSON
// writer's forms; `nested` (a writer on `o` at its top level) writes the nested documents.
void append_agent_view(std::string& o, JsonWriter& nested, const Report& r,
                       std::span<const std::string_view> linked, std::optional<std::size_t> warning) {
  o += "{\"created_at\":"sv;
  append_integer(o, r.created_at);
  o += ",\"dataset_name\":"sv;
  append_optional_text(o, r.dataset_name);
  o += ",\"dataset_path\":"sv;
  append_optional_text(o, r.dataset_path);
  o += ",\"id\":"sv;
  append_json_string(o, r.id);
  o += ",\"kind\":"sv;
  append_json_string(o, r.kind);
  o += ",\"linked_hypothesis_ids\":["sv;
  for (std::size_t k = 0; k < linked.size(); ++k) {
    if (k) o += ',';
    append_json_string(o, linked[k]);
  }
  o += "],\"max_dd\":"sv;
  append_json_float(o, r.max_dd);
  o += ",\"name\":"sv;
  append_json_string(o, r.name);
  o += r.pinned ? ",\"pinned\":true,\"provenance\":"sv : ",\"pinned\":false,\"provenance\":"sv;
  if (r.provenance)
    write_provenance_sorted(nested, *r.provenance);
  else
    o += "null"sv;
  o += ",\"research\":"sv;
  if (r.research)
    write_research_summary(nested, *r.research);
  else
    o += "null"sv;
  o += ",\"return_pct\":"sv;
  append_json_float(o, r.return_pct);
  o += ",\"risk_of_ruin\":"sv;
  append_optional_float(o, r.risk_of_ruin);
  o += ",\"sharpe\":"sv;
  append_json_float(o, r.sharpe);
  o += ",\"strategy_config\":"sv;
  nested.value(r.strategy_config);
  o += ",\"trades\":"sv;
  append_integer(o, r.trades);
  o += ",\"validity\":"sv;
  append_json_string(o, r.validity);
  o += ",\"validity_warning\":"sv;
  if (warning)
    o += quoted_validity_warning(*warning);
  else
    o += "null"sv;
  o += ",\"wfe\":"sv;
  append_optional_float(o, r.wfe);
  o += ",\"win_rate\":"sv;
  append_json_float(o, r.win_rate);
  o += '}';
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

namespace {

// One block of the inventory: its views as text and its share of the hygiene counts.
struct InventoryBlock {
  std::string views;
  // A handful of distinct validities: a short list searched from the last one found beats a tree per report.
  std::vector<std::pair<std::string_view, std::uint64_t>> by_validity;
  std::uint64_t linked = 0, pinned = 0, unpinned_unlinked = 0, flagged = 0;
};

void fill_inventory_block(InventoryBlock& block, std::span<const Report> reports, const ReportLinks& links) {
  block.views.reserve(reports.size() * 640);
  JsonWriter nested(block.views);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const Report& r = reports[i];
    auto v = std::find_if(block.by_validity.rbegin(), block.by_validity.rend(),
                          [&](const auto& e) { return e.first == r.validity; });
    if (v == block.by_validity.rend())
      block.by_validity.emplace_back(r.validity, 1);
    else
      ++v->second;
    const std::span<const std::string_view> cited_by = links.cited_by(r.id);
    if (!cited_by.empty()) ++block.linked;
    if (r.pinned)
      ++block.pinned;
    else if (cited_by.empty())
      ++block.unpinned_unlinked;
    const auto warning = validity_warning_index(r.validity);
    if (warning) ++block.flagged;
    if (i) block.views += ',';
    append_agent_view(block.views, nested, r, cited_by, warning);
  }
}

// Appends the blocks' views as the members of one array, in block order: the copying is spread over the pool,
// since an archive's views are megabytes of text.
void splice_views(std::string& out, const std::vector<InventoryBlock>& blocks) {
  std::vector<std::size_t> at(blocks.size());
  std::size_t pos = 1;  // after "["
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (b) ++pos;  // the comma before
    at[b] = pos;
    pos += blocks[b].views.size();
  }
  const std::size_t size = pos + 1;  // and "]"
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + size, [&](char* p, std::size_t n) {
    char* text = p + start;
    text[0] = '[';
    text[size - 1] = ']';
    auto copy = [&](std::size_t b) {
      if (b) text[at[b] - 1] = ',';
      std::memcpy(text + at[b], blocks[b].views.data(), blocks[b].views.size());
    };
    if (blocks.size() < 8)
      for (std::size_t b = 0; b < blocks.size(); ++b) copy(b);
    else
      tbb::parallel_for(std::size_t{0}, blocks.size(), copy);
    // Not `n`: this library may pass the grown capacity rather than the size asked for, and every byte past the
    // text would stay in the answer.
    (void)n;
    return start + size;
  });
}

}  // namespace

static_assert(sizeof(std::size_t) == 8, "IdIndex splits a 64-bit hash");

void IdIndex::reserve(std::size_t expected) {
  keys_.reserve(expected);
  std::size_t slots = 16;
  while (slots < 2 * expected) slots <<= 1;
  if (slots > slots_.size()) grow(slots);
}

void IdIndex::grow(std::size_t slots) {
  slots_.assign(slots, Slot{});
  const std::size_t mask = slots - 1;
  for (std::uint32_t n = 0; n < keys_.size(); ++n) {
    std::size_t i = keys_[n].second & mask;
    while (slots_[i].number != npos) i = (i + 1) & mask;
    slots_[i] = Slot{tag(keys_[n].second), n};
  }
}

std::pair<std::uint32_t, bool> IdIndex::insert(std::string_view id, std::size_t hash) {
  if (2 * (keys_.size() + 1) > slots_.size()) grow(std::max<std::size_t>(16, 2 * slots_.size()));
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t t = tag(hash);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.number == npos) {
      s = Slot{t, static_cast<std::uint32_t>(keys_.size())};
      keys_.emplace_back(id, hash);
      return {s.number, true};
    }
    if (s.hash == t && keys_[s.number].second == hash && keys_[s.number].first == id) return {s.number, false};
  }
}

std::uint32_t IdIndex::find(std::string_view id, std::size_t hash) const {
  if (slots_.empty()) return npos;
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t t = tag(hash);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.number == npos) return npos;
    if (s.hash == t && keys_[s.number].second == hash && keys_[s.number].first == id) return s.number;
  }
}

ReportLinks::ReportLinks(std::span<const std::pair<std::string_view, std::string_view>> citations)
    : reports_(citations.size()) {
  std::vector<std::uint32_t> number(citations.size());
  for (std::size_t k = 0; k < citations.size(); ++k) number[k] = reports_.insert(citations[k].first).first;
  start_.assign(reports_.size() + 1, 0);
  for (std::uint32_t n : number) ++start_[n + 1];
  for (std::size_t n = 1; n < start_.size(); ++n) start_[n] += start_[n - 1];
  std::vector<std::uint32_t> next(start_.begin(), start_.end() - 1);
  cited_by_.resize(citations.size());
  for (std::size_t k = 0; k < citations.size(); ++k) cited_by_[next[number[k]]++] = citations[k].second;
}

std::span<const std::string_view> ReportLinks::cited_by(std::string_view report_id) const {
  const std::uint32_t n = reports_.find(report_id);
  if (n == IdIndex::npos) return {};
  return std::span(cited_by_).subspan(start_[n], start_[n + 1] - start_[n]);
}

void write_reports_inventory(std::string& out, const std::vector<Report>& reports, const ReportLinks& links) {
  constexpr std::size_t kWarningCap = 25;
  // The views are most of the work and independent of each other: blocks of them are written on the pool (small
  // enough to come from reused heap memory) with their counts, then spliced in order, so the text is the one a
  // plain loop writes. Hygiene comes first in byte order, so it is written from the summed counts before them.
  std::vector<InventoryBlock> blocks((reports.size() + kViewBlock - 1) / kViewBlock);
  tbb::parallel_for(std::size_t{0}, blocks.size(), [&](std::size_t b) {
    const std::size_t first = b * kViewBlock;
    fill_inventory_block(blocks[b], std::span(reports).subspan(first, std::min(kViewBlock, reports.size() - first)),
                         links);
  });
  std::vector<std::pair<std::string_view, std::uint64_t>> by_validity;
  std::uint64_t linked_count = 0, pinned = 0, unpinned_unlinked = 0, flagged = 0;
  for (const InventoryBlock& block : blocks) {
    by_validity.insert(by_validity.end(), block.by_validity.begin(), block.by_validity.end());
    linked_count += block.linked;
    pinned += block.pinned;
    unpinned_unlinked += block.unpinned_unlinked;
    flagged += block.flagged;
  }
  std::sort(by_validity.begin(), by_validity.end());
  JsonWriter w(out);
  w.begin_object();
  w.key("hygiene");
  w.begin_object();
  w.key("by_validity");
  w.begin_object();
  for (std::size_t k = 0; k < by_validity.size();) {
    std::uint64_t n = 0;
    const std::string_view v = by_validity[k].first;
    for (; k < by_validity.size() && by_validity[k].first == v; ++k) n += by_validity[k].second;
    w.field(v, n);
  }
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
  // The rest is written here rather than through the writer, which has nothing left to check: the array, then
  // the document's closing brace.
  splice_views(out, blocks);
  out += '}';
}

json enrich_reports_for_agents(const std::vector<Report>& reports, const ReportLinks& links) {
  std::string text;
  write_reports_inventory(text, reports, links);
  return json::parse(text);
}

PruneThresholds prune_thresholds(const PruneGarbageRequest& request) {
  PruneThresholds t;
  if (request.min_sharpe) t.min_sharpe = *request.min_sharpe;
  if (request.min_return_pct) t.min_return_pct = *request.min_return_pct;
  if (request.min_trades) t.min_trades = *request.min_trades;
  return t;
}

namespace {

// Appends the dedup key through `w`, a writer on `key` at its top level; a writer left mid-document by a failure
// is replaced.
void append_dedup_key(std::string& key, std::optional<JsonWriter>& w, const Report& report) {
  if (report.provenance && report.provenance->dataset_sha256)
    key += *report.provenance->dataset_sha256;
  else if (report.dataset_path)
    key += *report.dataset_path;
  else
    key += "unknown";
  key += ':';
  const std::size_t strategy_at = key.size();
  try {
    w->value(report.strategy_config);
  } catch (...) {
    // A document the writer cannot write keys as the empty strategy text.
    key.resize(strategy_at);
    w.emplace(key);
  }
}

}  // namespace

std::string report_dedup_key(const Report& report) {
  std::string key;
  std::optional<JsonWriter> w(std::in_place, key);
  append_dedup_key(key, w, report);
  return key;
}

namespace {

// What the prune needs of one report that can be found apart from the others.
struct PruneFacts {
  std::size_t block = 0, at = 0, size = 0;  // the key's place in its block's text
  std::size_t hash = 0;
  bool pinned = false, cited = false;
  bool drift = false, bad = false;  // an unprotected report removed unless it is a duplicate
};

}  // namespace

PrunePlan plan_report_prune(const std::vector<Report>& reports, const LinkedReportIds& linked,
                            const PruneThresholds& t) {
  // Writing and hashing each report's key (its strategy document) is the work: it runs on the pool, a block of
  // keys in one text, and the decisions, which depend on the reports before, run in order after.
  std::vector<PruneFacts> facts(reports.size());
  std::vector<std::string> key_text((reports.size() + kViewBlock - 1) / kViewBlock);
  tbb::parallel_for(std::size_t{0}, key_text.size(), [&](std::size_t b) {
    std::string& text = key_text[b];
    text.reserve(kViewBlock * 160);
    std::optional<JsonWriter> w(std::in_place, text);
    const std::size_t first = b * kViewBlock, last = std::min(reports.size(), first + kViewBlock);
    for (std::size_t i = first; i < last; ++i) {
      PruneFacts& f = facts[i];
      f.block = b;
      f.at = text.size();
      append_dedup_key(text, w, reports[i]);
      f.size = text.size() - f.at;
      f.hash = IdIndex::hash(std::string_view(text).substr(f.at, f.size));
      const Report& r = reports[i];
      f.pinned = r.pinned;
      f.cited = linked.contains(r.id);
      if (!f.pinned && !f.cited) {
        f.drift = r.validity == "invalidated_feature_drift";
        // Comparisons with NaN are false, so a metric that is not a number never fails its test.
        f.bad = !f.drift &&
                (r.sharpe <= t.min_sharpe || r.return_pct <= t.min_return_pct || r.trades < t.min_trades);
      }
    }
  });
  const auto key_of = [&](std::size_t i) {
    return std::string_view(key_text[facts[i].block]).substr(facts[i].at, facts[i].size);
  };
  // Keys that came first, found by the hashes already taken.
  IdIndex seen(reports.size());
  // Where each report goes, as indices; the ids are copied after, on the pool.
  std::vector<std::uint32_t> duplicates, bad_metrics, feature_drift, preserved_linked;
  PrunePlan plan;
  plan.kept.reserve(reports.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const PruneFacts& f = facts[i];
    const auto index = static_cast<std::uint32_t>(i);
    const bool protected_ = f.pinned || f.cited;
    const bool drift = f.drift, bad = f.bad;
    if (f.pinned) ++plan.preserved_pinned;
    if (f.cited) preserved_linked.push_back(index);
    // A report that fails its tests never takes its key; one that passes (or is protected) takes it unless an
    // earlier one has.
    const bool first = drift || bad ? seen.find(key_of(i), f.hash) == IdIndex::npos
                                    : seen.insert(key_of(i), f.hash).second;
    if (!first) {
      if (protected_)
        plan.kept.push_back(i);
      else
        duplicates.push_back(index);
    } else if (drift) {
      feature_drift.push_back(index);
    } else if (bad) {
      bad_metrics.push_back(index);
    } else {
      plan.kept.push_back(i);
    }
  }
  std::vector<std::pair<std::string*, const std::string*>> copies;
  copies.reserve(reports.size());
  for (auto [ids, from] : {std::pair{&plan.duplicates, &duplicates}, std::pair{&plan.bad_metrics, &bad_metrics},
                           std::pair{&plan.feature_drift, &feature_drift},
                           std::pair{&plan.preserved_linked, &preserved_linked}}) {
    ids->resize(from->size());
    for (std::size_t k = 0; k < from->size(); ++k) copies.emplace_back(&(*ids)[k], &reports[(*from)[k]].id);
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, copies.size(), 512), [&](const auto& range) {
    for (std::size_t k = range.begin(); k < range.end(); ++k) *copies[k].first = *copies[k].second;
  });
  return plan;
}

void write_prune_answer(JsonWriter& w, const PrunePlan& plan, std::size_t before, const PruneThresholds& t,
                        bool dry_run) {
  // Keys in byte order, as the generic form has them.
  w.begin_object();
  w.field("dry_run", dry_run);
  w.field("preserved_hypothesis_linked", plan.preserved_linked);
  w.field("preserved_pinned", plan.preserved_pinned);
  w.field("remaining", static_cast<std::uint64_t>(plan.kept.size()));
  w.key("removed_ids");
  w.begin_object();
  w.field("bad_metrics", plan.bad_metrics);
  w.field("duplicates", plan.duplicates);
  w.field("feature_drift", plan.feature_drift);
  w.end_object();
  w.key("thresholds");
  w.begin_object();
  w.field("min_return_pct", t.min_return_pct);
  w.field("min_sharpe", t.min_sharpe);
  w.field("min_trades", t.min_trades);
  w.end_object();
  w.field("total_removed", static_cast<std::uint64_t>(before - plan.kept.size()));
  w.end_object();
}

json prune_answer(const PrunePlan& plan, std::size_t before, const PruneThresholds& t, bool dry_run) {
  std::string text;
  JsonWriter w(text);
  write_prune_answer(w, plan, before, t, dry_run);
  return json::parse(text);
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
