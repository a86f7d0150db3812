// Rows run on the snapshot their dataset's load returned, so a load by another request in between never changes
// what a row, a robustness run or the archived winner sees.
#include "research/sweep.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "backtest_api/rules_service.h"
#include "base/ids.h"
#include "base/json_writer.h"
#include "base/number_text.h"
#include "base/numeric.h"
#include "base/path_text.h"
#include "data_api/data_api.h"
#include "reports/reports_store.h"
#include "research/monte_carlo.h"
#include "research/walk_forward.h"
#include "server/state.h"
#include "strategy/strategy_checks.h"

namespace zeph {
namespace {

using json = nlohmann::json;

constexpr const char* kUnresolved =
    "unresolved placeholders remain in strategy_json after parameter_grid substitution (use {name}, {{name}}, or "
    "$name)";
constexpr const char* kNote =
    "By default only the #1 row is archived as a backtest report plus one kind=sweep_summary artifact. Link the "
    "summary (or best) to a hypothesis via link_report_to_hypothesis; prune_garbage_reports cleans the rest safely.";

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

bool has_trades(const json& row) {
  auto it = row.find("trades");
  if (it == row.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() >= 1;
  if (it->is_number_integer()) return it->get<std::int64_t>() >= 1;
  return false;
}

bool is_valid(const json& row) {
  auto it = row.find("valid");
  return it == row.end() || !it->is_boolean() || it->get<bool>();
}

double number_or(const json& row, const char* key, double fallback) {
  auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<double>() : fallback;
}

json path_json(const std::optional<std::string>& path) { return path ? json(*path) : json(nullptr); }

json provenance_json(const LoadedDataset& snap) {
  if (!snap.provenance) return nullptr;
  return json::parse(to_json(*snap.provenance));
}

json invalid_row(const GridRow& plan, const LoadedDataset& snap, std::string error) {
  json row = {{"dataset_path", path_json(snap.path)},
              {"provenance", provenance_json(snap)},
              {"strategy_json", plan.strategy},
              {"params", json(plan.params)},
              {"valid", false},
              {"error", std::move(error)},
              {"return_pct", 0.0},
              {"total_return", 0.0},
              {"sharpe", 0.0},
              {"max_drawdown", 0.0},
              {"max_drawdown_pct", 0.0},
              {"win_rate_pct", 0.0},
              {"trades", 0}};
  return row;
}

json handler_outcome(const ResearchOutcome& o) {
  if (o) return *o;
  return json{{"error", o.error().message}, {"http_status", o.error().status}};
}

// The dataset a path names: the loaded one when it is that path, else a fresh load. Only the snapshot of the
// dataset being worked on is kept, so a sweep over many large files never holds them all at once.
struct DatasetSource {
  AppStateCli& state;
  std::shared_ptr<const LoadedDataset> current;
  std::shared_ptr<const LoadedDataset> loaded_now;  // empty dataset_paths: the sweep's one snapshot

  std::expected<std::shared_ptr<const LoadedDataset>, ResearchFailure> get(const json& path_value) {
    if (!path_value.is_string()) {
      if (loaded_now) return loaded_now;
      return get(json(""));
    }
    const std::string path = path_value.get<std::string>();
    if (current && current->path == path) return current;
    if (loaded_now && loaded_now->path == path) return loaded_now;
    std::shared_ptr<const LoadedDataset> snap = state.dataset();
    if (!snap || snap->path != path) {
      LoadDataRequest req;
      req.path = path;
      auto loaded = do_load_dataset(state, req);
      if (!loaded) return std::unexpected(ResearchFailure{400, loaded.error()});
      snap = *loaded;
    }
    snap = runnable_snapshot(snap);
    if (!snap) return std::unexpected(ResearchFailure{412, "No dataset loaded"});
    current = snap;
    return snap;
  }
};

}  // namespace

json sweep_metrics_from_dashboard(const DashboardResultCli& doc) {
  const PerformanceMetricsCli& pm = doc.performance_metrics;
  json row = json::object();
  row["return_pct"] = pm.total_return * 100.0;
  row["total_return"] = pm.total_return;
  if (auto it = doc.backtest_result.metrics.find("sharpe_ratio"); it != doc.backtest_result.metrics.end())
    row["sharpe"] = it->second;
  else
    row["sharpe"] = pm.sharpe_ratio ? json(*pm.sharpe_ratio) : json(nullptr);
  row["sharpe_dashboard"] = pm.sharpe_ratio ? json(*pm.sharpe_ratio) : json(nullptr);
  row["max_drawdown"] = std::fabs(pm.max_drawdown);
  row["max_drawdown_pct"] = std::fabs(pm.max_drawdown) * 100.0;
  row["trades"] = static_cast<std::int64_t>(doc.trade_statistics.total_trades);
  row["win_rate_pct"] = doc.trade_statistics.win_rate;
  return row;
}

bool sweep_row_before(const json& a, const json& b) {
  const bool va = is_valid(a), vb = is_valid(b);
  if (va != vb) return va;
  const bool ta = has_trades(a), tb = has_trades(b);
  if (ta != tb) return ta;
  constexpr double kLowest = std::numeric_limits<double>::lowest();
  return total_order_less(number_or(b, "sharpe", kLowest), number_or(a, "sharpe", kLowest));
}

json compact_sweep_row(const json& row) {
  json out = json::object();
  for (const char* key : {"dataset_path", "max_drawdown_pct", "params", "return_pct", "sharpe", "trades", "valid"}) {
    auto it = row.find(key);
    out[key] = it == row.end() ? json(nullptr) : *it;
  }
  return out;
}

ResearchOutcome strategy_sweep_handler_cli(AppStateCli& state, const StrategySweepRequest& req,
                                           const std::atomic<bool>* cancel,
                                           std::shared_ptr<const LoadedDataset> pinned) {
  if (req.strategy_templates.empty()) return std::unexpected(ResearchFailure{400, "strategy_templates is required"});

  std::uint64_t product = 1;
  bool empty_list = false;
  for (const auto& [name, values] : req.parameter_grid) {
    product = sat_mul(product, values.size());
    empty_list |= values.empty();
  }
  const std::uint64_t planned = sat_mul(sat_mul(std::max<std::uint64_t>(1, product), req.strategy_templates.size()),
                                        std::max<std::uint64_t>(1, req.dataset_paths.size()));
  if (planned > kMaxSweepRows || empty_list)
    return std::unexpected(ResearchFailure{
        400, fmt::format("sweep expands to {} rows; maximum is 1000 and grid values cannot be empty", planned)});

  // Every row's document is built before anything loads, within one budget for the whole sweep.
  std::size_t budget = kMaxSweepDocumentBytes;
  std::vector<GridRow> plans;
  for (const json& tmpl : req.strategy_templates) {
    auto rows = expand_parameter_grid_within(tmpl, req.parameter_grid, budget);
    if (!rows)
      return std::unexpected(ResearchFailure{
          400, fmt::format("sweep templates expand beyond {} bytes; use fewer or shorter parameter values",
                           kMaxSweepDocumentBytes)});
    for (GridRow& r : *rows) plans.push_back(std::move(r));
  }

  DatasetSource source{state, runnable_snapshot(std::move(pinned)), nullptr};
  std::vector<json> dataset_values;
  if (req.dataset_paths.empty()) {
    source.loaded_now = runnable_snapshot(state.dataset());
    if (!source.loaded_now) return std::unexpected(ResearchFailure{412, "No dataset loaded"});
    dataset_values.push_back(path_json(source.loaded_now->path));
  } else {
    for (const std::string& p : req.dataset_paths) dataset_values.emplace_back(p);
  }

  std::uint64_t skipped_unresolved = 0;
  std::vector<json> all_rows;
  all_rows.reserve(plans.size() * dataset_values.size());
  for (const json& dataset : dataset_values) {
    auto snap = source.get(dataset);
    if (!snap) return std::unexpected(snap.error());
    const LoadedDataset& d = **snap;
    const json prov = provenance_json(d);

    const std::size_t count = plans.size();
    std::vector<json> rows(count);
    std::vector<char> to_run(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
      if (value_has_unresolved_placeholders(plans[i].strategy)) {
        ++skipped_unresolved;
        rows[i] = invalid_row(plans[i], d, kUnresolved);
      } else if (auto risk = validate_strategy_risk_units(plans[i].strategy); !risk) {
        rows[i] = invalid_row(plans[i], d, risk.error());
      } else {
        to_run[i] = 1;
      }
    }
    std::optional<std::span<const Bar>> intrabar;
    if (d.intrabar_bars) intrabar = std::span<const Bar>(*d.intrabar_bars);
    std::vector<std::string> errors(count);
    std::atomic<std::uint64_t> first_cancelled{std::numeric_limits<std::uint64_t>::max()};
    try {
      tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
        if (!to_run[i]) return;
        if (cancel && cancel->load(std::memory_order_relaxed)) {
          std::uint64_t cur = first_cancelled.load();
          while (i < cur && !first_cancelled.compare_exchange_weak(cur, i)) {
          }
          return;
        }
        auto run =
            run_rules_on_snapshot(d.bars, FeatureRowsView(d.features), *d.engine_config, intrabar, plans[i].strategy);
        if (!run) {
          errors[i] = run.error().empty() ? std::string("backtest failed") : run.error();
          return;
        }
        json row = sweep_metrics_from_dashboard(run->document);
        row["dataset_path"] = dataset;
        row["provenance"] = prov;
        row["strategy_json"] = plans[i].strategy;
        row["params"] = json(plans[i].params);
        row["valid"] = true;
        rows[i] = std::move(row);
      });
    } catch (const std::exception& e) {
      return std::unexpected(ResearchFailure{500, fmt::format("sweep task failed: {}", e.what())});
    }
    if (const auto at = first_cancelled.load(); at != std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(ResearchFailure{400, fmt::format("Sweep cancelled after {}/{} rows", at, count)});
    for (const std::string& e : errors)
      if (!e.empty()) return std::unexpected(ResearchFailure{400, e});
    for (json& r : rows) all_rows.push_back(std::move(r));
  }

  std::stable_sort(all_rows.begin(), all_rows.end(), sweep_row_before);
  std::vector<std::size_t> valid;
  for (std::size_t i = 0; i < all_rows.size(); ++i)
    if (all_rows[i].value("valid", false) && has_trades(all_rows[i])) valid.push_back(i);
  const std::size_t top_count = std::min<std::size_t>(valid.size(), std::max<std::uint64_t>(req.top_n, 1));
  std::vector<json> top;
  for (std::size_t i = 0; i < top_count; ++i) top.push_back(all_rows[valid[i]]);

  const std::size_t robust = std::min<std::size_t>(req.robustness_top_n, top.size());
  for (std::size_t i = 0; i < robust; ++i) {
    json& row = top[i];
    auto snap = source.get(row.value("dataset_path", json()));
    if (!snap) return std::unexpected(snap.error());
    const json strategy = row.contains("strategy_json") ? row["strategy_json"] : json(nullptr);
    WalkForwardRequest wf;
    if (!strategy.is_null()) wf.strategy_json = strategy;
    wf.remainder = json::object();
    row["walk_forward"] = handler_outcome(walk_forward_handler_cli(state, wf, *snap));
    MonteCarloRequest mc;
    if (!strategy.is_null()) mc.strategy_json = strategy;
    mc.iterations = 500;
    mc.seed = req.seed;
    mc.remainder = json::object();
    row["monte_carlo"] = handler_outcome(monte_carlo_handler_cli(state, mc, *snap));
  }

  json saved = json::array();
  json best_id = nullptr;
  json summary_id = nullptr;
  if (req.save_reports && !top.empty()) {
    const json& best = top[0];
    auto snap = source.get(best.value("dataset_path", json()));
    if (!snap) return std::unexpected(snap.error());
    const json strategy = best.value("strategy_json", json());
    auto archived =
        run_rules_into_dashboard_with_report(state, strategy, true, RulesRunData{*snap, std::nullopt, std::nullopt});
    if (!archived) return std::unexpected(ResearchFailure{400, archived.error()});
    if (archived->archive_error)
      return std::unexpected(ResearchFailure{500, report_not_archived("Sweep", *archived->archive_error)});
    if (archived->report_id) {
      best_id = *archived->report_id;
      saved.push_back(*archived->report_id);
    }

    json compact = json::array();
    for (const json& r : top) compact.push_back(compact_sweep_row(r));
    std::uint64_t with_trades = valid.size();
    json research = {{"best_report_id", best_id},
                     {"iterations", planned},
                     {"kind", "sweep_summary"},
                     {"parameter_grid", json(req.parameter_grid)},
                     {"skipped_unresolved", skipped_unresolved},
                     {"top_n", static_cast<std::uint64_t>(top.size())},
                     {"top_rows", std::move(compact)},
                     {"valid_with_trades", with_trades}};
    RunReport run;
    run.kind = "sweep_summary";
    const double ret = number_or(best, "return_pct", 0.0);
    const double sharpe = number_or(best, "sharpe", 0.0);
    run.name = fmt::format("Sweep summary · {} combos · top {} · best ret {}% / sharpe {}", planned, top.size(),
                           fixed_float(ret, 2), fixed_float(sharpe, 3));
    if (auto p = best.find("dataset_path"); p != best.end() && p->is_string()) run.dataset_path = p->get<std::string>();
    if (auto now = state.dataset()) run.provenance = now->provenance;
    run.strategy_config = research;
    run.figures = RunFigures{ret, sharpe, number_or(best, "max_drawdown_pct", 0.0), 0,
                             number_or(best, "win_rate_pct", 0.0)};
    if (auto t = best.find("trades");
        t != best.end() && (t->is_number_unsigned() || (t->is_number_integer() && t->get<std::int64_t>() >= 0)))
      run.figures.trades = t->get<std::uint64_t>();
    Report r = report_from_run(make_report_id(), std::move(run));
    r.wfa_details = research;
    summary_id = r.id;
    saved.push_back(r.id);
    if (auto added = add_report(state.reports, reports_file_path(state.store), std::move(r),
                                [](const ReportsNotSaved& failure) {
                                  return ResearchFailure{500, report_not_archived("Sweep", failure.message)};
                                });
        !added)
      return std::unexpected(std::move(added.error()));
  }

  json rows_json = json::array();
  for (json& r : all_rows) rows_json.push_back(std::move(r));
  json top_json = json::array();
  for (json& r : top) top_json.push_back(std::move(r));
  json data = json::object();
  data["artifact"] = {
      {"best_report_id", best_id}, {"note", kNote}, {"saved_report_ids", saved}, {"summary_report_id", summary_id}};
  data["iterations"] = planned;
  data["report_ids"] = saved;
  data["robustness_top_n"] = static_cast<std::uint64_t>(robust);
  data["rows"] = std::move(rows_json);
  data["save_reports"] = req.save_reports;
  data["skipped_unresolved"] = skipped_unresolved;
  data["top_rows"] = std::move(top_json);
  data["valid_with_trades"] = static_cast<std::uint64_t>(valid.size());
  return data;
}

}  // namespace zeph
