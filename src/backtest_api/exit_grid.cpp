// Exit grids over HTTP: every refusal (dataset, rules, grid size, slots) comes before the job and the progress
// counters change, so a refused request never disturbs the stream of a grid that is running.
#include "backtest_api/exit_grid.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include "backtest_api/progress_stream.h"
#include "backtest_api/rules_service.h"
#include "base/json_writer.h"
#include "base/numeric.h"
#include "base/number_text.h"
#include "base/test_gate.h"
#include "base/text.h"
#include "engine/engine.h"
#include "engine/engine_settings.h"
#include "engine/performance.h"
#include "engine/stability.h"
#include "server/envelope.h"
#include "server/event_stream.h"
#include "server/exception_answer.h"
#include "server/extract.h"
#include "server/state.h"
#include "strategy/compiled_rules.h"
#include "strategy/graph_run.h"
#include "strategy/json_rules.h"
#include "strategy/run_settings.h"
#include "strategy/strategy_checks.h"

namespace zeph {
namespace {

using Clock = std::chrono::steady_clock;

// A trailing stop given in the body: the level of every point whose trailing value is 0.
constexpr const char* kTrailingKey = "trailing_stop_pct";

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

std::string debug_range(const std::optional<ParamSpecCli>& r) {
  if (!r) return "None";
  return fmt::format("Some(ParamSpecCli {{ name: {:?}, start: {}, end: {}, step: {} }})", r->name,
                     plain_float(r->start), plain_float(r->end), plain_float(r->step));
}

struct GridRun {
  std::vector<OptimizationResult> results;
  std::uint64_t signals = 0;
  std::uint64_t non_zero = 0;
  bool cancelled = false;
};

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

// A range whose values are not the levels they look like, refused by the range's key: a step of 0 or less would
// plan one point of a span, an end below the start none, and a negative value would run as no level where the same
// level in the body is refused. A 0 stays: at such a point the body's own level holds; so does a range of one value
// with a step of 0 (start = end), the usual way of naming a single level.
std::optional<std::string> ranges_error(const OptimizationRequestCli& r) {
  const std::pair<const char*, const std::optional<ParamSpecCli>*> ranges[] = {
      {"tp_range", &r.tp_range}, {"sl_range", &r.sl_range}, {"ts_range", &r.ts_range}};
  for (const auto& [key, range] : ranges) {
    if (!*range) continue;
    const ParamSpecCli& p = **range;
    if (!(p.step > 0.0 || (p.step == 0.0 && p.end == p.start)) || !std::isfinite(p.step))
      return fmt::format("{}.step must be above 0 (the distance between the range's values), got {}", key,
                         plain_float(p.step));
    if (!(p.start >= 0.0) || !std::isfinite(p.start))
      return fmt::format(
          "{}.start must be 0 (the body's own level) or above, expressed as a decimal fraction (0.02 = 2%), got {}",
          key, plain_float(p.start));
    if (!(p.end >= p.start) || !std::isfinite(p.end))
      return fmt::format("{}.end must be at least {}.start ({}), got {}", key, key, plain_float(p.start),
                         plain_float(p.end));
  }
  return std::nullopt;
}

// The request's body as run-backtest reads it, with the request's costs and sizing: a point's levels written into
// it make the very payload that reruns the point. (The array form of the request, which names only its own
// fields.)
nlohmann::json grid_document(const OptimizationRequestCli& r) {
  nlohmann::json doc = nlohmann::json::object();
  doc["entry_rules"] = r.entry_rules;
  doc["exit_rules"] = r.exit_rules;
  write_settings(doc, r.settings, SettingRoute::ExitGrids);
  return doc;
}

// The signals the body's rules give (its entries and exits read as lists), counted for the answer's stats: a
// direction per bar is all a count needs.
void count_signals(const LoadedDataset& data, const std::string& text, GridRun& run) {
  auto rules = read_list_rules(text);
  if (!rules) return;
  auto compiled = CompiledRules::from(*rules);
  if (!compiled) return;
  const std::vector<std::int8_t> directions = generate_signal_directions(data.bars, data.features, *compiled);
  run.signals = directions.size();
  for (const std::int8_t d : directions) run.non_zero += d != 0 ? 1 : 0;
}

// A grid request checked whole before any job exists: the body's document, its settings, the plan.
struct CheckedGrid {
  std::shared_ptr<const LoadedDataset> snap;
  nlohmann::json doc;
  std::string text;
  EngineConfig settings;
  GridPlan plan;
  std::vector<std::string> warnings;  // the planner's word on unread keys, then the grid's own
};

// Every point of the plan over the whole snapshot, intrabar bars included as run-backtest takes them; the points
// whose positions met main bars without intrabar bars are told among the grid's warnings.
GridRun run_grid(CheckedGrid& g, std::atomic<std::uint64_t>& progress, const JobHandle& job) {
  const LoadedDataset& data = *g.snap;
  GridRun run;
  count_signals(data, g.text, run);
  test_gate("exit_grid", job.cancel_flag().get());
  std::optional<std::span<const Bar>> intrabar;
  if (data.intrabar_bars) intrabar = std::span<const Bar>(*data.intrabar_bars);
  UncheckedExitPoints unchecked;
  run.results = graph_exit_grid(data.bars, data.features, intrabar, g.doc, g.plan, g.settings, progress,
                                job.cancel_flag().get(), &unchecked);
  if (auto w = unchecked_exits_warning(unchecked, g.plan.points)) g.warnings.push_back(std::move(*w));
  run.cancelled = job.cancelled();
  return run;
}

// With finer bars loaded, a point's take-profit and stop-loss are judged on them and its trailing value is not
// read: a trailing range then gives rows that repeat one another, which a user would take for a flat optimum. The
// dataset's automatic brackets give every entry both levels, whatever the body and the ranges say.
std::optional<std::string> trailing_with_finer_bars(const LoadedDataset& data, const nlohmann::json& doc,
                                                    const GridPlan& plan, const EngineConfig& settings) {
  if (!data.intrabar_bars) return std::nullopt;
  const auto any_above_zero = [](const std::vector<double>& v) {
    return std::any_of(v.begin(), v.end(), [](double x) { return x > 0.0; });
  };
  const auto body_level = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_number() && it->get<double>() > 0.0;
  };
  const bool levels = any_above_zero(plan.tp) || any_above_zero(plan.sl) || body_level("take_profit_pct") ||
                      body_level("stop_loss_pct") || settings.dynamic_tp_sl;
  if (!levels || !any_above_zero(plan.ts)) return std::nullopt;
  return std::string(
      "the loaded dataset has finer (intrabar) bars: at a point with a take-profit or a stop-loss they judge the "
      "levels and the trailing stop is not read, so points that differ only in ts_range give the same result");
}
// The snapshot a grid needs, or nothing when no dataset (with its costs) is loaded.
std::shared_ptr<const LoadedDataset> loaded(AppStateCli& state) {
  auto snap = state.dataset();
  if (!snap || !snap->engine_config) return nullptr;
  return snap;
}

// A grid request's body: its typed record, and the same body as the document the grid plans. The planner is the one
// judge of which of the document's keys are read (its warnings name the others, once), so the record's own list of
// keys it leaves unread is not kept. A body of the simple form is refused by its first key of that form, as a
// graph document holding one is: a grid runs graph strategies only.
struct GridBody {
  // The record that read, or its refusal of a value it reads but holds out of bounds or of a key it does not take
  // (400). The document's own faults come first: the planner names the first of them in the order its text gives
  // its keys, settings the record reads included, and this refusal stands only when the document has none.
  std::expected<OptimizationRequestCli, Refusal> request;
  nlohmann::json raw;
};

// The document the body gives, judged by the planner as every path judges it, then the request's own reading.
// Refused, in this order: the document (400), the request record's bounds and the keys it does not take (400), no
// dataset (`no_data`), the ranges, the grid's size or a level's unit (400).
std::expected<CheckedGrid, HttpResponse> check_grid(const GridBody& body, AppStateCli& state, std::uint64_t cap,
                                                    HttpResponse no_data, const std::optional<DocumentSource>& source) {
  CheckedGrid g;
  g.doc = body.raw.is_object() ? grid_body_document(body.raw) : grid_document(*body.request);
  g.snap = loaded(state);
  // run-backtest's planner: a grid runs what it would run, every point on the plan's text and settings. The body
  // always holds `entry_rules`, so the plan is a graph document's. Without a dataset it judges the document alone.
  const std::span<const Bar> bars = g.snap ? std::span<const Bar>(g.snap->bars) : std::span<const Bar>();
  const FeatureRowsView rows = g.snap ? FeatureRowsView(g.snap->features) : FeatureRowsView();
  const EngineConfig config = g.snap ? *g.snap->engine_config : EngineConfig{};
  auto planned = plan_rules_run(bars, rows, config, g.doc, source ? &*source : nullptr);
  if (!planned) return std::unexpected(error_envelope(400, planned.error().message));
  if (!body.request) return std::unexpected(refuse(body.request.error()));
  const OptimizationRequestCli& r = *body.request;
  if (!g.snap) return std::unexpected(std::move(no_data));
  g.settings = planned->settings;
  g.text = std::move(planned->text);
  g.warnings = std::move(planned->key_warnings);
  if (auto e = ranges_error(r)) return std::unexpected(error_envelope(400, *e));
  const auto tp = spec_of(r.tp_range), sl = spec_of(r.sl_range), ts = spec_of(r.ts_range);
  auto plan = plan_grid(tp, sl, ts, cap);
  if (!plan) return std::unexpected(error_envelope(400, grid_too_large(cap)));
  if (auto e = range_unit_error(*plan, tp.has_value(), sl.has_value(), ts.has_value()))
    return std::unexpected(error_envelope(400, *e));
  g.plan = std::move(*plan);
  if (auto w = trailing_with_finer_bars(*g.snap, g.doc, g.plan, g.settings)) g.warnings.push_back(std::move(*w));
  return g;
}

// The record as the body reader reads it, which takes any key it has no field for. The record's reader refuses a
// setting the grids do not take before it reads any value, so such keys are set aside to look for a value it
// cannot read (a field missing, of the wrong type): that refusal is the body reader's and comes first.
std::expected<OptimizationRequestCli, JsonError> read_grid_record(const JsonValue& body) {
  auto record = read_json_value<OptimizationRequestCli>(body);
  if (record || record.error().kind != JsonError::Kind::Refused) return record;
  JsonValue rest = body;
  while (auto refused = JsonRecord<OptimizationRequestCli>::refused_key(rest)) {
    const auto at = std::find_if(rest.members.begin(), rest.members.end(), [&](const JsonValue::Member& m) {
      return m.key_end.line == refused->pos.line && m.key_end.column == refused->pos.column;
    });
    if (at == rest.members.end()) break;
    rest.members.erase(at);
  }
  auto unread = read_json_value<OptimizationRequestCli>(rest);
  if (!unread && unread.error().kind != JsonError::Kind::Refused) return unread;
  return record;
}

// The keys inside the ranges that no field of a range reads, by their path in the body. The planner judges the
// document's keys, never the ranges', which are taken out of the document it plans.
std::vector<std::string> unread_range_keys(const JsonValue& body) {
  std::vector<std::string> out;
  auto read = [&](const std::string& path, const JsonValue& range) {
    std::vector<std::string> unread;
    if (!read_json_value<ParamSpecCli>(range, {}, &unread)) return;  // the request's reader refuses it
    for (const std::string& key : unread) out.push_back(path + (key.starts_with('[') ? "" : ".") + key);
  };
  constexpr std::array<std::string_view, 3> kRanges{"tp_range", "sl_range", "ts_range"};
  if (body.kind == JsonValue::Kind::Object) {
    for (const JsonValue::Member& m : body.members)
      if (std::find(kRanges.begin(), kRanges.end(), m.key) != kRanges.end()) read(m.key, m.value);
  } else if (body.kind == JsonValue::Kind::Array) {
    // The array form gives the three ranges first.
    for (std::size_t i = 0; i < std::min(kRanges.size(), body.items.size()); ++i) {
      std::string path;
      append_json_index_step(path, i);
      read(path, body.items[i]);
    }
  }
  return out;
}

std::expected<GridBody, HttpResponse> read_grid_body(const HttpRequest& req) {
  if (auto r = json_body_precheck(req)) return std::unexpected(refuse(*r));
  const BodyPlaces places = body_places(req);
  auto parsed = parse_json(req.body);
  if (!parsed) return std::unexpected(refuse(json_error_refusal(parsed.error(), places)));
  for (std::string& key : unread_range_keys(*parsed)) req.unread_keys.push_back(std::move(key));
  auto raw = read_generic(*parsed);
  if (!raw) return std::unexpected(refuse(json_error_refusal(raw.error(), places)));
  const bool document = raw->is_object() && raw->contains("entry_rules");
  if (raw->is_object() && !document)
    if (auto key = simple_only_key(*raw))
      return std::unexpected(error_envelope(
          400, fmt::format("`{}` is a key of the simple rules form, which the exit grids do not read: a grid runs a "
                           "graph strategy, so give the rules in `entry_rules` / `exit_rules` and levels as "
                           "`take_profit_pct` / `stop_loss_pct`",
                           *key)));
  // A body that does not read as the request record is the body reader's refusal (422), before the handler
  // looks at anything, as on every route.
  auto record = read_grid_record(*parsed);
  if (!record && record.error().kind != JsonError::Kind::Refused)
    return std::unexpected(refuse(json_error_refusal(record.error(), places)));
  GridBody body{std::unexpected(Refusal{}), std::move(*raw)};
  if (!record)
    body.request = std::unexpected(json_error_refusal(record.error(), places));
  else if (auto bound = request_bounds_refusal<OptimizationRequestCli>(*parsed))
    body.request = std::unexpected(std::move(*bound));
  else
    body.request = std::move(*record);
  // Without a document to judge first (the array form), the record's refusal.
  if (!body.request && !document) return std::unexpected(refuse(body.request.error()));
  return body;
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

nlohmann::json grid_body_document(const nlohmann::json& body) {
  nlohmann::json doc = body;
  for (const char* key : {"tp_range", "sl_range", "ts_range"}) doc.erase(key);
  return doc;
}

std::vector<OptimizationResult> graph_exit_grid(std::span<const Bar> bars, const FeatureTable& features,
                                                std::optional<std::span<const Bar>> intrabar,
                                                const nlohmann::json& strategy, const GridPlan& plan,
                                                const EngineConfig& settings, std::atomic<std::uint64_t>& progress,
                                                const std::atomic<bool>* cancel, UncheckedExitPoints* unchecked) {
  auto compiled = CompiledStrategy::from_json_string(to_json(strategy));
  if (!compiled) throw std::runtime_error("graph_strategy_parse_error:" + compiled.error());
  std::optional<double> body_trailing;
  if (auto it = strategy.find(kTrailingKey); it != strategy.end() && it->is_number()) body_trailing = it->get<double>();
  // A point's walk depends on its take-profit and stop-loss only: the points that differ in their trailing stop
  // alone (the engine's own rule) share one walk.
  const std::size_t per_walk = plan.ts.size();
  const std::size_t walks = plan.tp.size() * plan.sl.size();
  const std::size_t n = walks * per_walk;
  std::vector<std::optional<OptimizationResult>> slots(n);
  const GraphLevelGrid grid(bars, FeatureRowsView(features), *compiled);
  // Each thread's walk buffer, engines and running figures, filled again by its next points: a point keeps no
  // curve and no trade list, only the figures its answer reports.
  struct Scratch {
    std::vector<std::int8_t> directions;
    std::vector<BaseTradingEngine> engines;
    std::vector<RunningEquityFigures> figures;
    UncheckedExitPoints unchecked;
  };
  // The points of one walk run side by side a block of bars at a time, so that each block is read from memory
  // once for all of them rather than once per point; a block's bars stay in the core's cache meanwhile.
  constexpr std::size_t kSideBySide = 8;
  constexpr std::size_t kBlock = 4096;
  tbb::enumerable_thread_specific<Scratch> scratch;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, walks, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        Scratch& mine = scratch.local();
        while (mine.engines.size() < kSideBySide) mine.engines.push_back(make_engine(settings));
        mine.figures.resize(kSideBySide);
        for (std::size_t w = r.begin(); w != r.end(); ++w) {
          // Grid order: take-profit outermost, trailing innermost.
          const double tp = plan.tp[w / plan.sl.size()];
          const double sl = plan.sl[w % plan.sl.size()];
          CompiledStrategy point = *compiled;
          MetricMap levels;
          if (tp > 0.0) {
            point.config.take_profit_pct = tp;
            levels.emplace("take_profit_pct", tp);
          }
          if (sl > 0.0) {
            point.config.stop_loss_pct = sl;
            levels.emplace("stop_loss_pct", sl);
          }
          // Rows that do not match the bars leave no walk: each point is then the run's failure summary.
          const bool rows_match = features.rows() == bars.size();
          bool walked = false;
          const BarSignal signal_levels = graph_signal_levels(point.config);
          for (std::size_t k0 = 0; k0 < per_walk; k0 += kSideBySide) {
            if (cancel && cancel->load()) continue;
            if (rows_match && !walked) walked = grid.walk(point, settings.initial_capital, mine.directions);
            const std::size_t group = std::min(kSideBySide, per_walk - k0);
            std::array<MetricMap, kSideBySide> params;
            for (std::size_t j = 0; j < group; ++j) {
              const double ts = plan.ts[k0 + j];
              params[j] = levels;
              std::optional<double> trailing = body_trailing;
              if (ts > 0.0) {
                trailing = ts;
                params[j].emplace("trailing_stop_pct", ts);
              }
              BaseTradingEngine& engine = mine.engines[j];
              engine.exit_controller.reset();
              if (trailing) {
                engine.exit_controller.emplace();
                engine.exit_controller->trailing_stop_pct = *trailing * 100.0;  // the controller's unit is per cent
              }
              engine.config = settings;
              engine.config.order_size_fraction = point.config.position_size.value_or(1.0);
              engine.keep_trades = false;
              // A point whose walk failed never runs the engine: it must not inherit the last point's count.
              engine.unchecked_exit_bars = {};
            }
            const bool side_by_side = walked && !intrabar && mine.engines[0].runs_in_pieces();
            if (side_by_side) {
              for (std::size_t j = 0; j < group; ++j) mine.engines[j].begin_directions_run(mine.figures[j]);
              for (std::size_t first = 0; first < bars.size(); first += kBlock) {
                const std::size_t last = std::min(bars.size(), first + kBlock);
                for (std::size_t j = 0; j < group; ++j)
                  mine.engines[j].run_directions_piece(bars, first, last, mine.directions, signal_levels,
                                                       mine.figures[j]);
              }
            }
            for (std::size_t j = 0; j < group; ++j) {
              BaseTradingEngine& engine = mine.engines[j];
              OptimizationResult out;
              if (side_by_side) {
                engine.finish_directions_run(bars);
                out = detail::point_result(engine, mine.figures[j], std::move(params[j]));
              } else if (walked) {
                engine.run_directions_into(bars, intrabar, mine.directions, signal_levels, mine.figures[j]);
                out = detail::point_result(engine, mine.figures[j], std::move(params[j]));
              } else {
                BacktestResult res = grid.run(engine, point, intrabar, mine.directions);
                out.parameters = std::move(params[j]);
                out.total_return = res.total_return;
                auto sh = res.metrics.find("sharpe_ratio");
                out.sharpe_ratio = sh == res.metrics.end() ? 0.0 : sh->second;
                out.total_trades = res.total_trades;
                out.metrics = std::move(res.metrics);
              }
              mine.unchecked.add(engine.unchecked_exit_bars);
              slots[w * per_walk + k0 + j] = std::move(out);
              progress.fetch_add(1);
            }
          }
        }
      },
      tbb::simple_partitioner());
  if (unchecked)
    for (const Scratch& s : scratch) unchecked->merge(s.unchecked);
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

namespace {

// The reason a grid's task failed, on the server's standard error; printing it must not fail the answer.
void print_task_failure(const std::exception& e) noexcept {
  try {
    write_log_lines(stderr, fmt::format("optimize-exits task failed: {}\n", exception_text(e)));
  } catch (...) {  // no memory even for the line: the bare status still goes out
  }
}

HttpResponse optimization_answer(const CheckedGrid& g, const GridRun& run, Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  const std::uint64_t ms = static_cast<std::uint64_t>(elapsed.count()) / 1'000'000;
  const std::uint64_t iterations = g.plan.points;
  const std::uint64_t bars_processed = saturating_mul_u64(g.snap->bars.size(), iterations);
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
  if (!g.warnings.empty()) w.field("warnings", g.warnings);
  w.end_object();
  return success_envelope_raw(out);
}

}  // namespace

Reply optimize_exits_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state, std::uint64_t cap) {
  auto body = read_grid_body(req);
  if (!body) return std::move(body.error());
  if (const auto& r = body->request)
    write_log_lines(stdout, fmt::format("🚀 Starting parallel optimization sweep...\n"
                                        "Request parameters: TP: {}, SL: {}, TS: {}\n"
                                        "Initial capital: {}\n",
                                        debug_range(r->tp_range), debug_range(r->sl_range), debug_range(r->ts_range),
                                        r->settings["initial_capital"]
                                            ? fmt::format("Some({})", plain_float(*r->settings["initial_capital"]))
                                            : "None"));
  const auto start = Clock::now();

  auto grid = check_grid(*body, *state, cap, status_response(412), sent_document(req));
  if (!grid) return std::move(grid.error());

  auto job = state->jobs->register_job("optimize_exits", std::nullopt);
  if (!job) return status_response(429);
  state->optimize_total.store(grid->plan.points);
  state->optimize_progress.store(0);

  return Reply::blocking([state, g = std::move(*grid), start,
                          job = std::make_shared<JobHandle>(std::move(*job))]() mutable -> HttpResponse {
    // Every failure of this route is a bare status, one after the grid too (its answer written while memory runs
    // out): the reason goes to the server's standard error only.
    try {
      GridRun run = run_grid(g, state->optimize_progress, *job);
      write_log_lines(stdout, fmt::format("📡 Generated {} signals ({} non-zero)\n", run.signals, run.non_zero));
      job.reset();
      if (run.cancelled) return status_response(408);
      return optimization_answer(g, run, start);
    } catch (const std::exception& e) {
      job.reset();
      print_task_failure(e);
      return status_response(500);
    }
  });
}

Reply sensitivity_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state, std::uint64_t cap) {
  auto body = read_grid_body(req);
  if (!body) return std::move(body.error());
  auto grid = check_grid(*body, *state, cap, error_envelope(412, "No dataset loaded"), sent_document(req));
  if (!grid) return std::move(grid.error());

  auto job = state->jobs->register_job("sensitivity", std::nullopt);
  if (!job) return error_envelope(429, job.error());
  state->optimize_total.store(grid->plan.points);
  state->optimize_progress.store(0);

  return Reply::blocking([state, g = std::move(*grid),
                          job = std::make_shared<JobHandle>(std::move(*job))]() mutable -> HttpResponse {
    GridRun run;
    try {
      run = run_grid(g, state->optimize_progress, *job);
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
    if (!g.warnings.empty()) w.field("warnings", g.warnings);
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
