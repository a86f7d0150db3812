// Storage for the per-bar curves of dashboard documents. Every run writes two curves of one point per bar, and
// filling fresh 4 KiB pages runs at a fraction of a GB/s here, so large blocks are huge-page backed and the blocks
// of documents that were dropped are kept for the next run of the same length instead of being handed back.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <span>

namespace zeph {

// Blocks below this size come from the ordinary heap.
inline constexpr std::size_t kPooledCurveBytes = std::size_t{1} << 20;
// At most this much idle memory is kept for reuse; the rest is released at once.
inline constexpr std::size_t kCurvePoolLimitBytes = std::size_t{1} << 30;

void* acquire_curve_block(std::size_t bytes);
void release_curve_block(void* p, std::size_t bytes) noexcept;
// Idle bytes held for reuse (for tests and diagnostics).
std::size_t idle_curve_bytes() noexcept;

template <class T>
struct CurveAllocator {
  using value_type = T;

  CurveAllocator() noexcept = default;
  template <class U>
  CurveAllocator(const CurveAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(acquire_curve_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { release_curve_block(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const CurveAllocator<U>&) const noexcept {
    return true;
  }
};

// Uninitialised room of n values from the curve blocks for the length of one run; given back (for the next run of
// the same length) when it goes.
template <class T>
class CurveScratch {
 public:
  explicit CurveScratch(std::size_t n) : n_(n), p_(n == 0 ? nullptr : CurveAllocator<T>().allocate(n)) {}
  ~CurveScratch() {
    if (p_ != nullptr) CurveAllocator<T>().deallocate(p_, n_);
  }
  CurveScratch(const CurveScratch&) = delete;
  CurveScratch& operator=(const CurveScratch&) = delete;

  std::span<T> span() const { return {p_, n_}; }

 private:
  std::size_t n_;
  T* p_;
};

}  // namespace zeph
