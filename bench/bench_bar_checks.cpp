// The bar check every command runs on its bars (millisecond column, time order, finite positive prices, a high and
// low that hold the open and close, volume), beside the simplest loop that answers the same yes/no question over
// the same bars. "vs_baseline" is our time divided by the baseline's; the check must
// stay a small fraction of reading the bars (see bench_data_files).
// Rows: ZEPH_BENCH_ROWS (default 10 000 000).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data/bar_files.h"
#include "support/synthetic.h"

namespace {

std::size_t bench_rows() {
  if (const char* v = std::getenv("ZEPH_BENCH_ROWS")) return std::strtoull(v, nullptr, 10);
  return 10'000'000;
}

const std::vector<zeph::Bar>& bars() {
  static const std::vector<zeph::Bar> b = [] {
    auto synthetic = zeph::bench::make_bars(bench_rows());
    static_assert(sizeof(zeph::bench::SyntheticBar) == sizeof(zeph::Bar));
    std::vector<zeph::Bar> out(synthetic.size());
    std::memcpy(static_cast<void*>(out.data()), synthetic.data(), synthetic.size() * sizeof(zeph::Bar));
    return out;
  }();
  return b;
}

double g_baseline_ns = 0;

double elapsed_ns(benchmark::State& state, std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(state.iterations());
}

bool minimal_check(const std::vector<zeph::Bar>& b) {
  bool ok = true;
  bool all_ms = !b.empty();
  for (std::size_t i = 0; i < b.size(); ++i) {
    const zeph::Bar& x = b[i];
    all_ms &= x.timestamp >= 100'000'000'000;
    ok &= (i == 0 || x.timestamp >= b[i - 1].timestamp) && std::isfinite(x.open) && std::isfinite(x.high) &&
          std::isfinite(x.low) && std::isfinite(x.close) && std::isfinite(x.volume) && x.open > 0 && x.low > 0 &&
          x.volume >= 0 && x.high >= x.open && x.high >= x.close && x.high >= x.low && x.low <= x.open &&
          x.low <= x.close;
  }
  return ok && !all_ms;
}

void BM_MinimalBarCheck(benchmark::State& state) {
  const auto& b = bars();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!minimal_check(b)) state.SkipWithError("synthetic bars should pass");
  }
  g_baseline_ns = elapsed_ns(state, t0);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

void BM_CheckBacktestBars(benchmark::State& state) {
  const auto& b = bars();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!zeph::check_bar_file(b, "bars.csv", zeph::TimeOrder::NonDecreasing))
      state.SkipWithError("synthetic bars should pass");
  }
  const double ns = elapsed_ns(state, t0);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
  if (g_baseline_ns > 0) state.counters["vs_baseline"] = ns / g_baseline_ns;
}

BENCHMARK(BM_MinimalBarCheck)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CheckBacktestBars)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
