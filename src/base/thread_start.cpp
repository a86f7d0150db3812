// The touches every thread runs at its start (see thread_start.h).
#include "base/thread_start.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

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

bool thread_started(std::string_view pool) noexcept {
  thread_local bool made = false;  // trivially destructible: registers nothing
  if (made) return true;
  {
    // The touches' registrations take a few bytes each from this thread's heap. Room for all of them, had and given
    // back first, stays with the heap (far below the size it would hand back to the system), so none can fail; one
    // thread at a time, so that a pool's threads starting together do not take each other's room.
    static constinit std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    void* room = std::malloc(16 * 1024);
    if (room == nullptr) return false;
    asm volatile("" : : "r"(room) : "memory");  // a block that nothing uses would not be asked for at all
    std::free(room);
    for (std::size_t i = 0; i < registered; ++i) touches[i]();
    made = true;
  }
  // The gate's name made without allocating: this runs before the thread may allocate anything.
  char gate[64];
  const int n = std::snprintf(gate, sizeof gate, "thread-started-%.*s", static_cast<int>(pool.size()), pool.data());
  try {
    (void)test_gate_closed(std::string_view(gate, static_cast<std::size_t>(std::clamp(n, 0, int{sizeof gate} - 1))));
  } catch (const std::exception&) {  // a count a test may miss, never a thread that cannot start
  }
  return true;
}

void ThreadStarts::report(bool made) noexcept {
  std::lock_guard lock(mu_);
  ++reports_;
  failed_ = failed_ || !made;
  reported_.notify_all();
}

bool ThreadStarts::all_made(std::size_t count) noexcept {
  std::unique_lock lock(mu_);
  reported_.wait(lock, [&] { return reports_ >= count; });
  return !failed_;
}

}  // namespace zeph
