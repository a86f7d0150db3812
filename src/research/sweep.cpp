// Rows run on the snapshot their dataset's load returned, so a load by another request in between never changes
// what a row, a robustness run or the archived winner sees.
#include "research/sweep.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "backtest_api/rules_service.h"
#include "backtest_api/run_figures.h"
#include "base/ids.h"
#include "base/json_writer.h"
#include "base/number_text.h"
#include "base/numeric.h"
#include "base/path_text.h"
#include "data_api/data_api.h"
#include "engine/request_bounds.h"
#include "reports/reports_store.h"
#include "research/monte_carlo.h"
#include "research/walk_forward.h"
#include "server/exception_answer.h"
#include "server/state.h"
#include "strategy/graph_strategy.h"
#include "strategy/json_rules.h"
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

bool has_trades(const SweepRow& row) { return row.metrics.trades >= 1; }

json optional_json(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// A row that never ran has no dashboard, so no dashboard Sharpe.
json metrics_json(const SweepMetrics& m, bool ran) {
  json out = json::object();
  out["return_pct"] = m.return_pct;
  out["total_return"] = m.total_return;
  out["sharpe"] = optional_json(m.sharpe);
  if (ran) out["sharpe_dashboard"] = optional_json(m.sharpe_dashboard);
  out["max_drawdown"] = m.max_drawdown;
  out["max_drawdown_pct"] = m.max_drawdown_pct;
  out["trades"] = m.trades;
  out["win_rate_pct"] = m.win_rate_pct;
  return out;
}

json path_json(const std::optional<std::string>& path) { return path ? json(*path) : json(nullptr); }

json provenance_json(const LoadedDataset& snap) {
  if (!snap.provenance) return nullptr;
  return json::parse(to_json(*snap.provenance));
}

// A row that never ran: zero figures and the reason.
SweepRow invalid_row(const GridRow& plan, const LoadedDataset& snap, std::string error) {
  SweepRow row;
  row.dataset_path = snap.path;
  row.provenance = provenance_json(snap);
  row.strategy_json = plan.strategy;
  row.params = plan.params;
  row.valid = false;
  row.error = std::move(error);
  row.metrics.sharpe = 0.0;
  return row;
}

// A stress test of a row plans the row's document again: what it draws is in the sweep's own list, once for the
// row's template, and is not said again inside the row.
json handler_outcome(const ResearchOutcome& o) {
  if (o) {
    json answer = *o;
    answer.erase("warnings");
    return answer;
  }
  return json{{"error", o.error().message}, {"http_status", o.error().status}};
}

// The dataset a path names: the loaded one when it is that path, else a fresh load. Only the snapshot of the
// dataset being worked on is kept, so a sweep over many large files never holds them all at once.
struct DatasetSource {
  AppStateCli& state;
  std::shared_ptr<const LoadedDataset> current;
  std::shared_ptr<const LoadedDataset> loaded_now;  // empty dataset_paths: the sweep's one snapshot

  std::expected<std::shared_ptr<const LoadedDataset>, ResearchFailure> get(
      const std::optional<std::string>& path_value) {
    if (!path_value) {
      if (loaded_now) return loaded_now;
      return get(std::string());
    }
    const std::string& path = *path_value;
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

SweepMetrics sweep_metrics_of(const DashboardResultCli& doc) {
  const PerformanceMetricsCli& pm = doc.performance_metrics;
  SweepMetrics m;
  m.return_pct = pm.total_return * 100.0;
  m.total_return = pm.total_return;
  m.sharpe = run_sharpe(doc);
  m.sharpe_dashboard = pm.sharpe_ratio;
  m.max_drawdown = std::fabs(pm.max_drawdown);
  m.max_drawdown_pct = std::fabs(pm.max_drawdown) * 100.0;
  m.trades = static_cast<std::int64_t>(doc.trade_statistics.total_trades);
  m.win_rate_pct = doc.trade_statistics.win_rate;
  return m;
}

json sweep_metrics_from_dashboard(const DashboardResultCli& doc) { return metrics_json(sweep_metrics_of(doc), true); }

bool sweep_row_before(const SweepRow& a, const SweepRow& b) {
  if (a.valid != b.valid) return a.valid;
  const bool ta = has_trades(a), tb = has_trades(b);
  if (ta != tb) return ta;
  constexpr double kLowest = std::numeric_limits<double>::lowest();
  return total_order_less(b.metrics.sharpe.value_or(kLowest), a.metrics.sharpe.value_or(kLowest));
}

json sweep_row_json(SweepRow row) {
  json out = metrics_json(row.metrics, row.valid);
  out["dataset_path"] = path_json(row.dataset_path);
  out["provenance"] = std::move(row.provenance);
  out["strategy_json"] = std::move(row.strategy_json);
  out["params"] = json(row.params);
  out["valid"] = row.valid;
  if (!row.valid) out["error"] = std::move(row.error);
  if (row.walk_forward) out["walk_forward"] = std::move(*row.walk_forward);
  if (row.monte_carlo) out["monte_carlo"] = std::move(*row.monte_carlo);
  return out;
}

json compact_sweep_row(const SweepRow& row) {
  return json{{"dataset_path", path_json(row.dataset_path)},
              {"max_drawdown_pct", row.metrics.max_drawdown_pct},
              {"params", json(row.params)},
              {"return_pct", row.metrics.return_pct},
              {"sharpe", optional_json(row.metrics.sharpe)},
              {"trades", row.metrics.trades},
              {"valid", row.valid}};
}

namespace {

// How many rows the request asks for, refused when over the cap or when a grid list is empty.
std::expected<std::uint64_t, ResearchFailure> planned_row_count(const StrategySweepRequest& req) {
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
  return planned;
}

// Each template's warnings, each once: the rows are renderings of their template, so a key it misspells is said by
// every row of it, while a level or a condition name that only some grid values give is said by those rows alone.
class TemplateWarnings {
 public:
  explicit TemplateWarnings(std::size_t templates) : said_(templates), seen_(templates) {}
  // A template of many unknown keys says as many warnings in every row: each is looked up, never compared with all.
  void add(std::size_t template_index, std::vector<std::string>& warnings) {
    std::vector<std::string>& said = said_[template_index];
    std::unordered_set<std::string>& seen = seen_[template_index];
    for (std::string& w : warnings)
      if (seen.insert(w).second) said.push_back(std::move(w));
  }
  std::vector<std::string> list() const {
    std::vector<std::string> out;
    for (std::size_t t = 0; t < said_.size(); ++t)
      for (const std::string& w : said_[t]) out.push_back(fmt::format("strategy_templates[{}]: {}", t, w));
    return out;
  }

 private:
  std::vector<std::vector<std::string>> said_;
  std::vector<std::unordered_set<std::string>> seen_;
};

// A refusal of one template's document, named by the template's place as the request lists it.
ResearchFailure template_refusal(std::size_t template_index, std::string_view message) {
  return ResearchFailure{400, fmt::format("strategy_templates[{}]: {}", template_index, message)};
}

// Every grid parameter is written into its rows at the top of the template, which for a `strategy` wrapper is
// beside the document: run-backtest refuses a setting there and reads no level. How to vary one instead.
std::string wrapped_grid_hint(std::string_view name) {
  return fmt::format(
      "; a sweep writes grid parameter `{0}` beside `strategy` in a wrapped template: set `{0}` inside `strategy` to a "
      "placeholder of another name (`{{v}}`, with `v` in the grid), or give the template flat or as `strategy_json` "
      "(README, \"Strategy research over HTTP\")",
      name);
}

// A row's refusal: a setting that the grid itself wrote beside a `strategy` wrapper says how to vary it there.
ResearchFailure template_refusal(const GridRow& row, std::string_view message) {
  if (wraps_document(row.strategy))
    for (const auto& [name, value] : row.params)
      if (message.starts_with("`" + name + "` is not read by "))
        return template_refusal(row.template_index, std::string(message) + wrapped_grid_hint(name));
  return template_refusal(row.template_index, message);
}

// Whether a document of the graph form (`graph`) or the simple one reads a top-level `key`: by the planner's own
// rules for that form.
bool form_reads_key(bool graph, const std::string& key) {
  if (graph) {
    static constexpr auto kFields = detail::field_names<StrategyConfig>();
    if (std::find(kFields.begin(), kFields.end(), key) != kFields.end()) return true;
    std::string place;
    append_json_key_step(place, key);
    return graph_unknown_key_warnings({place}).empty();
  }
  json probe = {{key, nullptr}};
  probe[key == "entry_long" ? "entry_short" : "entry_long"] = "x";
  const auto inspected = inspect_simple_rules(probe);
  return inspected && inspected->warnings.empty();
}

// Whether a document, as its run takes it (the one under a `strategy` wrapper for a wrapped row), reads the grid's
// `value` under `key`.
bool document_reads_grid_value(const json& doc, const std::string& key, const json& value) {
  if (!doc.is_object()) return false;
  const auto it = doc.find(key);
  if (it == doc.end() || *it != value) return false;
  return form_reads_key(doc.contains("entry_rules"), key);
}

// A grid parameter that no placeholder of a template uses is written into each row under its own name, which sets
// a field of that name; where nothing reads it, the template's rows differ only in a key nobody reads. That is said
// once for the template, in the grid's words, and the key is no unknown field of a template that never held it.
void name_idle_parameters(const json& tmpl, const ParameterGrid& grid, std::vector<GridRow>& rows,
                          std::size_t template_index, TemplateWarnings& warnings) {
  const std::vector<UnplacedParameter> unplaced = unplaced_parameters(tmpl, grid);
  if (unplaced.empty()) return;
  // 1: nothing reads it; 2: nor does the wrapped document it stands beside, which would read it inside.
  std::vector<char> unread(unplaced.size(), 0);
  for (GridRow& row : rows) {
    const json doc = normalize_strategy_payload(row.strategy);
    for (std::size_t k = 0; k < unplaced.size(); ++k) {
      const UnplacedParameter& p = unplaced[k];
      const auto value = row.params.find(p.name);
      if (value == row.params.end() || document_reads_grid_value(doc, p.name, value->second)) continue;
      if (!unread[k]) {
        // Whether the wrapped document would read the value set inside it, by the form it would then have: asked of
        // the form rather than of a copy of the document for every parameter.
        const bool beside = wraps_document(row.strategy) && doc.is_object() &&
                            form_reads_key(doc.contains("entry_rules") || p.name == "entry_rules", p.name);
        unread[k] = beside ? 2 : 1;
      }
      if (!p.held) row.rendering_keys.push_back(p.name);
    }
  }
  std::vector<std::string> idle;
  for (std::size_t k = 0; k < unplaced.size(); ++k) {
    if (!unread[k]) continue;
    std::string place;
    append_json_key_step(place, unplaced[k].name);
    idle.push_back(fmt::format(
        "grid parameter `{0}` fills no placeholder of the template and is written as a key nothing reads: rows that "
        "differ only in `{0}` run the same strategy{1}",
        place, unread[k] == 2 ? wrapped_grid_hint(place) : std::string()));
  }
  warnings.add(template_index, idle);
}

// Every row's document is built before anything loads, within one budget for the whole sweep.
std::expected<std::vector<GridRow>, ResearchFailure> expand_templates(const StrategySweepRequest& req,
                                                                      TemplateWarnings& warnings) {
  std::size_t budget = kMaxSweepDocumentBytes;
  std::vector<GridRow> plans;
  for (std::size_t t = 0; t < req.strategy_templates.size(); ++t) {
    const json& tmpl = req.strategy_templates[t];
    // A wrapped document of the wrong type would run as the wrapper, which has no rules: refused by name instead.
    if (tmpl.is_object() && tmpl.contains("strategy_json"))
      if (auto parsed = parse_json(to_json(tmpl)))
        if (auto r = strategy_json_refusal(*parsed, StrategyJsonForm::Object))
          return std::unexpected(template_refusal(t, r->message));
    auto rows = expand_parameter_grid_within(tmpl, req.parameter_grid, budget);
    if (!rows)
      return std::unexpected(ResearchFailure{
          400, fmt::format("sweep templates expand beyond {} bytes; use fewer or shorter parameter values",
                           kMaxSweepDocumentBytes)});
    name_idle_parameters(tmpl, req.parameter_grid, *rows, t, warnings);
    for (GridRow& r : *rows) {
      r.template_index = t;
      plans.push_back(std::move(r));
    }
  }
  return plans;
}

// The datasets the rows run on: the request's paths, or else the one loaded now (kept by `source`).
std::expected<std::vector<std::optional<std::string>>, ResearchFailure> sweep_dataset_values(
    AppStateCli& state, const StrategySweepRequest& req, DatasetSource& source) {
  std::vector<std::optional<std::string>> dataset_values;
  if (req.dataset_paths.empty()) {
    source.loaded_now = runnable_snapshot(state.dataset());
    if (!source.loaded_now) return std::unexpected(ResearchFailure{412, "No dataset loaded"});
    dataset_values.push_back(source.loaded_now->path);
  } else {
    for (const std::string& p : req.dataset_paths) dataset_values.emplace_back(p);
  }
  return dataset_values;
}

// The row is the server's rendering of its template: read in the template's key order, refused without a position
// in a text its sender never saw, and the keys only the rendering wrote are no misspelling of the sender's.
std::optional<DocumentSource> row_source(const DocumentSource* templates, const GridRow& plan) {
  if (!templates && plan.rendering_keys.empty()) return std::nullopt;
  DocumentSource source = templates ? *templates : DocumentSource{};
  if (templates) source.path.push_back(json_index_step(plan.template_index));
  source.own_writing = true;
  source.rendering_keys = plan.rendering_keys;
  return source;
}

// An exit level past its bounds is one grid point's, not the template's: a grid of levels may reach past them.
bool level_out_of_bounds(const json& strategy, const std::string& fault) {
  for (const char* key : {"stop_loss_pct", "take_profit_pct"})
    if (auto it = strategy.find(key); it != strategy.end() && it->is_number() && exit_level_fault(key, *it) == fault)
      return true;
  return false;
}

// Rows whose document cannot run are answered at once as invalid; the rest are marked to run. A row whose exit
// level breaks its rule is judged by the planner, as every path judges it, its first fault first: a level past its
// bounds makes the row invalid, and any other first fault (a level of the wrong type, a rule, a setting) is the
// template's mistake, which refuses the request as it would refuse a run.
std::expected<std::vector<char>, ResearchFailure> refuse_unrunnable_plans(const std::vector<GridRow>& plans,
                                                                          const LoadedDataset& d,
                                                                          std::vector<SweepRow>& rows,
                                                                          std::uint64_t& skipped_unresolved,
                                                                          const DocumentSource* templates) {
  std::vector<char> to_run(plans.size(), 0);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const json& strategy = plans[i].strategy;
    if (value_has_unresolved_placeholders(strategy)) {
      ++skipped_unresolved;
      rows[i] = invalid_row(plans[i], d, kUnresolved);
      continue;
    }
    if (!risk_level_type_error(strategy) && validate_strategy_risk_units(strategy)) {
      to_run[i] = 1;
      continue;
    }
    const std::optional<DocumentSource> source = row_source(templates, plans[i]);
    auto planned =
        plan_rules_run(d.bars, FeatureRowsView(d.features), *d.engine_config, strategy, source ? &*source : nullptr);
    if (planned) {
      to_run[i] = 1;
    } else if (level_out_of_bounds(strategy, planned.error().message)) {
      rows[i] = invalid_row(plans[i], d, planned.error().message);
    } else {
      return std::unexpected(template_refusal(plans[i], planned.error().message));
    }
  }
  return to_run;
}

// Every plan on one dataset, in parallel: its rows in plan order, or the first failure (a cancel names how many
// rows came before the first one it stopped). What each row's document draws joins its template's warnings.
std::expected<std::vector<SweepRow>, ResearchFailure> run_plans_on_dataset(
    const std::vector<GridRow>& plans, const LoadedDataset& d, const std::optional<std::string>& dataset,
    const std::atomic<bool>* cancel, std::uint64_t& skipped_unresolved, const DocumentSource* templates,
    TemplateWarnings& warnings) {
  const json prov = provenance_json(d);
  const std::size_t count = plans.size();
  std::vector<SweepRow> rows(count);
  const auto runnable = refuse_unrunnable_plans(plans, d, rows, skipped_unresolved, templates);
  if (!runnable) return std::unexpected(runnable.error());
  const std::vector<char>& to_run = *runnable;
  std::optional<std::span<const Bar>> intrabar;
  if (d.intrabar_bars) intrabar = std::span<const Bar>(*d.intrabar_bars);
  std::vector<std::string> errors(count);
  std::vector<std::vector<std::string>> said(count);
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
      const std::optional<DocumentSource> source = row_source(templates, plans[i]);
      auto run = run_rules_on_snapshot(d.bars, FeatureRowsView(d.features), *d.engine_config, intrabar,
                                       plans[i].strategy, source ? &*source : nullptr);
      if (!run) {
        errors[i] = run.error().empty() ? std::string("backtest failed") : run.error();
        return;
      }
      said[i] = std::move(run->document_warnings);
      SweepRow& row = rows[i];
      row.metrics = sweep_metrics_of(run->document);
      row.dataset_path = dataset;
      row.provenance = prov;
      row.strategy_json = plans[i].strategy;
      row.params = plans[i].params;
      row.valid = true;
    });
  } catch (const std::exception& e) {
    return std::unexpected(ResearchFailure{500, fmt::format("sweep task failed: {}", exception_text(e))});
  }
  if (const auto at = first_cancelled.load(); at != std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(ResearchFailure{400, fmt::format("Sweep cancelled after {}/{} rows", at, count)});
  // A document the planner refuses is its template's fault; a run that fails on a planned document, the data's.
  for (std::size_t i = 0; i < count; ++i) {
    if (errors[i].empty()) continue;
    const std::optional<DocumentSource> source = row_source(templates, plans[i]);
    auto planned = plan_rules_run(d.bars, FeatureRowsView(d.features), *d.engine_config, plans[i].strategy,
                                  source ? &*source : nullptr);
    if (!planned) return std::unexpected(template_refusal(plans[i], planned.error().message));
    return std::unexpected(ResearchFailure{400, std::move(errors[i])});
  }
  for (std::size_t i = 0; i < count; ++i) warnings.add(plans[i].template_index, said[i]);
  return rows;
}

struct SweepRows {
  std::vector<SweepRow> rows;
  std::uint64_t skipped_unresolved = 0;
  std::vector<std::string> warnings;
};

// Every plan on every dataset, datasets one after another.
std::expected<SweepRows, ResearchFailure> run_all_rows(const std::vector<GridRow>& plans,
                                                       const std::vector<std::optional<std::string>>& dataset_values,
                                                       DatasetSource& source, const std::atomic<bool>* cancel,
                                                       const DocumentSource* templates, TemplateWarnings& warnings) {
  SweepRows out;
  out.rows.reserve(plans.size() * dataset_values.size());
  for (const std::optional<std::string>& dataset : dataset_values) {
    auto snap = source.get(dataset);
    if (!snap) return std::unexpected(snap.error());
    auto rows = run_plans_on_dataset(plans, **snap, dataset, cancel, out.skipped_unresolved, templates, warnings);
    if (!rows) return std::unexpected(rows.error());
    for (SweepRow& r : *rows) out.rows.push_back(std::move(r));
  }
  out.warnings = warnings.list();
  return out;
}

struct RankedRows {
  std::vector<std::size_t> valid;  // indices of the valid rows with trades, best first
  std::vector<SweepRow> top;       // copies of the first `top_n` of them
};

// Sorts every row into rank order and copies out the best valid rows with trades.
RankedRows rank_rows(std::vector<SweepRow>& all_rows, std::uint64_t top_n) {
  std::stable_sort(all_rows.begin(), all_rows.end(), sweep_row_before);
  RankedRows ranked;
  for (std::size_t i = 0; i < all_rows.size(); ++i)
    if (all_rows[i].valid && has_trades(all_rows[i])) ranked.valid.push_back(i);
  const std::size_t top_count = std::min<std::size_t>(ranked.valid.size(), std::max<std::uint64_t>(top_n, 1));
  for (std::size_t i = 0; i < top_count; ++i) ranked.top.push_back(all_rows[ranked.valid[i]]);
  return ranked;
}

// Walk-forward and Monte Carlo on the first `robust` top rows, each on its own row's dataset.
std::expected<void, ResearchFailure> stress_test_top_rows(AppStateCli& state, DatasetSource& source,
                                                          std::vector<SweepRow>& top, std::size_t robust,
                                                          std::optional<std::uint64_t> seed) {
  for (std::size_t i = 0; i < robust; ++i) {
    SweepRow& row = top[i];
    auto snap = source.get(row.dataset_path);
    if (!snap) return std::unexpected(snap.error());
    const json& strategy = row.strategy_json;
    WalkForwardRequest wf;
    if (!strategy.is_null()) wf.strategy_json = strategy;
    wf.remainder = json::object();
    row.walk_forward = handler_outcome(walk_forward_handler_cli(state, wf, *snap));
    MonteCarloRequest mc;
    if (!strategy.is_null()) mc.strategy_json = strategy;
    mc.iterations = kSweepMonteCarloIterations;
    mc.seed = seed;
    mc.remainder = json::object();
    row.monte_carlo = handler_outcome(monte_carlo_handler_cli(state, mc, *snap));
  }
  return {};
}

// The best row run again as an archived backtest report; its id joins `saved`.
std::expected<void, ResearchFailure> archive_best_row(AppStateCli& state, DatasetSource& source, const SweepRow& best,
                                                      json& best_id, json& saved) {
  auto snap = source.get(best.dataset_path);
  if (!snap) return std::unexpected(snap.error());
  auto archived = run_rules_into_dashboard_with_report(state, best.strategy_json, true,
                                                       RulesRunData{*snap, std::nullopt, std::nullopt, std::nullopt});
  if (!archived) return std::unexpected(ResearchFailure{400, archived.error()});
  if (archived->archive_error)
    return std::unexpected(ResearchFailure{500, report_not_archived("Sweep", *archived->archive_error)});
  if (archived->report_id) {
    best_id = *archived->report_id;
    saved.push_back(*archived->report_id);
  }
  return {};
}

// The kind=sweep_summary report of the top rows, written to the report list; its id becomes `summary_id` and
// joins `saved`.
std::expected<void, ResearchFailure> archive_sweep_summary(AppStateCli& state, const StrategySweepRequest& req,
                                                           const std::vector<SweepRow>& top, const SweepRow& best,
                                                           const json& best_id, std::uint64_t planned,
                                                           std::uint64_t skipped_unresolved,
                                                           const std::vector<std::size_t>& valid, json& saved,
                                                           json& summary_id) {
  json compact = json::array();
  for (const SweepRow& r : top) compact.push_back(compact_sweep_row(r));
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
  const double ret = best.metrics.return_pct;
  const double sharpe = best.metrics.sharpe.value_or(0.0);
  run.name = fmt::format("Sweep summary · {} combos · top {} · best ret {}% / sharpe {}", planned, top.size(),
                         fixed_float(ret, 2), fixed_float(sharpe, 3));
  if (best.dataset_path) run.dataset_path = *best.dataset_path;
  if (auto now = state.dataset()) run.provenance = now->provenance;
  run.strategy_config = research;
  run.figures = RunFigures{ret, sharpe, best.metrics.max_drawdown_pct, 0, best.metrics.win_rate_pct};
  if (best.metrics.trades >= 0) run.figures.trades = static_cast<std::uint64_t>(best.metrics.trades);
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
  return {};
}

}  // namespace

json sweep_answer(SweepResult result) {
  json rows_json = json::array();
  for (SweepRow& r : result.rows) rows_json.push_back(sweep_row_json(std::move(r)));
  json top_json = json::array();
  for (SweepRow& r : result.top) top_json.push_back(sweep_row_json(std::move(r)));
  const SweepArchive& archive = result.archive;
  json data = json::object();
  data["artifact"] = {{"best_report_id", archive.best_id},
                      {"note", kNote},
                      {"saved_report_ids", archive.saved},
                      {"summary_report_id", archive.summary_id}};
  data["iterations"] = result.planned;
  data["report_ids"] = archive.saved;
  data["robustness_top_n"] = result.robustness;
  data["rows"] = std::move(rows_json);
  data["save_reports"] = result.save_reports;
  data["skipped_unresolved"] = result.skipped_unresolved;
  data["top_rows"] = std::move(top_json);
  data["valid_with_trades"] = result.valid_with_trades;
  if (!result.warnings.empty()) data["warnings"] = std::move(result.warnings);
  return data;
}

std::expected<SweepResult, ResearchFailure> run_strategy_sweep(AppStateCli& state, const StrategySweepRequest& req,
                                                               const std::atomic<bool>* cancel,
                                                               std::shared_ptr<const LoadedDataset> pinned,
                                                               const DocumentSource* templates) {
  if (req.strategy_templates.empty()) return std::unexpected(ResearchFailure{400, "strategy_templates is required"});
  auto planned = planned_row_count(req);
  if (!planned) return std::unexpected(planned.error());
  TemplateWarnings warnings(req.strategy_templates.size());
  auto plans = expand_templates(req, warnings);
  if (!plans) return std::unexpected(plans.error());

  DatasetSource source{state, runnable_snapshot(std::move(pinned)), nullptr};
  auto datasets = sweep_dataset_values(state, req, source);
  if (!datasets) return std::unexpected(datasets.error());
  auto swept = run_all_rows(*plans, *datasets, source, cancel, templates, warnings);
  if (!swept) return std::unexpected(swept.error());

  RankedRows ranked = rank_rows(swept->rows, req.top_n);
  const std::size_t robust = std::min<std::size_t>(req.robustness_top_n, ranked.top.size());
  if (auto done = stress_test_top_rows(state, source, ranked.top, robust, req.seed); !done)
    return std::unexpected(done.error());

  SweepArchive archive;
  if (req.save_reports && !ranked.top.empty()) {
    const SweepRow& best = ranked.top[0];
    if (auto done = archive_best_row(state, source, best, archive.best_id, archive.saved); !done)
      return std::unexpected(done.error());
    if (auto done = archive_sweep_summary(state, req, ranked.top, best, archive.best_id, *planned,
                                          swept->skipped_unresolved, ranked.valid, archive.saved, archive.summary_id);
        !done)
      return std::unexpected(done.error());
  }
  return SweepResult{*planned,
                     swept->skipped_unresolved,
                     std::move(swept->rows),
                     std::move(ranked.top),
                     static_cast<std::uint64_t>(ranked.valid.size()),
                     static_cast<std::uint64_t>(robust),
                     req.save_reports,
                     std::move(archive),
                     std::move(swept->warnings)};
}

ResearchOutcome strategy_sweep_handler_cli(AppStateCli& state, const StrategySweepRequest& req,
                                           const std::atomic<bool>* cancel, std::shared_ptr<const LoadedDataset> pinned,
                                           const DocumentSource* templates) {
  auto result = run_strategy_sweep(state, req, cancel, std::move(pinned), templates);
  if (!result) return std::unexpected(result.error());
  return sweep_answer(std::move(*result));
}

}  // namespace zeph
