// Percentiles of the values of one star's draws.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace albimass {

/// Median, 16th and 84th percentile of the first `size` values (size > 0),
/// linear between order statistics as numpy's default; the values may be
/// reordered. `scratch` holds `size` values; `sample` is reused between
/// calls.
std::array<double, 3> percentiles(double* values, size_t size, double* scratch,
                                  std::vector<double>& sample);

}  // namespace albimass
