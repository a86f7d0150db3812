// Per-thread state made when a thread starts, before its work can meet a memory cap; and pools started whole.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

namespace zeph {

// glibc allocates when a thread first uses a `thread_local` that has a destructor, and ends the process if that
// allocation fails. So each file with such a variable registers a function that touches it (from a static
// initialiser: registration is not thread-safe), and every thread that runs work calls thread_started() first. It
// returns false, having touched nothing, when the memory for that cannot be had: the thread must then do no work.
// Once a thread's state is made, later calls cost the test of a flag. `pool` names the thread's pool ("io",
// "blocking"…): a test counts each pool's starts at the test gate "thread-started-<pool>" (see test_gate_closed), so
// a pool whose threads skip this is seen.
bool on_thread_start(void (*touch)()) noexcept;
bool thread_started(std::string_view pool) noexcept;

// For a touch function: naming a thread's copy of a variable makes it (and registers its destructor).
template <class... T>
void touch_thread_locals(T&... vars) noexcept {
  (..., [](const void* p) { asm volatile("" : : "r"(p) : "memory"); }(&vars));
}

// What the threads of one start_threads call tell it: whether each could make its per-thread state.
class ThreadStarts {
 public:
  void report(bool made) noexcept;
  // Waits for `count` reports; false when any thread could not make its state.
  bool all_made(std::size_t count) noexcept;

 private:
  std::mutex mu_;
  std::condition_variable reported_;
  std::size_t reports_ = 0;
  bool failed_ = false;
};

// Starts `count` threads of the pool `pool` into `threads`, the i-th running make(i)() once it has made its
// per-thread state. A pool
// starts whole or not at all: when a thread cannot start (its stack is memory too) or cannot make its state, `stop`
// makes the ones already started end, they are joined, and the failure is thrown as memory that runs out
// (std::bad_alloc for the state). It never leaves a joinable thread to be destroyed, which would end the process.
template <class Make, class Stop>
void start_threads(std::string_view pool, std::vector<std::thread>& threads, std::size_t count, const Make& make,
                   const Stop& stop) {
  const std::size_t before = threads.size();
  const auto undo = [&] {
    stop();
    for (std::size_t i = before; i < threads.size(); ++i) threads[i].join();
    threads.erase(threads.begin() + static_cast<std::ptrdiff_t>(before), threads.end());
  };
  std::shared_ptr<ThreadStarts> starts;
  try {
    starts = std::make_shared<ThreadStarts>();
    threads.reserve(before + count);
    for (std::size_t i = 0; i < count; ++i)
      threads.emplace_back([starts, pool, body = make(i)]() mutable {
        const bool made = thread_started(pool);
        starts->report(made);
        if (made) body();
      });
  } catch (...) {
    undo();
    throw;
  }
  if (!starts->all_made(count)) {
    undo();
    throw std::bad_alloc();
  }
}

}  // namespace zeph
