// The columns of a catalogue as the lookups read and write them, and the
// choice of class.
#pragma once

#include <array>
#include <cstddef>

namespace albimass {

/// One input column: `stride` 0 repeats one value for every star, 1 reads
/// one value per star.
struct column {
  const double* data = nullptr;
  size_t stride = 1;
  double at(size_t i) const { return data[i * stride]; }
};

/// Which class a star is looked up in.
enum class choice { byprob, DA, DB, both };

/// The six quantities of a star: mass, Teff, log g, radius, Mbol, cooling
/// age; NaN where there is none.
using starvalues = std::array<double, 6>;

/// Output columns of estimatestars, each `count` long; a null column is not
/// computed (extras are skipped when `quantity[2]` is null). `masserr` and
/// `tefferr` are only written with choice::both.
struct estimateout {
  std::array<double*, 6> quantity{};
  double* masserr = nullptr;
  double* tefferr = nullptr;
};

}  // namespace albimass
