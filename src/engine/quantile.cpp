// Quantiles over total-order sorted values.
#include "engine/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numeric.h"

namespace zeph {

void sort_total_order(std::span<double> values) {
  if (values.size() < 2) return;
  const bool has_nan = std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
  if (has_nan) {
    std::sort(values.begin(), values.end(), total_order_less);
    return;
  }
  // Without NaN, `<` is a strict weak order that differs from the total order only in leaving -0.0 and +0.0
  // unordered among themselves; they all sit in one run, which is rewritten negatives first.
  std::sort(values.begin(), values.end());
  auto first = std::lower_bound(values.begin(), values.end(), 0.0);
  auto last = std::upper_bound(first, values.end(), 0.0);
  const auto negatives = std::count_if(first, last, [](double v) { return std::signbit(v); });
  std::fill(first, first + negatives, -0.0);
  std::fill(first + negatives, last, 0.0);
}

double quantile_of_sorted(std::span<const double> sorted, double q) {
  if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
  if (!(q > 0.0)) q = 0.0;  // NaN too
  if (q > 1.0) q = 1.0;
  const double pos = q * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = std::min(static_cast<std::size_t>(std::ceil(pos)), sorted.size() - 1);
  const double frac = pos - std::trunc(pos);
  return (1.0 - frac) * sorted[lo] + frac * sorted[hi];
}

double quantile_sorted(std::vector<double>& values, double q) {
  sort_total_order(values);
  return quantile_of_sorted(values, q);
}

}  // namespace zeph
