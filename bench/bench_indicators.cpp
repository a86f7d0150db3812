// The default indicator set (11 indicator specs, 17 columns) on 10 M bars beside one pass over the closes: a bare
// read (their sum) and a bare read-and-write pass (a fresh output column, as each indicator column is).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/indicators.h"
#include "support/synthetic.h"
#include "support/timing.h"

using zeph::bench::seconds_since;

namespace {

constexpr std::size_t kBars = 10'000'000;

const std::vector<zeph::Bar>& bars() {
  static const std::vector<zeph::Bar> b = [] {
    std::vector<zeph::Bar> out;
    out.reserve(kBars);
    for (const auto& s : zeph::bench::make_bars(kBars))
      out.push_back({s.timestamp, s.open, s.high, s.low, s.close, s.volume});
    return out;
  }();
  return b;
}

// Seconds per iteration of the two bare passes, registered (and so run) before the indicator set.
double g_sum_seconds = 0.0;
double g_column_seconds = 0.0;

const std::vector<std::string> kDefaultSet = {"RSI_14",     "SMA_20",  "SMA_50",       "EMA_12",
                                              "EMA_26",     "BB_20_2", "ATR_14",       "MACD_12_26_9",
                                              "STOCH_14_3", "ROC_10",  "VOLUME_SMA_20"};

void BM_DefaultIndicatorSet(benchmark::State& state) {
  const auto& b = bars();
  std::size_t columns = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = zeph::compute_indicators(b, kDefaultSet);
    if (!r) state.SkipWithError("indicators failed");
    columns = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  const double per_iter = seconds_since(t0) / static_cast<double>(state.iterations());
  state.counters["columns"] = static_cast<double>(columns);
  state.counters["ns_per_bar"] = per_iter / static_cast<double>(kBars) * 1e9;
  if (g_sum_seconds > 0) state.counters["x_one_pass_sum"] = per_iter / g_sum_seconds;
  if (g_column_seconds > 0) {
    state.counters["x_one_pass_column"] = per_iter / g_column_seconds;
    state.counters["x_per_column"] = per_iter / g_column_seconds / static_cast<double>(columns);
  }
}

// One read of every close.
void BM_OnePassSum(benchmark::State& state) {
  const auto& b = bars();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    double s = 0.0;
    for (const auto& bar : b) s += bar.close;
    benchmark::DoNotOptimize(s);
  }
  g_sum_seconds = seconds_since(t0) / static_cast<double>(state.iterations());
}

// One read of every close and one fresh output column written: the floor of any single indicator column.
void BM_OnePassColumn(benchmark::State& state) {
  const auto& b = bars();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<double> out(b.size());
    double prev = b.front().close;
    for (std::size_t i = 0; i < b.size(); ++i) {
      out[i] = b[i].close - prev;
      prev = b[i].close;
    }
    benchmark::DoNotOptimize(out.data());
  }
  g_column_seconds = seconds_since(t0) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_OnePassSum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OnePassColumn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DefaultIndicatorSet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
