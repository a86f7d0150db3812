// One policy for large buffers (bars, feature columns, signals, curves, result text): above a few MiB they come
// from an aligned mapping that asks for transparent huge pages before anything touches it. Filling fresh 4 KiB
// pages runs at a fraction of a GB/s here; huge pages fill some thirty times faster. Below the threshold, or
// when the system gives no huge pages, the ordinary allocator serves and nothing changes but speed.
#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace zeph {

// Buffers at least this large are asked to be huge-page backed.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;

// Raw storage: `bytes` aligned to `align` (at most the huge-page size). Free with the same byte count.
void* allocate_large(std::size_t bytes, std::size_t align);
void deallocate_large(void* p, std::size_t bytes, std::size_t align) noexcept;

// The same request for every large heap block of the process (the vectors of a run, the result, the text):
// when the system gives huge pages only on request, the program re-executes itself once with glibc's
// "glibc.malloc.hugetlb=1" tunable, which makes malloc ask for them. Call first thing in main; it returns
// normally when there is nothing to do or the re-execution is not possible, and the environment the program
// sees (and passes on) afterwards is the one it was started with.
void request_huge_pages_process_wide(char** argv) noexcept;

// A standard allocator over allocate_large, so std::vector<T, LargeBufferAllocator<T>> gets the policy without
// any other change. Stateless: every instance is interchangeable.
template <class T>
struct LargeBufferAllocator {
  using value_type = T;

  LargeBufferAllocator() noexcept = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_large(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { deallocate_large(p, n * sizeof(T), alignof(T)); }

  template <class U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace zeph
