// The touches every thread runs at its start (see thread_start.h).
#include "base/thread_start.h"

#include <array>
#include <cstdlib>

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

void thread_started() noexcept {
  for (std::size_t i = 0; i < registered; ++i) touches[i]();
}

}  // namespace zeph
