// Huge-page backed storage for large buffers, with the ordinary allocator as the fallback.
#include "base/large_buffer.h"

#include <sys/mman.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zeph {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

// Sanitizer builds keep every buffer on the ordinary allocator, where the sanitizer can watch it.
#if defined(__SANITIZE_ADDRESS__)
#define ZEPH_LARGE_BUFFERS_MAPPED 0
#else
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
    throw std::bad_alloc();
  }
  if (align <= alignof(std::max_align_t)) {
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  } else if (void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align)) {
    return p;
  }
  throw std::bad_alloc();
}

void deallocate_large(void* p, std::size_t bytes, std::size_t) noexcept {
  if (p == nullptr) return;
  if (ZEPH_LARGE_BUFFERS_MAPPED && bytes >= kLargeBufferBytes) {
    ::munmap(p, mapped_size(bytes));
    return;
  }
  std::free(p);
}

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kHugeTunable = "glibc.malloc.hugetlb=1";
// Set only between the re-execution and its start: the caller's own tunables, or "-" when it had none.
constexpr const char* kSavedTunables = "ZEPH_SAVED_GLIBC_TUNABLES";

// Whether transparent huge pages are given on request only ("madvise"): with "always" every process has them,
// with "never" no request helps.
bool huge_pages_on_request() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  if (!std::getline(f, line)) return false;
  return line.find("[madvise]") != std::string::npos;
}

void restore_tunables(const char* saved) {
  if (std::string(saved) == "-")
    ::unsetenv(kTunables);
  else
    ::setenv(kTunables, saved, 1);
  ::unsetenv(kSavedTunables);
}

}  // namespace

void request_huge_pages_process_wide(char** argv) noexcept {
  if (!ZEPH_LARGE_BUFFERS_MAPPED || argv == nullptr || argv[0] == nullptr) return;
  try {
    if (const char* saved = std::getenv(kSavedTunables)) {
      restore_tunables(saved);  // this is the re-executed program
      return;
    }
    const char* current = std::getenv(kTunables);
    const std::string before = current ? current : "";
    if (before.find("glibc.malloc.hugetlb") != std::string::npos || !huge_pages_on_request()) return;
    const std::string saved = current ? before : "-";
    ::setenv(kSavedTunables, saved.c_str(), 1);
    ::setenv(kTunables, before.empty() ? kHugeTunable : (before + ":" + kHugeTunable).c_str(), 1);
    ::execv("/proc/self/exe", argv);
    restore_tunables(saved.c_str());  // exec failed: carry on as started
  } catch (...) {
  }
}

}  // namespace zeph
