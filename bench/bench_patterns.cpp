// Speed and memory of the pattern searches on 1 M bars of the shared random walk.
//
// BM_AnalogueSearch: the whole analogue search (400-bar query, all cores) beside the literal one-thread loop that
// scores the same windows one by one with the one-window function; the scores must be identical (at every vector
// width this processor runs). It reports both times and the parallel efficiency t_literal / (threads x t_search).
// Since the search's vector lanes make one thread several times faster than the literal loop, that ratio also
// counts the lanes; search_scaling_efficiency = t_search_1thread / (threads x t_search) is the search against
// itself on one thread, the parallel scaling alone.
// BM_MaterializeCloses: a 400-close query materialised as a causal column of 1 M bars (the route's body, all
// cores) beside the literal one-thread loop over the same windows; the values must be identical. It reports the
// parallel efficiency t_literal / (threads x t_materialise).
// BM_ComputedRsi: the RSI channel computed from 1 M closes beside the literal loop of the same arithmetic.
// BM_PatternExperiment: the experiment without robustness on 1 M bars (slice of 800 k bars) beside what it must do
// at least, called directly: the materialisation and the two rules runs on views of the slice. It reports the ratio
// t_experiment / t_direct.
// BM_AnaloguePeakMemory / BM_DiscoveryPeakMemory: what the analogue search with 300 horizons and motif discovery
// (100 anchor positions, 99 evaluated, x 100 matches) hold at their peak beyond the loaded bars, at min_similarity -1
// (every window a candidate), measured from the process's high-water mark reset before each run.
// BM_EventClustering: event-pattern analysis of 20,000 valid Friday events (daily bars, the default channels close,
// RSI 14 and volume, 40-bar windows); most discovery events found a cluster of their own (9,235 clusters), so
// discovery compares each event with every earlier cluster, about 8e9 similarity products. The same analysis with
// every comparison on the calling thread is the one-thread loop of the same products; the answers must be
// identical. It reports parallel_efficiency = t_one_thread / (threads x t_parallel), and parallel_cpu_s (the
// process's CPU time in the parallel run: close to one_thread_s when the parallel run does no extra work). One
// untimed analysis runs first, so neither timed run pays the process's first touch of its memory. What the
// processor allows: `threads` one-thread analyses started together on their own threads share its vector units,
// caches and memory. copies_efficiency = t_one_thread / t_copies (the time until the last one ends) is set by the
// slowest of them; on a virtual machine some cores can run this work far slower than others while their
// neighbours on the host are busy, which work shared out piece by piece evens out. balanced_copies_efficiency =
// t_one_thread x (the copies' summed rates, 1 / own time each) / threads is what the machine allowed at that
// moment to perfectly balanced work, and bounds parallel_efficiency from above.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "backtest_api/rules_service.h"
#include "patterns/analogues.h"
#include "patterns/discovery.h"
#include "patterns/experiment.h"
#include "patterns/features.h"
#include "base/json_writer.h"
#include "patterns/events.h"
#include "patterns/measures.h"
#include "patterns/scan.h"
#include "server/state.h"
#include "support/process_memory.h"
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

using zeph::bench::status_kib;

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

// A server state holding the 1 M bars as its loaded dataset, its stores in a scratch folder.
struct LoadedState {
  std::filesystem::path store = std::filesystem::temp_directory_path() / "zeph_bench_patterns_store";
  std::shared_ptr<AppStateCli> state;
  LoadedState() {
    std::filesystem::remove_all(store);
    std::filesystem::create_directories(store);
    state = AppStateCli::new_with_api_key(std::nullopt, store);
    LoadedDataset d;
    d.bars = bars();
    d.features = FeatureTable(kBars);
    // The bar columns a server load adds, so conditions such as "close > 0" read as they do there.
    for (const char* name : {"close", "high", "low", "open", "timestamp", "volume"}) {
      std::vector<double> column(kBars);
      for (std::size_t i = 0; i < kBars; ++i) {
        const Bar& bar = bars()[i];
        const std::string_view n(name);
        column[i] = n == "close"       ? bar.close
                    : n == "high"      ? bar.high
                    : n == "low"       ? bar.low
                    : n == "open"      ? bar.open
                    : n == "timestamp" ? static_cast<double>(bar.timestamp)
                                       : bar.volume;
      }
      d.features.adopt_column(name, std::move(column));
    }
    d.engine_config = EngineConfig{};
    d.engine_config->initial_capital = 100000.0;
    d.engine_config->contract_size = 1.0;
    d.engine_config->commission = 0.0005;
    d.path = "/bench/random_walk.csv";
    auto held = state->lock_load();
    state->publish_dataset(*held, std::move(d), DatasetChange::NewData);
  }
  ~LoadedState() { std::filesystem::remove_all(store); }
};

PatternFeatureMaterializeRequest closes_query(std::size_t from) {
  PatternFeatureMaterializeRequest r;
  for (std::size_t i = from; i < from + kQuery; ++i) r.query_closes.push_back(bars()[i].close);
  r.feature_name = "bench_pattern";
  r.overwrite = true;
  return r;
}

void BM_MaterializeCloses(benchmark::State& state) {
  const auto& b = bars();
  LoadedState loaded;
  const PatternFeatureMaterializeRequest req = closes_query(1000);
  std::vector<double> closes(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) closes[i] = b[i].close;
  const auto q = *z_normalize(req.query_closes);
  std::vector<double> literal(b.size(), std::numeric_limits<double>::quiet_NaN());
  double t_mat = 0, t_literal = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = materialize_pattern_feature(*loaded.state, req);
    t_mat += seconds_since(t0);
    if (!r) state.SkipWithError(r.error().message.c_str());
    t0 = Clock::now();
    for (std::size_t i = kQuery - 1; i < b.size(); ++i) {
      auto v = pattern_series_similarity(q, std::span<const double>(closes.data() + i + 1 - kQuery, kQuery));
      literal[i] = v ? *v : std::numeric_limits<double>::quiet_NaN();
    }
    t_literal += seconds_since(t0);
  }
  const auto snap = loaded.state->dataset();
  const auto column = snap->features.column(*snap->features.find("bench_pattern"));
  if (std::memcmp(column.data(), literal.data(), b.size() * sizeof(double)) != 0)
    state.SkipWithError("materialised values differ from the literal loop");
  const double iters = static_cast<double>(state.iterations());
  const double threads = tbb::info::default_concurrency();
  state.counters["materialize_s"] = t_mat / iters;
  state.counters["literal_1thread_s"] = t_literal / iters;
  state.counters["threads"] = threads;
  state.counters["parallel_efficiency"] = t_literal / (threads * t_mat);
}
BENCHMARK(BM_MaterializeCloses)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The computed RSI channel of 1 M bars (the indicator's arithmetic, read from the bars in place) beside the literal
// loop over the bars' closes that the channel had of its own, alternating in each iteration, into reused buffers;
// the values must be identical. It reports ratio = t_channel / t_literal.
void BM_ComputedRsi(benchmark::State& state) {
  const auto& b = bars();
  std::vector<double> channel(b.size()), literal(b.size());
  double t_channel = 0, t_literal = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!pattern_channel_values_into(b, nullptr, "rsi", channel)) state.SkipWithError("rsi channel failed");
    t_channel += seconds_since(t0);
    t0 = Clock::now();
    std::fill(literal.begin(), literal.end(), std::numeric_limits<double>::quiet_NaN());
    auto value = [](double g, double l) { return l <= 1e-12 ? 100.0 : 100.0 - 100.0 / (1.0 + g / l); };
    double gain = 0.0, loss = 0.0;
    for (std::size_t i = 1; i <= 14; ++i) {
      const double d = b[i].close - b[i - 1].close;
      gain += std::max(d, 0.0);
      loss += std::max(-d, 0.0);
    }
    gain /= 14.0;
    loss /= 14.0;
    literal[14] = value(gain, loss);
    for (std::size_t i = 15; i < b.size(); ++i) {
      const double d = b[i].close - b[i - 1].close;
      gain = (gain * 13.0 + std::max(d, 0.0)) / 14.0;
      loss = (loss * 13.0 + std::max(-d, 0.0)) / 14.0;
      literal[i] = value(gain, loss);
    }
    t_literal += seconds_since(t0);
    benchmark::DoNotOptimize(literal.data());
  }
  if (std::memcmp(channel.data(), literal.data(), b.size() * sizeof(double)) != 0)
    state.SkipWithError("channel values differ from the literal loop");
  const double iters = static_cast<double>(state.iterations());
  state.counters["channel_ms"] = 1e3 * t_channel / iters;
  state.counters["literal_ms"] = 1e3 * t_literal / iters;
  state.counters["ratio"] = t_channel / t_literal;
}
BENCHMARK(BM_ComputedRsi)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_PatternExperiment(benchmark::State& state) {
  LoadedState loaded;
  const std::size_t start = 200'000;
  PatternExperimentRequest req;
  const PatternFeatureMaterializeRequest query = closes_query(1000);
  req.query_closes = query.query_closes;
  req.available_from_timestamp = bars()[start].timestamp;
  req.direction = "long";
  req.similarity_threshold = 0.6;
  req.feature_name = query.feature_name;
  req.overwrite_feature = true;
  req.run_robustness = false;
  PatternFeatureMaterializeRequest direct_query = query;
  direct_query.available_from_timestamp = req.available_from_timestamp;
  const auto strategy = pattern_experiment_strategy("bench_pattern", 1, req.max_hold_bars, std::nullopt, std::nullopt,
                                                    req.similarity_threshold, req.position_size);
  const auto baseline = pattern_directional_baseline_strategy(1, kBars - start, req.position_size);

  double t_exp = 0, t_direct = 0;
  std::uint64_t trades = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const HttpResponse r = pattern_experiment_handler_cli(*loaded.state, req);
    t_exp += seconds_since(t0);
    if (r.status != 200) state.SkipWithError(r.body.substr(0, 200).c_str());

    // The direct work ends when its results are gone, as the experiment's do before it answers.
    t0 = Clock::now();
    {
      auto m = materialize_pattern_feature(*loaded.state, direct_query);
      if (!m) state.SkipWithError(m.error().message.c_str());
      const auto snap = loaded.state->dataset();
      const std::span<const Bar> slice = std::span<const Bar>(snap->bars).subspan(start);
      const FeatureRowsView rows(snap->features, start, kBars - start);
      auto p = run_rules_on_snapshot(slice, rows, *snap->engine_config, std::nullopt, strategy);
      auto q = run_rules_on_snapshot(slice, rows, *snap->engine_config, std::nullopt, baseline);
      if (!p || !q) state.SkipWithError("direct run failed");
      trades = p ? p->document.backtest_result.total_trades : 0;
    }
    t_direct += seconds_since(t0);
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["experiment_s"] = t_exp / iters;
  state.counters["direct_s"] = t_direct / iters;
  state.counters["ratio"] = t_exp / t_direct;
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(BM_PatternExperiment)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_EventClustering(benchmark::State& state) {
  // Daily bars at 15:00 UTC from Friday 2020-01-03: every seventh bar is an event; 140,060 bars leave exactly
  // 20,000 events with a full 40-bar window before and 24 bars after.
  constexpr std::size_t kDays = 140'074;
  std::vector<Bar> b;
  b.reserve(kDays);
  std::int64_t ts = 1578063600;
  for (const auto& s : bench::make_bars(kDays, 7)) {
    b.push_back({ts, s.open, s.high, s.low, s.close, s.volume});
    ts += 86400;
  }
  const EventPatternAnalysisRequest req;  // calendar, Friday 15:00 UTC, default channels
  // One untimed run first, so that neither timed run pays the process's first touch of its memory.
  if (!analyze_event_patterns_in_data(b, nullptr, req)) {
    state.SkipWithError("analysis refused");
    return;
  }
  double t_par = 0, t_one = 0, cpu_par = 0, t_copies = 0, copies_rate = 0;
  std::uint64_t events = 0, clusters = 0, excluded = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const double c0 = process_cpu_seconds();
    auto par = analyze_event_patterns_in_data(b, nullptr, req);
    t_par += seconds_since(t0);
    cpu_par += process_cpu_seconds() - c0;
    t0 = Clock::now();
    auto one = analyze_event_patterns_in_data(b, nullptr, req, {.one_thread = true});
    t_one += seconds_since(t0);
    if (!par || !one) {
      state.SkipWithError("analysis refused");
      return;
    }
    if (to_json(*par) != to_json(*one)) state.SkipWithError("the answers differ with the thread count");
    // Independent copies, released together once every thread is up.
    {
      const unsigned copies = static_cast<unsigned>(tbb::info::default_concurrency());
      std::atomic<unsigned> ready{0};
      std::atomic<bool> go{false};
      std::vector<std::thread> pool;
      std::vector<double> own(copies);
      pool.reserve(copies);
      for (unsigned c = 0; c < copies; ++c)
        pool.emplace_back([&, c] {
          ready.fetch_add(1);
          while (!go.load()) std::this_thread::yield();
          const auto start = Clock::now();
          benchmark::DoNotOptimize(analyze_event_patterns_in_data(b, nullptr, req, {.one_thread = true}));
          own[c] = seconds_since(start);
        });
      while (ready.load() < copies) std::this_thread::yield();
      t0 = Clock::now();
      go.store(true);
      for (std::thread& t : pool) t.join();
      t_copies += seconds_since(t0);
      for (const double t : own) copies_rate += 1.0 / t;
    }
    events = par->total_events;
    excluded = par->excluded_boundary_or_invalid_events;
    clusters = par->clusters.size();
  }
  if (events != 20'000)
    state.SkipWithError(fmt::format("expected 20,000 events, got {} ({} excluded)", events, excluded).c_str());
  const double iters = static_cast<double>(state.iterations());
  const double threads = tbb::info::default_concurrency();
  state.counters["events"] = static_cast<double>(events);
  state.counters["reported_clusters"] = static_cast<double>(clusters);
  state.counters["parallel_s"] = t_par / iters;
  state.counters["one_thread_s"] = t_one / iters;
  state.counters["threads"] = threads;
  state.counters["parallel_cpu_s"] = cpu_par / iters;
  state.counters["parallel_efficiency"] = (t_one / iters) / (threads * (t_par / iters));
  state.counters["copies_s"] = t_copies / iters;
  state.counters["copies_efficiency"] = t_one / t_copies;
  state.counters["balanced_copies_efficiency"] = (t_one / iters) * (copies_rate / iters) / threads;
}
BENCHMARK(BM_EventClustering)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
