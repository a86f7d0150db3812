// JSON objects: a store-like list of many small records and one object of many keys, parsed into the generic tree
// (every key checked against the others of its object), beside nlohmann's parse() of the same text.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.h"

namespace zeph {
namespace {

// 50,000 records of 20 keys each, as a store file holds them.
const std::string& records_text() {
  static const std::string t = [] {
    std::string s = "[";
    for (int r = 0; r < 50'000; ++r) {
      s += r ? ",{" : "{";
      for (int k = 0; k < 20; ++k) s += fmt::format("{}\"field_{}\":{}", k ? "," : "", k, r * 20 + k);
      s += '}';
    }
    s += ']';
    return s;
  }();
  return t;
}

// One object of 200,000 keys (a map keyed by timestamp).
const std::string& wide_text() {
  static const std::string t = [] {
    std::string s = "{";
    for (int k = 0; k < 200'000; ++k) s += fmt::format("{}\"{}\":{}", k ? "," : "", 1'600'000'000 + 60 * k, k);
    s += '}';
    return s;
  }();
  return t;
}

void parse_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = parse_json(text);
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_library(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseRecords_Ours(benchmark::State& state) { parse_ours(state, records_text()); }
BENCHMARK(BM_ParseRecords_Ours)->Unit(benchmark::kMillisecond);
// The baseline: the library's own parser over the same text.
void BM_ParseRecords_NlohmannParse(benchmark::State& state) { parse_library(state, records_text()); }
BENCHMARK(BM_ParseRecords_NlohmannParse)->Unit(benchmark::kMillisecond);
void BM_ParseWideObject_Ours(benchmark::State& state) { parse_ours(state, wide_text()); }
BENCHMARK(BM_ParseWideObject_Ours)->Unit(benchmark::kMillisecond);
void BM_ParseWideObject_NlohmannParse(benchmark::State& state) { parse_library(state, wide_text()); }
BENCHMARK(BM_ParseWideObject_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zeph
