// This process's memory as the kernel counts it, for benchmarks that report peak growth beside their timings.
#pragma once

#include <cstdint>

namespace zeph::bench {

// A "Key:" line of /proc/self/status in KiB (VmRSS:, VmHWM:); 0 when unreadable.
std::uint64_t status_kib(const char* key);
// Gives freed memory back to the system and resets the peak (VmHWM) to the current size, so the next peak read
// is what follows alone.
void reset_peak_memory();

}  // namespace zeph::bench
