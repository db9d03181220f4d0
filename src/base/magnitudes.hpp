// Magnitudes: absolute G from apparent G and the parallax, written once for
// the sample reader and the catalogue loops, so both give the same bits.
#pragma once

#include <cmath>
#include <limits>

namespace albimass {

/// G + 5 log10(parallax / 100), parallax in mas; NaN for a parallax that
/// is not positive (or NaN).
inline double absoluteg(double g, double parallax) {
  if (!(parallax > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  return g + 5.0 * std::log10(parallax / 100.0);
}

}  // namespace albimass
