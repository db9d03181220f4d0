// Extinction in the Gaia bands for white dwarfs: A_X / E(B-V) of G, BP and
// RP from DA model spectra over log g, Teff and R_V, and the dereddening
// of a star, whose coefficients depend on its own Teff and log g.
#pragma once

#include <array>
#include <cmath>
#include <utility>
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

/// The passbands of an installation's curves: "dr2" when the "family.txt"
/// of its data folder `data` says so ("passbands dr2"), else "edr3" (the
/// shipped curves and every imported set without a record).
std::string curvepassbands(const std::filesystem::path& data);

/// The tables at one R_V over (log g, Teff): G, BP and RP side by side,
/// values[(i_logg * 82 + i_teff) * 3 + band]; `hotcell` the Teff cell of
/// each 1000 K from 20000 K on, for a lookup without a search.
struct extinctionslice {
  std::vector<double> values;
  std::array<unsigned char, 61> hotcell{};
};

/// The R_V the tables cover: the lowest and the highest tabulated. The
/// help, the runs of both front ends and the Python package read them here.
inline constexpr double rvlowest = 2.1, rvhighest = 5.1;

/// Whether `rv` lies in the tables (false for NaN).
constexpr bool rvintables(double rv) { return rv >= rvlowest && rv <= rvhighest; }

/// "2.1 to 5.1": the range of the tables as the messages say it.
std::string rvrangetext();

/// The tables at `rv`, linear between the tabulated R_V. Throws
/// std::invalid_argument outside them ("r_v must lie from 2.1 to 5.1, the
/// range of the tables").
extinctionslice sliceat(const extinctiontables& tables, double rv);

/// A_G, A_BP, A_RP per unit E(B-V) at (logg, teff), bilinear over the
/// grid; log g and Teff outside the grid (6.5 to 9.5, 5000 to 80000 K) are
/// taken at its edge.
inline std::array<double, 3> coefficients(const extinctionslice& slice, double logg,
                                          double teff);

/// The axes of the tables.
extern const std::array<double, 13> extinctionlogg;
extern const std::array<double, 82> extinctionteff;

/// The dereddening of a star, whose coefficients depend on its own Teff
/// and log g: look the observed position up; take the coefficients at that
/// Teff and log g (`startteff` and `startlogg` when it has none); take the
/// reddening off the observed position; look up again, until Teff changes
/// by less than `settledby` (0.1 %), for at most `maxsteps` steps, or until
/// the star is dereddened out of the curves.
constexpr int maxsteps = 8;
constexpr double settledby = 1e-3;
constexpr double startteff = 10000.0;
constexpr double startlogg = 8.0;

/// The position (bprp, gabs) with the reddening of `ebv` in the bands of
/// `c` (A_G, A_BP, A_RP per unit E(B-V)) taken off.
inline std::pair<double, double> reddeningoff(double bprp, double gabs,
                                              const std::array<double, 3>& c, double ebv) {
  return {bprp - (c[1] - c[2]) * ebv, gabs - c[0] * ebv};
}

/// Whether a step that went from Teff `before` to `after` has settled.
inline bool settled(double before, double after) {
  return std::fabs(after - before) < settledby * before;
}

/// Where the steps of a dereddening end: the position, and the Teff and
/// log g looked up there (`valued` false when it lies out of the curves).
struct dereddening {
  std::pair<double, double> at;
  double teff = 0.0;
  double logg = 0.0;
  bool valued = false;
};

/// The steps of the dereddening of a star at (bprp, gabs) with `ebv` from
/// the coefficients at `teff` and `logg`, where `look(x, y)` gives {Teff,
/// log g} with 0.0 for no value.
template <typename lookup>
dereddening dereddenfrom(lookup look, const extinctionslice& dust, double bprp, double gabs,
                         double ebv, double teff, double logg) {
  dereddening r{{bprp, gabs}, teff, logg, false};
  for (int step = 0; step < maxsteps; ++step) {
    r.at = reddeningoff(bprp, gabs, coefficients(dust, r.logg, r.teff), ebv);
    std::array<double, 2> v = look(r.at.first, r.at.second);
    r.valued = v[0] != 0.0 && v[1] != 0.0;
    if (!r.valued) break;  // dereddened out of the curves
    bool done = settled(r.teff, v[0]);
    r.teff = v[0];
    r.logg = v[1];
    if (done) break;
  }
  return r;
}

/// The dereddened position of a star at (bprp, gabs) with `ebv`, starting
/// from the Teff and log g of the observed position. E(B-V) 0 gives the
/// position itself.
template <typename lookup>
std::pair<double, double> dereddenwith(lookup look, const extinctionslice& dust, double bprp,
                                       double gabs, double ebv) {
  if (ebv == 0.0) return {bprp, gabs};
  std::array<double, 2> v = look(bprp, gabs);
  bool valued = v[0] != 0.0 && v[1] != 0.0;
  return dereddenfrom(look, dust, bprp, gabs, ebv, valued ? v[0] : startteff,
                      valued ? v[1] : startlogg).at;
}

inline std::array<double, 3> coefficients(const extinctionslice& slice, double logg,
                                          double teff) {
  // log g by 0.25 from 6.5; Teff by 250 K up to 20000 K, then coarser.
  constexpr size_t nteff = 82;
  size_t gi = 0;
  double gw = 0.0;
  if (logg >= 9.5) {
    gi = 11;
    gw = 1.0;
  } else if (logg > 6.5) {
    double x = (logg - 6.5) * 4.0;
    gi = static_cast<size_t>(x);
    gw = x - static_cast<double>(gi);
  }
  size_t ti = 0;
  double tw = 0.0;
  if (teff >= 80000.0) {
    ti = nteff - 2;
    tw = 1.0;
  } else if (teff >= 20000.0) {
    ti = slice.hotcell[static_cast<size_t>((teff - 20000.0) / 1000.0)];
    while (extinctionteff[ti + 1] <= teff) ++ti;
    tw = (teff - extinctionteff[ti]) / (extinctionteff[ti + 1] - extinctionteff[ti]);
  } else if (teff > 5000.0) {
    double x = (teff - 5000.0) / 250.0;
    ti = static_cast<size_t>(x);
    tw = x - static_cast<double>(ti);
  }
  const double* a = slice.values.data() + (gi * nteff + ti) * 3;
  const double* b = a + nteff * 3;
  std::array<double, 3> c;
  for (size_t k = 0; k < 3; ++k) {
    double lo = a[k] + tw * (a[k + 3] - a[k]);
    double hi = b[k] + tw * (b[k + 3] - b[k]);
    c[k] = lo + gw * (hi - lo);
  }
  return c;
}

}  // namespace albimass
