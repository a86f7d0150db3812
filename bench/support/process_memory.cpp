/*
 * Reads counters from /proc/self/status and resets the peak through /proc/self/clear_refs; a
 * caller resets, runs its work, then reads the peak.
 */
#include "support/process_memory.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zeph::bench {

std::uint64_t status_kib(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::uint64_t v = 0;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, key, n) == 0) v = std::strtoull(line + n, nullptr, 10);
  std::fclose(f);
  return v;
}

void reset_peak_memory() {
  ::malloc_trim(0);
  // The trim comes first because the new peak starts from what is still resident.
  if (std::FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", c);
    std::fclose(c);
  }
}

}  // namespace zeph::bench
