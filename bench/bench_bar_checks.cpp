// The order-and-finiteness check every backtest command runs on its bars, beside the simplest loop that answers
// the same yes/no question over the same bars. "vs_baseline" is our time divided by the baseline's; the check must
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
    std::memcpy(out.data(), synthetic.data(), synthetic.size() * sizeof(zeph::Bar));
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
  for (std::size_t i = 0; i < b.size(); ++i) {
    ok &= (i == 0 || b[i].timestamp >= b[i - 1].timestamp) && std::isfinite(b[i].open) && std::isfinite(b[i].high) &&
          std::isfinite(b[i].low) && std::isfinite(b[i].close);
  }
  return ok;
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
    if (!zeph::check_backtest_bars(b, "bars.csv")) state.SkipWithError("synthetic bars should pass");
  }
  const double ns = elapsed_ns(state, t0);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
  if (g_baseline_ns > 0) state.counters["vs_baseline"] = ns / g_baseline_ns;
}

BENCHMARK(BM_MinimalBarCheck)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CheckBacktestBars)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
