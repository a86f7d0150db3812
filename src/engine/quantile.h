// Quantiles by linear interpolation between the closest ranks, over values sorted in the IEEE total order. Callers
// that want several quantiles of one list sort it once and read each quantile from the sorted values.
#pragma once

#include <span>
#include <vector>

namespace zeph {

// Sorts ascending by the IEEE total order (-0.0 before +0.0, NaN by sign at the ends). Lists without NaN take the
// plain `<` sort and a linear fix-up of the zeros, which is what makes this as fast as an ordinary sort.
void sort_total_order(std::span<double> values);

// The quantile q of values already sorted by sort_total_order: pos = q * (n - 1), the values at floor(pos) and
// ceil(pos) mixed by the fraction of pos. q is clamped into [0, 1] (NaN as 0); an empty list gives NaN.
double quantile_of_sorted(std::span<const double> sorted, double q);

// Sorts the list in place (when it holds two or more values), then quantile_of_sorted.
double quantile_sorted(std::vector<double>& values, double q);

}  // namespace zeph
