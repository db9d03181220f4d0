// The bits of a star's flag: what a result is, or why it has none, in one
// place for every front end, with the words that explain each.
#pragma once

#include <array>
#include <cstdint>

namespace albimass {

/// Bits of a star's flag.
enum starflag : uint16_t {
  flagnoclass = 1,     // a probability outside [0, 1] (NaN among them): no class
  flagoutside = 2,     // no mass: outside the curves, or no value in the inputs
  flagedge = 4,        // within a cell of a curve's end (the marks of the Python package)
  flagambiguous = 8,   // the curves give more than one answer (likewise)
  flagnoprogenitor = 16,  // a mass but no total age: the IFMR or the lifetimes do not reach it
  flagolderthanuniverse = 32,  // a total age beyond the age of the Universe
  flagsomeprogenitors = 64,    // Monte Carlo: some draws with a mass, not all, have no progenitor
  flagagelimit = 128,          // Monte Carlo: an age percentile is a limit, not a value
  flagaboverelation = 256,     // a mass above the IFMR's highest final mass: no total age
  flagheliumcore = 512,        // a mass where the core is likely helium, on curves of another core
  flagnolines = 1024,          // a helium atmosphere too cool for helium lines: a class from photometry
  flagnegativeebv = 2048,      // a negative E(B-V): no value
};

/// One bit and the words that say what it means.
struct flagmeaning {
  uint16_t bit;
  const char* name;
  const char* text;
};

/// Every bit, in increasing order.
const std::array<flagmeaning, 12>& flagmeanings();

/// The age of the Universe (yr, Planck 2018: 13.8 Gyr): a total age beyond
/// it cannot be right (flagolderthanuniverse).
constexpr double universeage = 13.8e9;

/// Below this mass (M☉) a white dwarf's core is likely helium: a single
/// star of that mass has not formed within the age of the Universe, and
/// carbon-oxygen curves give cooling ages 2-2.7 times shorter than
/// helium-core tracks there (flagheliumcore).
constexpr double heliumcorebelow = 0.45;

/// Below this Teff (K) a helium atmosphere shows no helium lines (a DC
/// spectrum): its class cannot have come from a spectrum (flagnolines).
constexpr double heliumlinesbelow = 12000.0;

}  // namespace albimass
