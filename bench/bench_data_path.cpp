// The server's binary load and what it holds: load of a .chunk + .fchunk (4 M bars, the timestamp and 20 feature
// columns) beside reading the two files' bytes from the page cache into memory that is already mapped, for rows
// that are the bars' row for row and for rows one bar off (the merge in key order); the peak memory growth of the
// load and what the loaded set holds, each against the bars and feature columns as doubles; what a CSV load of
// 1 M bars and 24 feature columns holds.
// Arguments after the benchmark flags: none. ZEPH_BENCH_BARS overrides the bar count.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "data/bar_files.h"
#include "data/dataset_reader.h"
#include "support/process_memory.h"
#include "support/synthetic.h"

namespace {

constexpr std::size_t kFeatures = 20;

std::size_t bar_count() {
  const char* v = std::getenv("ZEPH_BENCH_BARS");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : std::size_t{4'000'000};
}

struct Fixture {
  std::filesystem::path dir;
  std::size_t bars = bar_count();
  std::string chunk, fchunk, shifted;
  std::vector<std::string> names;
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("zeph-bench-data-path-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    chunk = (dir / "bars.chunk").string();
    fchunk = (dir / "bars.fchunk").string();
    shifted = (dir / "shifted.fchunk").string();
    std::vector<zeph::Bar> rows;
    rows.reserve(bars);
    for (const auto& b : zeph::bench::make_bars(bars)) rows.push_back({b.timestamp, b.open, b.high, b.low, b.close, b.volume});
    if (!zeph::write_bar_chunk(chunk, rows)) std::abort();
    names = {"timestamp"};
    for (std::size_t c = 0; c < kFeatures; ++c) names.push_back(fmt::format("f{}", c));
    std::vector<double> values;
    values.reserve(bars * names.size());
    std::uint64_t s = 99;
    for (std::size_t i = 0; i < bars; ++i) {
      values.push_back(static_cast<double>(rows[i].timestamp));
      for (std::size_t c = 0; c < kFeatures; ++c) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        values.push_back(static_cast<double>(s >> 11) * 0x1.0p-53);
      }
    }
    if (!zeph::write_features_chunk(fchunk, names, values)) std::abort();
    // The first row dropped: every bar but the first still has its row, one place earlier.
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(names.size()));
    if (!zeph::write_features_chunk(shifted, names, values)) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  double raw_bytes() const { return double(bars) * (sizeof(zeph::Bar) + double(names.size()) * 8.0); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using zeph::bench::status_kib;

void load(benchmark::State& state, const std::string& features) {
  const auto& f = fixture();
  double growth = 0, held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    zeph::bench::reset_peak_memory();
    const std::uint64_t before = status_kib("VmRSS:");
    state.ResumeTiming();
    auto r = zeph::load_dataset_file(f.chunk, features);
    state.PauseTiming();
    if (!r || r->bars.size() != f.bars || r->features.column_count() != f.names.size())
      state.SkipWithError("load failed");
    growth = double(status_kib("VmHWM:") - before) * 1024.0;
    held = double(status_kib("VmRSS:") - before) * 1024.0;
    r = {};
    state.ResumeTiming();
  }
  state.counters["peak_growth_x_raw"] = growth / f.raw_bytes();
  state.counters["held_x_raw"] = held / f.raw_bytes();
  state.counters["bars/s"] = benchmark::Counter(double(f.bars), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LoadChunkRowByRow(benchmark::State& state) { load(state, fixture().fchunk); }
void BM_LoadChunkKeyOrder(benchmark::State& state) { load(state, fixture().shifted); }

// The floor: both files' bytes read from the page cache into one buffer that was touched before timing.
void BM_ReadBothFiles(benchmark::State& state) {
  const auto& f = fixture();
  const std::size_t a = std::filesystem::file_size(f.chunk), b = std::filesystem::file_size(f.fchunk);
  std::vector<char> buf(a + b, 1);
  for (auto _ : state) {
    std::size_t at = 0;
    for (const std::string* p : {&f.chunk, &f.fchunk}) {
      const int fd = ::open(p->c_str(), O_RDONLY);
      for (ssize_t n; (n = ::read(fd, buf.data() + at, std::min<std::size_t>(buf.size() - at, 1 << 30))) > 0;)
        at += static_cast<std::size_t>(n);
      ::close(fd);
    }
    if (at != a + b) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["bars/s"] = benchmark::Counter(double(f.bars), benchmark::Counter::kIsIterationInvariantRate);
}

// What the server holds for a CSV of 1 M bars and 24 feature columns, against those bars and columns as doubles.
void BM_HeldCsv1M24(benchmark::State& state) {
  const auto& f = fixture();
  const std::string csv = (f.dir / "held.csv").string();
  constexpr std::size_t kRows = 1'000'000, kColumns = 24;
  if (!std::filesystem::exists(csv) && !zeph::write_file_atomic(csv, zeph::bench::make_bar_csv(kRows, kColumns)))
    std::abort();
  const double raw = double(kRows) * (sizeof(zeph::Bar) + kColumns * 8.0);
  double held = 0, growth = 0;
  for (auto _ : state) {
    zeph::bench::reset_peak_memory();
    const std::uint64_t before = status_kib("VmRSS:");
    auto r = zeph::load_dataset_file(csv);
    if (!r || r->bars.size() != kRows) state.SkipWithError("load failed");
    held = double(status_kib("VmRSS:") - before) * 1024.0;
    growth = double(status_kib("VmHWM:") - before) * 1024.0;
  }
  state.counters["held_x_raw"] = held / raw;
  state.counters["peak_growth_x_raw"] = growth / raw;
}

BENCHMARK(BM_HeldCsv1M24)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ReadBothFiles)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_LoadChunkRowByRow)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LoadChunkKeyOrder)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, double>> counters;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      for (const auto& [k, v] : r.counters) counters[r.benchmark_name()][k] = v;
    ConsoleReporter::ReportRuns(runs);
  }
  double get(const std::string& prefix, const std::string& key) const {
    for (const auto& [name, c] : counters)
      if (name.rfind(prefix, 0) == 0)
        if (auto it = c.find(key); it != c.end()) return it->second;
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double floor = reporter.get("BM_ReadBothFiles", "bars/s");
  for (const char* which : {"BM_LoadChunkRowByRow", "BM_LoadChunkKeyOrder"}) {
    const double rate = reporter.get(which, "bars/s");
    std::printf("%s: %.2fx the time to read both files (target <= 5), peak growth %.2fx the bars and columns as "
                "doubles (target <= 1.5), held %.2fx\n",
                which, rate > 0 ? floor / rate : 0.0, reporter.get(which, "peak_growth_x_raw"),
                reporter.get(which, "held_x_raw"));
  }
  std::printf("server holds for 1 M bars x 24 columns from CSV: %.2fx the bars and columns as doubles (target <= 1.3)\n",
              reporter.get("BM_HeldCsv1M24", "held_x_raw"));
  benchmark::Shutdown();
  return 0;
}
