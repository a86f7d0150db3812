// Synthetic data shared by the benchmarks: a deterministic random walk of bars and feature columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeph::bench {

struct SyntheticBar {
  std::int64_t timestamp;
  double open, high, low, close, volume;
};

// n bars one minute apart from 2020-01-01, a seeded random walk around 100.
std::vector<SyntheticBar> make_bars(std::size_t n, std::uint64_t seed = 1);
// The same bars as CSV text with a header row and `extra_columns` feature columns f0..fk.
std::string make_bar_csv(std::size_t n, std::size_t extra_columns = 0, std::uint64_t seed = 1);

}  // namespace zeph::bench
