// The probe stage runs its primary backtests on the snapshot the request analysed, so a dataset loaded by another
// request meanwhile never turns one feature's probe into a probe of other data; only the cross-dataset checks
// go through the state, and they restore what was loaded before them with the same load settings.
#include "feature_lab/probe.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "backtest_api/rules_service.h"
#include "data_api/data_api.h"
#include "feature_lab/feature_stats.h"
#include "research/monte_carlo.h"
#include "research/sweep.h"
#include "research/walk_forward.h"
#include "server/state.h"
#include "strategy/strategy_checks.h"

namespace zeph {
namespace {

using nlohmann::json;

// The cap counts positions in the request's path list, so a path skipped because it is already
// loaded still uses one of the five.
constexpr std::size_t kMaxCrossDatasets = 5;
constexpr std::uint64_t kRobustnessSeconds = 30;
constexpr std::uint64_t kMonteCarloIterations = 200;

// The report separates a metric that could not be computed (null) from a real zero, which
// read_metrics does not.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

struct ProbeMetrics {
  double return_pct = 0.0;
  double sharpe = 0.0;
  double max_drawdown_pct = 0.0;
  std::int64_t trades = 0;
  bool passed = false;
};

// Missing or non-finite values become 0 here, so an absent Sharpe or return fails the strict
// checks against zero. The reported JSON reads the same fields again with a NaN fallback to show
// them as null.
ProbeMetrics read_metrics(const json& m) {
  ProbeMetrics p;
  auto finite = [](double v) { return std::isfinite(v) ? v : 0.0; };
  p.return_pct = finite(json_field_number(m, "return_pct"));
  p.sharpe = finite(json_field_number(m, "sharpe"));
  p.max_drawdown_pct = finite(json_field_number(m, "max_drawdown_pct"));
  if (auto it = m.find("trades"); it != m.end()) {
    // is_number_integer is also true for unsigned values, so the signed case must exclude them. An
    // unsigned count above the int64 range, or a floating-point one, leaves trades at 0, which
    // fails the pass rule.
    if (it->is_number_integer() && !it->is_number_unsigned())
      p.trades = it->get<std::int64_t>();
    else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
      p.trades = static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  // The bounds are strict: a drawdown of exactly 40 fails and 10 trades is the smallest passing
  // count. The pass_criteria object in run_strategy_probe_stage restates these limits for the
  // reader, so change both together.
  p.passed = p.max_drawdown_pct < 40.0 && p.sharpe > 0.0 && p.return_pct > 0.0 && p.trades > 9;
  return p;
}

// A failed study turns into an object with its message and status, so it is reported inside the
// probe and does not abort the stage.
json research_outcome_json(const ResearchOutcome& outcome) {
  if (outcome) return *outcome;
  json o = json::object();
  o["error"] = outcome.error().message;
  o["http_status"] = outcome.error().status;
  return o;
}

// raw_verdict comes first because the probe stage rewrites "verdict". With neither field a string
// the result is empty, which selects no candidate.
std::string raw_verdict_of(const json& row) {
  if (auto it = row.find("raw_verdict"); it != row.end() && it->is_string()) return it->get<std::string>();
  if (auto it = row.find("verdict"); it != row.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// Runs one strategy on each listed dataset through the shared state and returns one entry per
// attempted path. The state must be captured before the first load, since that capture is what
// gets restored at the end.
json cross_dataset_entries(AppStateCli& state, const json& strategy, const std::vector<std::string>& paths) {
  const auto before = state.dataset();
  const std::optional<std::string> loaded_path = before ? before->path : std::nullopt;
  json entries = json::array();
  bool loaded_other = false;
  for (std::size_t i = 0; i < paths.size() && i < kMaxCrossDatasets; ++i) {
    const std::string& path = paths[i];
    // loaded_path stays the path found on entry, even after the loop has loaded others, so the
    // original dataset is skipped wherever it appears in the list.
    if (loaded_path && *loaded_path == path) continue;
    json e = json::object();
    e["dataset_path"] = path;
    LoadDataRequest request;
    request.path = path;
    auto loaded = do_load_dataset(state, request);
    // A dataset that cannot be loaded still yields an entry with passed false, which keeps the
    // caller from grading the feature as passing everywhere.
    if (!loaded) {
      e["error"] = loaded.error();
      e["passed"] = false;
      entries.push_back(std::move(e));
      continue;
    }
    // Set before the run, so the earlier dataset is restored even when the backtest on this one
    // fails.
    loaded_other = true;
    auto run = run_rules_into_dashboard(state, strategy, false,
                                        RulesRunData{*loaded, std::nullopt, std::nullopt, std::nullopt});
    if (!run) {
      e["error"] = run.error();
      e["passed"] = false;
    } else {
      const json m = sweep_metrics_from_dashboard(**run);
      const ProbeMetrics pm = read_metrics(m);
      e["return_pct"] = finite_or_null(json_field_number(m, "return_pct", NAN));
      e["sharpe"] = finite_or_null(json_field_number(m, "sharpe", NAN));
      e["trades"] = pm.trades;
      e["max_drawdown_pct"] = finite_or_null(json_field_number(m, "max_drawdown_pct", NAN));
      e["passed"] = pm.passed;
    }
    entries.push_back(std::move(e));
  }
  if (loaded_other) restore_loaded_dataset(state, before, "feature lab");
  return entries;
}

}  // namespace

double json_number_or(const json& v, double fallback) { return v.is_number() ? v.get<double>() : fallback; }

// A non-object gives the fallback, which lets callers pass a null value such as absent thresholds
// without checking first.
double json_field_number(const json& obj, std::string_view key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it == obj.end() ? fallback : json_number_or(*it, fallback);
}

// A categorical row trades its strongest value group. Other rows, and categorical ones where no
// group qualifies, fall back to a long-only quartile rule. Each strategy has one entry rule and
// one exit rule plus the holding and risk limits.
json build_feature_probe_strategy(std::string_view feature, const json& row, std::int64_t max_hold_bars, double mean_ic,
                                  double take_profit_pct, double stop_loss_pct) {
  json entry = json::object(), exit = json::object();
  bool group_probe = false;
  auto mode = row.is_object() ? row.find("probe_mode") : row.end();
  if (row.is_object() && mode != row.end() && mode->is_string() && mode->get<std::string>() == "categorical") {
    const json* groups = nullptr;
    if (auto p = row.find("response_profile"); p != row.end() && p->is_object())
      if (auto g = p->find("categorical_groups"); g != p->end() && g->is_array()) groups = &*g;
    const json* chosen = nullptr;
    double best = 0.0;
    if (groups)
      for (const auto& g : *groups) {
        if (!g.is_object()) continue;
        auto s = g.find("samples");
        // Groups need at least 10 samples, held as an unsigned number; a count stored as a signed
        // integer is skipped.
        if (s == g.end() || !s->is_number_unsigned() || s->get<std::uint64_t>() < 10) continue;
        const double mag = std::fabs(json_field_number(g, "mean_forward_return_pct"));
        // Groups compete on the size of the mean return, whatever its sign, and a tie goes to the
        // later one. With means 0.4, -0.9 and 0.9 the third wins, so the probe goes long.
        if (!chosen || mag >= best) {
          chosen = &g;
          best = mag;
        }
      }
    if (chosen) {
      group_probe = true;
      auto mean = chosen->find("mean_forward_return_pct");
      const bool negative = mean != chosen->end() && mean->is_number() && mean->get<double>() < 0.0;
      // A key missing from the group becomes null in the rule, leaving a later step to reject it
      // or not.
      auto copy = [&](const char* key) {
        auto it = chosen->find(key);
        return it == chosen->end() ? json(nullptr) : *it;
      };
      entry["condition"] = copy("condition");
      entry["direction"] = negative ? -1 : 1;
      entry["signal"] = "lab_categorical_" + std::string(feature);
      exit["condition"] = copy("exit_condition");
      exit["reason"] = "categorical_state_changed";
    }
  }
  if (!group_probe) {
    const json thresholds = row.is_object() && row.contains("thresholds") ? row["thresholds"] : json();
    // The sign of mean_ic picks the side of the feature, not the trade direction, which stays
    // long. With q25 -1, q50 0.2 and q75 1.5, a mean_ic of 0.03 enters above 1.5 and exits below
    // 0.2, while -0.03 enters below -1 and exits above 0.2.
    const bool high = mean_ic >= 0.0;
    const double e = json_field_number(thresholds, high ? "q75" : "q25");
    // Without a median the exit uses the entry threshold itself, so the position closes once the
    // feature crosses back over it.
    const double x = json_field_number(thresholds, "q50", e);
    const std::string mode_name = high ? "long_high_feature" : "long_low_feature";
    entry["condition"] = feature_condition(feature, high ? ">" : "<", e);
    entry["direction"] = 1;
    entry["signal"] = "lab_" + mode_name + "_" + std::string(feature);
    exit["condition"] = feature_condition(feature, high ? "<" : ">", x);
    exit["reason"] = "feature_mean_revert";
  }
  json doc = json::object();
  doc["entry_rules"] = json::array({std::move(entry)});
  doc["exit_rules"] = json::array({std::move(exit)});
  doc["max_hold_bars"] = max_hold_bars;
  doc["position_size"] = 1.0;
  doc["stop_loss_pct"] = stop_loss_pct;
  doc["take_profit_pct"] = take_profit_pct;
  return doc;
}

// Copies the leading eligible rows, then for each one builds a strategy, checks it, backtests it,
// grades it and writes it back. Rows are taken in the order given, without sorting, so the
// caller's ranking decides which are probed.
std::vector<json> run_strategy_probe_stage(AppStateCli& state, const std::shared_ptr<const LoadedDataset>& snapshot,
                                           std::vector<json>& rows, const ProbeSettings& settings) {
  std::vector<json> candidates;
  for (const auto& row : rows) {
    if (candidates.size() >= settings.probe_top_k) break;
    const std::string raw = raw_verdict_of(row);
    if (raw == "promote" || raw == "watch") candidates.push_back(row);
  }

  std::vector<json> probed;
  for (json& cand : candidates) {
    // Candidates finished before the cancel stay graded in rows and are returned; the rest keep
    // their earlier verdicts.
    if (settings.cancel && settings.cancel->load(std::memory_order_relaxed)) break;
    const auto fit = cand.find("feature");
    const std::string name = fit != cand.end() && fit->is_string() ? fit->get<std::string>() : std::string();
    const double mean_ic = json_field_number(cand, "mean_ic");
    json strategy = build_feature_probe_strategy(name, cand, settings.max_hold_bars, mean_ic,
                                                 settings.take_profit_pct, settings.stop_loss_pct);
    // The request's settings go in before the risk check, so validation sees the same document
    // that is backtested and reported.
    write_settings(strategy, settings.settings, SettingRoute::FeatureLab);
    json probe = json::object();
    std::optional<std::string> failure;
    if (auto risk = validate_strategy_risk_units(strategy); !risk) failure = risk.error();
    std::shared_ptr<const DashboardResultCli> dashboard;
    if (!failure) {
      auto run = run_rules_into_dashboard(state, strategy, false,
                                          RulesRunData{snapshot, std::nullopt, std::nullopt, std::nullopt});
      if (run)
        dashboard = *run;
      else
        failure = run.error();
    }
    // A strategy that is rejected or cannot run leaves "verdict" as it was; the failure shows in
    // tradable_verdict and verdict_kind.
    if (failure) {
      probe["error"] = *failure;
      probe["strategy_json"] = strategy;
      probe["passed"] = false;
      cand["tradable_verdict"] = "not_tradable";
      cand["verdict_kind"] = "strategy_probe_failed";
    } else {
      const json m = sweep_metrics_from_dashboard(*dashboard);
      const ProbeMetrics pm = read_metrics(m);
      probe["strategy_json"] = strategy;
      probe["return_pct"] = finite_or_null(json_field_number(m, "return_pct", NAN));
      probe["sharpe"] = finite_or_null(json_field_number(m, "sharpe", NAN));
      probe["max_drawdown_pct"] = finite_or_null(json_field_number(m, "max_drawdown_pct", NAN));
      probe["trades"] = pm.trades;
      probe["win_rate_pct"] = m.contains("win_rate_pct") ? m["win_rate_pct"] : json(nullptr);
      probe["passed"] = pm.passed;
      probe["pass_criteria"] = {
          {"min_trades", 10}, {"min_return_pct", 0.0}, {"min_sharpe", 0.0}, {"max_drawdown_pct", 40.0}};
      // Both studies run just for passing probes, each with its own time limit. Their results are
      // attached for the reader and do not affect the grade below.
      if (settings.run_robustness && pm.passed) {
        WalkForwardRequest wf;
        wf.strategy_json = strategy;
        wf.max_seconds = kRobustnessSeconds;
        probe["walk_forward"] = research_outcome_json(walk_forward_handler_cli(state, wf, snapshot));
        MonteCarloRequest mc;
        mc.strategy_json = strategy;
        mc.iterations = kMonteCarloIterations;
        mc.max_seconds = kRobustnessSeconds;
        probe["monte_carlo"] = research_outcome_json(monte_carlo_handler_cli(state, mc, snapshot));
      }
      // Starts true so that a passing probe with no cross-dataset entries, for instance when the
      // one listed path is already loaded, is graded actually_tradable.
      bool all_passed = true;
      if (!settings.dataset_paths.empty() && pm.passed) {
        json entries = cross_dataset_entries(state, strategy, settings.dataset_paths);
        if (!entries.empty()) {
          for (const auto& e : entries) all_passed = all_passed && e.value("passed", false);
          probe["cross_dataset"] = std::move(entries);
          probe["cross_dataset_all_passed"] = all_passed;
        }
      }
      const char* tradable = !pm.passed ? "not_tradable" : all_passed ? "actually_tradable" : "tradable_primary_only";
      cand["tradable_verdict"] = tradable;
      cand["verdict_kind"] = pm.passed ? "strategy_validated" : "raw_predictive_only";
      // A pass can raise a raw watch to promote, or lower a raw promote to watch when another
      // dataset fails. A failed probe lowers a raw promote to watch and leaves other verdicts
      // alone.
      if (pm.passed)
        cand["verdict"] = all_passed ? "promote" : "watch";
      else if (cand.value("raw_verdict", json()) == json("promote"))
        cand["verdict"] = "watch";
    }
    cand["strategy_probe"] = std::move(probe);
    probed.push_back(cand);
    // Candidates are copies, so the graded row must be written back by feature name; the first row
    // with that name is replaced.
    for (auto& row : rows) {
      auto f = row.find("feature");
      if (f != row.end() && f->is_string() && f->get<std::string>() == name) {
        row = cand;
        break;
      }
    }
  }
  return probed;
}

}  // namespace zeph
