// The program's operator new and delete: included by exactly one file of each program that wants them (zeph's
// main, and the test of the memory reserve, which must meet memory running out as zeph does).
#pragma once

#include <cstdlib>
#include <new>

#include "base/large_buffer.h"
#include "base/memory_reserve.h"

// Every large block of the program asks for huge pages before its first touch: fresh 4 KiB pages fill at a
// fraction of a GB/s here, huge pages some thirty times faster. Done in the allocator rather than by restarting
// the program under a malloc setting, which would pay the loading of every shared library twice on each command.
// An allocation that fails while its thread unwinds is served from the memory reserve.
// The sanitizers bring their own allocator and keep it. g++ says so with its own macros; clang only answers
// __has_feature, and mixing its allocator with ours aborts on the first pair of nothrow new and plain delete.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZEPH_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEPH_SANITIZER_ALLOCATOR 1
#endif
#if !defined(ZEPH_SANITIZER_ALLOCATOR)
void* operator new(std::size_t bytes) {
  for (;;) {
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) {
      zeph::advise_huge_pages(p, bytes);
      return p;
    }
    if (void* p = zeph::allocate_from_reserve(bytes == 0 ? 1 : bytes)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
void* operator new[](std::size_t bytes) { return ::operator new(bytes); }
void operator delete(void* p) noexcept {
  if (!zeph::return_to_reserve(p)) std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
#endif
