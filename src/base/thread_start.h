// Per-thread state made when a thread starts, before its work can meet a memory cap; and pools started whole.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace zeph {

// A thread's own T, made at its first use and destroyed when the thread ends. A `thread_local` with a destructor
// has glibc allocate to register that destructor, and glibc ends the process when that allocation fails: this
// registers nothing with the C++ runtime (the value's pointer is a plain thread-local, its destruction a
// pthread key's), so a thread that cannot have its T gets std::bad_alloc, as from any other allocation. `Tag` tells
// apart two values of one type (a type of the file's own: values of one Tag are one value).
namespace detail {
// A key whose destructor is `release`; std::system_error when the system has no key left.
unsigned make_thread_key(void (*release)(void*));
// The thread's value under `key`; false (nothing set) when the system has no memory for it.
bool set_thread_value(unsigned key, void* value) noexcept;
template <class T, class Tag>
struct ThreadOwn {
  static inline thread_local T* mine = nullptr;
  static void release(void* p) noexcept {
    mine = nullptr;
    delete static_cast<T*>(p);
  }
};
}  // namespace detail

template <class T, class Tag = T>
T& thread_own() {
  using Own = detail::ThreadOwn<T, Tag>;
  if (Own::mine != nullptr) [[likely]]
    return *Own::mine;
  static const unsigned key = detail::make_thread_key(&Own::release);
  auto made = std::make_unique<T>();
  if (!detail::set_thread_value(key, made.get())) throw std::bad_alloc();
  Own::mine = made.release();
  return *Own::mine;
}

// The per-thread state every thread of the server needs is made when the thread starts, before its work can meet a
// memory cap: each file with such state registers a function that makes it (thread_own; from a static initialiser:
// registration is not thread-safe), and every thread that runs work calls thread_started() first. It returns false
// when the memory for that cannot be had: the thread must then do no work. Once a thread's state is made, later
// calls cost the test of a flag. `pool` names the thread's pool ("io", "blocking"…): a test counts each pool's
// starts at the test gate "thread-started-<pool>" (see test_gate_closed), so a pool whose threads skip this is seen.
bool on_thread_start(void (*make)()) noexcept;
bool thread_started(std::string_view pool) noexcept;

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

// Test-only: the fault line "start <pool> EAGAIN" (files.h) makes the start of a thread of that pool fail as a
// memory cap makes it fail, with std::system_error.
void refuse_injected_start(std::string_view pool);

// Every other thread of the program starts here: one thread named `pool` (its gate "thread-started-<pool>"),
// running body() once it has made its per-thread state, as a pool's threads do. Returns once the thread has made
// it, so that a thread without memory for it fails its start, where its starter handles a thread that cannot start,
// never later, in a destructor. A thread that cannot start throws std::system_error, as std::thread does; one that
// cannot make its state has ended, is joined, and std::bad_alloc is thrown.
template <class Body>
std::thread start_thread(std::string_view pool, Body body) {
  refuse_injected_start(pool);
  auto starts = std::make_shared<ThreadStarts>();
  // A thread without its state hands its work back unrun, to be destroyed here: the destructors of what the work
  // holds (a job's slot, a pending answer) may need that state as much as the work would.
  std::optional<Body> unrun;
  std::thread thread([starts, pool, &unrun, body = std::move(body)]() mutable {
    const bool made = thread_started(pool);
    if (!made) {
      try {
        unrun.emplace(std::move(body));
      } catch (...) {  // a move that throws: the work is destroyed with the thread instead
      }
    }
    starts->report(made);
    if (made) body();
  });
  if (!starts->all_made(1)) {
    thread.join();
    throw std::bad_alloc();
  }
  return thread;
}

// start_thread for a thread nobody joins: detached once it has made its state.
template <class Body>
void start_detached_thread(std::string_view pool, Body body) {
  start_thread(pool, std::move(body)).detach();
}

}  // namespace zeph
