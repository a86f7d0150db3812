// The touches every thread runs at its start (see thread_start.h).
#include "base/thread_start.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "base/files.h"
#include "base/memory_reserve.h"
#include "base/test_gate.h"

namespace zeph {
namespace {

// A fixed table: registration runs before main, where nothing should allocate or fail.
constinit std::array<void (*)(), 32> touches{};
constinit std::size_t registered = 0;

}  // namespace

namespace detail {

unsigned make_thread_key(void (*release)(void*)) {
  pthread_key_t key;
  if (const int e = ::pthread_key_create(&key, release); e != 0)
    throw std::system_error(e, std::generic_category(), "pthread_key_create");
  return key;
}

bool set_thread_value(unsigned key, void* value) noexcept { return ::pthread_setspecific(key, value) == 0; }

}  // namespace detail

bool on_thread_start(void (*touch)()) noexcept {
  if (registered == touches.size()) std::abort();  // a new file's registration: raise the table's size
  touches[registered++] = touch;
  return true;
}

bool thread_started(std::string_view pool) noexcept {
  thread_local bool made = false;  // trivially destructible: registers nothing
  if (made) return true;
  try {
    for (std::size_t i = 0; i < registered; ++i) touches[i]();
  } catch (const std::exception&) {  // out of memory, or no key left: the thread does no work
    return false;
  }
  made = true;
  // The gate's name made without allocating: this runs before the thread may allocate anything. A start counts as
  // one only once the thread knows its stack, which a test could not see otherwise: a thread that learnt it later
  // would ask the system for memory when memory is short (memory_reserve.h).
  char gate[64];
  const int n =
      std::snprintf(gate, sizeof gate, "%s-%.*s", thread_knows_its_stack() ? "thread-started" : "thread-stack-unknown",
                    static_cast<int>(pool.size()), pool.data());
  try {
    (void)test_gate_closed(std::string_view(gate, static_cast<std::size_t>(std::clamp(n, 0, int{sizeof gate} - 1))));
  } catch (const std::exception&) {  // a count a test may miss, never a thread that cannot start
  }
  return true;
}

void refuse_injected_start(std::string_view pool) {
  if (const auto fault = injected_fault("start", pool))
    throw std::system_error(*fault, std::generic_category(), "thread start");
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
