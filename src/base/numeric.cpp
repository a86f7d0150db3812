// The total orders used to sort floats without undefined behaviour.
#include "base/numeric.h"

namespace zeph {

bool total_order_less(double a, double b) noexcept { return total_order_key(a) < total_order_key(b); }

bool nan_last_less(double a, double b) noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace zeph
