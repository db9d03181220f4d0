// Mass and Teff of one point of the colour-magnitude plane, straight from
// the model curves: the nearest curve, the side of it the point lies on, the
// next curve on that side that has the point on its other side, and a
// weighting of the two by distance.
//
// A point's distance to a curve is its distance to the straight line of the
// local segment at the nearest curve point, so tracks that are only sampled
// every few hundred kelvin still give a smooth mass. The geometric cases
// without a value are outcomes like any other (reach): enclose finds the two
// curves or says why there are none, and interpolate alone turns each case
// into its value. The formulas keep one fixed order of operations, so grids
// are bit-identical anywhere.
#include "model/index.hpp"

#include "model/curves.hpp"

#include <algorithm>
#include <cmath>

namespace albimass {

std::pair<bool, double> segdist(double x0, double y0, double x1, double y1, double x2,
                                double y2) {
  double length = std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
  double dist = std::fabs((x2 - x1) * (y1 - y0) - (x1 - x0) * (y2 - y1)) / length;
  double a = y1 - y2;
  double b = x2 - x1;
  bool above = b * (a * x0 + b * y0 + x1 * y2 - x2 * y1) > 0.0;
  return {above, dist};
}

distresult getdist(double xS, double yS, curve& c) {
  std::optional<std::pair<int64_t, double>> hit = nearest(c.index, xS, yS);
  // A curve without kept points has no nearest point: like an end of curve,
  // the point lies outside what the curve covers.
  if (!hit || hit->first == 0 || hit->first == c.index.entries - 1)
    return {reach::endofcurve, {}};
  size_t f = static_cast<size_t>(hit->first);
  const point& N = c.points[f];
  const point& A = c.points[f - 1];
  const point& B = c.points[f + 1];

  double sx = xS - N.x, sy = yS - N.y;
  double ax = A.x - N.x, ay = A.y - N.y;
  double bx = B.x - N.x, by = B.y - N.y;
  double ns = std::sqrt(sx * sx + sy * sy);
  double na = std::sqrt(ax * ax + ay * ay);
  double nb = std::sqrt(bx * bx + by * by);
  // On the curve point itself there is no direction to compare: the point
  // lies on the curve.
  if (ns == 0.0) return {reach::found, {false, 0.0, N.z, N.x, N.y, f, f, 0.0}};
  double cosa = (sx * ax + sy * ay) / ns / na;
  double cosb = (sx * bx + sy * by) / ns / nb;

  auto temperature = [&](const point& P, double cosp, double np) {
    return N.z + (P.z - N.z) * ns * cosp / np;
  };
  auto along = [&](double cosp, double np) { return ns * cosp / np; };
  if (cosa * cosb < 0.0) {
    bool useb = cosb > 0.0;
    const point& P = useb ? B : A;
    auto [above, d] = segdist(xS, yS, N.x, N.y, P.x, P.y);
    if (useb)
      return {reach::found,
              {above, d, temperature(B, cosb, nb), N.x, N.y, f, f + 1, along(cosb, nb)}};
    return {reach::found,
            {above, d, temperature(A, cosa, na), N.x, N.y, f, f - 1, along(cosa, na)}};
  }
  if (cosa >= 0.0 && cosb >= 0.0) {
    auto [above1, d1] = segdist(xS, yS, N.x, N.y, B.x, B.y);
    auto [above2, d2] = segdist(xS, yS, N.x, N.y, A.x, A.y);
    if (above1 != above2) return {reach::aboveflag, {}};
    if (d1 < d2)
      return {reach::found,
              {above1, d1, temperature(B, cosb, nb), N.x, N.y, f, f + 1, along(cosb, nb)}};
    return {reach::found,
            {above1, d2, temperature(A, cosa, na), N.x, N.y, f, f - 1, along(cosa, na)}};
  }
  // Behind both segments, off the corner at N. A neighbour that coincides
  // with N leaves its cosine undefined (NaN), and the corner rule is the one
  // that needs no segment direction.
  return {reach::found, {yS - N.y > 0.0, ns, N.z, N.x, N.y, f, f, 0.0}};
}

namespace {

// The hottest curve point past which the search for the enclosing curves
// walks on (K): hotter, the Gaia colour hardly changes with Teff any more.
constexpr double walkteff = 40000.0;

// The two curves around (bprp, gabs) and the point's distance to each, or
// the reason there are none.
reach enclose(curveset& data, double bprp, double gabs, enclosure& e) {
  std::optional<std::pair<int64_t, double>> hit = nearest(data.bigindex, bprp, gabs);
  if (!hit) return reach::endofcurve;
  e.mass1 = hit->second;
  distresult first = getdist(bprp, gabs, data.curves.at(e.mass1));
  if (first.why != reach::found) return first.why;
  e.first = first.dist;
  auto at = std::lower_bound(data.allmass.begin(), data.allmass.end(), e.mass1);
  long r = (at - data.allmass.begin()) + (e.first.above ? 1 : -1);
  if (r < 0) return reach::belowfirst;
  if (r >= static_cast<long>(data.allmass.size())) return reach::abovelast;
  // The curve of the nearest curve point need not be the nearest curve: where
  // curves lie closer together than their points along them, the nearest
  // point can belong to a curve one or two beyond. A point on the same side
  // of the next curve too lies beyond it, so the search walks on in the same
  // direction until a curve has the point on its other side; the last two
  // curves enclose it. A point on the same side of every curve from the
  // nearest on has no value.
  const long step = e.first.above ? 1 : -1;
  const long count = static_cast<long>(data.allmass.size());
  for (;;) {
    e.mass2 = data.allmass[static_cast<size_t>(r)];
    distresult second = getdist(bprp, gabs, data.curves.at(e.mass2));
    if (second.why != reach::found) return second.why;
    e.second = second.dist;
    if (e.second.above != e.first.above) break;
    // Towards the hot ends every curve runs into the same blue colour, and
    // there the side flags do not tell which two curves enclose a point.
    if (!(data.curves.at(e.mass2).points[e.second.near].z < walkteff)) return reach::crossing;
    r += step;
    if (r < 0 || r >= count) return reach::crossing;
    e.mass1 = e.mass2;
    e.first = e.second;
  }
  // Between two roughly parallel curves the two distances add up to about
  // the gap between the curves' nearest points, or less. Near the steep
  // hot ends the segment lines run on far past the curves, and a point
  // there can be near both lines while far from both curves.
  double gapx = e.second.nx - e.first.nx, gapy = e.second.ny - e.first.ny;
  if (e.first.dist + e.second.dist > 2.0 * std::sqrt(gapx * gapx + gapy * gapy))
    return reach::farout;
  return reach::found;
}

}  // namespace

outcome interpolate(curveset& data, double bprp, double gabs, enclosure* detail,
                    bool* aboveflag) {
  enclosure e;
  switch (enclose(data, bprp, gabs, e)) {
    case reach::found: break;
    case reach::endofcurve:
    case reach::belowfirst:
    case reach::abovelast: return std::pair{0.0, 0.0};
    case reach::aboveflag:
      if (aboveflag) *aboveflag = true;
      return std::nullopt;
    case reach::crossing:
    case reach::farout: return std::nullopt;
  }
  double sum = e.first.dist + e.second.dist;
  double mass = e.mass1 + e.first.dist * (e.mass2 - e.mass1) / sum;
  double teff = e.first.temp + e.first.dist * (e.second.temp - e.first.temp) / sum;
  if (detail) *detail = e;
  return std::pair{mass, teff};
}

namespace {

// A quantity at the point where getdist read the temperature off one curve.
double alongcurve(const curvedist& d, const std::vector<extravalues>& values, size_t k) {
  double qN = values[d.near][k];
  double qP = values[d.toward][k];
  return qN + (qP - qN) * d.along;
}

}  // namespace

extravalues weighextras(const enclosure& e, const std::vector<extravalues>& first,
                        const std::vector<extravalues>& second) {
  double sum = e.first.dist + e.second.dist;
  extravalues q{};
  for (size_t k = 0; k < q.size(); ++k) {
    double q1 = alongcurve(e.first, first, k);
    double q2 = alongcurve(e.second, second, k);
    q[k] = q1 + e.first.dist * (q2 - q1) / sum;
  }
  return q;
}

}  // namespace albimass
