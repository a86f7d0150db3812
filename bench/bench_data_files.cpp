// Reading the command line's bar files: a bar CSV through load_csv_bars beside the simplest from_chars loop over
// the same file, and a .chunk through load_bar_chunk beside a memcpy of the same number of bytes. Each pair runs in
// the same process; the "vs_baseline" counter is our time divided by the baseline's.
// Rows: ZEPH_BENCH_ROWS (default 10 000 000).
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "data/bar_files.h"
#include "engine/bar.h"
#include "support/synthetic.h"

namespace {

std::size_t bench_rows() {
  if (const char* v = std::getenv("ZEPH_BENCH_ROWS")) return std::strtoull(v, nullptr, 10);
  return 10'000'000;
}

struct Files {
  std::filesystem::path dir;
  std::filesystem::path csv, chunk;
  std::size_t rows = 0;
  std::size_t csv_bytes = 0;

  Files() {
    rows = bench_rows();
    dir = std::filesystem::temp_directory_path() / ("zeph_bench_data_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    csv = dir / "bars.csv";
    chunk = dir / "bars.chunk";
    {
      const std::string text = zeph::bench::make_bar_csv(rows);
      csv_bytes = text.size();
      FILE* f = std::fopen(csv.c_str(), "wb");
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    auto bars = zeph::bench::make_bars(rows);
    static_assert(sizeof(zeph::bench::SyntheticBar) == sizeof(zeph::Bar));
    FILE* f = std::fopen(chunk.c_str(), "wb");
    std::fwrite(bars.data(), sizeof(zeph::Bar), bars.size(), f);
    std::fclose(f);
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Files& files() {
  static Files f;
  return f;
}

double g_csv_baseline_ns = 0, g_chunk_baseline_ns = 0;

double elapsed_ns(benchmark::State& state, std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(state.iterations());
}

// The simplest loop doing the same work: read the file, split lines and commas, from_chars six numbers, append
// a Bar. No quoting, no checks beyond what from_chars does.
std::vector<zeph::Bar> minimal_csv_loop(const std::filesystem::path& path) {
  std::string text;
  {
    const int fd = ::open(path.c_str(), O_RDONLY);
    text.resize(std::filesystem::file_size(path));
    std::size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::read(fd, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  std::vector<zeph::Bar> bars;
  const char* p = text.data();
  const char* end = p + text.size();
  p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))) + 1;  // header
  while (p < end) {
    zeph::Bar b;
    auto r = std::from_chars(p, end, b.timestamp);
    p = r.ptr + 1;
    double* dst[5] = {&b.open, &b.high, &b.low, &b.close, &b.volume};
    for (double* d : dst) {
      auto rr = std::from_chars(p, end, *d);
      p = rr.ptr + 1;
    }
    bars.push_back(b);
  }
  return bars;
}

void BM_CsvMinimalFromChars(benchmark::State& state) {
  Files& f = files();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto bars = minimal_csv_loop(f.csv);
    benchmark::DoNotOptimize(bars.data());
    if (bars.size() != f.rows) state.SkipWithError("row count");
  }
  g_csv_baseline_ns = elapsed_ns(state, t0);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.rows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.csv_bytes));
}

void BM_LoadCsvBars(benchmark::State& state) {
  Files& f = files();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto bars = zeph::load_csv_bars(f.csv);
    if (!bars || bars->size() != f.rows) state.SkipWithError("load_csv_bars failed");
    benchmark::DoNotOptimize(bars->data());
  }
  const double ns = elapsed_ns(state, t0);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.rows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.csv_bytes));
  if (g_csv_baseline_ns > 0) state.counters["vs_baseline"] = ns / g_csv_baseline_ns;
}

void BM_ChunkMemcpy(benchmark::State& state) {
  Files& f = files();
  const std::size_t bytes = f.rows * sizeof(zeph::Bar);
  auto source = std::make_unique<std::byte[]>(bytes);  // touched once here, outside the timing
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Fresh, untouched memory each time, as a loaded vector of bars is.
    std::unique_ptr<std::byte[]> dest(new std::byte[bytes]);
    std::memcpy(dest.get(), source.get(), bytes);
    benchmark::DoNotOptimize(dest.get());
  }
  g_chunk_baseline_ns = elapsed_ns(state, t0);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.rows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_LoadBarChunk(benchmark::State& state) {
  Files& f = files();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto bars = zeph::load_bar_chunk(f.chunk);
    if (!bars || bars->size() != f.rows) state.SkipWithError("load_bar_chunk failed");
    benchmark::DoNotOptimize(bars->data());
  }
  const double ns = elapsed_ns(state, t0);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.rows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.rows * sizeof(zeph::Bar)));
  if (g_chunk_baseline_ns > 0) state.counters["vs_baseline"] = ns / g_chunk_baseline_ns;
}

// Baselines first: each "ours" benchmark divides by the baseline measured just before it.
BENCHMARK(BM_CsvMinimalFromChars)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadCsvBars)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ChunkMemcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LoadBarChunk)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
