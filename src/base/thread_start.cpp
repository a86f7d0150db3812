// The touches every thread runs at its start (see thread_start.h).
#include "base/thread_start.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/test_gate.h"

namespace zeph {
namespace {

// A fixed table: registration runs before main, where nothing should allocate or fail.
constinit std::array<void (*)(), 32> touches{};
constinit std::size_t registered = 0;

}  // namespace

bool on_thread_start(void (*touch)()) noexcept {
  if (registered == touches.size()) std::abort();  // a new file's registration: raise the table's size
  touches[registered++] = touch;
  return true;
}

void thread_started(std::string_view pool) noexcept {
  for (std::size_t i = 0; i < registered; ++i) touches[i]();
  // The gate's name made without allocating: this runs before the thread may allocate anything.
  char gate[64];
  const int n = std::snprintf(gate, sizeof gate, "thread-started-%.*s", static_cast<int>(pool.size()), pool.data());
  try {
    (void)test_gate_closed(std::string_view(gate, static_cast<std::size_t>(std::clamp(n, 0, int{sizeof gate} - 1))));
  } catch (const std::exception&) {  // a count a test may miss, never a thread that cannot start
  }
}

}  // namespace zeph
