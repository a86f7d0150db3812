// Speed of the strategy research bodies beside the simplest loop doing the same work on the same pool:
// Monte Carlo (50,000 paths x 1,000 trades, every core) against a bare oneTBB loop of the same draws and updates;
// a sweep against run_rules_on_snapshot per row in a parallel loop; 50 walk-forward windows on 1 M bars against the
// same spans and row ranges backtested directly. Each reports time_ratio (research body / baseline); the two loops take
// turns running first, so warm-up favours neither.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "backtest_api/rules_service.h"
#include "base/chacha.h"
#include "base/json_writer.h"
#include "research/monte_carlo.h"
#include "research/outcome.h"
#include "research/sweep.h"
#include "research/walk_forward.h"
#include "server/state.h"
#include "support/synthetic.h"
#include "support/timing.h"

using zeph::bench::seconds_since;

namespace {
using namespace zeph;
using Clock = std::chrono::steady_clock;

// Bars of the shared random walk and one feature column: a 50-bar mean of the closes.
std::shared_ptr<LoadedDataset> dataset(std::size_t n) {
  auto d = std::make_shared<LoadedDataset>();
  d->bars.reserve(n);
  for (const auto& b : bench::make_bars(n)) d->bars.push_back({b.timestamp, b.open, b.high, b.low, b.close, b.volume});
  d->features = FeatureTable(n);
  const std::size_t col = d->features.add_column("f0");
  // The loop below keeps a running sum, so the cost per bar stays constant whatever the mean's
  // length. At bar 49 the sum holds 50 closes and is divided by 50; at bar 50 the close of bar 0
  // is subtracted, so 50 remain. Earlier bars divide by i + 1, so bar 0 gets its own close and no
  // row is left unset.
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += d->bars[i].close;
    if (i >= 50) sum -= d->bars[i - 50].close;
    d->features.set(col, i, sum / static_cast<double>(std::min<std::size_t>(i + 1, 50)));
  }
  EngineConfig c;
  c.initial_capital = 100000;
  c.commission = 0.0005;
  d->engine_config = c;
  d->path = "bench.csv";
  return d;
}

const nlohmann::json kStrategy = {{"entry_long", "close > f0"}, {"exit_long", "close < f0"}};

void BM_MonteCarlo(benchmark::State& state) {
  std::vector<double> pnls(1000);
  ChaCha12Rng g(3);
  // With draws spread evenly over 0 to 1, profits run from -480 to 520 and average +20 a trade, so
  // the pool has a slight upward drift.
  for (double& p : pnls) p = (g.uniform53() - 0.48) * 1000.0;
  constexpr std::uint64_t kPaths = 50'000;
  std::vector<double> finals(kPaths);
  double body = 0, base = 0;
  bool body_first = true;
  for (auto _ : state) {
    auto run_body = [&] {
      const auto t0 = Clock::now();
      auto r = simulate_monte_carlo(pnls, 100000.0, kPaths, 42);
      benchmark::DoNotOptimize(r);
      body += seconds_since(t0);
    };
    // One of the two run_body calls fires per iteration, before or after the baseline; the flag
    // flips at the end, so over six iterations the body leads three times.
    if (body_first) run_body();
    auto t0 = Clock::now();
    // The grain of 16 means a range of 16 paths or fewer is not split again, which keeps
    // scheduling cost small against 1,000 draws per path.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, kPaths, 16), [&](const auto& range) {
      for (std::uint64_t i = range.begin(); i != range.end(); ++i) {
        // Seeding from 42 + i gives a path the same draws whichever thread runs it; path 0 uses
        // 42, path 1 uses 43.
        ChaCha12Rng rng(42 + i);
        double eq = 100000.0, peak = eq, dd = 0;
        for (std::size_t t = 0; t < pnls.size(); ++t) {
          eq += pnls[rng.index_below(pnls.size())];
          // The peak must be raised before the drawdown is taken, so a new high gives 0 and not a
          // negative value. A fall from 100,000 to 99,600 gives 0.004.
          peak = eq > peak ? eq : peak;
          const double d = (peak - eq) / peak;
          dd = d > dd ? d : dd;
        }
        // Adding the drawdown to the equity has no financial meaning; it gives both results a use,
        // so the compiler cannot drop either calculation. Paths write separate slots, so no lock
        // is needed.
        finals[i] = eq + dd;
      }
    });
    benchmark::DoNotOptimize(finals.data());
    base += seconds_since(t0);
    if (!body_first) run_body();
    body_first = !body_first;
  }
  state.counters["time_ratio"] = body / base;
  // One iteration makes 50,000 x 1,000 = 50 million draws, divided here by the body's seconds
  // alone, not the time of both loops.
  state.counters["draws_per_s"] =
      benchmark::Counter(static_cast<double>(kPaths * pnls.size()) * state.iterations() / body);
}
BENCHMARK(BM_MonteCarlo)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

void BM_Sweep(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto folder = std::filesystem::temp_directory_path() / "zeph_bench_research_store";
  std::filesystem::create_directories(folder);
  auto app = AppStateCli::new_with_api_key(std::nullopt, folder);
  {
    // The inner block releases the load lock before the snapshot is taken and the sweeps start.
    auto held = app->lock_load();
    app->publish_dataset(*held, std::move(*dataset(n)), DatasetChange::NewData);
  }
  auto snap = app->dataset();
  StrategySweepRequest req;
  req.strategy_templates = {{{"entry_long", "close > f0 * {k}"}, {"exit_long", "close < f0"}}};
  // k runs from 0.99 to 0.99 + 63 x 0.0005 = 1.0215, so the entry threshold moves from just below
  // the mean to just above it.
  for (int i = 0; i < 64; ++i) req.parameter_grid["k"].push_back(0.99 + 0.0005 * i);
  req.save_reports = false;
  // Rows are expanded before any clock starts, so the baseline's time excludes the expansion.
  std::vector<GridRow> rows = expand_parameter_grid(req.strategy_templates[0], req.parameter_grid);
  std::vector<nlohmann::json> out(rows.size());
  double body = 0, base = 0;
  bool body_first = true;
  for (auto _ : state) {
    auto run_body = [&] {
      const auto t0 = Clock::now();
      auto r = strategy_sweep_handler_cli(*app, req);
      benchmark::DoNotOptimize(r);
      body += seconds_since(t0);
    };
    if (body_first) run_body();
    auto t0 = Clock::now();
    tbb::parallel_for(std::size_t{0}, rows.size(), [&](std::size_t i) {
      auto run = run_rules_on_snapshot(snap->bars, FeatureRowsView(snap->features), *snap->engine_config, std::nullopt,
                                       rows[i].strategy);
      out[i] = sweep_metrics_from_dashboard(run->document);
    });
    base += seconds_since(t0);
    if (!body_first) run_body();
    body_first = !body_first;
  }
  state.counters["time_ratio"] = body / base;
  state.counters["point_bars_per_s"] =
      benchmark::Counter(static_cast<double>(rows.size() * n) * state.iterations() / body);
}
BENCHMARK(BM_Sweep)->Arg(200'000)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

void BM_WalkForward(benchmark::State& state) {
  const std::size_t n = 1'000'000;
  const auto d = dataset(n);
  WalkForwardRequest req;
  req.train_size = 100'000;
  req.test_size = 18'000;
  WalkForwardPlan plan = plan_walk_forward(req, n);
  // After the first 100,000 training bars, 900,000 remain, room for 50 test spans of 18,000 laid
  // end to end.
  plan.windows = WalkForwardAnalyzer::get_windows(n, plan.train, plan.test, plan.step, false);
  // The strategy is serialised once, outside the timing, and both loops receive the same text.
  const std::string text = to_json(kStrategy);
  std::vector<double> sink(plan.windows.size());
  double body = 0, base = 0;
  bool body_first = true;
  for (auto _ : state) {
    auto run_body = [&] {
      const auto t0 = Clock::now();
      auto r = run_walk_forward_windows(d->bars, d->features, *d->engine_config, plan, false, text, false);
      benchmark::DoNotOptimize(r);
      body += seconds_since(t0);
    };
    if (body_first) run_body();
    auto t0 = Clock::now();
    tbb::parallel_for(std::size_t{0}, plan.windows.size(), [&](std::size_t i) {
      const WfaWindow& w = plan.windows[i];
      // Spans are half-open, so b - a is the length. Bars and feature rows are cut with the same
      // offset and length, which keeps row i beside bar i.
      for (auto [a, b] : {std::pair{w.train_start, w.train_end}, std::pair{w.test_start, w.test_end}}) {
        const auto res = research_backtest(std::span<const Bar>(d->bars).subspan(a, b - a),
                                           FeatureRowsView(d->features, a, b - a), *d->engine_config, text, false);
        // A backtest without a result adds 0. The total builds up over iterations and is not
        // reported.
        sink[i] += res ? res->total_return : 0.0;
      }
    });
    base += seconds_since(t0);
    if (!body_first) run_body();
    body_first = !body_first;
  }
  state.counters["windows"] = static_cast<double>(plan.windows.size());
  state.counters["time_ratio"] = body / base;
}
BENCHMARK(BM_WalkForward)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace
