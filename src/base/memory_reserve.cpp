// The reserve behind out-of-memory answers (see memory_reserve.h).
#include "base/memory_reserve.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace zeph {
namespace {

// Room for unwinding a failed request: the members of a few million JSON values on their way out. Never touched, so
// it costs address space and commit charge, not memory.
constexpr std::size_t kReserveBytes = std::size_t{64} << 20;

std::atomic<void*> reserve{nullptr};

void give_back() noexcept {
  if (void* held = reserve.exchange(nullptr)) std::free(held);
}

void on_failed_allocation() {
  give_back();
  throw std::bad_alloc();
}

}  // namespace

void hold_memory_reserve() noexcept {
  if (reserve.load(std::memory_order_relaxed) != nullptr) return;
  void* block = std::malloc(kReserveBytes);
  if (block == nullptr) return;  // memory is still short: the next request tries again
  void* none = nullptr;
  if (!reserve.compare_exchange_strong(none, block)) {
    std::free(block);
    return;
  }
  std::set_new_handler(on_failed_allocation);
}

void out_of_memory() {
  give_back();
  throw std::bad_alloc();
}

}  // namespace zeph
