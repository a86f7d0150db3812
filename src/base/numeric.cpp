// The total orders used to sort floats without undefined behaviour.
#include "base/numeric.h"

#include <bit>

namespace zeph {

namespace {

// Maps the bit pattern to a signed key whose integer order is IEEE totalOrder: negative values have their
// magnitude bits flipped so that larger magnitudes sort lower.
std::int64_t total_order_key(double v) noexcept {
  auto bits = std::bit_cast<std::int64_t>(v);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

}  // namespace

bool total_order_less(double a, double b) noexcept { return total_order_key(a) < total_order_key(b); }

bool nan_last_less(double a, double b) noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace zeph
