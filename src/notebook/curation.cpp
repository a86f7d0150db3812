// Curation of cards and notes.
#include "notebook/curation.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "notebook/logic_helpers.h"
#include "reports/families.h"
#include "reports/report_tools.h"

using namespace std::string_view_literals;

namespace zeph {

using json = nlohmann::json;
using namespace notebook_detail;

namespace {

// Every occurrence of `from`, left to right in one pass.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The search resumes after the matched text, so what was put in is not searched again. `from`
  // must not be empty, or `pos` would stop advancing.
  for (std::size_t at; (at = text.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(text.substr(pos, at - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// Cards with equal keys count as duplicates of one another. Case, white space and the two stock
// phrases drop out: family "Trend" with title "Promising  Research Cluster A" gives
// "trend::cluster a".
std::string normalize_hypothesis_key(const Hypothesis& h) {
  const std::string title =
      replace_all(replace_all(to_lower_unicode(h.title), "promising ", ""), "research cluster", "cluster");
  // Words at Unicode white space, joined by single blanks.
  std::string joined;
  const auto* s = reinterpret_cast<const std::uint8_t*>(title.data());
  const auto n = static_cast<std::int32_t>(title.size());
  std::int32_t i = 0, start = -1;
  // Closes the word that began at `start` and ends before `at`; does nothing between words, so
  // runs of white space add no extra blanks.
  auto flush = [&](std::int32_t at) {
    if (start < 0) return;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(title, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
    start = -1;
  };
  while (i < n) {
    // U8_NEXT moves `i` past the character, so its first byte is remembered here as a possible
    // word start or end.
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // Ill-formed UTF-8 gives a negative `c` and counts as part of a word.
    if (c >= 0 && u_isUWhiteSpace(c))
      flush(at);
    else if (start < 0)
      start = at;
  }
  // A word that runs to the end of the title has no white space after it to close it.
  flush(n);
  return fmt::format("{}::{}", to_lower_unicode(h.family), joined);
}

// Works in two passes, since a card can be archived only once the best score of its key is known;
// the counts, the brief and the result then describe the cards as changed.
json curate_hypotheses_and_notes(const std::vector<Report>& reports, std::vector<Hypothesis>& cards,
                                 std::vector<CanvasNote>& notes, std::int64_t now_s) {
  std::unordered_map<std::string_view, const Report*> by_id;
  // The keys view the ids inside `reports`; for a repeated id the last report wins.
  for (const Report& r : reports) by_id[r.id] = &r;

  // Robust cards are neither archived nor compared, so they don't displace a duplicate either.
  auto skipped = [](const Hypothesis& h) { return h.status == "robust"sv || h.status == "archived"sv; };
  // Status weighs most, then linked reports. A promising card with one report of return 12, Sharpe
  // 1.5 and drawdown 10 gets 500 + 12 + 12 - 10 = 514, before evidence, next experiment and age.
  auto score = [&](const Hypothesis& h) {
    double s = h.status == "promising"sv                         ? 500.0
               : (h.status == "active"sv || h.status == "watch"sv) ? 100.0
               : h.status == "rejected"sv                        ? -200.0
                                                               : 0.0;
    for (const std::string& id : h.report_ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      s += it->second->return_pct + 8.0 * it->second->sharpe - std::fabs(it->second->max_dd);
    }
    s += 4.0 * static_cast<double>(h.evidence.size());
    if (h.next_experiment && !h.next_experiment->empty()) s += 8.0;
    // A million seconds adds only 0.001, so recency merely settles near ties.
    s += static_cast<double>(h.updated_at) / 1e9;
    return s;
  };

  std::vector<std::string> keys(cards.size());
  std::unordered_map<std::string, std::pair<std::size_t, double>> best;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (skipped(cards[i])) continue;
    keys[i] = normalize_hypothesis_key(cards[i]);
    const double s = score(cards[i]);
    auto [it, fresh] = best.try_emplace(keys[i], i, s);
    // Strictly greater: on equal scores the earlier card stays the survivor.
    if (!fresh && s > it->second.second) it->second = {i, s};
  }

  std::uint64_t archived_now = 0;
  json titles = json::array();
  for (std::size_t i = 0; i < cards.size(); ++i) {
    Hypothesis& h = cards[i];
    // Must come before the look-up: skipped cards have no entry in `best`, and at() would throw.
    if (skipped(h)) continue;
    const bool survivor = best.at(keys[i]).first == i;
    // Even the best card of its key is archived when it has neither reports nor evidence.
    if (survivor && !(h.report_ids.empty() && h.evidence.empty())) continue;
    h.status = "archived";
    h.updated_at = now_s;
    ++archived_now;
    // Only the titles are capped at 12; `archived_now` counts every card archived in this run.
    if (titles.size() < 12) titles.push_back(h.title);
  }

  std::uint64_t active = 0, robust = 0, promising = 0, archived_total = 0;
  for (const Hypothesis& h : cards) {
    // "Active" here means not archived, so robust, promising and rejected cards count too.
    if (h.status == "archived"sv)
      ++archived_total;
    else
      ++active;
    robust += h.status == "robust"sv;
    promising += h.status == "promising"sv;
  }

  const auto rows = reports_by_family_summary(reports);
  const std::string lead =
      rows.empty() ? std::string("No report family has enough evidence yet.")
                   : fmt::format("{} leads the current evidence set: {} reports, {}% average return, Sharpe {}.",
                                 rows[0].family, rows[0].count, f2(rows[0].mean_return_pct), f2(rows[0].mean_sharpe));
  std::string body = fmt::format(
      "Curated the research map for decision-making. Active hypotheses: {}. Promising: {}. Robust: {}. Archived "
      "duplicates/noisy old cards: {}. {} Next: focus on the selected promising cluster, validate exits/stops, then "
      "promote only after walk-forward stability.",
      active, promising, robust, archived_now, lead);

  // Both the type and the tag must match, so other agent briefs stay. Runs before the new brief
  // goes in, which would match as well.
  std::erase_if(notes, [](const CanvasNote& n) {
    return n.note_type == "agent_brief"sv && std::find(n.tags.begin(), n.tags.end(), "curation") != n.tags.end();
  });

  CanvasNote brief;
  brief.id = make_canvas_note_id();
  brief.note_type = "agent_brief";
  brief.title = "Agent brief: curated research map";
  brief.body = body;
  // The first such card in list order, not the highest scoring; with none, the brief names no
  // card.
  for (const Hypothesis& h : cards)
    if (h.status == "robust"sv || h.status == "promising"sv) {
      brief.hypothesis_id = h.id;
      break;
    }
  for (const Report& r : reports) {
    if (brief.report_ids.size() >= 3) break;
    if (profitable(r)) brief.report_ids.push_back(r.id);
  }
  brief.tags = {"agent-brief", "curation"};
  if (archived_now > 0) brief.tags.emplace_back("archived-noise");
  brief.created_at = now_s;
  brief.updated_at = now_s;
  // Reads the brief's id and title, so it is built before the brief is moved into the notes.
  json result{{"active_hypotheses", active},
              {"archived_count", archived_now},
              {"archived_hypotheses", archived_total},
              {"archived_titles", std::move(titles)},
              {"brief", json{{"body", body}, {"note_id", brief.id}, {"title", brief.title}}}};
  notes.insert(notes.begin(), std::move(brief));
  return result;
}

}  // namespace zeph
