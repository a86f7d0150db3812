// Exit optimiser throughput: a 10 x 10 x 10 grid on 1 M bars at 1, 2 and all threads (points/s and parallel
// efficiency against the 1-thread run), beside a bare single-threaded exit replay doing the same grid.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/indicators.h"
#include "engine/optimizer.h"
#include "support/synthetic.h"
#include "support/timing.h"

using zeph::bench::seconds_since;

namespace {

constexpr std::size_t kBars = 1'000'000;

struct Data {
  std::vector<zeph::Bar> bars;
  std::vector<zeph::BarSignal> signals;
  Data() {
    for (const auto& b : zeph::bench::make_bars(kBars))
      bars.push_back({b.timestamp, b.open, b.high, b.low, b.close, b.volume});
    // A moving-average crossover: long above, short below, a few thousand entries over the series.
    std::vector<double> closes(kBars);
    for (std::size_t i = 0; i < kBars; ++i) closes[i] = bars[i].close;
    const auto fast = zeph::sma(closes, 20), slow = zeph::sma(closes, 200);
    signals.resize(kBars);
    for (std::size_t i = 0; i < kBars; ++i) {
      if (std::isnan(slow[i])) continue;
      signals[i].direction = fast[i] > slow[i] ? 1 : -1;
    }
  }
};

const Data& data() {
  static Data d;
  return d;
}

zeph::ParamSpec range(double start, double end, double step) {
  zeph::ParamSpec p;
  p.start = start;
  p.end = end;
  p.step = step;
  return p;
}

// Filled by the runs registered first (the bare loop, then 1 thread), read by the later ones for their ratios.
double g_bare_points_per_s = 0.0;
double g_points_per_s_1 = 0.0;

// CPU seconds of the whole process (every thread), to tell lost scaling from cores taken by other work.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void BM_OptimizeGrid(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  const auto& d = data();
  const zeph::OptimizationEngine eng{10000.0, 0.0005, 0.0002};
  std::size_t points = 0;
  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = eng.optimize_exits(d.bars, d.signals, range(0.2, 2.0, 0.2), range(0.2, 2.0, 0.2), range(0.5, 5.0, 0.5));
    if (!r || r->size() != 1000) state.SkipWithError("grid failed");
    points += r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  const double wall = seconds_since(t0);
  const double cpu = process_cpu_seconds() - cpu0;
  const double pps = static_cast<double>(points) / wall;
  // Cores actually busy on average; below `threads` when other processes held some of them.
  state.counters["cores_busy"] = cpu / wall;
  state.counters["cpu_s_per_point"] = cpu / static_cast<double>(points);
  if (threads == 1) g_points_per_s_1 = pps;
  state.counters["threads"] = static_cast<double>(threads);
  // Speed-up over one thread divided by the thread count.
  if (g_points_per_s_1 > 0) state.counters["efficiency"] = pps / (g_points_per_s_1 * static_cast<double>(threads));
  // Per thread, how far the engine's replay is from the bare loop.
  if (g_bare_points_per_s > 0)
    state.counters["per_thread_vs_bare"] = pps / static_cast<double>(threads) / g_bare_points_per_s;
  state.counters["points_per_s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
  state.counters["bar_steps_per_s"] =
      benchmark::Counter(static_cast<double>(points) * kBars, benchmark::Counter::kIsRate);
}

// The simplest replay of the same grid: one position, levels from the entry close, take-profit / stop-loss /
// trailing checks on high and low, equity as a running sum. No engine, no result document, one thread.
void BM_BareExitLoop(benchmark::State& state) {
  const auto& d = data();
  std::size_t points = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    double checksum = 0.0;
    for (int a = 1; a <= 10; ++a)
      for (int b = 1; b <= 10; ++b)
        for (int c = 1; c <= 10; ++c) {
          const double tp = 0.002 * a, sl = 0.002 * b, tr = 0.005 * c;
          int side = 0;
          double entry = 0, tpl = 0, sll = 0, best = 0, pnl = 0;
          for (std::size_t i = 0; i < kBars; ++i) {
            const auto& bar = d.bars[i];
            const int dir = d.signals[i].direction;
            if (side != 0) {
              best = side > 0 ? std::max(best, bar.high) : std::min(best, bar.low);
              double exit = NAN;
              if (side > 0) {
                if (bar.close <= best * (1 - tr))
                  exit = bar.close;
                else if (bar.low <= sll)
                  exit = sll;
                else if (bar.high >= tpl)
                  exit = tpl;
              } else {
                if (bar.close >= best * (1 + tr))
                  exit = bar.close;
                else if (bar.high >= sll)
                  exit = sll;
                else if (bar.low <= tpl)
                  exit = tpl;
              }
              if (!std::isnan(exit)) {
                pnl += side * (exit - entry);
                side = 0;
              }
            }
            if (dir != side) {
              if (side != 0) pnl += side * (bar.close - entry);
              side = dir;
              entry = best = bar.close;
              tpl = side > 0 ? entry * (1 + tp) : entry * (1 - tp);
              sll = side > 0 ? entry * (1 - sl) : entry * (1 + sl);
            }
          }
          checksum += pnl;
          ++points;
        }
    benchmark::DoNotOptimize(checksum);
  }
  g_bare_points_per_s = static_cast<double>(points) / seconds_since(t0);
  state.counters["points_per_s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_BareExitLoop)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OptimizeGrid)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime()
    ->Arg(1)
    ->Arg(2)
    ->Arg(static_cast<long>(std::max(1u, std::thread::hardware_concurrency())));
