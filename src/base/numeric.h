// Conversions and comparisons that must never be undefined behaviour: float to integer saturates, float sorting
// uses one total order, timestamp arithmetic saturates.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace zeph {

// Float to integer, truncating toward zero; NaN gives 0; values beyond the range give the nearest bound.
template <class Int>
constexpr Int saturating_cast(double v) noexcept {
  static_assert(std::is_integral_v<Int>);
  if (std::isnan(v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  // 2^bits as a double is exact; anything at or above it is out of range.
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi_excl) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

// std::fmax / std::fmin, inline: the same result for every input (a NaN operand is skipped; of two equal
// values, zeros of either sign included, the first is returned), without the library call the compiler
// otherwise makes in per-bar loops.
constexpr double max_num(double a, double b) noexcept {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? b : a;
}
constexpr double min_num(double a, double b) noexcept {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}

constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}
constexpr std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}
constexpr std::int64_t saturating_mul(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return r;
}

// Grid sizes and other counts that must not wrap into a small number.
constexpr std::uint64_t saturating_mul_u64(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Maps the bit pattern to a signed key whose integer order is IEEE totalOrder: negative values have their
// magnitude bits flipped so that larger magnitudes sort lower. Its own inverse, and one key per bit pattern.
inline std::int64_t total_order_key(double v) noexcept {
  auto bits = std::bit_cast<std::int64_t>(v);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}
inline double from_total_order_key(std::int64_t key) noexcept {
  key ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1);
  return std::bit_cast<double>(key);
}

// IEEE 754 totalOrder: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN. Safe as a std::sort comparator.
bool total_order_less(double a, double b) noexcept;
// Ascending with every NaN last, whatever its sign; for rankings where NaN means "no value".
bool nan_last_less(double a, double b) noexcept;

}  // namespace zeph
