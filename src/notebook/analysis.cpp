// Report analysis into research-cluster cards, and hypothesis suggestions.
#include "notebook/analysis.h"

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

// Groups reports by family and turns the leading families into cards, and separately pairs
// profitable reports into suggestions to combine them. The card path writes into the caller's
// list, and a family whose card title is already there is left as it is. The suggestion path
// changes nothing it is given: hypothesis_suggestions filters and ranks the reports, then hands
// neighbours to combination_suggestion, which compares their rule features and returns JSON.
std::vector<Hypothesis> upsert_analysis_hypotheses(const std::vector<Report>& reports, std::vector<Hypothesis>& cards,
                                                   std::int64_t now_s) {
  std::vector<Hypothesis> created;
  const auto rows = reports_by_family_summary(reports);
  std::vector<std::string> families;
  // A family with a single report is skipped yet still uses up one of the five places, so fewer
  // than five cards can come out even when more families follow.
  for (std::size_t k = 0; k < rows.size() && k < 5; ++k) {
    const ReportFamilySummary& row = rows[k];
    if (row.count < 2) continue;
    // Classified once, on the first row that needs it, and reused for later rows. families[i]
    // belongs to reports[i], which the selection below relies on.
    if (families.empty()) {
      families.reserve(reports.size());
      for (const Report& r : reports) families.push_back(classify_report_family(r));
    }
    // Up to four gaining reports in input order, not the four best. A family without gains has
    // none, which leaves its card without report ids or evidence.
    std::vector<const Report*> chosen;
    for (std::size_t i = 0; i < reports.size() && chosen.size() < 4; ++i)
      if (families[i] == row.family && reports[i].return_pct > 0) chosen.push_back(&reports[i]);
    // Both means must clear their bar for "promising", while one negative mean is enough for
    // "rejected": a return of 3 with Sharpe 0.4 is "watch", with Sharpe -0.1 "rejected". A NaN
    // mean return ends as "watch", since comparisons with it are false.
    const double R = row.mean_return_pct, S = row.mean_sharpe;
    std::string status;
    std::string next;
    if (R > 0 && S > 0.5) {
      status = "promising";
      next =
          "Create a combo variant from the best entries/exits, then run walk-forward and Monte Carlo before promotion.";
    } else if (std::min(R, S) < 0) {
      status = "rejected";
      next = "Keep as a negative pattern; avoid reusing this family unless regime filters materially change.";
    } else {
      status = "watch";
      next = "Collect more evidence and compare against the best profitable family.";
    }
    std::string title = fmt::format("{} research cluster", row.family);
    // The match is on the title alone, so an existing card keeps its old figures and status. Cards
    // inserted earlier in this loop are searched too.
    if (std::any_of(cards.begin(), cards.end(), [&](const Hypothesis& h) { return h.title == title; })) continue;
    Hypothesis h;
    h.id = make_hypothesis_id();
    h.title = std::move(title);
    h.summary = fmt::format("{} reports in this family average {}% return, Sharpe {}, and {}% win rate.", row.count,
                            f2(R), f2(S), f1(row.mean_win_rate));
    h.status = std::move(status);
    h.family = row.family;
    for (const Report* r : chosen) {
      h.report_ids.push_back(r->id);
      h.evidence.push_back(fmt::format("{}: {}% return, Sharpe {}, DD {}%, {} trades", r->name, f2(r->return_pct),
                                       f2(r->sharpe), f2(r->max_dd), r->trades));
    }
    h.next_experiment = std::move(next);
    h.created_at = now_s;
    h.updated_at = now_s;
    // Copied into the list before the next line moves h away. The last card made ends up first in
    // the list.
    cards.insert(cards.begin(), h);
    created.push_back(std::move(h));
  }
  return created;
}

// Splits the rule features into shared and one-sided ones and words the rationale from the first
// of each. With x, y in a and y, z in b, shared is y, only_a is x and only_b is z, so the focus
// gets all four entries.
json combination_suggestion(const Report& a, const Report& b) {
  static const std::vector<std::string_view> keys{"entry_rules", "exit_rules", "entry_long", "exit_long"};
  const auto fa = report_condition_features_for_keys(a, keys);
  const auto fb = report_condition_features_for_keys(b, keys);
  auto in = [](const std::vector<std::string>& v, const std::string& t) {
    return std::find(v.begin(), v.end(), t) != v.end();
  };
  std::vector<std::string> shared, only_a, only_b;
  for (const auto& t : fa) (in(fb, t) ? shared : only_a).push_back(t);
  for (const auto& t : fb)
    if (!in(fa, t)) only_b.push_back(t);
  std::string rationale;
  json focus = json::array();
  // Also taken when neither report yields features; shared is then empty and the fallback wording
  // is used. A difference on one side alone goes to the other branch.
  if (only_a.empty() && only_b.empty()) {
    rationale = fmt::format(
        "Both reports use `{}`; compare their thresholds, exits, and risk controls instead of treating them as "
        "independent signals. Validate the strongest variant out of sample.",
        shared.empty() ? std::string("the same rule family") : shared.front());
  } else {
    rationale = fmt::format(
        "Test whether `{}` from the first report complements `{}` from the second; shared context: `{}`. Preserve each "
        "report's exact thresholds and validate the combined gate out of sample.",
        only_a.empty() ? std::string("existing entry logic") : only_a.front(),
        only_b.empty() ? std::string("existing entry logic") : only_b.front(),
        shared.empty() ? std::string("none") : shared.front());
    focus.push_back("feature interaction");
  }
  if (!shared.empty()) focus.push_back("threshold comparison");
  focus.push_back("exit logic");
  focus.push_back("drawdown control");
  return json{{"expected_focus", std::move(focus)},
              {"features", json{{"first", fa}, {"second", fb}}},
              {"rationale", std::move(rationale)},
              {"report_ids", json::array({a.id, b.id})},
              {"title", fmt::format("Combine {} with {}", classify_report_family(a), classify_report_family(b))}};
}

// Pairs each ranked report with the next, so one in the middle appears in two suggestions: four
// reports A to D give AB, BC and CD.
json hypothesis_suggestions(const std::vector<Report>& reports) {
  std::vector<const Report*> good;
  for (const Report& r : reports)
    if (profitable(r)) good.push_back(&r);
  // Stable, so reports with equal returns keep their input order and the pairs stay the same for
  // the same input.
  std::stable_sort(good.begin(), good.end(),
                   [](const Report* a, const Report* b) { return desc_nan_last(a->return_pct, b->return_pct); });
  json out = json::array();
  // Written as i + 1 < size() because size() - 1 would wrap around on an empty list.
  for (std::size_t i = 0; i + 1 < good.size() && out.size() < 6; ++i)
    out.push_back(combination_suggestion(*good[i], *good[i + 1]));
  return out;
}

}  // namespace zeph
