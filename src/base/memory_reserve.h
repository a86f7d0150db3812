// Memory held back for the moment an allocation fails, so that the work which ran out can unwind and be answered.
#pragma once

#include <cstddef>

namespace zeph {

// Unwinding allocates too: nlohmann::json's destructor moves a container's members into a vector before freeing
// them, and an allocation that fails in a destructor ends the process. So a region of address space is held for
// it: an allocation that fails while its thread unwinds (or reports a failure from a catch) is served from the
// region, which no other work can take, however many requests run out at once; one that fails elsewhere throws
// std::bad_alloc and its work stops. The region is reused once every block served from it is freed (the failed
// work has unwound). Takes the region when none is held (at start, and at each request's start after a failed
// attempt); costs one atomic load otherwise.
void hold_memory_reserve() noexcept;

// The region's size: room for the members of a few million JSON values on their way out, for several requests at
// once. Mapped without being touched, so it costs address space, not memory, until a failure uses it.
inline constexpr std::size_t kMemoryReserveBytes = std::size_t{64} << 20;

// For allocators of our own that do not go through operator new: fails as a failed operator new outside unwinding.
[[noreturn]] void out_of_memory();

// For the program's operator new (base/program_allocator.h) once malloc has failed: a block of the region when
// this thread unwinds or answers a failure and the region has room; nullptr otherwise.
void* allocate_from_reserve(std::size_t bytes) noexcept;
// For the program's operator delete: true when p came from the region (it is then taken back, not freed).
bool return_to_reserve(void* p) noexcept;

// Bytes of the region served and not yet whole again (0 once every block served from it is freed).
std::size_t memory_reserve_in_use() noexcept;
// The most bytes of the region served at once since the last call: what one failure's unwinding or one freeing
// took of it, for the tests and measurements that size the region.
std::size_t memory_reserve_high_water() noexcept;

// True when `p` lies in the calling thread's stack. Freeing a JSON value fills a vector on its thread's stack
// (base/json_allocator.h), which may then take memory from the region as unwinding does. Each thread learns its
// stack when it starts (thread_started, which the starts of base/thread_start.h run first; the process's first
// thread in learn_thread_stack), without allocating later, when memory is short; a thread that did not is asked then.
bool on_this_threads_stack(const void* p) noexcept;
// Learns the calling thread's stack now; false when the system has no memory for asking.
bool learn_thread_stack() noexcept;
// Whether the calling thread knows its stack already; never asks. A thread started as every thread should be
// (base/thread_start.h) does from its start on.
bool thread_knows_its_stack() noexcept;

}  // namespace zeph
