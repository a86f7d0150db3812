// Huge-page backed storage for large buffers, with the ordinary allocator as the fallback.
#include "base/large_buffer.h"

#include <sys/mman.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "base/memory_reserve.h"

namespace zeph {
namespace {

constexpr std::size_t kHugePage = kHugePageBytes;

std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

// Sanitizer builds keep every buffer on the ordinary allocator, where the sanitizer can watch it. g++ says it
// sanitizes with a macro, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZEPH_LARGE_BUFFERS_MAPPED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEPH_LARGE_BUFFERS_MAPPED 0
#endif
#endif
#if !defined(ZEPH_LARGE_BUFFERS_MAPPED)
#define ZEPH_LARGE_BUFFERS_MAPPED 1
#endif

void* allocate_large(std::size_t bytes, std::size_t align) {
  if (ZEPH_LARGE_BUFFERS_MAPPED && bytes >= kLargeBufferBytes) {
    // Over-map by one huge page so that an aligned run of whole huge pages fits, then return the slack: the
    // kernel can only back 2 MiB-aligned ranges with huge pages.
    const std::size_t size = mapped_size(bytes);
    void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw != MAP_FAILED) {
      const auto base = reinterpret_cast<std::uintptr_t>(raw);
      const auto aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
      if (aligned > base) ::munmap(raw, aligned - base);
      const std::size_t tail = (base + size + kHugePage) - (aligned + size);
      if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
      // Advice only: without huge pages the range stays ordinary memory.
      ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
      return reinterpret_cast<void*>(aligned);
    }
    // deallocate_large unmaps every buffer of this size, so none may come from the heap instead.
    out_of_memory();
  }
  if (align <= alignof(std::max_align_t)) {
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  } else if (void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align)) {
    return p;
  }
  out_of_memory();
}

void deallocate_large(void* p, std::size_t bytes, std::size_t) noexcept {
  if (p == nullptr) return;
  if (ZEPH_LARGE_BUFFERS_MAPPED && bytes >= kLargeBufferBytes) {
    ::munmap(p, mapped_size(bytes));
    return;
  }
  std::free(p);
}

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
  if (!ZEPH_LARGE_BUFFERS_MAPPED || p == nullptr || bytes < kLargeBufferBytes) return;
  // The kernel backs only whole 2 MiB-aligned ranges with huge pages; the advice covers the pages of the block
  // and the kernel picks those ranges inside it.
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(p) + bytes;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void populate_large(void* p, std::size_t bytes) noexcept {
#if defined(MADV_POPULATE_WRITE)
  if (!ZEPH_LARGE_BUFFERS_MAPPED || p == nullptr || bytes == 0) return;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(p) + bytes;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace zeph
