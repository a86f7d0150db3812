// Large buffers whose huge pages are mapped ahead of use by an idle thread, or left to the threads that write them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "base/large_buffer.h"

namespace zeph::event_detail {

// Maps the pages of the first `bytes` of a large buffer (`room` bytes from `base`) now, whole huge pages at a time,
// by a thread with nothing else to do: the first touch of a huge page costs its clearing, which would otherwise
// hold up the thread that writes first. `mark` is how far it is mapped; threads that raise it at once map disjoint
// ranges.
inline void populate_ahead(std::byte* base, std::size_t room, std::atomic<std::size_t>& mark, std::size_t bytes) {
  if (room < kLargeBufferBytes) return;
  const std::size_t want = std::min(room, (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes);
  std::size_t from = mark.load(std::memory_order_relaxed);
  while (from < want && !mark.compare_exchange_weak(from, want, std::memory_order_relaxed)) {
  }
  if (from < want) populate_large(base + from, want - from);
}

// Room for entries written before anything reads them (a comparison's, a channel series): never filled ahead,
// so no thread pays for touching it but the ones that write. From a quarter MiB it is rounded up to the size that
// gets huge pages, whose first touch costs far less than that of small pages.
template <class T>
class Unfilled {
 public:
  void reserve(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    if (bytes >= kLargeBufferBytes / 16) bytes = std::max(bytes, kLargeBufferBytes);
    if (bytes <= bytes_) return;
    data_.reset();
    bytes_ = 0;
    populated_.store(0, std::memory_order_relaxed);
    data_ = std::unique_ptr<T, Free>(static_cast<T*>(allocate_large(bytes, alignof(T))), Free{bytes});
    bytes_ = bytes;
  }
  // The entries are not kept when it grows: a snapshot is compared in full before it is read.
  void resize(std::size_t n) {
    if (n * sizeof(T) > bytes_) reserve(n);
  }
  // The pages of the first n entries mapped ahead (see populate_ahead).
  void populate(std::size_t n) {
    populate_ahead(reinterpret_cast<std::byte*>(data_.get()), bytes_, populated_, n * sizeof(T));
  }
  T& operator[](std::size_t i) { return data_.get()[i]; }
  const T& operator[](std::size_t i) const { return data_.get()[i]; }
  T* data() { return data_.get(); }

 private:
  struct Free {
    std::size_t bytes = 0;
    void operator()(T* p) const noexcept { deallocate_large(p, bytes, alignof(T)); }
  };
  std::unique_ptr<T, Free> data_;
  std::size_t bytes_ = 0;
  std::atomic<std::size_t> populated_{0};
};

}  // namespace zeph::event_detail
