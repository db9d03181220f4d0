// Extinction in the Gaia bands for white dwarfs: A_X / E(B-V) of G, BP and
// RP from DA model spectra over log g, Teff and R_V, and the dereddening
// of a star, whose coefficients depend on its own Teff and log g.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace albimass {

/// The coefficient tables of G, BP and RP for one set of passbands: per
/// band 13 log g x 82 Teff x 7 R_V values, in that order (log g slowest).
struct extinctiontables {
  std::string passband;  // "edr3" or "dr2"
  std::array<std::vector<double>, 3> bands;  // G, BP, RP
};

/// Reads the tables of `passband` ("edr3": G3, G3_BP, G3_RP; "dr2": G2,
/// G2_BP, G2_RP) from `folder` (an installation's data/extinction).
/// Throws std::runtime_error naming a missing or malformed file,
/// std::invalid_argument for another passband.
extinctiontables loadextinction(const std::filesystem::path& folder, const std::string& passband);

/// The tables at one R_V: per band 13 x 82 values over (log g, Teff).
struct extinctionslice {
  std::array<std::vector<double>, 3> bands;
};

/// The tables at `rv`, linear between the tabulated R_V (2.1 to 5.1).
/// Throws std::invalid_argument outside them.
extinctionslice sliceat(const extinctiontables& tables, double rv);

/// A_G, A_BP, A_RP per unit E(B-V) at (logg, teff), bilinear over the
/// grid; log g and Teff outside the grid (6.5 to 9.5, 5000 to 80000 K) are
/// taken at its edge.
std::array<double, 3> coefficients(const extinctionslice& slice, double logg, double teff);

/// The axes of the tables.
extern const std::array<double, 13> extinctionlogg;
extern const std::array<double, 82> extinctionteff;

}  // namespace albimass
