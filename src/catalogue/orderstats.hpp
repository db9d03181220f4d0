// Percentiles of the values of one star's draws.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

namespace albimass {

/// Median, 16th and 84th percentile of the first `size` values (size > 0),
/// linear between order statistics as numpy's default; the values may be
/// reordered. `scratch` holds `size` values; `sample` is reused between
/// calls.
std::array<double, 3> percentiles(double* values, size_t size, double* scratch,
                                  std::vector<double>& sample);

/// Gives every value of a set to `take(q, value)`, the quantity q first.
using valuesink = std::function<void(size_t, double)>;

/// What percentiles() gives for each quantity q < `counts.size()` over its
/// `counts[q]` values (NaN for a quantity without one), the values given
/// anew by each call of `pass(take)` (a star's draws, drawn again) and never
/// held all at once: the order statistics are found by their bits, 8 at a
/// time over a few passes, until at most `holdlimit` values share their
/// bits found so far, then selected among those. At most 54 x `holdlimit`
/// values are held, whatever the counts.
std::vector<std::array<double, 3>> streamedpercentiles(
    const std::vector<size_t>& counts, const std::function<void(const valuesink&)>& pass,
    size_t holdlimit = size_t{1} << 16);

}  // namespace albimass
