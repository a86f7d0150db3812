// Speed and memory of the pattern searches on 1 M bars of the shared random walk.
//
// BM_AnalogueSearch: the whole analogue search (400-bar query, all cores) beside the literal one-thread loop that
// scores the same windows one by one with the one-window function; the scores must be identical (at every vector
// width this processor runs). It reports both times and the parallel efficiency t_literal / (threads x t_search).
// Since the search's vector lanes make one thread several times faster than the literal loop, that ratio also
// counts the lanes; search_scaling_efficiency = t_search_1thread / (threads x t_search) is the search against
// itself on one thread, the parallel scaling alone.
// BM_AnaloguePeakMemory / BM_DiscoveryPeakMemory: what the analogue search with 300 horizons and motif discovery
// (100 anchor positions, 99 evaluated, x 100 matches) hold at their peak beyond the loaded bars, at min_similarity -1
// (every window a candidate), measured from the process's high-water mark reset before each run.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "patterns/analogues.h"
#include "patterns/discovery.h"
#include "patterns/measures.h"
#include "patterns/scan.h"
#include "support/synthetic.h"
#include "support/timing.h"

namespace {
using namespace zeph;
using Clock = std::chrono::steady_clock;
using zeph::bench::seconds_since;

constexpr std::size_t kBars = 1'000'000;
constexpr std::size_t kQuery = 400;

const std::vector<Bar>& bars() {
  static const std::vector<Bar> b = [] {
    std::vector<Bar> out;
    out.reserve(kBars);
    for (const auto& s : bench::make_bars(kBars))
      out.push_back({s.timestamp, s.open, s.high, s.low, s.close, s.volume});
    return out;
  }();
  return b;
}

void BM_AnalogueSearch(benchmark::State& state) {
  const auto& b = bars();
  PatternAnalogueRequest req;
  req.query_length = kQuery;
  std::vector<double> closes(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) closes[i] = b[i].close;
  const std::size_t query_start = b.size() - kQuery;
  const auto q = *z_normalize(std::span<const double>(closes.data() + query_start, kQuery));
  const std::size_t windows = query_start - (kQuery + 24) + 1;

  // The scan's scores against the literal loop's, once.
  std::vector<double> literal(windows), lanes(windows);
  for (std::size_t s = 0; s < windows; ++s) {
    auto v = pattern_series_similarity(q, std::span<const double>(closes.data() + s, kQuery));
    literal[s] = v ? *v : std::numeric_limits<double>::quiet_NaN();
  }
  for (ScanIsa isa : {ScanIsa::sse2, ScanIsa::avx, ScanIsa::avx512}) {
    if (isa > best_scan_isa()) continue;
    score_windows(closes, q, 1, windows, nullptr, lanes.data(), isa);
    if (std::memcmp(literal.data(), lanes.data(), windows * sizeof(double)) != 0)
      state.SkipWithError("scan scores differ from the one-window function");
  }

  double t_search = 0, t_search_one = 0, t_literal = 0, t_scan = 0, t_scan_one = 0;
  std::size_t matches = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = find_pattern_analogues_in_bars(b, req);
    t_search += seconds_since(t0);
    if (!r) state.SkipWithError(r.error().c_str());
    matches = r ? r->matches.size() : 0;
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      t0 = Clock::now();
      auto r1 = find_pattern_analogues_in_bars(b, req);
      t_search_one += seconds_since(t0);
      const auto same = [](const PatternAnalogueMatch& x, const PatternAnalogueMatch& y) {
        return x.start_index == y.start_index &&
               std::bit_cast<std::uint64_t>(x.similarity) == std::bit_cast<std::uint64_t>(y.similarity);
      };
      if (!r || !r1 || !std::equal(r->matches.begin(), r->matches.end(), r1->matches.begin(), r1->matches.end(), same))
        state.SkipWithError("the one-thread search answers differently");
    }
    t0 = Clock::now();
    double sink = 0;
    for (std::size_t s = 0; s < windows; ++s) {
      auto v = pattern_series_similarity(q, std::span<const double>(closes.data() + s, kQuery));
      sink += v ? *v : 0.0;
    }
    benchmark::DoNotOptimize(sink);
    t_literal += seconds_since(t0);
    t0 = Clock::now();
    score_windows(closes, q, 1, windows, nullptr, lanes.data());
    t_scan += seconds_since(t0);
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      t0 = Clock::now();
      score_windows(closes, q, 1, windows, nullptr, lanes.data());
      t_scan_one += seconds_since(t0);
    }
  }
  const double iters = static_cast<double>(state.iterations());
  const double threads = tbb::info::default_concurrency();
  state.counters["search_s"] = t_search / iters;
  state.counters["literal_1thread_s"] = t_literal / iters;
  state.counters["threads"] = threads;
  state.counters["parallel_efficiency"] = (t_literal / iters) / (threads * (t_search / iters));
  state.counters["search_1thread_s"] = t_search_one / iters;
  state.counters["search_scaling_efficiency"] = t_search_one / (threads * t_search);
  state.counters["matches"] = static_cast<double>(matches);
  // The scan alone: lanes on one thread against lanes on every thread.
  state.counters["scan_s"] = t_scan / iters;
  state.counters["scan_1thread_s"] = t_scan_one / iters;
  state.counters["scan_parallel_efficiency"] = t_scan_one / (threads * t_scan);
}
BENCHMARK(BM_AnalogueSearch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::uint64_t status_kib(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::uint64_t v = 0;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, key, n) == 0) v = std::strtoull(line + n, nullptr, 10);
  std::fclose(f);
  return v;
}

template <class Run>
void peak_above_bars(benchmark::State& state, Run&& run) {
  const auto& b = bars();
  double excess_mb = 0, seconds = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    if (std::FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", c);  // resets the high-water mark to the current size
      std::fclose(c);
    }
    const std::uint64_t before = status_kib("VmRSS:");
    const auto t0 = Clock::now();
    run(b);
    seconds = seconds_since(t0);
    excess_mb = static_cast<double>(status_kib("VmHWM:") - before) * 1024.0 / 1e6;
  }
  state.counters["peak_above_bars_MB"] = excess_mb;
  state.counters["bars_MB"] = static_cast<double>(b.size() * sizeof(Bar)) / 1e6;
  state.counters["seconds"] = seconds;
}

void BM_AnaloguePeakMemory(benchmark::State& state) {
  PatternAnalogueRequest req;
  req.query_length = kQuery;
  req.min_similarity = -1;
  req.top_k = 100;
  req.forecast_horizons.resize(300);
  std::iota(req.forecast_horizons.begin(), req.forecast_horizons.end(), 1);
  peak_above_bars(state, [&](const std::vector<Bar>& b) {
    auto r = find_pattern_analogues_in_bars(b, req);
    if (!r || r->matches.size() != 100) state.SkipWithError("unexpected answer");
  });
}
BENCHMARK(BM_AnaloguePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_DiscoveryPeakMemory(benchmark::State& state) {
  PatternHypothesisDiscoveryRequest req;
  req.anchor_count = 100;
  req.matches_per_anchor = 100;
  req.min_matches = 100;
  req.min_similarity = -1;
  peak_above_bars(state, [&](const std::vector<Bar>& b) {
    auto r = discover_pattern_hypotheses_in_bars(b, req);
    if (!r || r->anchors_evaluated != 99) state.SkipWithError("unexpected answer");
  });
}
BENCHMARK(BM_DiscoveryPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
