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

// Asks for huge pages on a block the ordinary allocator gave: the whole pages it spans are advised, before the
// caller first touches them. For a process-wide `operator new` that applies the policy to every large block (the
// vectors of a run, the result, the text) without changing their types. Does nothing for small blocks, under
// the sanitizers, or where the system gives no huge pages on request.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// The size of the huge pages the mappings ask for.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Maps the pages of [p, p + bytes) of a buffer from allocate_large (at least kLargeBufferBytes) now, writable, so
// that the first writes there fault nothing: the kernel clears a fresh huge page on its first touch, which a thread
// with nothing else to do can take on ahead of the one that will write. The contents are unchanged. Advice only:
// nothing happens for small buffers, under the sanitizers, or on a kernel without the request.
void populate_large(void* p, std::size_t bytes) noexcept;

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
    return static_cast<T*>(allocate_large(n * sizeof(T), kAlign));
  }
  void deallocate(T* p, std::size_t n) noexcept { deallocate_large(p, n * sizeof(T), kAlign); }

  template <class U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }

 private:
  // Whole cache lines: the heap only promises 16 bytes, and a vector kernel whose every load straddles two lines
  // runs up to an eighth slower than on the same rows aligned.
  static constexpr std::size_t kAlign = alignof(T) > 64 ? alignof(T) : 64;
};

}  // namespace zeph
