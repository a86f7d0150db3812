// The refusal of a form body on a route that deletes, which names every key of the body, from 10,000 keys to
// 200,000 (a body near the 2 MiB limit), timed per key beside the simplest loop that gathers the same keys (split
// on '&', decode the key, a hash set sized once, first-seen order) in the same run. The time per key should stay flat across
// sizes: the refusal runs on an I/O thread, so a cost that grows with the key count stalls every connection there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "server/extract.h"
#include "support/timing.h"

namespace zeph {
namespace {

constexpr int kRounds = 5;

// `keys` distinct keys of 7 bytes ("k000123=1&"), every 32nd one given again with a percent-escape, so that
// decoding decides what repeats: 200,000 keys come to just under 2 MiB.
std::string form_body(int keys) {
  std::string body;
  body.reserve(static_cast<std::size_t>(keys) * 11);
  for (int k = 0; k < keys; ++k) {
    body += fmt::format("{}k{:06}=1", k ? "&" : "", k);
    if (k % 32 == 0) body += fmt::format("&%6B{:06}=2", k);
  }
  return body;
}

HttpRequest deleting_request(std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.path = "/api/reports/clear-unpinned";
  req.headers.add("Content-Type", "application/x-www-form-urlencoded");
  req.body = std::move(body);
  req.destroys = "deletes every unpinned report";
  return req;
}

// The same keys the simplest way, in the order they first come.
std::vector<std::string> baseline_keys(std::string_view text) {
  const std::size_t pairs = static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1;
  std::unordered_set<std::string> seen;
  seen.reserve(pairs);
  std::vector<std::string> keys;
  keys.reserve(pairs);
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      std::string key = form_decode(pair.substr(0, pair.find('=')));
      if (seen.insert(key).second) keys.push_back(std::move(key));
    }
    start = end + 1;
  }
  return keys;
}

void BM_FormRefusalPerKey(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  const HttpRequest req = deleting_request(form_body(keys));
  if (baseline_keys(req.body).size() != static_cast<std::size_t>(keys)) {
    state.SkipWithError("the body does not hold the keys it was made with");
    return;
  }
  double ours = 0, baseline = 0;
  std::size_t named = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      auto refusal = note_unread_body(req);
      ours += bench::seconds_since(t0);
      if (!refusal || refusal->status != 400) {
        state.SkipWithError("the form body was not refused");
        return;
      }
      named += refusal->text.size();
      t0 = std::chrono::steady_clock::now();
      auto gathered = baseline_keys(req.body);
      baseline += bench::seconds_since(t0);
      benchmark::DoNotOptimize(gathered.data());
    }
  }
  const double runs = static_cast<double>(state.iterations()) * kRounds;
  benchmark::DoNotOptimize(named);
  state.counters["body_kib"] = static_cast<double>(req.body.size()) / 1024.0;
  state.counters["ours_ns_per_key"] = ours / runs / keys * 1e9;
  state.counters["baseline_ns_per_key"] = baseline / runs / keys * 1e9;
  state.counters["ratio_ours_to_baseline"] = ours / baseline;
}
BENCHMARK(BM_FormRefusalPerKey)
    ->Arg(10'000)
    ->Arg(25'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zeph
