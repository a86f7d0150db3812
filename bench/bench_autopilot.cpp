// Speed of the research autopilot beside the simplest code doing the same work. profile_dataset on 1 M bars
// against a bare loop of the same two passes and median selection (speed_ratio = baseline time / profile time,
// target >= 0.5); a whole run on 100 k bars (run task, store writes and events included) against the same
// indicator merge and the same two sweeps called directly (time_ratio = run / direct, target <= 1.1). The two
// sides take turns running first, so warm-up favours neither. durable_write_ms is the median time of one fsynced
// write of the run list, the one write a run must wait for.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "autopilot/evidence.h"
#include "autopilot/hypotheses.h"
#include "autopilot/profile.h"
#include "autopilot/routes.h"
#include "base/numeric.h"
#include "data_api/data_api.h"
#include "research/sweep.h"
#include "server/research_run.h"
#include "server/state.h"
#include "support/synthetic.h"
#include "support/timing.h"

using zeph::bench::seconds_since;

namespace {
using namespace zeph;
using Clock = std::chrono::steady_clock;

std::vector<Bar> bars_of(std::size_t n) {
  std::vector<Bar> out;
  out.reserve(n);
  for (const auto& b : bench::make_bars(n)) out.push_back({b.timestamp, b.open, b.high, b.low, b.close, b.volume});
  return out;
}

double pstd(const double* v, std::size_t n) {
  if (n == 0) return 0.0;
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += v[i];
  const double m = s / static_cast<double>(n);
  double q = 0;
  for (std::size_t i = 0; i < n; ++i) q += (v[i] - m) * (v[i] - m);
  return std::sqrt(q / static_cast<double>(n));
}

void BM_ProfileDataset(benchmark::State& state) {
  const std::vector<Bar> bars = bars_of(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::string> columns = {"close", "high", "low", "open", "timestamp", "volume"};
  double body = 0, base = 0, sink = 0;
  bool body_first = true;
  for (auto _ : state) {
    auto run_body = [&] {
      const auto t0 = Clock::now();
      auto p = profile_dataset(bars, columns, "data/BTCUSDT_1m.csv");
      benchmark::DoNotOptimize(p);
      body += seconds_since(t0);
    };
    if (body_first) run_body();
    const auto t0 = Clock::now();
    {
      std::vector<std::uint64_t> d;
      d.reserve(bars.size());
      for (std::size_t i = 1; i < bars.size(); ++i)
        if (bars[i].timestamp > bars[i - 1].timestamp)
          d.push_back(static_cast<std::uint64_t>(bars[i].timestamp - bars[i - 1].timestamp));
      if (!d.empty()) std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
      const std::uint64_t typical = d.empty() ? 0 : d[d.size() / 2];
      std::uint64_t missing = 0;
      for (std::uint64_t x : d) missing += x / typical >= 2 ? x / typical - 1 : 0;
      std::vector<double> r;
      r.reserve(bars.size());
      for (std::size_t i = 1; i < bars.size(); ++i)
        if (bars[i - 1].close > 0) r.push_back(bars[i].close / bars[i - 1].close - 1);
      sink += pstd(r.data(), r.size()) + pstd(r.data(), r.size() / 2) +
              pstd(r.data() + r.size() / 2, r.size() - r.size() / 2) + static_cast<double>(missing) +
              (bars.back().close / bars.front().close - 1) * 100;
      benchmark::DoNotOptimize(sink);
    }
    base += seconds_since(t0);
    if (!body_first) run_body();
    body_first = !body_first;
  }
  state.counters["speed_ratio"] = base / body;
  state.counters["bars_per_s"] = benchmark::Counter(static_cast<double>(bars.size()) * state.iterations() / body);
}
BENCHMARK(BM_ProfileDataset)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh dataset without indicator columns, as a load leaves it.
void publish_fresh(AppStateCli& app, const std::vector<Bar>& bars) {
  LoadedDataset d;
  d.bars = bars;
  d.features = FeatureTable(bars.size());
  for (const char* name : {"open", "high", "low", "close", "volume", "timestamp"}) {
    const std::size_t col = d.features.add_column(name);
    for (std::size_t i = 0; i < bars.size(); ++i) {
      const Bar& b = bars[i];
      const std::string_view n = name;
      d.features.set(col, i,
                     n == "open"     ? b.open
                     : n == "high"   ? b.high
                     : n == "low"    ? b.low
                     : n == "close"  ? b.close
                     : n == "volume" ? b.volume
                                     : static_cast<double>(b.timestamp));
    }
  }
  EngineConfig c;
  c.initial_capital = 100000;
  d.engine_config = c;
  d.path = "bench/BTCUSDT_1m.csv";
  auto held = app.lock_load();
  app.publish_dataset(*held, std::move(d), DatasetChange::NewData);
}

void BM_AutopilotRun(benchmark::State& state) {
  const std::vector<Bar> bars = bars_of(static_cast<std::size_t>(state.range(0)));
  const auto folder = std::filesystem::temp_directory_path() / "zeph_bench_autopilot_store";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto app = AppStateCli::new_with_api_key(std::nullopt, folder);
  ResearchAutopilotRequest request;
  double body = 0, base = 0;
  std::size_t survivors_seen = 0;
  bool body_first = true;
  int seq = 0;
  auto run_body = [&] {
    publish_fresh(*app, bars);
    ResearchRun run;
    run.id = "rr_bench_" + std::to_string(seq++);
    run.status = "queued";
    {
      std::lock_guard lock(app->research_runs.mu);
      app->research_runs.value.insert(app->research_runs.value.begin(), run);
    }
    const auto t0 = Clock::now();
    run_research_task(app, run.id, request);
    body += seconds_since(t0);
  };
  auto run_direct = [&] {
    publish_fresh(*app, bars);
    const auto t0 = Clock::now();
    {
      {
        auto held = app->lock_load();
        LoadedDataset next = *app->dataset();
        set_commission(*next.engine_config, request.commission);
        next.engine_config->slippage = request.slippage;
        app->publish_dataset(*held, std::move(next), DatasetChange::SameRows);
      }
      auto merged = compute_and_merge_features(*app, std::nullopt);
      StrategySweepRequest screen;
      screen.dataset_paths = {*merged->snapshot->path};
      for (const auto& h : quick_hypotheses()) {
        nlohmann::json t = h["strategy_json"];
        t["autopilot_hypothesis_id"] = h["id"];
        t["autopilot_title"] = h["title"];
        screen.strategy_templates.push_back(std::move(t));
      }
      screen.top_n = 12;
      screen.save_reports = false;
      screen.seed = request.seed;
      auto screened = run_strategy_sweep(*app, screen, nullptr, merged->snapshot);
      std::vector<SweepRow> survivors;
      for (SweepRow& row : screened->rows)
        if (!screen_reason(row)) survivors.push_back(std::move(row));
      std::stable_sort(survivors.begin(), survivors.end(), [](const SweepRow& a, const SweepRow& b) {
        return total_order_less(b.metrics.sharpe.value_or(std::numeric_limits<double>::lowest()),
                                a.metrics.sharpe.value_or(std::numeric_limits<double>::lowest()));
      });
      if (survivors.size() > 5) survivors.resize(5);
      survivors_seen = survivors.size();
      if (!survivors.empty()) {
        StrategySweepRequest robust;
        robust.dataset_paths = screen.dataset_paths;
        for (const SweepRow& s : survivors) robust.strategy_templates.push_back(s.strategy_json);
        robust.top_n = 5;
        robust.robustness_top_n = survivors.size();
        robust.save_reports = true;
        robust.seed = request.seed;
        auto validated = run_strategy_sweep(*app, robust, nullptr, merged->snapshot);
        benchmark::DoNotOptimize(validated);
      }
    }
    base += seconds_since(t0);
  };
  // One untimed pass of each side first: the process's one-time costs (the pool's threads starting, the first
  // touch of every thread's heap, the curve pool filling) would otherwise all fall on the side that runs first.
  run_body();
  run_direct();
  body = base = 0;
  for (auto _ : state) {
    if (body_first) run_body();
    run_direct();
    if (!body_first) run_body();
    body_first = !body_first;
  }
  state.counters["time_ratio"] = body / base;
  state.counters["run_ms"] = body * 1000.0 / static_cast<double>(state.iterations());
  state.counters["direct_ms"] = base * 1000.0 / static_cast<double>(state.iterations());
  state.counters["survivors"] = static_cast<double>(survivors_seen);
  // What the run's one write on its critical path costs on this disk (its end, fsynced before it is reported):
  // run_ms - direct_ms should come close to it.
  {
    std::vector<double> writes;
    for (int i = 0; i < 5; ++i) {
      std::lock_guard lock(app->research_runs.mu);
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(persist_research_runs(app->research_runs.value, research_runs_file_path(folder)));
      writes.push_back(seconds_since(t0));
    }
    std::sort(writes.begin(), writes.end());
    state.counters["durable_write_ms"] = writes[writes.size() / 2] * 1000.0;
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_AutopilotRun)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
