// Pearson's correlation of paired values, one rule for every figure that reports one.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace zeph {

// Sums of squares and of cross products of the pairs about their means.
struct CoMoments {
  double sxy = 0.0;
  double sxx = 0.0;
  double syy = 0.0;
};

// `x_at(i)` and `y_at(i)` give pair i of `n`; the means are sums divided by n, then the sums about them, in index
// order, so a figure is the same bit for bit wherever it is computed.
template <class X, class Y>
CoMoments co_moments(std::size_t n, X&& x_at, Y&& y_at) {
  double mx = 0.0, my = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    mx += x_at(i);
    my += y_at(i);
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  CoMoments m;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x_at(i) - mx, dy = y_at(i) - my;
    m.sxy += dx * dy;
    m.sxx += dx * dx;
    m.syy += dy * dy;
  }
  return m;
}

// 0 when either side does not vary (no pairs, one pair, a constant side, or a NaN among the values): no linear
// relation can be seen there, and a NaN would poison the averages and rankings built on the figure.
inline double pearson_of(const CoMoments& m) {
  if (!(m.sxx > 0.0) || !(m.syy > 0.0)) return 0.0;
  return m.sxy / (std::sqrt(m.sxx) * std::sqrt(m.syy));
}

template <class X, class Y>
double pearson_correlation(std::size_t n, X&& x_at, Y&& y_at) {
  return pearson_of(co_moments(n, x_at, y_at));
}

// The pairs (x[i], y[i]); the spans have the same length.
inline double pearson_correlation(std::span<const double> x, std::span<const double> y) {
  return pearson_correlation(x.size(), [&](std::size_t i) { return x[i]; }, [&](std::size_t i) { return y[i]; });
}

}  // namespace zeph
