// JSON speed: writing a 1,000,000-point equity curve beside nlohmann's dump() of the same values, and reading
// it back through the typed reader beside nlohmann's parse().
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "support/synthetic.h"

namespace zeph {

struct EquityCurve {
  std::vector<double> equity_curve;
  std::vector<std::int64_t> equity_curve_timestamps;
};
template <>
struct JsonRecord<EquityCurve> {
  static constexpr std::string_view name = "EquityCurve";
  static constexpr auto fields = std::make_tuple(json_field("equity_curve", &EquityCurve::equity_curve),
                                                 json_field("equity_curve_timestamps", &EquityCurve::equity_curve_timestamps));
};

namespace {

constexpr std::size_t kPoints = 1'000'000;

const EquityCurve& curve() {
  static const EquityCurve c = [] {
    EquityCurve e;
    auto bars = bench::make_bars(kPoints);
    e.equity_curve.reserve(kPoints);
    e.equity_curve_timestamps.reserve(kPoints);
    double equity = 100000.0;
    for (const auto& b : bars) {
      equity *= b.close / b.open;
      e.equity_curve.push_back(equity);
      e.equity_curve_timestamps.push_back(b.timestamp);
    }
    return e;
  }();
  return c;
}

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
    out.clear();
    JsonWriter w(out);
    w.value(curve());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteEquityCurve_Ours)->Unit(benchmark::kMillisecond);

// The baseline: the library's own serialiser over the same values.
void BM_WriteEquityCurve_NlohmannDump(benchmark::State& state) {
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
  state.counters["time_ratio"] = ours_s / theirs_s;
}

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

}  // namespace
}  // namespace zeph
