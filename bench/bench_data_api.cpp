// Dataset routes against the plainest code doing the same work, each pair timed in the same iteration so the ratio
// survives a noisy machine: POST /api/load-data of a 1 M row, 20 feature CSV against the command line's readers;
// compute-features (default set) against compute_indicators alone; thresholds on 1 M values and 5 quantiles
// against one std::sort of those values; the memory one candle page of 400,001 rows takes while the download reads
// it, against the page held and scanned straight into candles.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "data/bar_files.h"
#include "data/feature_stats.h"
#include "data/klines.h"
#include "data_api/data_api.h"
#include "engine/indicators.h"
#include "server/app.h"
#include "support/process_memory.h"
#include "support/synthetic.h"
#include "support/timing.h"

namespace {

using zeph::bench::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kFeatures = 20;

struct Fixture {
  std::filesystem::path dir;
  std::string path;
  std::shared_ptr<zeph::AppStateCli> state;
  std::unique_ptr<zeph::HttpApp> app;
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("zeph-bench-data-api-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "bench.csv").string();
    if (!zeph::write_file_atomic(path, zeph::bench::make_bar_csv(kRows, kFeatures))) std::abort();
    state = zeph::AppStateCli::new_with_api_key(std::nullopt, dir / "store");
    zeph::ApiHandlerRegistry reg;
    zeph::install_data_routes(reg);
    app = std::make_unique<zeph::HttpApp>(zeph::create_api_router_cli(state, reg), zeph::AppOptions{});
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  int post(const std::string& route, const std::string& body) const {
    zeph::HttpRequest req;
    req.method = "POST";
    req.target = route;
    req.headers.add("Host", "127.0.0.1");
    req.headers.add("Content-Type", "application/json");
    req.body = body;
    zeph::split_target(req);
    return app->call(std::move(req)).status;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, double ours, double base, std::size_t n) {
  state.counters["ours_ms"] = ours * 1e3 / static_cast<double>(n);
  state.counters["baseline_ms"] = base * 1e3 / static_cast<double>(n);
  state.counters["ratio"] = ours / base;
}

void BM_LoadDataRouteVsCliReaders(benchmark::State& state) {
  auto& f = fixture();
  const std::string body = "{\"path\":\"" + f.path + "\"}";
  double ours = 0, base = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (f.post("/api/load-data", body) != 200) state.SkipWithError("load failed");
    ours += seconds_since(t0);
    t0 = Clock::now();
    auto bars = zeph::load_csv_bars(f.path);
    auto features = zeph::load_csv_features(f.path);
    if (!bars || !features) state.SkipWithError("cli readers failed");
    benchmark::DoNotOptimize(bars);
    benchmark::DoNotOptimize(features);
    base += seconds_since(t0);
    ++n;
  }
  report(state, ours, base, n);
}

void BM_ComputeFeaturesVsIndicators(benchmark::State& state) {
  auto& f = fixture();
  if (!f.state->dataset() && f.post("/api/load-data", "{\"path\":\"" + f.path + "\"}") != 200) std::abort();
  const auto specs = zeph::indicator_spec_list(std::nullopt);
  double ours = 0, base = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto merged = zeph::compute_and_merge_features(*f.state, std::nullopt);
    if (!merged) state.SkipWithError("compute failed");
    ours += seconds_since(t0);
    const auto snap = f.state->dataset();
    t0 = Clock::now();
    auto cols = zeph::compute_indicators(snap->bars, specs);
    benchmark::DoNotOptimize(cols);
    base += seconds_since(t0);
    ++n;
  }
  report(state, ours, base, n);
}

void BM_ThresholdsVsSort(benchmark::State& state) {
  zeph::FeatureTable table(kRows);
  const std::size_t col = table.add_column("f");
  const auto bars = zeph::bench::make_bars(kRows);
  for (std::size_t i = 0; i < kRows; ++i) table.set(col, i, bars[i].close - bars[i].open);
  const zeph::FeatureThresholdsRequest request{{"f"}, {0.1, 0.25, 0.5, 0.75, 0.9}, false};
  std::vector<double> scratch;
  scratch.reserve(kRows);
  double ours = 0, base = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto t = zeph::feature_thresholds(table, request);
    benchmark::DoNotOptimize(t);
    ours += seconds_since(t0);
    const auto values = table.column(col);
    scratch.assign(values.begin(), values.end());
    t0 = Clock::now();
    std::sort(scratch.begin(), scratch.end());
    benchmark::DoNotOptimize(scratch.data());
    base += seconds_since(t0);
    ++n;
  }
  report(state, ours, base, n);
}

// One page as the exchange writes it, in the shortest form (the page's own bytes weigh least against its candles):
// [open ms, "open", "high", "low", "close", "volume"] per row.
std::string kline_page(std::size_t rows) {
  std::string page = "[";
  page.reserve(rows * 56);
  for (std::size_t k = 0; k < rows; ++k) {
    const double o = 100.0 + static_cast<double>(k % 1000) * 0.25;
    fmt::format_to(std::back_inserter(page), "{}[{},\"{}\",\"{}\",\"{}\",\"{}\",\"{}\"]", k ? "," : "",
                   1704067200000 + static_cast<std::int64_t>(k) * 60000, o, o + 1, o - 1, o + 0.5, 10 + k % 7);
  }
  page += ']';
  return page;
}

// The simplest reader of the same page: each row's open time and five quoted prices read in place.
std::vector<zeph::Bar> scan_kline_page(std::string_view page) {
  std::vector<zeph::Bar> bars;
  for (std::size_t at = page.find('[', 1); at != std::string_view::npos; at = page.find('[', at)) {
    std::int64_t open_ms = 0;
    std::from_chars(page.data() + at + 1, page.data() + page.size(), open_ms);
    double v[5];
    for (double& x : v) {
      at = page.find('"', at) + 1;
      std::from_chars(page.data() + at, page.data() + page.size(), x);
      at = page.find('"', at) + 1;
    }
    bars.push_back(zeph::Bar{open_ms / 1000, v[0], v[1], v[2], v[3], v[4]});
  }
  return bars;
}

// Peak growth over the page's size while `read` takes a received copy of the page and gives its candles, and what
// stays taken (MB) once they are dropped. Freed memory goes back to the system first and the peak is reset, so the
// figures are this read's own.
template <class Read>
std::pair<double, double> page_memory(const std::string& page, std::size_t rows, Read&& read) {
  zeph::bench::reset_peak_memory();
  const std::uint64_t before = zeph::bench::status_kib("VmRSS:");
  double peak = 0;
  {
    std::vector<zeph::Bar> bars = read(std::string(page));
    if (bars.size() != rows) std::abort();
    peak = double(zeph::bench::status_kib("VmHWM:") - before) * 1024.0 / double(page.size());
  }
  const double kept = (double(zeph::bench::status_kib("VmRSS:")) - double(before)) * 1024.0 / 1e6;
  return {peak, kept};
}

void BM_KlinePageMemoryVsScan(benchmark::State& state) {
  constexpr std::size_t kPageRows = 400'001;
  const std::string page = kline_page(kPageRows);
  std::pair<double, double> ours, base;
  for (auto _ : state) {
    ours = page_memory(page, kPageRows, [](std::string received) {
      zeph::KlinesGet get = [&received](const std::string&, std::chrono::milliseconds) {
        zeph::HttpReply reply{200, {}};
        reply.body.bytes = std::move(received);
        return std::expected<zeph::HttpReply, std::string>(std::move(reply));
      };
      auto bars = zeph::fetch_binance_klines(get, "http://x", "BTCUSDT", "1m", 1704067200000, std::nullopt, kPageRows);
      return bars ? std::move(*bars) : std::vector<zeph::Bar>{};
    });
    base = page_memory(page, kPageRows, [](std::string received) { return scan_kline_page(received); });
  }
  state.counters["page_MB"] = double(page.size()) / 1e6;
  state.counters["ours_peak_x_page"] = ours.first;
  state.counters["baseline_peak_x_page"] = base.first;
  state.counters["ratio"] = ours.first / base.first;
  state.counters["ours_kept_MB"] = ours.second;
  state.counters["baseline_kept_MB"] = base.second;
}

BENCHMARK(BM_LoadDataRouteVsCliReaders)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ComputeFeaturesVsIndicators)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ThresholdsVsSort)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_KlinePageMemoryVsScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
