// Stars given by their spectroscopic Teff and log g: the quantities of the
// model curves at that place, found between the two curves that enclose it,
// with Monte Carlo intervals from the errors of Teff and log g.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "catalogue/columns.hpp"
#include "catalogue/stars.hpp"

namespace albimass {

/// Fields of a track point: Teff (K), log g, radius (R☉), Mbol, cooling
/// age (yr), absolute G, BP and RP, as the curve files hold them.
using trackpoint = std::array<double, 8>;

/// One cooling track: its mass and its points in order of age, only those
/// hotter than none before them (Teff falls strictly along the track).
struct coolingtrack {
  double mass = 0.0;
  std::vector<trackpoint> points;
};

/// The tracks of one class in increasing mass.
struct coolingtracks {
  std::vector<coolingtrack> tracks;
};

/// Reads the curve files of a class directory (curvefiles) as tracks.
/// Throws std::runtime_error naming a file whose header does not name log g,
/// radius, Mbol and age, or whose line is not eight numbers.
coolingtracks loadtracks(const std::filesystem::path& classdir);

/// The values at (teff, logg), in the order of `spectroquantities`: mass,
/// Teff, log g, radius, Mbol, cooling age, then absolute G, BP and RP
/// (slots 9 to 11; 6 to 8, the ages, are NaN). Each track is read at `teff`,
/// linearly between its two points about it; between the first pair of
/// neighbouring tracks whose log g there encloses `logg`, every value is
/// linear in log g. NaN outside the tracks; `ambiguous` (when given) is set
/// when another pair encloses it too.
std::array<double, 12> spectrolookup(const coolingtracks& set, double teff, double logg,
                                     bool* ambiguous = nullptr);

/// Inputs of spectrostars: Teff and log g with their errors (null errors:
/// 0), [Fe/H] per star when the ages read it.
struct spectroinputs {
  column teff, logg, tefferr, loggerr, feh;
  const uint64_t* keys = nullptr;  // the star numbers of the draws; null: 0, 1, 2, ...
};

/// Output columns of spectrostars: the twelve quantities (the nine of
/// sampleout, then absolute G, BP and RP), their 16th and 84th percentiles
/// with draws, and as sampleout the fractions of draws with a value and the
/// flag. A null column is not written.
struct spectroout {
  std::array<double*, 12> median{};
  std::array<double*, 12> low{};
  std::array<double*, 12> high{};
  double* valued = nullptr;
  double* agevalued = nullptr;
  uint16_t* flag = nullptr;
};

/// The stars of class `how` (DA or DB) at their Teff and log g: with
/// `draws` 0 the values there, otherwise the median and percentiles over
/// `draws` Gaussian draws of Teff (variable 0 of gaussian()) and log g
/// (variable 1), ages ranked and limited as samplestars ranks them. Flags as
/// flagsof gives them, with flagambiguous where two pairs of tracks enclose
/// the (central) place.
void spectrostars(const coolingtracks& set, choice how, size_t count, const spectroinputs& in,
                  int draws, uint64_t seed, const starsettings& settings,
                  const spectroout& out, unsigned threads);

}  // namespace albimass
