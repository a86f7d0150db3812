// The shape scans behind the searches: one similarity per window into an array, computed on the data-parallel pool
// with several windows side by side in vector lanes. Each lane repeats the exact per-window arithmetic of
// pattern_series_similarity (mean, deviation, one division per value, products summed in index order), so every
// score has the same bits as the one-window function, whatever the thread count or vector width; no sum is ever
// reassociated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/large_buffer.h"

namespace zeph {

template <class T>
using LargeVector = std::vector<T, LargeBufferAllocator<T>>;

// The large arrays a scan fills completely (closes, window statistics, scores): `resize` leaves them unwritten,
// so their pages are first touched by the parallel fill instead of by a serial zeroing pass.
template <class T>
struct FillLaterAllocator : LargeBufferAllocator<T> {
  template <class U>
  struct rebind {
    using other = FillLaterAllocator<U>;
  };
  FillLaterAllocator() noexcept = default;
  template <class U>
  FillLaterAllocator(const FillLaterAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using FillLaterVector = std::vector<T, FillLaterAllocator<T>>;

// The vector widths the scans are built for; the widest the processor runs is used. Every width gives the same
// bits (tests compare them).
enum class ScanIsa { sse2, avx, avx512 };
ScanIsa best_scan_isa();

// Mean and population deviation of every window of length `length` starting at 0, 1, 2 ... (stride 1), computed
// once where many scans share the same series and length (motif discovery).
struct WindowStats {
  std::size_t length = 0;
  FillLaterVector<double> mean;
  FillLaterVector<double> deviation;
};
WindowStats window_stats(std::span<const double> series, std::size_t length);
// The same at a given width, which the processor must run.
WindowStats window_stats(std::span<const double> series, std::size_t length, ScanIsa isa);

// Scores of the windows starting at k * stride for k in [0, count): `query` is z-normalised and gives the length.
// A flat window (deviation not finite or not above 1e-12) scores NaN. The series must be finite over the windows
// scanned (callers check, or mask the windows that are not). `stats`, when given, must be of this series and
// length. `out` holds `count` values.
void score_windows(std::span<const double> series, std::span<const double> query, std::size_t stride, std::size_t count,
                   const WindowStats* stats, double* out);
// The same at a given width, which the processor must run.
void score_windows(std::span<const double> series, std::span<const double> query, std::size_t stride, std::size_t count,
                   const WindowStats* stats, double* out, ScanIsa isa);

// The same for one block of at most kScanLanes windows, on the calling thread (the sketch search combines
// channels block by block).
inline constexpr std::size_t kScanLanes = 8;
void score_window_block(const double* series, std::span<const double> query, std::size_t first_start,
                        std::size_t stride, std::size_t lanes, const WindowStats* stats, double* out);

// Indices k of `scores` that reach `threshold` (NaN never does), ranked by score, highest first, ties by the
// lower index: the order of a stable sort by score, computed in parallel with the same result for any thread
// count.
std::vector<std::uint32_t> rank_passing(std::span<const double> scores, double threshold);
// The same order, handed out one index at a time until `take` answers false. Only as much of the order is built
// as is taken (the best few hundred, in chunks), since a search stops after its top_k separated matches.
void for_each_ranked(std::span<const double> scores, double threshold, const std::function<bool(std::uint32_t)>& take);
// The matches of a scan: walking the ranked windows (start k x stride), each is taken when its start lies at least
// `separation` bars from every start taken before; at most `top_k`, in taking order.
std::vector<std::uint32_t> select_separated(std::span<const double> scores, double threshold, std::size_t stride,
                                            std::size_t separation, std::size_t top_k);

}  // namespace zeph
