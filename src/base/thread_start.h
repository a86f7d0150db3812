// Per-thread state made when a thread starts, before its work can meet a memory cap.
#pragma once

#include <string_view>

namespace zeph {

// glibc allocates when a thread first uses a `thread_local` that has a destructor, and ends the process if that
// allocation fails. So each file with such a variable registers a function that touches it (from a static
// initialiser: registration is not thread-safe), and every thread that runs work calls thread_started() first.
// `pool` names the thread's pool ("io", "blocking"…): a test counts each pool's starts at the test gate
// "thread-started-<pool>" (see test_gate_closed), so a pool whose threads skip this is seen.
bool on_thread_start(void (*touch)()) noexcept;
void thread_started(std::string_view pool) noexcept;

// For a touch function: naming a thread's copy of a variable makes it (and registers its destructor).
template <class... T>
void touch_thread_locals(T&... vars) noexcept {
  (..., [](const void* p) { asm volatile("" : : "r"(p) : "memory"); }(&vars));
}

}  // namespace zeph
