// The report routes' decisions without a server: the agents' inventory, the prune pass, drift verdicts, report
// windows and the unpinned cap after a patch.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "notebook/notebook.h"
#include "reports/report_tools.h"

namespace zeph {
namespace {

using json = nlohmann::json;

// Builds reports and hypothesis cards in memory, passes them straight to the inventory, prune,
// drift, window and patch functions, and compares the answers, several of them as exact JSON text.
// Reports start here with healthy figures (return 10, Sharpe 1, 10 trades), no provenance and the
// validity "historical", and a test then changes just the fields its case is about. The expected
// documents spell out these defaults, so a changed default also changes the golden strings below.
// The tests share no state and may run in any order.
Report make(std::string id, std::string validity = "historical") {
  Report r;
  r.id = std::move(id);
  r.name = "n_" + r.id;
  r.created_at = 1700000000;
  r.validity = std::move(validity);
  r.strategy_config = json{{"entry_long", "close > 0"}};
  r.return_pct = 10;
  r.sharpe = 1;
  r.trades = 10;
  return r;
}

// A card's status does not weaken its links: the inventory and prune tests pass "rejected" cards
// and still expect the cited reports to count as linked.
Hypothesis card(std::string id, std::vector<std::string> reports, std::string status = "active") {
  Hypothesis h;
  h.id = std::move(id);
  h.status = std::move(status);
  h.report_ids = std::move(reports);
  return h;
}

// Compares the whole serialized document, so a field added, dropped or renamed in the inventory
// must be changed here too. Keys appear in alphabetical order because nlohmann's default object
// type sorts them.
TEST(ReportInventory, GoldenDocument) {
  Report a = make("rpt_a");
  a.pinned = true;
  a.dataset_path = "/d/spx.csv";
  a.provenance = DatasetProvenance{};
  a.provenance->dataset_sha256 = "abc";
  a.provenance->row_count = 3;
  // Only a fixed set of nine research keys is carried over: "hidden" must not appear in the
  // output, and the keys this object lacks come out as null.
  a.research = json{{"kind", "pattern_experiment"}, {"verdict", "pass"}, {"hidden", 1}};
  // JSON has no NaN, so this Sharpe must be written as null.
  a.sharpe = std::numeric_limits<double>::quiet_NaN();
  a.wfe = 0.5;
  // Neither the costs nor last_verified below may show up in the agents' view; the expected text
  // has no key for them.
  a.costs = ReportCosts{1000, 0.001, 0};
  a.last_verified = json{{"drift", "stable"}};
  // The capital R matters. by_validity counts the label exactly as stored, and this spelling draws
  // no validity warning, whereas the lower-case "rejected" in the next test does.
  Report b = make("rpt_b", "Rejected");
  // Research that is present but not an object gives an object of nine nulls, while rpt_c, which
  // has no research, gives a plain null.
  b.research = json::array({1});
  Report c = make("rpt_c", "valid_current_pipeline");
  // Card h1 cites rpt_b twice and a missing report; card h2 (rejected) cites rpt_a.
  const std::vector<Hypothesis> cards{card("h1", {"rpt_b", "rpt_missing", "rpt_b"}), card("h2", {"rpt_a"}, "rejected")};
  // Each citation is kept, so rpt_b lists h1 twice. hypothesis_linked counts stored reports
  // instead, giving 2 (rpt_a and rpt_b), and the missing id adds nothing. Only rpt_c is both
  // unpinned and unlinked.
  const std::string got = to_json(enrich_reports_for_agents(std::vector<Report>{a, b, c}, cards));
  const std::string nulls9 =
      R"("evaluation_window":null,"frozen_parameters":null,"kind":null,"method":null,"monte_carlo_pass":null,)"
      R"("pattern_id":null,"robustness_complete":null,"verdict":null,"walk_forward_pass":null)";
  const std::string want =
      R"({"hygiene":{"by_validity":{"Rejected":1,"historical":1,"valid_current_pipeline":1},)"
      R"("cleanup_hint":"Use prune_garbage_reports to remove weak/duplicate/unlinked unpinned rows; pin or link )"
      R"(hypotheses first for keepers.","hypothesis_linked":2,"pinned":1,"total":3,"unpinned_unlinked":1,)"
      R"("warnings":["rpt_a (historical): no feature-spec hash — may not match current canonical pipeline"]},)"
      R"("reports":[{"created_at":1700000000,"dataset_name":null,"dataset_path":"/d/spx.csv","id":"rpt_a",)"
      R"("kind":"backtest","linked_hypothesis_ids":["h2"],"max_dd":0.0,"name":"n_rpt_a","pinned":true,)"
      R"("provenance":{"columns":[],"dataset_sha256":"abc","feature_spec_hash":null,"feature_spec_version":null,)"
      R"("first_timestamp":null,"generator_sha256":null,"last_timestamp":null,"metadata_path":null,"row_count":3},)"
      R"("research":{"evaluation_window":null,"frozen_parameters":null,"kind":"pattern_experiment","method":null,)"
      R"("monte_carlo_pass":null,"pattern_id":null,"robustness_complete":null,"verdict":"pass",)"
      R"("walk_forward_pass":null},"return_pct":10.0,"risk_of_ruin":null,"sharpe":null,)"
      R"("strategy_config":{"entry_long":"close > 0"},"trades":10,"validity":"historical",)"
      R"("validity_warning":"no feature-spec hash — may not match current canonical pipeline","wfe":0.5,)"
      R"("win_rate":0.0},)"
      R"({"created_at":1700000000,"dataset_name":null,"dataset_path":null,"id":"rpt_b","kind":"backtest",)"
      R"("linked_hypothesis_ids":["h1","h1"],"max_dd":0.0,"name":"n_rpt_b","pinned":false,"provenance":null,)"
      R"("research":{)" +
      nulls9 +
      R"(},"return_pct":10.0,"risk_of_ruin":null,"sharpe":1.0,)"
      R"("strategy_config":{"entry_long":"close > 0"},"trades":10,"validity":"Rejected","validity_warning":null,)"
      R"("wfe":null,"win_rate":0.0},)"
      R"({"created_at":1700000000,"dataset_name":null,"dataset_path":null,"id":"rpt_c","kind":"backtest",)"
      R"("linked_hypothesis_ids":[],"max_dd":0.0,"name":"n_rpt_c","pinned":false,"provenance":null,)"
      R"("research":null,"return_pct":10.0,"risk_of_ruin":null,"sharpe":1.0,)"
      R"("strategy_config":{"entry_long":"close > 0"},"trades":10,"validity":"valid_current_pipeline",)"
      R"("validity_warning":null,"wfe":null,"win_rate":0.0}]})";
  EXPECT_EQ(got, want);
}

// At most 25 warnings are listed in full, and one closing line stands for the rest. With 40
// reports the list has 26 entries, the last saying "…and 15 more validity warnings".
TEST(ReportInventory, WarningCapAndEmptyStore) {
  // 25 is the largest count without the closing line and 26 the smallest with it, where it reads
  // "…and 1 more".
  for (std::size_t n : {25u, 26u, 40u, 130u}) {  // 130 views are written in several blocks and spliced
    std::vector<Report> reports;
    // Both labels draw a warning, so n reports produce n warnings before the cap. Even indices are
    // "historical", which is why entry 24 below carries that label.
    for (std::size_t i = 0; i < n; ++i)
      reports.push_back(make("r" + std::to_string(i), i % 2 ? "rejected" : "historical"));
    const json doc = enrich_reports_for_agents(reports, std::vector<Hypothesis>{});
    ASSERT_EQ(doc["reports"].size(), n);
    // Reports must keep their stored order, also across the joins between blocks.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(doc["reports"][i]["id"], reports[i].id) << i;
    const json warnings = doc["hygiene"]["warnings"];
    ASSERT_EQ(warnings.size(), std::min<std::size_t>(n, 26)) << n;
    EXPECT_EQ(warnings[24], "r24 (historical): no feature-spec hash — may not match current canonical pipeline");
    if (n > 25) EXPECT_EQ(warnings[25], "…and " + std::to_string(n - 25) + " more validity warnings");
  }
  // An empty store still yields the full shape, with empty lists, an empty object and zero counts
  // rather than nulls or absent keys.
  const json empty = enrich_reports_for_agents(std::vector<Report>{}, std::vector<Hypothesis>{});
  EXPECT_EQ(to_json(empty),
            R"({"hygiene":{"by_validity":{},"cleanup_hint":"Use prune_garbage_reports to remove weak/duplicate/)"
            R"(unlinked unpinned rows; pin or link hypotheses first for keepers.","hypothesis_linked":0,"pinned":0,)"
            R"("total":0,"unpinned_unlinked":0,"warnings":[]},"reports":[]})");
}

// One row per case: the stored reports (id, pinned, sha, strategy, validity, sharpe, return, trades), the cited
// ids, and where each report must land.
struct PruneCase {
  const char* what;
  std::vector<Report> reports;
  // These ids all go on a single card, which makes the reports they name linked.
  std::vector<std::string> cited;
  // A removed report is expected under one reason only, so a case with two possible reasons also
  // fixes which check wins. The lists are compared in order, not as sets.
  std::vector<std::string> kept, duplicates, bad, drift;
};

// The defaults pass the thresholds and give the same dedup key, so two plain calls are duplicates
// of each other. A case that needs unrelated reports must vary the hash or the strategy; a null
// hash leaves provenance unset altogether.
Report pr(std::string id, double sharpe = 1, double ret = 5, std::uint64_t trades = 10, bool pinned = false,
          std::optional<std::string> sha = "s1", std::string strat = "a", std::string validity = "historical") {
  Report r = make(std::move(id), std::move(validity));
  r.sharpe = sharpe;
  r.return_pct = ret;
  r.trades = trades;
  r.pinned = pinned;
  if (sha) {
    r.provenance = DatasetProvenance{};
    r.provenance->dataset_sha256 = sha;
  }
  r.strategy_config = json{{"entry_long", strat}, {"z", 1}};
  return r;
}

// The rows pin down precedence. A Sharpe of exactly 0.2 or a return of exactly 0 fails, as do 4
// trades, while 5 pass. Among copies the earlier one stays, whatever its metrics, unless it failed
// the thresholds itself. A drifted copy is reported as a duplicate, not as drift. NaN compares
// false with any number, and such a report must be kept.
TEST(ReportPrune, EdgeCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<PruneCase> cases{
      {"thresholds are inclusive",
       {pr("a", 0.2, 5, 10, false, "1"), pr("b", 1, 0, 10, false, "2"), pr("c", 1, 5, 4, false, "3"),
        pr("d", 0.21, 0.01, 5, false, "4")},
       {},
       {"d"},
       {},
       {"a", "b", "c"},
       {}},
      {"pinned and cited are protected",
       {pr("a", -1, -5, 0, true, "1"), pr("b", -1, -5, 0, false, "2")},
       {"b"},
       {"a", "b"},
       {},
       {},
       {}},
      {"second copy is a duplicate even when better", {pr("a", 1), pr("b", 9)}, {}, {"a"}, {"b"}, {}, {}},
      {"a failing first leaves the key free", {pr("a", 0), pr("b", 1), pr("c", 1)}, {}, {"b"}, {"c"}, {"a"}, {}},
      {"pinned then copy; copy then pinned",
       {pr("a", 1, 5, 10, true), pr("b"), pr("c", 1, 5, 10, false, "2"), pr("d", 1, 5, 10, true, "2")},
       {},
       {"a", "c", "d"},
       {"b"},
       {},
       {}},
      {"drifted duplicate counts as duplicate",
       {pr("a"), pr("b", 1, 5, 10, false, "s1", "a", "invalidated_feature_drift"),
        pr("c", 1, 5, 10, false, "2", "a", "invalidated_feature_drift")},
       {},
       {"a"},
       {"b"},
       {},
       {"c"}},
      {"no hash and no path share unknown",
       {pr("a", 1, 5, 10, false, std::nullopt), pr("b", 1, 5, 10, false, std::nullopt)},
       {},
       {"a"},
       {"b"},
       {},
       {}},
      {"NaN metrics never fail", {pr("a", nan, nan, 10)}, {}, {"a"}, {}, {}, {}},
  };
  for (const PruneCase& c : cases) {
    // The card is rejected on purpose: being cited protects a report whatever the card's status.
    std::vector<Hypothesis> cards{card("h", c.cited, "rejected")};
    const PrunePlan plan = plan_report_prune(c.reports, linked_report_ids(cards), PruneThresholds{});
    std::vector<std::string> kept;
    // The plan names kept reports by index into the input but removed ones by id, so the indices
    // are translated before comparing.
    for (std::size_t i : plan.kept) kept.push_back(c.reports[i].id);
    EXPECT_EQ(kept, c.kept) << c.what;
    EXPECT_EQ(plan.duplicates, c.duplicates) << c.what;
    EXPECT_EQ(plan.bad_metrics, c.bad) << c.what;
    EXPECT_EQ(plan.feature_drift, c.drift) << c.what;
  }
}

// The key is the dataset hash, a colon and the strategy's compact JSON. Parsing sorts the object
// keys, so both spellings below give the same text and count as one strategy.
TEST(ReportPrune, KeyIgnoresKeyOrderAndAnswerShowsDefaults) {
  Report a = pr("a"), b = pr("b");
  a.strategy_config = json::parse(R"({"x":1,"y":[1,2]})");
  b.strategy_config = json::parse(R"({"y":[1,2],"x":1})");
  EXPECT_EQ(report_dedup_key(a), "s1:{\"x\":1,\"y\":[1,2]}");
  EXPECT_EQ(report_dedup_key(a), report_dedup_key(b));
  // Without a hash the dataset path takes its place in the key.
  Report p = pr("p", 1, 5, 10, false, std::nullopt);
  p.dataset_path = "/x.csv";
  EXPECT_EQ(report_dedup_key(p).substr(0, 7), "/x.csv:");

  PruneGarbageRequest req;
  // Only this threshold is requested; the answer must still show the defaults that apply to the
  // others, 0.2 for Sharpe and 0 for return.
  req.min_trades = 3;
  const PruneThresholds t = prune_thresholds(req);
  std::vector<Report> reports{pr("a", 1, 5, 10, true)};
  const json answer = prune_answer(plan_report_prune(reports, {}, t), 1, t, true);
  EXPECT_EQ(to_json(answer),
            R"({"dry_run":true,"preserved_hypothesis_linked":[],"preserved_pinned":1,"remaining":1,)"
            R"("removed_ids":{"bad_metrics":[],"duplicates":[],"feature_drift":[]},)"
            R"("thresholds":{"min_return_pct":0.0,"min_sharpe":0.2,"min_trades":3},"total_removed":0})");
}

// One re-run compared with its archived report. When costs_known is false, a changed return alone
// must not count as drift.
struct DriftCase {
  const char* what;
  double archived_return, archived_sharpe;
  std::uint64_t archived_trades;
  bool costs_known;
  double fresh_return, fresh_sharpe;
  std::int64_t fresh_trades;
  const char* verdict;
};

// With costs known, a return going from 10 to 11.5 differs by 1.5 / 10 = 0.15 and drifts. Losing
// all 12 trades is "broken", but zero trades on both sides is stable, and going from 0 to 1 is
// only drift. A Sharpe of 1.125 is exact in binary, so its distance from 1 carries no rounding
// error in the threshold row.
TEST(ReportDrift, Verdicts) {
  const std::vector<DriftCase> cases{
      {"return 10 -> 11.5 with costs", 10, 1, 10, true, 11.5, 1, 10, "drifted"},
      {"the same without costs", 10, 1, 10, false, 11.5, 1, 10, "stable"},
      {"without costs the sharpe still counts", 10, 1, 10, false, 11.5, 1.5, 10, "drifted"},
      {"small returns divide by 2", 0.5, 1, 10, true, 0.6, 1, 10, "stable"},
      {"trades gone", 10, 1, 12, true, 10, 1, 0, "broken"},
      {"no trades either side", 10, 1, 0, true, 10, 1, 0, "stable"},
      {"first trade appears", 10, 1, 0, true, 10, 1, 1, "drifted"},
      {"exactly at the threshold", 10, 1, 10, true, 10, 1.125, 11, "stable"},
      {"sharpe over the threshold", 10, 1, 10, true, 10, 1.25, 10, "drifted"},
  };
  for (const DriftCase& c : cases) {
    Report r = make("r");
    r.return_pct = c.archived_return;
    r.sharpe = c.archived_sharpe;
    r.trades = c.archived_trades;
    const json stamp =
        drift_stamp(r, c.costs_known, RerunFigures{c.fresh_return, c.fresh_sharpe, c.fresh_trades}, 1234);
    EXPECT_EQ(stamp["drift"], c.verdict) << c.what;
    EXPECT_EQ(stamp["at"], 1234);
    EXPECT_EQ(stamp["costs_known"], c.costs_known);
  }
  Report r = make("r");
  r.return_pct = 0.5;
  const json small = drift_stamp(r, true, RerunFigures{0.6, 1, 10}, 1);
  // The divisor has a floor of 2: 0.1 / 2 = 0.05, where dividing by the archived 0.5 would give
  // 0.2 and make tiny returns look unstable.
  EXPECT_DOUBLE_EQ(small["rel_return_diff"].get<double>(), 0.05);

  // A re-run that fails still gets a stamp: the verdict is "broken" and the error text becomes the
  // reason, with no difference figures.
  const json failed = drift_stamp(r, false, std::unexpected(std::string("strategy parse error: x")), 7);
  EXPECT_EQ(to_json(failed), R"({"at":7,"costs_known":false,"drift":"broken","reason":"strategy parse error: x"})");
  // The entry sets the archived figures beside the fresh ones, which are null after a failed
  // re-run. The stamp's time and reason are not carried into it.
  EXPECT_EQ(to_json(drift_entry(r, failed)),
            R"({"archived":{"return_pct":0.5,"sharpe":1.0,"trades":10},"costs_known":false,"drift":"broken",)"
            R"("fresh":null,"id":"r","name":"n_r"})");
}

// The bars are stamped 100, 110, 120 and 130. The index is that of the first bar at or after the
// start, so 115 and 120 both give 2, and 999 gives 4, one past the last bar. A start that is a
// float, a string or too large for a signed 64-bit integer counts as absent, and the window then
// begins at bar 0.
TEST(ReportWindow, StartAndIndex) {
  std::vector<Bar> bars(4);
  for (std::size_t i = 0; i < bars.size(); ++i) bars[i].timestamp = 100 + 10 * static_cast<std::int64_t>(i);
  struct Case {
    json research;
    std::optional<std::int64_t> start;
    std::size_t index;
  };
  const std::vector<Case> cases{
      {json{{"evaluation_window", {{"start_timestamp", 115}}}}, 115, 2},
      {json{{"evaluation_window", {{"start_timestamp", 120}}}}, 120, 2},
      {json{{"evaluation_window", {{"start_timestamp", 50}}}}, 50, 0},
      {json{{"evaluation_window", {{"start_timestamp", 999}}}}, 999, 4},
      {json{{"evaluation_window", {{"start_timestamp", 1.7e9}}}}, std::nullopt, 0},
      {json{{"evaluation_window", {{"start_timestamp", "115"}}}}, std::nullopt, 0},
      {json{{"evaluation_window", {{"start_timestamp", std::numeric_limits<std::uint64_t>::max()}}}}, std::nullopt, 0},
      {json::array(), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    Report r = make("r");
    r.research = c.research;
    EXPECT_EQ(evaluation_window_start(r), c.start) << c.research.dump();
    EXPECT_EQ(window_index(bars, evaluation_window_start(r)), c.index) << c.research.dump();
  }
}

// The cap leaves 200 unpinned reports and does not count the pinned one: 202 reports go in and 201
// remain.
TEST(ReportPatchCap, PatchedReportIsSpared) {
  std::vector<Report> reports;
  reports.push_back(make("pinned"));
  reports.back().pinned = true;
  for (int i = 0; i < 200; ++i) reports.push_back(make("u" + std::to_string(i)));
  reports.push_back(make("late"));
  // The last report is the one just patched, so another must go in its place. Removing u199 shifts
  // it from index 201 to 200, and callers must use the returned index from here on.
  const std::size_t at = apply_unpinned_cap_sparing(reports, reports.size() - 1);
  ASSERT_EQ(reports.size(), 201u);
  EXPECT_EQ(reports[at].id, "late");
  EXPECT_EQ(reports[0].id, "pinned");
  EXPECT_EQ(reports[199].id, "u198");  // u199 made room for the patched report

  ReportPatch bad;
  bad.validity = "Promoted";
  // The spelling is checked exactly, so "Promoted" is a bad request (400) even for a report that
  // could be promoted.
  EXPECT_EQ(refuse_report_patch(make("x"), bad), 400);
  bad.validity = "promoted";
  // The value is now valid but conflicts with the report's state: one invalidated by feature drift
  // cannot be promoted (409). An empty result, as for the historical report below, means the patch
  // is allowed.
  EXPECT_EQ(refuse_report_patch(make("x", "invalidated_feature_drift"), bad), 409);
  EXPECT_EQ(refuse_report_patch(make("x", "historical"), bad), std::nullopt);
}

}  // namespace
}  // namespace zeph
