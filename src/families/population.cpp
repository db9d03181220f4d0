// A synthetic population of DA and DB white dwarfs, placed in the Gaia
// colour-magnitude diagram by the same model that makes the shipped curves.
//
// The one idea: each star is drawn from distributions a survey would show
// (a mass distribution peaked at 0.6 Msun with a massive tail and a few
// low-mass stars, more cool stars than hot ones because cooling slows down,
// about 15 % DB), then given its model photometry and Gaussian errors of a
// few hundredths of a magnitude. The generator is our own splitmix64, so the
// file is the same everywhere.

#include "families/population.hpp"

#include "families/photometry.hpp"
#include "base/files.hpp"
#include "base/numbers.hpp"

#include <cmath>
#include <numbers>

namespace albimass {

uint64_t splitmix::next() {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

double splitmix::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double splitmix::normal() {
  double u = 1.0 - uniform();  // in (0, 1]: the logarithm stays finite
  double v = uniform();
  return std::sqrt(-2 * std::log(u)) * std::cos(2 * std::numbers::pi * v);
}

namespace {

/// Kepler et al. (2007)-like mixture: the main peak, a massive tail and the
/// low-mass stars of binary evolution; kept within the shipped curves.
double drawmass(splitmix& rng) {
  for (;;) {
    double u = rng.uniform();
    double mass = u < 0.78   ? 0.60 + 0.045 * rng.normal()
                  : u < 0.95 ? 0.78 + 0.12 * rng.normal()
                             : 0.40 + 0.04 * rng.normal();
    if (mass >= 0.3 && mass <= 1.2) return mass;
  }
}

}  // namespace

std::string population(int stars, uint64_t seed) {
  splitmix rng{seed};
  std::string text = "bprp;gabs;prob;id\n";
  double lo = std::log10(5000.0), hi = std::log10(40000.0);
  for (int id = 1; id <= stars; ++id) {
    double mass = drawmass(rng);
    // Weighted to the cool end: cooling slows as a white dwarf fades.
    double teff = std::pow(10.0, lo + (hi - lo) * std::pow(rng.uniform(), 1.6));
    bool hydrogen = rng.uniform() >= 0.15;
    double prob = hydrogen ? 1.0 - 0.1 * rng.uniform() : 0.1 * rng.uniform();
    modelpoint p = modelstar(hydrogen, mass, teff);
    double sigmag = 0.01 + 0.05 * rng.uniform();   // photometry and parallax
    double sigmac = 0.01 + 0.03 * rng.uniform();
    double gabs = p.g + sigmag * rng.normal();
    double bprp = p.bp - p.rp + sigmac * rng.normal();
    // A zero colour reads as a missing value: keep the star with the least shift.
    if (std::fabs(bprp) < 0.00005) bprp = 0.0001;
    text += fixedtext(bprp, 4) + ';' + fixedtext(gabs, 4) + ';' + fixedtext(prob, 3) + ';' +
            std::to_string(id) + '\n';
  }
  return text;
}

}  // namespace albimass
