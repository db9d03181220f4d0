// The distance-weighted interpolation between model curves: a point's
// distance to a curve, and its mass and Teff from the two curves around it.
#pragma once

#include "model/curves.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace albimass {

/// The indexed curves of one class, as a grid build needs them: the big
/// index (every kept point, with its curve's mass as payload), the curves
/// by mass and every curve file's mass in ascending order. The R-trees are
/// not safe to share between threads, not even for queries: each worker
/// holds its own copy (copycurves).
struct curveset {
  std::string name;  // the class's name, for log lines
  rtree bigindex;
  std::map<double, curve> curves;
  std::vector<double> allmass;
  /// Whether every curve file held the further quantities (curve::extras).
  bool extras = false;
};

/// How an interpolation ends, or why a curve distance is missing: the
/// geometric cases without a value are ordinary outcomes, not failures.
enum class reach {
  found,       // a distance, or a value pair
  endofcurve,  // the nearest curve point is the curve's first or last, or there is none
  aboveflag,   // the two segment lines at the nearest point give different sides
  belowfirst,  // the point lies on the lighter side of the lightest curve
  abovelast,   // the point lies on the heavier side of the heaviest curve
  crossing,    // the point lies on the same side of every curve from the nearest on
  farout,      // the two distances add up to more than twice the curves' gap
};

/// Distance of (x0, y0) to the line through (x1, y1) and (x2, y2), and
/// whether the point lies on the larger-magnitude side of it.
std::pair<bool, double> segdist(double x0, double y0, double x1, double y1, double x2,
                                double y2);

/// Side flag, distance and temperature of a point relative to one curve,
/// and the curve's point nearest to it.
struct curvedist {
  bool above = false;
  double dist = 0.0;
  double temp = 0.0;
  double nx = 0.0;  // the nearest curve point N
  double ny = 0.0;
  // Where the temperature was read: the nearest point's position, the
  // neighbour's towards which it was interpolated (the same position off a
  // corner), and the fraction of that segment. Any other quantity given per
  // curve point is read off the curve the same way.
  size_t near = 0;
  size_t toward = 0;
  double along = 0.0;
};

/// A point's curve distance to one curve, or why it has none (`why` other
/// than found: endofcurve or aboveflag, and `dist` then holds nothing).
struct distresult {
  reach why = reach::found;
  curvedist dist;
};

/// Curve distance of (xS, yS) to `c`: endofcurve when the curve point
/// nearest to it is the curve's first or last, aboveflag when the point lies
/// in front of a bend; the grid build counts those in one log line.
distresult getdist(double xS, double yS, curve& c);

/// Interpolation outcome: a value pair, the zero pair (0.0, 0.0) for points
/// outside the curves, or no value when the geometry disagrees.
using outcome = std::optional<std::pair<double, double>>;

/// The two curves that an interpolation weighed: their masses and the point's
/// curve distance to each.
struct enclosure {
  double mass1 = 0.0;
  double mass2 = 0.0;
  curvedist first;
  curvedist second;
};

/// Mass and Teff of (bprp, gabs) from the curves of `data`, whose indexes
/// belong to the calling thread. No value also when the two distances add
/// up to more than twice the distance between the two nearest curve points:
/// the point then lies far out along unbounded segment lines, not between
/// the curves. With a value pair, `detail` (when given) receives the two
/// curves and distances it came from. `aboveflag` (when given) is set when
/// the point lies in front of a bend, above one segment and below the other.
outcome interpolate(curveset& data, double bprp, double gabs, enclosure* detail = nullptr,
                    bool* aboveflag = nullptr);

/// The further quantities at a point, weighed exactly as interpolate weighs
/// Teff: read off the same segments of the same two curves and weighed by
/// the same distances. `first` and `second` are the per-point quantities of
/// the curves of `e.mass1` and `e.mass2`.
extravalues weighextras(const enclosure& e, const std::vector<extravalues>& first,
                        const std::vector<extravalues>& second);

}  // namespace albimass
