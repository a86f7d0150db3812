// A curve's fall below its running peak, point by point: one rule for a run's drawdown series and its deepest
// fall, and for the deepest fall of a walk-forward window, a portfolio, a learning run and a Monte Carlo path.
#pragma once

namespace zeph {

struct RunningDrawdown {
  double peak;
  double deepest = 0.0;

  // `start` is the peak before the first point: the capital, or a value no point is below when the first point
  // is its own peak.
  explicit RunningDrawdown(double start) noexcept : peak(start) {}

  // The fall of `v` below the peak so far, as a fraction, counted in `deepest`. Under a peak that is not positive
  // there is nothing to fall from: 0. A NaN raises neither the peak nor the deepest.
  [[gnu::always_inline]] double add(double v) noexcept {
    if (v > peak) peak = v;
    const double dd = peak > 0.0 ? (peak - v) / peak : 0.0;
    if (dd > deepest) deepest = dd;
    return dd;
  }
};

}  // namespace zeph
