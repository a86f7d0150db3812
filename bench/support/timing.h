// Wall-clock helpers shared by the benchmarks that time several loops within one iteration.
#pragma once

#include <chrono>

namespace zeph::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace zeph::bench
