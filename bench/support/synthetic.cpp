/*
 * Turns a seed into a repeatable random walk of bars, and those bars into CSV text. The generator
 * state is passed by reference and advances with every draw, so adding or reordering draws changes
 * the values that follow.
 */
#include "support/synthetic.h"

#include <cmath>
#include <cstdio>

namespace zeph::bench {
namespace {
// splitmix64: tiny, deterministic, good enough for synthetic prices.
std::uint64_t next(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53: the result is in
// [0, 1).
double unit(std::uint64_t& s) { return (next(s) >> 11) * (1.0 / 9007199254740992.0); }
}  // namespace

std::vector<SyntheticBar> make_bars(std::size_t n, std::uint64_t seed) {
  std::vector<SyntheticBar> bars;
  bars.reserve(n);
  double price = 100.0;
  std::int64_t ts = 1577836800;
  for (std::size_t i = 0; i < n; ++i) {
    double open = price;
    // A step of at most 0.5% either way: from 100, the close lands between 99.5 and 100.5. The
    // floor of 1 keeps prices positive.
    double close = std::max(1.0, open * (1.0 + (unit(seed) - 0.5) * 0.01));
    double high = std::max(open, close) * (1.0 + unit(seed) * 0.003);
    double low = std::min(open, close) * (1.0 - unit(seed) * 0.003);
    bars.push_back({ts, open, high, low, close, 1000.0 + std::floor(unit(seed) * 1000.0)});
    price = close;
    ts += 60;
  }
  return bars;
}

std::string make_bar_csv(std::size_t n, std::size_t extra_columns, std::uint64_t seed) {
  auto bars = make_bars(n, seed);
  std::string out = "timestamp,open,high,low,close,volume";
  for (std::size_t c = 0; c < extra_columns; ++c) out += ",f" + std::to_string(c);
  out += '\n';
  char buf[256];
  // A state apart from the one the bars used, so the columns do not repeat the price draws.
  std::uint64_t s = seed ^ 0xABCDEF;
  for (const auto& b : bars) {
    int len = std::snprintf(buf, sizeof buf, "%lld,%.4f,%.4f,%.4f,%.4f,%.0f", static_cast<long long>(b.timestamp),
                            b.open, b.high, b.low, b.close, b.volume);
    out.append(buf, static_cast<std::size_t>(len));
    for (std::size_t c = 0; c < extra_columns; ++c) {
      len = std::snprintf(buf, sizeof buf, ",%.6f", unit(s) * 2.0 - 1.0);
      out.append(buf, static_cast<std::size_t>(len));
    }
    out += '\n';
  }
  return out;
}

}  // namespace zeph::bench
