// The reserve behind out-of-memory answers (see memory_reserve.h).
#include "base/memory_reserve.h"

#include "base/thread_start.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

namespace zeph {
namespace {

constexpr std::size_t kReserveBytes = kMemoryReserveBytes;
constexpr std::size_t kAlign = alignof(std::max_align_t);

std::atomic<char*> region{nullptr};
// Blocks are cut from the front and never reused one by one: the whole region is reused once all are freed.
std::mutex cut_mu;
std::size_t used = 0;
std::size_t live = 0;
std::size_t high_water = 0;

// The calling thread's stack, [low, high): plain pointers, which register nothing when the thread ends.
thread_local const char* stack_low = nullptr;
thread_local const char* stack_high = nullptr;

void learn_stack_at_start() {
  if (!learn_thread_stack()) throw std::bad_alloc();
}
[[maybe_unused]] const bool learns_at_start = on_thread_start(&learn_stack_at_start);

}  // namespace

bool learn_thread_stack() noexcept {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return false;  // its only failure here: no memory
  void* low = nullptr;
  std::size_t size = 0;
  const bool known = ::pthread_attr_getstack(&attr, &low, &size) == 0;
  ::pthread_attr_destroy(&attr);
  if (!known) return false;
  stack_low = static_cast<const char*>(low);
  stack_high = stack_low + size;
  return true;
}

bool on_this_threads_stack(const void* p) noexcept {
  if (stack_high == nullptr && !learn_thread_stack()) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return at >= reinterpret_cast<std::uintptr_t>(stack_low) && at < reinterpret_cast<std::uintptr_t>(stack_high);
}

bool thread_knows_its_stack() noexcept { return stack_high != nullptr; }

std::size_t memory_reserve_in_use() noexcept {
  std::lock_guard lock(cut_mu);
  return used;
}

std::size_t memory_reserve_high_water() noexcept {
  std::lock_guard lock(cut_mu);
  return std::exchange(high_water, used);
}

void hold_memory_reserve() noexcept {
  if (region.load(std::memory_order_relaxed) != nullptr) return;
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (region.load() != nullptr) return;
  void* mapped = ::mmap(nullptr, kReserveBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
  if (mapped == MAP_FAILED) return;  // address space is still short: the next request tries again
  region.store(static_cast<char*>(mapped));
}

void out_of_memory() { throw std::bad_alloc(); }

void* allocate_from_reserve(std::size_t bytes) noexcept {
  char* base = region.load();
  if (base == nullptr) return nullptr;
  // Elsewhere a failed allocation stops its work; here it would end the process (a destructor, or the catch that
  // puts the failure into words and meets it again).
  if (std::uncaught_exceptions() == 0 && std::current_exception() == nullptr) return nullptr;
  const std::size_t size = (bytes + kAlign - 1) / kAlign * kAlign;
  std::lock_guard lock(cut_mu);
  if (size > kReserveBytes - used) return nullptr;
  void* p = base + used;
  used += size;
  high_water = std::max(high_water, used);
  ++live;
  return p;
}

bool return_to_reserve(void* p) noexcept {
  char* base = region.load(std::memory_order_relaxed);
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto begin = reinterpret_cast<std::uintptr_t>(base);
  if (base == nullptr || at < begin || at >= begin + kReserveBytes) return false;
  std::lock_guard lock(cut_mu);
  if (--live == 0) {
    // Every failure it served has unwound: the region is whole again, and its pages go back to the system.
    ::madvise(base, used, MADV_DONTNEED);
    used = 0;
  }
  return true;
}

}  // namespace zeph
