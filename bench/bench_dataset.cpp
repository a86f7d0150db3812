// Dataset loading speed: the validated load of a 1 M row x 20 feature CSV (time and peak memory beyond the columns
// it returns) beside the command line's feature reader, the bare CSV reader and a minimal split-and-parse loop on
// the same file; the validated load of a 5 M row bars-only CSV beside the command line's bar reader and a run of
// `zeph convert` (build the zeph target too); SHA-256 of the file beside a one-shot in-memory digest and `sha256sum`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "base/files.h"
#include "base/number_text.h"
#include "data/bar_files.h"
#include "data/csv_reader.h"
#include "data/dataset_reader.h"
#include "data/provenance.h"
#include "support/process_memory.h"
#include "support/synthetic.h"

extern char** environ;

namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kFeatures = 20;

struct Fixture {
  std::filesystem::path dir;
  std::string path;
  std::string bytes;
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("zeph-bench-dataset-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "bench.csv").string();
    bytes = zeph::bench::make_bar_csv(kRows, kFeatures);
    if (!zeph::write_file_atomic(path, bytes)) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Bars only, the shape of a large market-data export: what the command-line converter reads.
constexpr std::size_t kBarRows = 5'000'000;

struct BarsFixture {
  std::filesystem::path dir;
  std::string path;
  BarsFixture() {
    dir = std::filesystem::temp_directory_path() / ("zeph-bench-bars-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "bars.csv").string();
    if (!zeph::write_file_atomic(path, zeph::bench::make_bar_csv(kBarRows, 0))) std::abort();
  }
  ~BarsFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

BarsFixture& bars_fixture() {
  static BarsFixture f;
  return f;
}

void BM_ValidatedLoadBars(benchmark::State& state) {
  const auto& f = bars_fixture();
  for (auto _ : state) {
    auto r = zeph::load_dataset_file(f.path);
    if (!r || r->bars.size() != kBarRows) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows/s"] = benchmark::Counter(double(kBarRows), benchmark::Counter::kIsIterationInvariantRate);
}

// The command line's in-memory bar reader (parallel) on the same file.
void BM_CliLoadCsvBars(benchmark::State& state) {
  const auto& f = bars_fixture();
  for (auto _ : state) {
    auto r = zeph::load_csv_bars(f.path);
    if (!r || r->size() != kBarRows) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows/s"] = benchmark::Counter(double(kBarRows), benchmark::Counter::kIsIterationInvariantRate);
}

// `zeph convert` on the same file, as a user runs it (process start-up and the .chunk write included).
void BM_CliConvertProcess(benchmark::State& state) {
  const auto& f = bars_fixture();
  const std::string exe = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zeph").string();
  const std::string out = (f.dir / "bars.chunk").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string a0 = exe, a1 = "convert", a2 = "-i", a3 = f.path, a4 = "-o", a5 = out;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("zeph convert failed (is the zeph target built?)");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  posix_spawn_file_actions_destroy(&actions);
  state.counters["rows/s"] = benchmark::Counter(double(kBarRows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ValidatedLoad(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto r = zeph::load_dataset_file(f.path);
    if (!r || r->bars.size() != kRows) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows/s"] = benchmark::Counter(double(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

// What the validated load holds at its peak beyond what it returns: the server streams the file, so the excess
// is its read buffer and the estimate's slack, never the file. Freed memory goes back to the system before each
// load and the peak is reset, so the figure is this load's own.
using zeph::bench::status_kib;

void BM_ValidatedLoadPeakMemory(benchmark::State& state) {
  const auto& f = fixture();
  double excess_mb = 0, columns_mb = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    if (std::FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", c);  // resets the peak to the current size
      std::fclose(c);
    }
    const std::uint64_t before = status_kib("VmRSS:");
    auto r = zeph::load_dataset_file(f.path);
    const std::uint64_t peak = status_kib("VmHWM:");
    if (!r || r->bars.size() != kRows) state.SkipWithError("load failed");
    const std::size_t rows = r->bars.size();
    const double columns = double(rows) * sizeof(zeph::Bar) +
                           double(r->features.column_count()) * (double(rows) * 8.0 + double(rows) / 8.0);
    columns_mb = columns / 1e6;
    excess_mb = (double(peak - before) * 1024.0 - columns) / 1e6;
  }
  state.counters["columns_MB"] = columns_mb;
  state.counters["excess_MB"] = excess_mb;
}

// The command line's feature CSV reader on the same file: every column into a feature table, no validation.
void BM_CliFeatureCsv(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto t = zeph::load_csv_features(f.path);
    if (!t || t->rows() != kRows) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(t);
  }
  state.counters["rows/s"] = benchmark::Counter(double(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

// The shared CSV reader streaming the file with every field parsed as a number: the reader the command line uses,
// without validation or feature rows.
void BM_CsvReaderParseAll(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto reader = zeph::CsvReader::open(f.path);
    if (!reader || !reader->header()) state.SkipWithError("open failed");
    zeph::CsvRecord rec;
    double sum = 0;
    std::size_t rows = 0;
    while (auto more = reader->next(rec)) {
      if (!*more) break;
      ++rows;
      for (std::size_t i = 1; i < rec.size(); ++i)
        if (auto x = zeph::parse_float_strict(rec[i])) sum += *x;
    }
    if (rows != kRows) state.SkipWithError("row count");
    benchmark::DoNotOptimize(sum);
  }
  state.counters["rows/s"] = benchmark::Counter(double(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

// The simplest loop doing the same work: read the file, split on commas and line ends, from_chars each field.
void BM_MinimalSplitParse(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto text = zeph::read_file(f.path);
    if (!text) state.SkipWithError("read failed");
    const char* p = text->data();
    const char* end = p + text->size();
    p = static_cast<const char*>(std::memchr(p, '\n', end - p)) + 1;
    double sum = 0;
    std::int64_t ts_sum = 0;
    while (p < end) {
      std::int64_t ts = 0;
      p = std::from_chars(p, end, ts).ptr;
      ts_sum += ts;
      while (p < end && *p == ',') {
        double x = 0;
        p = std::from_chars(p + 1, end, x).ptr;
        sum += x;
      }
      ++p;  // line end
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(ts_sum);
  }
  state.counters["rows/s"] = benchmark::Counter(double(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Sha256File(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto p = zeph::dataset_provenance(f.path, 0, {}, {}, {});
    if (!p) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}

// Simplest loop: one OpenSSL call over bytes already in memory.
void BM_Sha256OneShotMemory(benchmark::State& state) {
  const auto& f = fixture();
  unsigned char md[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(f.bytes.data()), f.bytes.size(), md);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}

// The coreutils tool on the same file, timed as a child process (start-up included).
void BM_Sha256sumProcess(benchmark::State& state) {
  const auto& f = fixture();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    char arg0[] = "sha256sum";
    std::string file = f.path;
    char* argv[] = {arg0, file.data(), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sha256sum failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}

// Wall-clock time throughout.
BENCHMARK(BM_ValidatedLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ValidatedLoadPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ValidatedLoadBars)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CliLoadCsvBars)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CliConvertProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_CliFeatureCsv)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CsvReaderParseAll)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_MinimalSplitParse)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Sha256OneShotMemory)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Sha256sumProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

// Keeps each run's rate so the ratios against the simplest loops can be printed in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  double excess_mb = -1, columns_mb = 0;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (auto it = r.counters.find("excess_MB"); it != r.counters.end()) excess_mb = it->second;
      if (auto it = r.counters.find("columns_MB"); it != r.counters.end()) columns_mb = it->second;
      if (auto it = r.counters.find("rows/s"); it != r.counters.end()) rate[r.benchmark_name()] = it->second;
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

double find_rate(const RatioReporter& r, const std::string& prefix) {
  for (const auto& [name, v] : r.rate)
    if (name.rfind(prefix, 0) == 0) return v;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double load = find_rate(reporter, "BM_ValidatedLoad");
  const double cli = find_rate(reporter, "BM_CliFeatureCsv");
  const double reader = find_rate(reporter, "BM_CsvReaderParseAll");
  const double minimal = find_rate(reporter, "BM_MinimalSplitParse");
  const double sha = find_rate(reporter, "BM_Sha256File");
  const double sha_mem = find_rate(reporter, "BM_Sha256OneShotMemory");
  const double sha_tool = find_rate(reporter, "BM_Sha256sumProcess");
  std::printf(
      "\nvalidated load: %.0f rows/s; %.2fx the command-line feature CSV reader, %.2fx the bare CSV reader, %.2fx "
      "the minimal split-and-parse loop\n",
      load, cli > 0 ? load / cli : 0.0, reader > 0 ? load / reader : 0.0, minimal > 0 ? load / minimal : 0.0);
  std::printf("validated load time: %.2fx the command-line feature CSV reader's (target <= 1.3)\n",
              load > 0 ? cli / load : 0.0);
  const double bars_load = find_rate(reporter, "BM_ValidatedLoadBars");
  const double bars_cli = find_rate(reporter, "BM_CliLoadCsvBars");
  const double bars_convert = find_rate(reporter, "BM_CliConvertProcess");
  std::printf(
      "validated load of bars only: %.2fx the time of `zeph convert`, %.2fx the command-line bar reader's "
      "(target <= 1.3)\n",
      bars_load > 0 ? bars_convert / bars_load : 0.0, bars_load > 0 ? bars_cli / bars_load : 0.0);
  std::printf("validated load peak memory: %.0f MB of columns + %.1f MB (target <= 64 MB)\n", reporter.columns_mb,
              reporter.excess_mb);
  std::printf("SHA-256 of the file: %.2f GB/s; %.2fx one-shot in memory, %.2fx sha256sum\n", sha / 1e9,
              sha_mem > 0 ? sha / sha_mem : 0.0, sha_tool > 0 ? sha / sha_tool : 0.0);
  benchmark::Shutdown();
  return 0;
}
