// Whole catalogues at once: an installation's grids held in one record, and
// the grid lookup of many stars on several threads in the class of each.
// Serves the Python package; the command line does not use it.
#pragma once

#include <array>
#include <cstdint>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "base/magnitudes.hpp"
#include "catalogue/columns.hpp"
#include "model/installation.hpp"
#include "model/nodegrid.hpp"
#include "samples/sample.hpp"

namespace albimass {

/// The grids of one class: (mass, Teff) as loaded from "<name>.grid", and
/// all six quantities per node (mass, Teff, log g, radius, Mbol, cooling
/// age) side by side over the same nodes, looked up with the same rectangle
/// and steps: one star's four nodes are then four neighbouring records.
struct classgrids {
  dataclass values;                          // (mass, Teff), rect, dx, dy
  std::vector<std::array<double, 6>> nodes;  // the six quantities per node
};

/// The grids of an open installation (see openinstallation), as the
/// catalogue loops read them.
struct model {
  std::filesystem::path topdir;
  std::filesystem::path grids;  // where its grid files are: top/data, or the user's cache
  int n = 200;
  std::string curves;           // the fingerprint of its curves (curvesfingerprint)
  classgrids da;
  classgrids db;
};

/// Opens the installation in `topdir` the way the command line does, with
/// the extra grids (openinstallation with extras), in the grids' folder of
/// placefolders (that of an installed tree is the user's cache, made when
/// missing). The log lines of this go to `logtext` (each "<time> <message>").
/// Throws std::runtime_error naming the folder when it holds no data/DA and
/// data/DB, and whatever a build or load throws. Any number of openings may
/// run at once, on any folders. A wait of more than a second for the grids'
/// folder's lock is told to `waiting` too, as it begins.
model openmodel(const std::filesystem::path& topdir, int n, bool force, std::string& logtext,
                const std::function<void(const std::string&)>& waiting = {});

/// (mass, Teff) of (bprp, gabs) from the node grid of size n held in a class
/// record (rect, dx, dy, grid): gridlookup, the lookup of the sample loop.
inline std::pair<double, double> nodelookup(const dataclass& data, int n, double bprp,
                                            double gabs) {
  return gridlookup(data.rect, data.dx, data.dy, data.grid, n, bprp, gabs);
}

/// A grid's 0.0 ("no value") as NaN.
inline double valueor(double v) { return v == 0.0 ? std::numeric_limits<double>::quiet_NaN() : v; }

/// The six values of a cell lookup (0.0 for no value) as lookupclass gives
/// them: mass and Teff NaN at 0.0, the others NaN where the mass has none.
inline starvalues valuesof(const std::array<double, 6>& v) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // An extra quantity has no value where the mass has none; 0.0 is a value.
  auto extraor = [nan](double mass, double x) { return mass == 0.0 ? nan : x; };
  return {valueor(v[0]), valueor(v[1]), extraor(v[0], v[2]), extraor(v[0], v[3]),
          extraor(v[0], v[4]), extraor(v[0], v[5])};
}

/// The six values of one class at (bprp, gabs), NaN where the grid gives
/// 0.0; only mass and Teff (from the pair nodes) without `extras`. The one
/// cell lookup serves all six quantities; mass and Teff alone read the
/// narrower pair nodes, which keep more of the grid in cache.
inline starvalues lookupclass(const classgrids& c, int n, double bprp, double gabs,
                              bool extras) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const dataclass& d = c.values;
  if (!extras) {
    auto [mass, teff] = gridlookup(d.rect, d.dx, d.dy, d.grid, n, bprp, gabs);
    return {valueor(mass), valueor(teff), nan, nan, nan, nan};
  }
  return valuesof(cellookup<6>(d.rect, d.dx, d.dy, c.nodes, n, bprp, gabs));
}

/// The mean of a DA and a DB value where both are values, else the one
/// that is: the sample loop's no-prob combination, with NaN in place of its
/// 0.0.
inline double meanof(double a, double b) {
  return combine(a, b, [](double v) { return std::isnan(v); },
                 std::numeric_limits<double>::quiet_NaN()).value;
}

/// (|a - b| / 2) / a, NaN unless both are values.
inline double halfdiff(double a, double b) {
  return combine(a, b, [](double v) { return std::isnan(v); },
                 std::numeric_limits<double>::quiet_NaN()).spread;
}

/// One star in the class `how` chooses (by its probability: classof), or
/// both classes combined; with both, `other` (when given) receives the DA
/// pair and the DB pair.
inline starvalues lookupstar(const model& m, choice how, double prob, double bprp, double gabs,
                             bool extras, starvalues* other = nullptr) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (how == choice::byprob) {
    sampleclass chosen = classof(prob);
    if (chosen == sampleclass::none) return {nan, nan, nan, nan, nan, nan};
    how = chosen == sampleclass::DA ? choice::DA : choice::DB;
  }
  if (how == choice::DA) return lookupclass(m.da, m.n, bprp, gabs, extras);
  if (how == choice::DB) return lookupclass(m.db, m.n, bprp, gabs, extras);
  starvalues a = lookupclass(m.da, m.n, bprp, gabs, extras);
  starvalues b = lookupclass(m.db, m.n, bprp, gabs, extras);
  starvalues mean;
  for (size_t q = 0; q < mean.size(); ++q) mean[q] = meanof(a[q], b[q]);
  if (other) *other = {a[0], a[1], b[0], b[1], nan, nan};
  return mean;
}

/// Looks up `count` stars. byprob: DA when prob > 0.5, DB otherwise, NaN for
/// a prob outside [0, 1] (NaN, inf, 5, -1). both: the means of the two classes where both have a value,
/// else the one that has, with the relative half-differences
/// (|DA - DB| / 2) / DA where both have one. Mass and Teff are those of the
/// command line bit for bit, NaN where it writes 0.0. `threads` 0: one per
/// processor.
void estimatestars(const model& m, size_t count, column bprp, column gabs, column prob,
                   choice how, const estimateout& out, unsigned threads);

/// estimatestars on one thread for the stars begin..end of one class each
/// (not choice::both).
void lookuprange(const model& m, size_t begin, size_t end, column bprp, column gabs,
                 column prob, choice how, const estimateout& out);

}  // namespace albimass
