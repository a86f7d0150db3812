// JSON speed: writing a 1,000,000-point equity curve beside nlohmann's dump() of the same values, and reading
// it back through the typed reader beside nlohmann's parse().
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "engine/records.h"
#include "support/synthetic.h"

namespace zeph {

// Two parallel lists: index i of both belongs to the same bar. curve() appends to them in one
// loop, so they have equal length.
struct EquityCurve {
  std::vector<double> equity_curve;
  std::vector<std::int64_t> equity_curve_timestamps;
};
// The two names become the keys of the written text, and the nlohmann side looks up the same
// strings. If a key is renamed here alone, j["equity_curve"] finds nothing, yields null, and the
// conversion to a vector throws.
template <>
struct JsonRecord<EquityCurve> {
  static constexpr std::string_view name = "EquityCurve";
  static constexpr auto fields = std::make_tuple(json_field("equity_curve", &EquityCurve::equity_curve),
                                                 json_field("equity_curve_timestamps", &EquityCurve::equity_curve_timestamps));
};

namespace {

constexpr std::size_t kPoints = 1'000'000;

// Built on the first call and kept until exit, so the benchmarks that call it share the same
// values and may hold the reference.
const EquityCurve& curve() {
  static const EquityCurve c = [] {
    EquityCurve e;
    auto bars = bench::make_bars(kPoints);
    e.equity_curve.reserve(kPoints);
    e.equity_curve_timestamps.reserve(kPoints);
    double equity = 100000.0;
    for (const auto& b : bars) {
      // Equity compounds bar by bar: a bar opening at 100 and closing at 101 turns 100000 into
      // 101000. The division relies on a non-zero open.
      equity *= b.close / b.open;
      e.equity_curve.push_back(equity);
      e.equity_curve_timestamps.push_back(b.timestamp);
    }
    return e;
  }();
  return c;
}

// Holds the same values as a generic tree. nlohmann's default object sorts its keys, and
// "equity_curve" sorts before "equity_curve_timestamps", so dump() emits them in the order the
// record lists them.
const nlohmann::json& curve_generic() {
  static const nlohmann::json j = {{"equity_curve", curve().equity_curve},
                                   {"equity_curve_timestamps", curve().equity_curve_timestamps}};
  return j;
}

const std::string& curve_text() {
  static const std::string t = to_json(curve());
  return t;
}

void BM_WriteEquityCurve_Ours(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so after the first pass the buffer's growth no longer
    // weighs on the time.
    out.clear();
    JsonWriter w(out);
    w.value(curve());
    benchmark::DoNotOptimize(out.data());
  }
  // The string holds the last pass's text. The curve doesn't change between passes, so that size
  // times the passes gives the total.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteEquityCurve_Ours)->Unit(benchmark::kMillisecond);

// The baseline: the library's own serialiser over the same values.
void BM_WriteEquityCurve_NlohmannDump(benchmark::State& state) {
  // Kept outside the loop because the dumped string is destroyed at the end of its pass.
  std::size_t size = 0;
  for (auto _ : state) {
    std::string s = curve_generic().dump();
    size = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteEquityCurve_NlohmannDump)->Unit(benchmark::kMillisecond);

void BM_ReadEquityCurve_Ours(benchmark::State& state) {
  // Fetched before the loop, so building the curve and its text on a first call stays out of the
  // timing.
  const std::string& text = curve_text();
  for (auto _ : state) {
    auto r = read_json<EquityCurve>(text);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadEquityCurve_Ours)->Unit(benchmark::kMillisecond);

void BM_ReadEquityCurve_NlohmannParse(benchmark::State& state) {
  const std::string& text = curve_text();
  for (auto _ : state) {
    // parse() throws on malformed text, so there is no result to test. The two conversions below
    // belong to the measured work: they bring this side to plain vectors, as the typed reader
    // delivers.
    auto j = nlohmann::json::parse(text);
    std::vector<double> e = j["equity_curve"].get<std::vector<double>>();
    std::vector<std::int64_t> t = j["equity_curve_timestamps"].get<std::vector<std::int64_t>>();
    benchmark::DoNotOptimize(e.data());
    benchmark::DoNotOptimize(t.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadEquityCurve_NlohmannParse)->Unit(benchmark::kMillisecond);

// Both sides in one loop, so the ratio (ours / library, < 1 is faster) survives a noisy machine.
template <class Ours, class Theirs>
void time_ratio(benchmark::State& state, Ours ours, Theirs theirs) {
  double ours_s = 0, theirs_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ours();
    auto t1 = std::chrono::steady_clock::now();
    theirs();
    auto t2 = std::chrono::steady_clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    theirs_s += std::chrono::duration<double>(t2 - t1).count();
  }
  // A ratio of sums, not a mean of ratios: passes of 10 and 20 ms against 40 and 20 ms give 30/60
  // = 0.5, where averaging 0.25 and 1.0 would give 0.625.
  state.counters["time_ratio"] = ours_s / theirs_s;
}

// Here to_json() returns a new string just as dump() does, so both sides pay for allocating their
// output.
void BM_WriteRatio(benchmark::State& state) {
  time_ratio(
      state,
      [] {
        std::string out = to_json(curve());
        benchmark::DoNotOptimize(out.data());
      },
      [] {
        std::string s = curve_generic().dump();
        benchmark::DoNotOptimize(s.data());
      });
}
BENCHMARK(BM_WriteRatio)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ReadRatio(benchmark::State& state) {
  const std::string& text = curve_text();
  time_ratio(
      state,
      [&] {
        auto r = read_json<EquityCurve>(text);
        benchmark::DoNotOptimize(r);
      },
      [&] {
        auto j = nlohmann::json::parse(text);
        auto e = j["equity_curve"].get<std::vector<double>>();
        benchmark::DoNotOptimize(e.data());
      });
}
BENCHMARK(BM_ReadRatio)->Unit(benchmark::kMillisecond)->Iterations(4);

// A large flat array of floats (10 M doubles): the typed reader beside the simplest loop that does the same
// work (from_chars between the commas into a vector sized once).
constexpr std::size_t kFloats = 10'000'000;

const std::string& floats_text() {
  static const std::string t = [] {
    std::vector<double> v;
    v.reserve(kFloats);
    double x = 1234.5678;
    for (std::size_t k = 0; k < kFloats; ++k) {
      // Growth of 1.0000001 a step multiplies by about e over 10 M steps, and the added 0 to 0.096
      // varies the digits, so values stay finite. The sign flip below touches the stored value but
      // not x: k = 0 stores about -1234.5679, k = 1 about 1234.5690.
      x = x * 1.0000001 + static_cast<double>(k % 97) * 1e-3;
      v.push_back(k % 5 == 0 ? -x : x);
    }
    return to_json(v);
  }();
  return t;
}

// Accepts just the compact form "[a,b,c]" with no spaces. It checks neither the brackets nor
// from_chars' error code, so it is fit for floats_text() and not for arbitrary input.
std::vector<double> read_floats_minimal(const std::string& text) {
  std::vector<double> out;
  out.reserve(kFloats);
  const char* p = text.data() + 1;
  const char* end = text.data() + text.size() - 1;
  while (p < end) {
    double d = 0;
    // from_chars stops at the comma and the +1 steps over it. For "[1.5,-2]", p starts at index 1
    // and end is 7: 1.5 stops at 4, so p becomes 5; -2 stops at 7, so p becomes 8 and the loop
    // ends.
    p = std::from_chars(p, end, d).ptr + 1;
    out.push_back(d);
  }
  return out;
}

void BM_ReadFloatArray_Ours(benchmark::State& state) {
  const std::string& text = floats_text();
  for (auto _ : state) {
    auto r = read_json<std::vector<double>>(text);
    // The test for a value comes first, so r-> is reached only when the read succeeded. The count
    // catches an array that was read short.
    if (!r || r->size() != kFloats) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFloatArray_Ours)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadFloatArray_MinimalLoop(benchmark::State& state) {
  const std::string& text = floats_text();
  for (auto _ : state) {
    auto v = read_floats_minimal(text);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFloatArray_MinimalLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadFloatArrayRatio(benchmark::State& state) {
  const std::string& text = floats_text();
  time_ratio(
      state,
      [&] {
        auto r = read_json<std::vector<double>>(text);
        benchmark::DoNotOptimize(r);
      },
      [&] {
        auto v = read_floats_minimal(text);
        benchmark::DoNotOptimize(v.data());
      });
}
BENCHMARK(BM_ReadFloatArrayRatio)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zeph

namespace zeph {
namespace {

// The result file's long lists (1 M equity points, timestamps and drawdown points) in the pretty layout: written a
// piece at a time into one reused 1 MiB buffer, beside the same text built token by token through the writer into
// a reused string. Both produce the same bytes; the ratio is what formatting straight into the text saves.
void BM_ResultFilePieces(benchmark::State& state) {
  BacktestResult r;
  const auto bars = bench::make_bars(1'000'000);
  double peak = 0.0;
  // The curve has a starting value ahead of the first bar, so it ends with 1,000,001 entries
  // against 1,000,000 timestamps and drawdown points.
  r.equity_curve.push_back(100000.0);
  for (const auto& b : bars) {
    const double v = 1000.0 * b.close;
    peak = std::max(peak, v);
    r.equity_curve.push_back(v);
    r.equity_curve_timestamps.push_back(b.timestamp);
    // The peak is raised before this line, so the fraction can't be negative: a peak of 120000 and
    // a value of 90000 give 0.25. With positive closes the divisor is already above zero at the
    // first bar.
    r.drawdown_series.push_back({b.timestamp, (peak - v) / peak});
  }
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string piece, whole;
  // The 4096 spare bytes let a piece run somewhat past kPiece without reallocating.
  piece.reserve(kPiece + 4096);
  double pieces_s = 0.0, whole_s = 0.0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Reset for each pass, because it is compared with one whole text below and later multiplied
    // by the number of passes.
    bytes = 0;
    {
      JsonWriter w(piece, JsonLayout::Pretty);
      // The callback counts and empties the buffer where a real caller would write it out, so no
      // disk time enters the figure.
      write_json_in_pieces(w, piece, r, kPiece, [&] {
        bytes += piece.size();
        piece.clear();
      });
      // Adds the tail still in the buffer after the last callback; without it the total would fall
      // short of the whole text.
      bytes += piece.size();
      piece.clear();
    }
    pieces_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    whole.clear();
    {
      JsonWriter w(whole, JsonLayout::Pretty);
      w.value(r);
    }
    whole_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Compares lengths, outside both timed spans.
    if (whole.size() != bytes) state.SkipWithError("different text");
  }
  state.counters["pieces_MB_per_s"] = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / pieces_s / 1e6;
  state.counters["writer_MB_per_s"] = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / whole_s / 1e6;
  // Writer time over pieces time, so above 1 means the pieces are faster, the opposite sense to
  // time_ratio.
  state.counters["ratio_pieces_to_writer"] = whole_s / pieces_s;
}
BENCHMARK(BM_ResultFilePieces)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zeph
