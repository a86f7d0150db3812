// Exit grids over HTTP: every refusal (dataset, rules, grid size, slots) comes before the job and the progress
// counters change, so a refused request never disturbs the stream of a grid that is running.
#include "backtest_api/exit_grid.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include "backtest_api/progress_stream.h"
#include "base/json_writer.h"
#include "base/numeric.h"
#include "base/number_text.h"
#include "base/text.h"
#include "engine/engine.h"
#include "engine/stability.h"
#include "server/envelope.h"
#include "server/event_stream.h"
#include "server/exception_answer.h"
#include "server/extract.h"
#include "server/state.h"
#include "strategy/compiled_rules.h"
#include "strategy/graph_run.h"
#include "strategy/json_rules.h"
#include "strategy/strategy_checks.h"

namespace zeph {
namespace {

using Clock = std::chrono::steady_clock;

// Highest first, NaN after every number (the optimiser's order, so both grids rank alike).
bool better_return(const OptimizationResult& a, const OptimizationResult& b) noexcept {
  if (std::isnan(a.total_return)) return false;
  if (std::isnan(b.total_return)) return true;
  return a.total_return > b.total_return;
}

std::string grid_too_large(std::uint64_t cap) {
  return fmt::format("Grid has more than {} points; narrow tp_range/sl_range/ts_range or raise MERVO_MAX_GRID_POINTS.",
                     cap);
}

std::optional<ParamSpec> spec_of(const std::optional<ParamSpecCli>& r) {
  if (!r) return std::nullopt;
  return to_param_spec(*r);
}

GridCosts resolve_costs(const OptimizationRequestCli& r, const EngineConfig& c) {
  return {r.initial_capital.value_or(c.initial_capital), r.commission.value_or(c.commission),
          r.slippage.value_or(c.slippage)};
}

std::string debug_range(const std::optional<ParamSpecCli>& r) {
  if (!r) return "None";
  return fmt::format("Some(ParamSpecCli {{ name: {:?}, start: {}, end: {}, step: {} }})", r->name,
                     plain_float(r->start), plain_float(r->end), plain_float(r->step));
}

// The simple-rules reading the signal generation will do, so a document it cannot use is refused up front.
std::optional<std::string> check_signal_rules(const std::string& text) {
  auto list = read_list_rules(text);
  if (!list) return fmt::format("strategy parse error: {}", list.error().text());
  auto compiled = CompiledRules::from(*list);
  if (!compiled) return fmt::format("strategy compile error: {}", compiled.error());
  return std::nullopt;
}

// Condition names no column of the dataset matches, as run-backtest's `rule_warnings` gives them: a grid of such
// a strategy is all zero-trade points, which without a word looks like a result.
std::vector<std::string> grid_rule_warnings(const std::string& text, const FeatureTable& features) {
  auto list = read_list_rules(text);
  if (!list) return {};
  auto compiled = CompiledRules::from(*list);
  if (!compiled) return {};
  return condition_name_warnings(*compiled, features.names());
}

struct GridRun {
  std::vector<OptimizationResult> results;
  std::uint64_t signals = 0;
  std::uint64_t non_zero = 0;
  bool cancelled = false;
};

// The optimiser takes its distances in per cent while requests give fractions: one range of the request, scaled
// once into the optimiser's unit, keeping each value's request form to put back into the results.
struct PercentRange {
  std::optional<ParamSpec> spec;
  std::vector<std::pair<double, double>> to_fraction;  // (per cent, fraction), sorted by per cent
};

PercentRange percent_range(const std::optional<ParamSpec>& fractions, const std::vector<double>& planned) {
  PercentRange r;
  if (!fractions) return r;
  ParamSpec p = *fractions;
  p.values.emplace();
  p.values->reserve(planned.size());
  r.to_fraction.reserve(planned.size());
  for (double f : planned) {
    p.values->push_back(f * 100.0);
    r.to_fraction.emplace_back(f * 100.0, f);
  }
  std::sort(r.to_fraction.begin(), r.to_fraction.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  r.spec = std::move(p);
  return r;
}

void restore_fraction(MetricMap& parameters, const char* key, const PercentRange& range) {
  auto it = parameters.find(key);
  if (it == parameters.end()) return;
  auto at = std::lower_bound(range.to_fraction.begin(), range.to_fraction.end(), it->second,
                             [](const auto& e, double v) { return e.first < v; });
  if (at != range.to_fraction.end() && at->first == it->second) it->second = at->second;
}

// A planned value of 1 or more in any range, refused as run-backtest refuses such a level.
std::optional<std::string> range_unit_error(const GridPlan& plan, bool tp, bool sl, bool ts) {
  const std::pair<const char*, const std::vector<double>*> lists[] = {
      {"take_profit_pct", tp ? &plan.tp : nullptr},
      {"stop_loss_pct", sl ? &plan.sl : nullptr},
      {"trailing_stop_pct", ts ? &plan.ts : nullptr}};
  for (const auto& [key, values] : lists) {
    if (!values) continue;
    for (double v : *values)
      if (auto e = risk_fraction_unit_error(key, v)) return e;
  }
  return std::nullopt;
}

// The signal grid through the library optimiser: rules turned into signals once, replayed per point.
std::expected<GridRun, std::string> run_signal_grid(const LoadedDataset& data, const std::string& rules_text,
                                                    const GridCosts& costs, const std::optional<ParamSpec>& tp,
                                                    const std::optional<ParamSpec>& sl,
                                                    const std::optional<ParamSpec>& ts, const GridPlan& plan,
                                                    std::uint64_t cap, std::atomic<std::uint64_t>& progress,
                                                    const JobHandle& job) {
  GridRun out;
  auto [signals, status] = get_signals_from_rules(data.bars, data.features, rules_text);
  (void)status;
  out.signals = signals.size();
  for (const auto& s : signals) out.non_zero += s.direction != 0 ? 1 : 0;
  const PercentRange tp_pct = percent_range(tp, plan.tp), sl_pct = percent_range(sl, plan.sl),
                     ts_pct = percent_range(ts, plan.ts);
  OptimizationEngine opt{costs.initial_capital, costs.commission, costs.slippage, cap};
  auto results = opt.optimize_exits(data.bars, signals, tp_pct.spec, sl_pct.spec, ts_pct.spec,
                                    job.cancel_flag().get(), &progress);
  if (!results) return std::unexpected(results.error());
  for (OptimizationResult& r : *results) {
    restore_fraction(r.parameters, "take_profit_pct", tp_pct);
    restore_fraction(r.parameters, "stop_loss_pct", sl_pct);
    restore_fraction(r.parameters, "trailing_stop_pct", ts_pct);
  }
  out.results = std::move(*results);
  out.cancelled = job.cancelled();
  return out;
}

// The snapshot a grid needs, or nothing when no dataset (with its costs) is loaded.
std::shared_ptr<const LoadedDataset> loaded(AppStateCli& state) {
  auto snap = state.dataset();
  if (!snap || !snap->engine_config) return nullptr;
  return snap;
}

void write_results(JsonWriter& w, const std::vector<OptimizationResult>& results) {
  w.begin_array();
  for (const auto& r : results) write_json(w, r);
  w.end_array();
}

}  // namespace

std::expected<std::uint64_t, std::string> max_grid_points_from_env() {
  const char* v = std::getenv("MERVO_MAX_GRID_POINTS");
  if (v == nullptr) return kDefaultGridCap;
  const std::string_view text(v);
  std::uint64_t n = 0;
  bool ok = !text.empty() && text.size() <= 19;
  for (char c : text) ok = ok && c >= '0' && c <= '9';
  if (ok)
    for (char c : text) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  if (!ok || n == 0)
    return std::unexpected(
        fmt::format("MERVO_MAX_GRID_POINTS must be a positive whole number of grid points, got {:?}", text));
  return n;
}

ParamSpec to_param_spec(const ParamSpecCli& r) {
  ParamSpec p;
  p.name = r.name.empty() ? "param" : r.name;
  p.start = r.start;
  p.end = r.end;
  p.step = r.step;
  return p;
}

std::optional<GridPlan> plan_grid(const std::optional<ParamSpec>& tp, const std::optional<ParamSpec>& sl,
                                  const std::optional<ParamSpec>& ts, std::uint64_t cap) {
  const std::size_t list_cap =
      static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max() - 1)) + 1;
  auto values = [&](const std::optional<ParamSpec>& s) {
    return s ? s->get_values(list_cap) : std::vector<double>{0.0};
  };
  GridPlan p{values(tp), values(sl), values(ts), 0};
  p.points = saturating_mul_u64(saturating_mul_u64(p.tp.size(), p.sl.size()), p.ts.size());
  if (p.points > cap) return std::nullopt;
  return p;
}

std::vector<OptimizationResult> graph_exit_grid(std::span<const Bar> bars, const FeatureTable& features,
                                                const nlohmann::json& strategy, std::span<const double> tp_values,
                                                std::span<const double> sl_values, const GridCosts& costs,
                                                const EngineConfig& config, std::atomic<std::uint64_t>& progress,
                                                const std::atomic<bool>* cancel) {
  const std::size_t n = tp_values.size() * sl_values.size();
  std::vector<std::optional<OptimizationResult>> slots(n);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          if (cancel && cancel->load()) continue;
          const double tp = tp_values[i / sl_values.size()];
          const double sl = sl_values[i % sl_values.size()];
          nlohmann::json doc = strategy;
          MetricMap params;
          if (tp > 0.0) {
            doc["take_profit_pct"] = tp;
            params.emplace("take_profit_pct", tp);
          }
          if (sl > 0.0) {
            doc["stop_loss_pct"] = sl;
            params.emplace("stop_loss_pct", sl);
          }
          BaseTradingEngine engine(config.dynamic_tp_sl, std::nullopt, costs.initial_capital, costs.commission,
                                   costs.slippage, config.contract_size);
          engine.config.signal_execution_timing = config.signal_execution_timing;
          BacktestResult res = run_with_graph_strategy_rules(engine, bars, features, to_json(doc));
          OptimizationResult out;
          out.parameters = std::move(params);
          out.total_return = res.total_return;
          auto sh = res.metrics.find("sharpe_ratio");
          out.sharpe_ratio = sh == res.metrics.end() ? 0.0 : sh->second;
          out.total_trades = res.total_trades;
          out.metrics = std::move(res.metrics);
          slots[i] = std::move(out);
          progress.fetch_add(1);
        }
      },
      tbb::simple_partitioner());
  std::vector<OptimizationResult> out;
  out.reserve(n);
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  std::stable_sort(out.begin(), out.end(), better_return);
  return out;
}

SensitivityAnswer analyze_sensitivity(std::span<const OptimizationResult> results) {
  std::map<std::string, std::map<std::string, std::vector<double>>> groups;
  double sum = 0.0;
  for (const auto& r : results) {
    sum += r.sharpe_ratio;
    for (const auto& [name, value] : r.parameters) groups[name][fixed_float(value, 6)].push_back(r.sharpe_ratio);
  }
  SensitivityAnswer a;
  a.iterations = results.size();
  a.base_performance = sum / static_cast<double>(results.size());
  std::map<std::string, std::vector<double>> means;
  for (const auto& [name, by_value] : groups) {
    auto& m = means[name];
    for (const auto& [_, sharpes] : by_value) {
      double s = 0.0;
      for (double x : sharpes) s += x;
      m.push_back(s / static_cast<double>(sharpes.size()));
    }
  }
  SensitivityResult sr = SensitivityEngine::analyze_importance(std::move(means), a.base_performance);
  a.importance_scores = std::move(sr.importance_scores);
  a.performance_variance = std::move(sr.performance_variance);
  return a;
}

std::string optimize_progress_event(std::uint64_t progress, std::uint64_t total) {
  const double pct = total > 0 ? static_cast<double>(progress) / static_cast<double>(total) * 100.0 : 0.0;
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("percentage", pct);
  w.field("progress", progress);
  w.field("total", total);
  w.end_object();
  return out;
}

Reply optimize_exits_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state, std::uint64_t cap) {
  auto body = json_body<OptimizationRequestCli>(req);
  if (!body) return refuse(body.error());
  OptimizationRequestCli r = std::move(*body);

  write_log_lines(stdout, fmt::format("🚀 Starting parallel optimization sweep...\n"
                                      "Request parameters: TP: {}, SL: {}, TS: {}\n"
                                      "Initial capital: {}\n",
                                      debug_range(r.tp_range), debug_range(r.sl_range), debug_range(r.ts_range),
                                      r.initial_capital ? fmt::format("Some({})", plain_float(*r.initial_capital))
                                                        : "None"));
  const auto start = Clock::now();

  if (auto e = money_settings_error(r.initial_capital, r.commission, r.slippage)) return error_envelope(400, *e);
  auto snap = loaded(*state);
  if (!snap) return status_response(412);
  const EngineConfig& config = *snap->engine_config;
  const GridCosts costs = resolve_costs(r, config);

  nlohmann::json doc = nlohmann::json::object();
  doc["entry_rules"] = r.entry_rules;
  doc["exit_rules"] = r.exit_rules;
  doc["max_hold_bars"] = r.max_hold_bars ? nlohmann::json(*r.max_hold_bars) : nlohmann::json(nullptr);
  doc["position_size"] = r.position_size.value_or(1.0);
  const std::string text = to_json(doc);

  const bool signal_grid = r.ts_range.has_value();
  if (signal_grid) {
    if (auto e = check_signal_rules(text)) return error_envelope(400, *e);
  } else if (auto e = check_graph_strategy_features(text, FeatureRowsView(snap->features))) {
    return error_envelope(400, *e);
  }

  const auto tp = spec_of(r.tp_range), sl = spec_of(r.sl_range), ts = spec_of(r.ts_range);
  auto plan = plan_grid(tp, sl, ts, cap);
  if (!plan) return error_envelope(400, grid_too_large(cap));
  if (auto e = range_unit_error(*plan, tp.has_value(), sl.has_value(), ts.has_value())) return error_envelope(400, *e);

  auto job = state->jobs->register_job("optimize_exits", std::nullopt);
  if (!job) return status_response(429);
  state->optimize_total.store(plan->points);
  state->optimize_progress.store(0);

  return Reply::blocking([state, snap, text, doc = std::move(doc), signal_grid, tp, sl, ts, cap, costs, start,
                          plan = std::move(*plan),
                          job = std::make_shared<JobHandle>(std::move(*job))]() mutable -> HttpResponse {
    GridRun run;
    try {
      if (signal_grid) {
        auto g = run_signal_grid(*snap, text, costs, tp, sl, ts, plan, cap, state->optimize_progress, *job);
        if (!g) throw std::runtime_error(g.error());
        run = std::move(*g);
      } else {
        auto [signals, status] = get_signals_from_rules(snap->bars, snap->features, text);
        (void)status;
        run.signals = signals.size();
        for (const auto& s : signals) run.non_zero += s.direction != 0 ? 1 : 0;
        run.results = graph_exit_grid(snap->bars, snap->features, doc, plan.tp, plan.sl, costs, *snap->engine_config,
                                      state->optimize_progress, job->cancel_flag().get());
        run.cancelled = job->cancelled();
      }
      write_log_lines(stdout, fmt::format("📡 Generated {} signals ({} non-zero)\n", run.signals, run.non_zero));
    } catch (const std::exception& e) {
      write_log_lines(stderr, fmt::format("optimize-exits task failed: {}\n", exception_text(e)));
      job.reset();
      return status_response(500);
    }
    job.reset();
    if (run.cancelled) return status_response(408);

    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    const std::uint64_t ms = static_cast<std::uint64_t>(elapsed.count()) / 1'000'000;
    const std::uint64_t iterations = plan.points;
    const std::uint64_t bars_processed = saturating_mul_u64(snap->bars.size(), iterations);
    const std::uint64_t bps = ms == 0 ? 0 : saturating_mul_u64(bars_processed, 1000) / ms;
    const double secs = static_cast<double>(elapsed.count()) / 1e9;
    const double ips = secs > 0.0 ? static_cast<double>(iterations) / secs : 0.0;
    write_log_lines(stdout, fmt::format("✅ Optimization completed in {} ({} iterations, {}M bars/sec)\n",
                                        format_elapsed(elapsed), iterations,
                                        fixed_float(static_cast<double>(bps) / 1e6, 1)));

    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("results");
    write_results(w, run.results);
    w.key("stats");
    w.begin_object();
    w.field("elapsed_ms", ms);
    w.field("iterations", iterations);
    w.field("bars_processed", bars_processed);
    w.field("bars_per_second", bps);
    w.field("iterations_per_second", ips);
    w.field("signals_generated", run.signals);
    w.field("non_zero_signals", run.non_zero);
    w.end_object();
    if (const auto warnings = grid_rule_warnings(text, snap->features); !warnings.empty()) {
      w.key("rule_warnings");
      w.begin_array();
      for (const std::string& warning : warnings) w.value(warning);
      w.end_array();
    }
    w.end_object();
    return success_envelope_raw(out);
  });
}

Reply sensitivity_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state, std::uint64_t cap) {
  auto body = json_body<OptimizationRequestCli>(req);
  if (!body) return refuse(body.error());
  OptimizationRequestCli r = std::move(*body);

  if (auto e = money_settings_error(r.initial_capital, r.commission, r.slippage)) return error_envelope(400, *e);
  auto snap = loaded(*state);
  if (!snap) return error_envelope(412, "No dataset loaded");
  const GridCosts costs = resolve_costs(r, *snap->engine_config);

  nlohmann::json doc = nlohmann::json::object();
  doc["entry_rules"] = r.entry_rules;
  doc["exit_rules"] = r.exit_rules;
  const std::string text = to_json(doc);
  if (auto e = check_signal_rules(text)) return error_envelope(400, *e);

  const auto tp = spec_of(r.tp_range), sl = spec_of(r.sl_range), ts = spec_of(r.ts_range);
  auto plan = plan_grid(tp, sl, ts, cap);
  if (!plan) return error_envelope(400, grid_too_large(cap));
  if (auto e = range_unit_error(*plan, tp.has_value(), sl.has_value(), ts.has_value())) return error_envelope(400, *e);

  auto job = state->jobs->register_job("sensitivity", std::nullopt);
  if (!job) return error_envelope(429, job.error());
  state->optimize_total.store(plan->points);
  state->optimize_progress.store(0);

  return Reply::blocking([state, snap, text, tp, sl, ts, cap, costs, plan = std::move(*plan),
                          job = std::make_shared<JobHandle>(std::move(*job))]() mutable -> HttpResponse {
    GridRun run;
    try {
      auto g = run_signal_grid(*snap, text, costs, tp, sl, ts, plan, cap, state->optimize_progress, *job);
      if (!g) throw std::runtime_error(g.error());
      run = std::move(*g);
    } catch (const std::exception& e) {
      job.reset();
      return error_envelope(500, fmt::format("sensitivity task failed: {}", exception_text(e)));
    }
    job.reset();
    if (run.cancelled) return error_envelope(408, "Sensitivity job cancelled");
    if (run.results.empty())
      return error_envelope(400,
                            "No parameter variations to analyze — provide tp_range/sl_range/ts_range {start,end,step}");
    const SensitivityAnswer a = analyze_sensitivity(run.results);
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.field("base_performance", a.base_performance);
    w.field("importance_scores", a.importance_scores);
    w.field("iterations", a.iterations);
    w.field("metric", "sharpe_ratio");
    w.field("performance_variance", a.performance_variance);
    w.end_object();
    return success_envelope_raw(out);
  });
}

Reply optimize_progress_handler_cli(HttpRequest&, const std::shared_ptr<AppStateCli>& state,
                                    std::chrono::milliseconds interval) {
  auto source = std::make_shared<ProgressEventSource>(
      [state] {
        const std::uint64_t progress = state->optimize_progress.load();
        const std::uint64_t total = state->optimize_total.load();
        return optimize_progress_event(progress, total);
      },
      interval, [] { return Clock::now(); });
  return event_stream_response(std::move(source));
}

}  // namespace zeph
