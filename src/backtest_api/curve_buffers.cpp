/*
 * Hands out and takes back raw memory, with the byte count alone choosing the route: small
 * requests use operator new, larger ones a mutex-guarded list of idle blocks backed by
 * aligned_alloc. A release must therefore pass the same count as its acquire, or the block reaches
 * the wrong deallocator or is listed under a wrong size.
 */
#include "backtest_api/curve_buffers.h"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "base/memory_reserve.h"

namespace zeph {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Rounds up to whole 2 MiB units, as aligned_alloc is given that alignment; 3 MiB becomes 4 MiB,
// so requests for either can reuse the same block.
std::size_t block_size(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

struct Pool {
  std::mutex mu;
  std::vector<std::pair<void*, std::size_t>> idle;
  std::size_t idle_bytes = 0;
};

// Never destroyed: documents held by other static objects may release their blocks during exit.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void* acquire_curve_block(std::size_t bytes) {
  if (bytes < kPooledCurveBytes) return ::operator new(bytes == 0 ? 1 : bytes);
  const std::size_t size = block_size(bytes);
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    for (auto it = p.idle.begin(); it != p.idle.end(); ++it) {
      // Only an exact rounded size matches; a reused block still holds its old contents.
      if (it->second != size) continue;
      void* block = it->first;
      p.idle_bytes -= size;
      p.idle.erase(it);
      return block;
    }
  }
  void* block = std::aligned_alloc(kHugePage, size);
  if (block == nullptr) out_of_memory();
  ::madvise(block, size, MADV_HUGEPAGE);  // advice only: without huge pages the block still works
  return block;
}

void release_curve_block(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kPooledCurveBytes) return ::operator delete(block);
  const std::size_t size = block_size(bytes);
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    if (p.idle_bytes + size <= kCurvePoolLimitBytes) {
      try {
        // Listed before it is counted, so a throwing emplace_back leaves idle_bytes correct.
        p.idle.emplace_back(block, size);
        p.idle_bytes += size;
        return;
      } catch (...) {
        // No room to remember it: release it below.
      }
    }
  }
  std::free(block);
}

std::size_t idle_curve_bytes() noexcept {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.idle_bytes;
}

}  // namespace zeph
