// Report routes. Locks are taken one at a time (reports, then hypotheses, never both); re-runs work on one dataset
// snapshot, the one their own load published or the current one once its path is seen to match, so a load by
// another request never slips in between the check and the run.
#include "reports_api/reports_api.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "backtest_api/dashboard.h"
#include "backtest_api/rules_service.h"
#include "backtest_api/run_figures.h"
#include "base/ids.h"
#include "base/json_writer.h"
#include "data_api/data_api.h"
#include "engine/settings_registry.h"
#include "reports/families.h"
#include "reports/report_tools.h"
#include "reports/reports_store.h"
#include "server/envelope.h"
#include "server/exception_answer.h"
#include "server/extract.h"
#include "server/state.h"
#include "strategy/compiled_rules.h"
#include "strategy/graph_run.h"
#include "strategy/run_settings.h"

namespace zeph {
namespace {

using json = nlohmann::json;
using Snapshot = std::shared_ptr<const LoadedDataset>;

std::optional<Report> find_report(AppStateCli& s, std::string_view id) {
  return with_current_reports(s.reports, reports_file_path(s.store),
                              [&](const std::vector<Report>& reports) -> std::optional<Report> {
                                for (const Report& r : reports)
                                  if (r.id == id) return r;
                                return std::nullopt;
                              });
}

std::vector<Report> copy_reports(AppStateCli& s) { return current_reports(s.reports, reports_file_path(s.store)); }

// The answer of a route whose change to the list did not reach the file.
HttpResponse not_saved_answer(const ReportsNotSaved& failure) { return error_envelope(500, failure.message); }

// A route's change to the list: its answer, whether the change was made, refused or not saved.
template <class Change>
HttpResponse change_reports_answer(AppStateCli& s, ReportsCap cap, Change&& change) {
  auto answer = change_reports(s.reports, reports_file_path(s.store), cap, std::forward<Change>(change),
                               not_saved_answer);
  return answer ? std::move(*answer) : std::move(answer.error());
}

HttpResponse counts_answer(std::size_t before, std::size_t after) {
  return success_envelope(
      json{{"remaining", static_cast<std::uint64_t>(after)}, {"removed", static_cast<std::uint64_t>(before - after)}});
}

// A report rebuilt by the materialiser lives in a newer snapshot of the same rows; anything else loaded meanwhile
// is not this run's dataset.
Snapshot same_rows_now(AppStateCli& s, Snapshot snap) {
  if (!snap) return snap;
  Snapshot cur = s.dataset();
  return cur && cur->generation == snap->generation ? cur : snap;
}

struct Prepared {
  Report report;
  Snapshot snap;  // null when no dataset is loaded and the report names none
};

// Lookup, dataset check or load, and restore: what open and equity share.
std::expected<Prepared, HttpResponse> prepare_rerun(AppStateCli& s, const std::string& id, const ReportHooks& hooks) {
  auto report = find_report(s, id);
  if (!report) return std::unexpected(error_envelope(404, fmt::format("report '{}' not found", id)));
  Snapshot snap = s.dataset();
  if (report->dataset_path && (!snap || !snap->path || *snap->path != *report->dataset_path)) {
    LoadDataRequest load;
    load.path = *report->dataset_path;
    auto loaded = do_load_dataset(s, load);
    if (!loaded) return std::unexpected(error_envelope(400, fmt::format("dataset load failed: {}", loaded.error())));
    snap = std::move(*loaded);
  }
  if (auto restored = restore_report_research_feature(s, *report, hooks); !restored)
    return std::unexpected(error_envelope(412, restored.error()));
  return Prepared{std::move(*report), same_rows_now(s, std::move(snap))};
}

// The report's window of a snapshot: bars and feature rows from the same index, clamped to both lengths.
struct Window {
  std::span<const Bar> bars;
  FeatureRowsView rows;
  std::size_t index = 0;
};
Window report_window(const LoadedDataset& d, const Report& r) {
  const std::size_t idx = window_index(d.bars, evaluation_window_start(r));
  if (idx == 0) return {d.bars, FeatureRowsView(d.features), 0};
  const std::size_t bar_first = std::min(idx, d.bars.size());
  const std::size_t row_first = std::min(idx, d.features.rows());
  return {std::span<const Bar>(d.bars).subspan(bar_first),
          FeatureRowsView(d.features, row_first, d.features.rows() - row_first), idx};
}

// The settings the report's run used, over the loaded dataset's for those it did not record.
EngineConfig config_with_costs(const EngineConfig& base, const Report& r) {
  return r.costs ? with_recorded_settings(base, recorded_overrides(*r.costs)) : base;
}

std::string open_report_event(const Report& r) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("id", r.id);
  w.field("name", r.name);
  w.field("type", "OPEN_REPORT");
  w.end_object();
  return out;
}

HttpResponse open_report(AppStateCli& s, const std::string& id, const ReportHooks& hooks) {
  auto prep = prepare_rerun(s, id, hooks);
  if (!prep) return std::move(prep.error());
  const Report& report = prep->report;
  const Snapshot& snap = prep->snap;

  std::shared_ptr<const DashboardResultCli> doc;
  const Window win = snap ? report_window(*snap, report) : Window{};
  if (win.index == 0) {
    // Re-opening files nothing: the archive already holds this report.
    RulesRunData data;
    data.snapshot = snap;
    if (snap && snap->engine_config) data.config = config_with_costs(*snap->engine_config, report);
    auto run = run_rules_into_dashboard(s, as_ran(report.strategy_config), false, data);
    if (!run) return error_envelope(412, run.error());
    doc = std::move(*run);
  } else {
    if (!snap->engine_config) return error_envelope(412, "No dataset loaded");
    const EngineConfig config = config_with_costs(*snap->engine_config, report);
    auto run = run_rules_on_snapshot(win.bars, win.rows, config, std::nullopt, as_ran(report.strategy_config));
    if (!run) return error_envelope(412, run.error());
    doc = std::make_shared<const DashboardResultCli>(std::move(run->document));
    {
      std::lock_guard lock(s.current_result.mu);
      s.current_result.value = doc;
    }
    s.events_tx.send(new_strategy_event(*doc, run->normalized));
  }
  enqueue_ui_action(s.ui_commands, s.events_tx, "switch_mode_dashboard");
  s.events_tx.send(open_report_event(report));
  return success_envelope(compact_for_transport(*doc, kDefaultMaxPoints));
}

HttpResponse report_equity(AppStateCli& s, const std::string& id, const ReportHooks& hooks) {
  auto prep = prepare_rerun(s, id, hooks);
  if (!prep) return std::move(prep.error());
  const Report& report = prep->report;
  const Snapshot& snap = prep->snap;
  if (!snap || !snap->engine_config) return error_envelope(412, "No dataset loaded");
  const EngineConfig& ec = *snap->engine_config;
  const Window win = report_window(*snap, report);

  const nlohmann::json strategy = as_ran(report.strategy_config);
  auto settings = document_settings(config_with_costs(ec, report), strategy);
  if (!settings) return error_envelope(412, settings.error());
  BaseTradingEngine engine = make_engine(*settings);
  std::optional<std::span<const Bar>> intrabar;
  if (win.index == 0 && snap->intrabar_bars) intrabar = std::span<const Bar>(*snap->intrabar_bars);
  const std::string text = to_json(strategy);
  const bool graph = strategy.is_object() && strategy.contains("entry_rules");
  auto run = [&](const FeatureTable& table) {
    return graph ? run_with_graph_strategy_rules(engine, win.bars, table, text, intrabar)
                 : run_with_json_rules(engine, win.bars, table, text, intrabar);
  };
  // The engine takes a table of its own; only a true window pays for a slice.
  BacktestResult result =
      win.rows.whole() ? run(snap->features) : run(snap->features.slice(win.rows.first, win.rows.count));
  DashboardGeneratorCli gen{settings->initial_capital, settings->commission, settings->slippage,
                            settings->contract_size, intrabar.has_value()};
  DashboardResultCli doc = gen.generate_dashboard(std::move(result), win.bars, intrabar, "dashboard");
  const auto curve = downsample_equity_curve(doc.equity_curve, kDefaultMaxPoints);

  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("equity_curve");
  w.begin_array();
  for (const EquityPointCli& p : curve) write_json_sorted(w, p);
  w.end_array();
  w.field("id", report.id);
  w.field("name", report.name);
  w.end_object();
  return success_envelope_raw(out);
}

void rerun_figures_of(const DashboardResultCli& d, RerunFigures& f) {
  const RunFigures figures = run_figures_of(d);
  f.return_pct = figures.return_pct;
  f.sharpe = figures.sharpe;
  f.trades = static_cast<std::int64_t>(figures.trades);
}

}  // namespace

std::expected<void, std::string> restore_report_research_feature(AppStateCli& state, const Report& report,
                                                                 const ReportHooks& hooks) {
  if (!report.research || !report.research->is_object()) return {};
  auto kind = report.research->find("kind");
  if (kind == report.research->end() || !kind->is_string() || *kind != "pattern_experiment") return {};
  if (!hooks.restore_pattern_feature) return std::unexpected(std::string(kPatternRestoreMissing));
  return hooks.restore_pattern_feature(state, report);
}

Reply reports_list_handler_cli(HttpRequest&, const StatePtr& state) {
  return Reply::blocking([state] { return success_envelope(copy_reports(*state)); });
}

Reply report_get_handler_cli(HttpRequest& req, const StatePtr& state) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  return Reply::blocking([state, id = std::move(*id)] {
    auto r = find_report(*state, id);
    return r ? success_envelope(*r) : status_response(404);
  });
}

Reply reports_create_handler_cli(HttpRequest& req, const StatePtr& state) {
  auto body = json_body<ReportCreate>(req);
  if (!body) return refuse(body.error());
  // The document must be one a re-run can read, as save_report requires; reports stored before keep reading.
  if (auto e = strategy_document_error("strategy_config", body->strategy_config)) return error_envelope(400, *e);
  return Reply::blocking([state, rc = std::move(*body)]() mutable {
    AppStateCli& s = *state;
    std::string id = make_report_id();
    // Provenance and costs come from one snapshot, so they always describe the same dataset.
    Snapshot snap = s.dataset();
    std::shared_ptr<const DashboardResultCli> current;
    {
      std::lock_guard lock(s.current_result.mu);
      current = s.current_result.value;
    }
    // The current run's figures as run-backtest archived them; none without a run.
    const RunFigures f = current ? run_figures_of(*current) : RunFigures{};
    RunReport run;
    run.kind = "backtest";
    run.name = rc.name ? *rc.name : strategy_label(rc.strategy_config);
    run.dataset_path = rc.dataset_path;
    if (snap) run.provenance = snap->provenance;
    run.strategy_config = std::move(rc.strategy_config);
    // Percent points whoever gives them.
    run.figures = RunFigures{rc.return_pct.value_or(f.return_pct), rc.sharpe.value_or(f.sharpe),
                             rc.max_dd.value_or(f.max_dd), rc.trades.value_or(f.trades),
                             rc.win_rate.value_or(f.win_rate)};
    Report r = report_from_run(std::move(id), std::move(run));
    r.dataset_name = rc.dataset_name;  // as the request names it, not taken from the path
    r.wfe = rc.wfe;
    if (snap && snap->engine_config)
      r.costs = report_costs_of(*snap->engine_config);
    if (auto added = add_report(s.reports, reports_file_path(s.store), r, not_saved_answer); !added)
      return std::move(added.error());
    return success_envelope(r);
  });
}

Reply report_patch_handler_cli(HttpRequest& req, const StatePtr& state) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  auto body = json_body<ReportPatch>(req);
  if (!body) return refuse(body.error());
  return Reply::blocking([state, id = std::move(*id), patch = std::move(*body)]() mutable {
    // The cap spares the patched report itself, so it is applied here rather than after the change.
    return change_reports_answer(
        *state, ReportsCap::Leave, [&](std::vector<Report>& reports) -> std::expected<HttpResponse, HttpResponse> {
          auto it = std::find_if(reports.begin(), reports.end(), [&](const Report& r) { return r.id == id; });
          if (it == reports.end()) return std::unexpected(status_response(404));
          if (auto refused = refuse_report_patch(*it, patch)) return std::unexpected(status_response(*refused));
          apply_report_patch(*it, std::move(patch));
          const std::size_t at = apply_unpinned_cap_sparing(reports, static_cast<std::size_t>(it - reports.begin()));
          return success_envelope(reports[at]);
        });
  });
}

Reply report_delete_handler_cli(HttpRequest& req, const StatePtr& state) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  return Reply::blocking([state, id = std::move(*id)] {
    return change_reports_answer(*state, ReportsCap::Leave,
                                 [&](std::vector<Report>& reports) -> std::expected<HttpResponse, HttpResponse> {
                                   const std::size_t before = reports.size();
                                   std::erase_if(reports, [&](const Report& r) { return r.id == id; });
                                   return counts_answer(before, reports.size());
                                 });
  });
}

Reply reports_clear_unpinned_handler_cli(HttpRequest&, const StatePtr& state) {
  return Reply::blocking([state] {
    return change_reports_answer(*state, ReportsCap::Leave,
                                 [](std::vector<Report>& reports) -> std::expected<HttpResponse, HttpResponse> {
                                   const std::size_t before = reports.size();
                                   std::erase_if(reports, [](const Report& r) { return !r.pinned; });
                                   return counts_answer(before, reports.size());
                                 });
  });
}

Reply report_link_hypothesis_handler_cli(HttpRequest& req, const StatePtr& state) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  auto body = json_body<LinkReportHypothesisRequest>(req);
  if (!body) return refuse(body.error());
  return Reply::blocking([state, id = std::move(*id), hid = std::move(body->hypothesis_id)] {
    AppStateCli& s = *state;
    if (!find_report(s, id)) return status_response(404);
    std::vector<Hypothesis>& cards = s.hypotheses.value;
    const auto file = hypotheses_file_path(s.store);
    auto file_lock = begin_hypotheses_change(s.hypotheses.mu, cards, file);
    if (!file_lock) return error_envelope(500, file_lock.error());
    auto card = std::find_if(cards.begin(), cards.end(), [&](const Hypothesis& h) { return h.id == hid; });
    if (card == cards.end()) return status_response(404);
    if (std::find(card->report_ids.begin(), card->report_ids.end(), id) == card->report_ids.end()) {
      card->report_ids.push_back(id);
      card->updated_at = unix_seconds_now();
    }
    json answer{{"hypothesis_id", card->id}, {"report_id", id}, {"report_ids", card->report_ids}};
    if (auto saved = save_hypotheses(cards, file); !saved) return error_envelope(500, saved.error());
    return success_envelope(answer);
  });
}

Reply report_open_handler_cli(HttpRequest& req, const StatePtr& state, const ReportHooks& hooks) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  return Reply::blocking([state, hooks, id = std::move(*id)] { return open_report(*state, id, hooks); });
}

Reply report_equity_handler_cli(HttpRequest& req, const StatePtr& state, const ReportHooks& hooks) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  return Reply::blocking([state, hooks, id = std::move(*id)] { return report_equity(*state, id, hooks); });
}

Reply reports_inventory_handler_cli(HttpRequest&, const StatePtr& state) {
  return Reply::blocking([state] {
    std::vector<Report> reports = copy_reports(*state);
    std::vector<Hypothesis> cards;
    {
      std::lock_guard lock(state->hypotheses.mu);
      cards = state->hypotheses.value;
    }
    std::string text;
    write_reports_inventory(text, reports, report_link_map(cards));
    return success_envelope_raw(text);
  });
}

Reply reports_prune_garbage_handler_cli(HttpRequest& req, const StatePtr& state) {
  auto body = json_body<PruneGarbageRequest>(req);
  if (!body) return refuse(body.error());
  return Reply::blocking([state, request = *body] {
    AppStateCli& s = *state;
    // A card saved by another process must protect its reports, so the cards are read fresh; the hypotheses lock
    // is released before the reports lock is taken.
    std::vector<Hypothesis> cards;
    {
      std::lock_guard lock(s.hypotheses.mu);
      refresh_hypotheses_if_stale(s.hypotheses.value, hypotheses_file_path(s.store));
      cards = s.hypotheses.value;
    }
    const LinkedReportIds linked = linked_report_ids(cards);
    const PruneThresholds t = prune_thresholds(request);
    auto answer = [&](const PrunePlan& plan, std::size_t before) {
      std::string text;
      JsonWriter w(text);
      write_prune_answer(w, plan, before, t, request.dry_run);
      return success_envelope_raw(text);
    };
    if (request.dry_run)
      return with_current_reports(s.reports, reports_file_path(s.store), [&](const std::vector<Report>& reports) {
        return answer(plan_report_prune(reports, linked, t), reports.size());
      });
    return change_reports_answer(
        s, ReportsCap::Leave, [&](std::vector<Report>& reports) -> std::expected<HttpResponse, HttpResponse> {
          const std::size_t before = reports.size();
          PrunePlan plan = plan_report_prune(reports, linked, t);
          std::vector<Report> kept;
          kept.reserve(plan.kept.size());
          for (std::size_t i : plan.kept) kept.push_back(std::move(reports[i]));
          reports = std::move(kept);
          return answer(plan, before);
        });
  });
}

namespace {

// The reports a verify names (all of them without `ids`), copied from the current list in list order.
std::vector<Report> reports_to_verify(AppStateCli& s, const std::optional<std::vector<std::string>>& ids) {
  return with_current_reports(s.reports, reports_file_path(s.store), [&](const std::vector<Report>& reports) {
    if (!ids) return reports;
    std::vector<Report> out;
    const std::unordered_set<std::string_view> wanted(ids->begin(), ids->end());
    for (const Report& r : reports)
      if (wanted.contains(r.id)) out.push_back(r);
    return out;
  });
}

// What a verify found so far: one answer entry per report, and the stamp each verified report gets.
struct VerifyOutcome {
  json results = json::array();
  std::unordered_map<std::string, json> stamps;

  void skip(const Report& r, std::string_view reason) {
    results.push_back({{"id", r.id}, {"name", r.name}, {"drift", "skipped"}, {"reason", reason}});
  }
  // A report that could not be run: its entry and its stamp say why.
  void fail(const Report& r, std::string_view drift, const std::string& reason, std::int64_t at) {
    stamps[r.id] = json{{"at", at}, {"drift", drift}, {"reason", reason}};
    results.push_back({{"id", r.id}, {"name", r.name}, {"drift", drift}, {"reason", reason}});
  }
};

// The backtest reports grouped by dataset path (ordered by path text), each dataset loaded once; the others are
// skipped with their reason.
std::map<std::string, std::vector<const Report*>> group_by_dataset(const std::vector<Report>& selected,
                                                                   VerifyOutcome& out) {
  std::map<std::string, std::vector<const Report*>> groups;
  for (const Report& r : selected) {
    if (r.kind != "backtest")
      out.skip(r, "not a backtest report");
    else if (!r.dataset_path)
      out.skip(r, "no dataset_path");
    else
      groups[*r.dataset_path].push_back(&r);
  }
  return groups;
}

// The group's dataset: the loaded one when it is that file, else loaded now (`loaded_other` then set).
std::expected<Snapshot, std::string> dataset_of_group(AppStateCli& s, const std::string& path, bool& loaded_other) {
  Snapshot snap = s.dataset();
  if (snap && snap->path && *snap->path == path) return snap;
  LoadDataRequest load;
  load.path = path;
  auto loaded = do_load_dataset(s, load);
  if (!loaded) return std::unexpected("dataset load failed: " + loaded.error());
  loaded_other = true;
  return std::move(*loaded);
}

// The reports of the group whose research feature could be restored; the others are broken.
std::vector<const Report*> restorable_reports(AppStateCli& s, const std::vector<const Report*>& group,
                                              const ReportHooks& hooks, std::int64_t at, VerifyOutcome& out) {
  std::vector<const Report*> runnable;
  runnable.reserve(group.size());
  for (const Report* r : group) {
    if (auto restored = restore_report_research_feature(s, *r, hooks); !restored)
      out.fail(*r, "broken", restored.error(), at);
    else
      runnable.push_back(r);
  }
  return runnable;
}

// Every report of the group runs on the one snapshot (no copy of its bars or rows), each with an engine of its
// own on the data-parallel pool.
std::expected<std::vector<std::expected<RerunFigures, std::string>>, std::string> rerun_group(
    const LoadedDataset& snap, const std::vector<const Report*>& runnable) {
  std::vector<std::expected<RerunFigures, std::string>> figures(runnable.size());
  try {
    tbb::parallel_for(std::size_t{0}, runnable.size(), [&](std::size_t i) {
      const Report& r = *runnable[i];
      const EngineConfig config = config_with_costs(*snap.engine_config, r);
      const Window win = report_window(snap, r);
      std::optional<std::span<const Bar>> intrabar;
      if (win.index == 0 && snap.intrabar_bars) intrabar = std::span<const Bar>(*snap.intrabar_bars);
      auto run = run_rules_on_snapshot(win.bars, win.rows, config, intrabar, as_ran(r.strategy_config));
      if (!run) {
        figures[i] = std::unexpected(std::move(run.error()));
        return;
      }
      RerunFigures f;
      rerun_figures_of(run->document, f);
      figures[i] = f;
    });
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("verify task failed: {}", exception_text(e)));
  }
  return figures;
}

// Verdicts in selection order; a drifted or broken one is also told to the drift hook.
void record_verdicts(const std::vector<const Report*>& runnable,
                     const std::vector<std::expected<RerunFigures, std::string>>& figures, std::int64_t at,
                     const ReportHooks& hooks, VerifyOutcome& out) {
  for (std::size_t i = 0; i < runnable.size(); ++i) {
    const Report& r = *runnable[i];
    json stamp = drift_stamp(r, r.costs.has_value(), figures[i], at);
    out.results.push_back(drift_entry(r, stamp));
    const std::string& verdict = stamp["drift"].get_ref<const std::string&>();
    if (hooks.drift_note && (verdict == "drifted" || verdict == "broken")) hooks.drift_note(r, verdict, stamp);
    out.stamps[r.id] = std::move(stamp);
  }
}

// Writes each verified report's stamp into the current list (a report removed meanwhile gets none).
std::expected<void, VerifyFailure> stamp_verified(AppStateCli& s, std::unordered_map<std::string, json>& stamps) {
  return change_reports(
      s.reports, reports_file_path(s.store), ReportsCap::Leave,
      [&](std::vector<Report>& reports) -> std::expected<void, VerifyFailure> {
        for (Report& r : reports) {
          auto it = stamps.find(r.id);
          if (it == stamps.end()) continue;
          r.last_verified = std::move(it->second);
          stamps.erase(it);
        }
        return {};
      },
      [](const ReportsNotSaved& failure) { return VerifyFailure{500, failure.message}; });
}

// The answer: a count per verdict, how many were verified (all but the skipped) and the entries.
json verify_summary(json results) {
  std::map<std::string, std::uint64_t> counts{
      {"stable", 0}, {"drifted", 0}, {"broken", 0}, {"unverifiable", 0}, {"skipped", 0}};
  for (const json& e : results) ++counts[e["drift"].get<std::string>()];
  json data = json::object();
  for (const auto& [k, n] : counts) data[k] = n;
  data["verified"] = static_cast<std::uint64_t>(results.size()) - counts["skipped"];
  data["results"] = std::move(results);
  return data;
}

}  // namespace

std::expected<json, VerifyFailure> verify_reports(AppStateCli& s, const std::optional<std::vector<std::string>>& ids,
                                                  const ReportHooks& hooks) {
  const std::vector<Report> selected = reports_to_verify(s, ids);
  const std::int64_t at = unix_seconds_now();
  // The user's dataset is loaded back once the reports of other files have run, as the feature lab does.
  const Snapshot users = s.dataset();
  bool loaded_other = false;
  auto give_back_users_dataset = [&] {
    if (loaded_other) restore_loaded_dataset(s, users, "verify");
  };

  VerifyOutcome out;
  for (auto& [path, group] : group_by_dataset(selected, out)) {
    auto snap = dataset_of_group(s, path, loaded_other);
    if (!snap) {
      for (const Report* r : group) out.fail(*r, "unverifiable", snap.error(), at);
      continue;
    }
    const std::vector<const Report*> runnable = restorable_reports(s, group, hooks, at, out);
    const Snapshot now = same_rows_now(s, std::move(*snap));
    if (!now->engine_config) {
      give_back_users_dataset();
      return std::unexpected(VerifyFailure{412, "No dataset loaded"});
    }
    auto figures = rerun_group(*now, runnable);
    if (!figures) {
      give_back_users_dataset();
      return std::unexpected(VerifyFailure{500, std::move(figures.error())});
    }
    record_verdicts(runnable, *figures, at, hooks, out);
  }
  // The user's dataset comes back whether or not the stamps reach the disk.
  auto stamped = stamp_verified(s, out.stamps);
  give_back_users_dataset();
  if (!stamped) return std::unexpected(std::move(stamped.error()));
  return verify_summary(std::move(out.results));
}

Reply reports_verify_handler_cli(HttpRequest& req, const StatePtr& state, const ReportHooks& hooks) {
  auto body = json_body<ReportsVerifyRequest>(req);
  if (!body) return refuse(body.error());
  return Reply::blocking([state, hooks, ids = std::move(body->ids)] {
    auto data = verify_reports(*state, ids, hooks);
    if (!data) return error_envelope(data.error().status, data.error().message);
    return success_envelope(*data);
  });
}

void install_report_routes(ApiHandlerRegistry& handlers, ReportHooks hooks) {
  using Plain = Reply (*)(HttpRequest&, const StatePtr&);
  using Hooked = Reply (*)(HttpRequest&, const StatePtr&, const ReportHooks&);
  auto plain = [](Plain fn) {
    return [fn](const StatePtr& s) -> Handler { return [s, fn](HttpRequest& req) { return fn(req, s); }; };
  };
  auto hooked = [&hooks](Hooked fn) {
    return [fn, hooks](const StatePtr& s) -> Handler {
      return [s, fn, hooks](HttpRequest& req) { return fn(req, s, hooks); };
    };
  };
  handlers.install("GET", "/reports", plain(reports_list_handler_cli))
      .install("POST", "/reports", plain(reports_create_handler_cli))
      .install("POST", "/reports/clear-unpinned", plain(reports_clear_unpinned_handler_cli))
      .install("POST", "/reports/prune-garbage", plain(reports_prune_garbage_handler_cli))
      .install("POST", "/reports/verify", hooked(reports_verify_handler_cli))
      .install("GET", "/reports/inventory", plain(reports_inventory_handler_cli))
      .install("POST", "/reports/:id/link-hypothesis", plain(report_link_hypothesis_handler_cli))
      .install("POST", "/reports/:id/open", hooked(report_open_handler_cli))
      .install("POST", "/reports/:id/equity", hooked(report_equity_handler_cli))
      .install("GET", "/reports/:id", plain(report_get_handler_cli))
      .install("DELETE", "/reports/:id", plain(report_delete_handler_cli))
      .install("PATCH", "/reports/:id", plain(report_patch_handler_cli));
}

}  // namespace zeph
