// A synthetic white-dwarf population in the Gaia colour-magnitude diagram,
// the default input of the web page.
#pragma once

#include <cstdint>
#include <string>

namespace albimass {

/// A small portable generator (splitmix64, Steele et al. 2014): the same
/// numbers on every machine and compiler.
struct splitmix {
  uint64_t state = 0;
  /// The next 64 random bits.
  uint64_t next();
  /// Uniform in [0, 1).
  double uniform();
  /// Standard normal (Box-Muller).
  double normal();
};

/// The population as CSV text: header "bprp;gabs;prob;id", then `stars`
/// lines with "." decimals. The same text for the same seed and count.
std::string population(int stars = 3000, uint64_t seed = 20210113);

}  // namespace albimass
