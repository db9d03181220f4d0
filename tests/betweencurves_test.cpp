// Between the curves of every family: points a quarter, a half and three
// quarters of the way from each curve to the next heavier one, at the same
// Teff (4000 to 30000 K), get a value from the curves themselves and from
// the grid of 200. Families space their curves unevenly, some only 0.005
// solar masses apart, closer than their points along the curves and than a
// grid cell; the shipped family spaces them evenly. The grid's cells hold a
// value only when all four of their nodes do, so a point within a cell of
// the family's lightest or heaviest curve, or of the end of a curve, can
// lie in a cell with a node outside the curves: those edge points are
// counted apart.

#include "base/log.hpp"
#include "families/families.hpp"
#include "model/curves.hpp"
#include "model/dataclass.hpp"
#include "model/grid.hpp"
#include "model/index.hpp"
#include "model/nodegrid.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace albimass;

namespace {

const fs::path pack = fs::path(ALBIMASS_SOURCE) / ".." / "shared" / "models";
constexpr int gridsize = 200;
// A cell's nodes lie within sqrt(2) cells of a point in it.
constexpr double edgecells = 1.5;
// Near its ends the nearest point of a curve is soon its first or last,
// which gives no distance: the last few points of a curve are an edge too.
constexpr size_t edgepoints = 8;

// The point of a curve at Teff `t`, on the segment whose ends enclose it
// (the first such from the hot end), and how many curve points lie between
// it and the nearer end of the curve.
struct onecurve {
  point p;
  size_t fromend = 0;
};
std::optional<onecurve> atteff(const std::vector<point>& c, double t) {
  for (size_t k = 0; k + 1 < c.size(); ++k) {
    double a = c[k].z, b = c[k + 1].z;
    if (a != b && (a - t) * (b - t) <= 0.0) {
      double f = (t - a) / (b - a);
      point p{c[k].x + f * (c[k + 1].x - c[k].x), c[k].y + f * (c[k + 1].y - c[k].y), t};
      return onecurve{p, std::min(k, c.size() - 2 - k)};
    }
  }
  return std::nullopt;
}

// Distance in grid steps (x in dx, y in dy) from `p` to the polyline `c`.
double cellsto(const point& p, const std::vector<point>& c, double dx, double dy) {
  double best = INFINITY;
  for (size_t k = 0; k < c.size(); ++k) {
    double ux = (c[k].x - p.x) / dx, uy = (c[k].y - p.y) / dy;
    double along = 0.0, vx = 0.0, vy = 0.0;
    if (k + 1 < c.size()) {
      vx = (c[k + 1].x - c[k].x) / dx;
      vy = (c[k + 1].y - c[k].y) / dy;
      double length = vx * vx + vy * vy;
      if (length > 0.0) along = std::clamp(-(ux * vx + uy * vy) / length, 0.0, 1.0);
    }
    best = std::min(best, std::hypot(ux + along * vx, uy + along * vy));
  }
  return best;
}

struct tally {
  size_t points = 0, holes = 0;      // every point between two curves
  size_t inner = 0, innerholes = 0;  // those away from the edges
  size_t nocurvevalue = 0;           // no value from the curves themselves
  std::string firsthole, firstmiss;  // where the first of each lies, away from the edges
};

// The between-curve points of one class of a family folder.
tally measure(const std::string& cls, const fs::path& folder, const logstream& log) {
  dataclass data(cls, folder / cls);
  buildplan plan;
  plan.datadir = folder;
  plan.grid = gridsize;
  plan.workers = 2;
  buildgrid(data, plan, log);
  curveset set = indexcurves(cls, folder / cls, log);
  tally t;
  std::vector<std::pair<double, const std::vector<point>*>> curves;
  for (const auto& [mass, c] : set.curves)
    if (!c.points.empty()) curves.emplace_back(mass, &c.points);
  if (curves.size() < 2) return t;
  const std::vector<point>& lightest = *curves.front().second;
  const std::vector<point>& heaviest = *curves.back().second;
  auto nearedge = [&](const point& p) {
    if (cellsto(p, lightest, data.dx, data.dy) < edgecells) return true;
    if (cellsto(p, heaviest, data.dx, data.dy) < edgecells) return true;
    for (const auto& [mass, c] : curves)
      for (const point& end : {c->front(), c->back()})
        if (cellsto(p, {end}, data.dx, data.dy) < edgecells) return true;
    return false;
  };
  for (size_t a = 0; a + 1 < curves.size(); ++a) {
    for (int s = 0; s <= 100; ++s) {
      double teff = 4000.0 * std::pow(30000.0 / 4000.0, s / 100.0);
      std::optional<onecurve> p = atteff(*curves[a].second, teff);
      std::optional<onecurve> q = atteff(*curves[a + 1].second, teff);
      if (!p || !q) continue;
      bool curveend = std::min(p->fromend, q->fromend) < edgepoints;
      for (double f : {0.25, 0.5, 0.75}) {
        point at{p->p.x + f * (q->p.x - p->p.x), p->p.y + f * (q->p.y - p->p.y), teff};
        bool hole =
            gridlookup(data.rect, data.dx, data.dy, data.grid, gridsize, at.x, at.y).first == 0.0;
        outcome direct = interpolate(set, at.x, at.y);
        bool miss = !direct || direct->first == 0.0;
        bool edge = curveend || nearedge(at);
        ++t.points;
        t.holes += hole;
        if (!edge) {
          ++t.inner;
          t.innerholes += hole;
          t.nocurvevalue += miss;
        }
        auto where = [&] {
          std::ostringstream text;
          text << "between " << curves[a].first << " and " << curves[a + 1].first << " at "
               << teff << " K, x " << at.x << " y " << at.y;
          return text.str();
        };
        if (!edge && hole && t.firsthole.empty()) t.firsthole = where();
        if (!edge && miss && t.firstmiss.empty()) t.firstmiss = where();
      }
    }
  }
  return t;
}

class betweencurves : public testing::TestWithParam<std::string> {};

TEST_P(betweencurves, nopointbetweenneighbouringcurveswithoutavalue) {
  if (!fs::is_directory(pack / "cooling")) GTEST_SKIP() << "no published model pack at " << pack;
  testkit::tempdir dir;
  std::ostringstream making;
  writefamily(GetParam(), passband::edr3, pack, dir.path, 300, making);
  logstream log;
  log.fd = -1;
  for (const char* cls : {"DA", "DB"}) {
    tally t = measure(cls, dir.path, log);
    ASSERT_GT(t.inner, 0u) << cls;
    auto percent = [](size_t part, size_t whole) { return 100.0 * part / whole; };
    std::cout << GetParam() << " " << cls << ": no value at " << t.holes << " of " << t.points
              << " points (" << percent(t.holes, t.points) << " %), " << t.innerholes << " of "
              << t.inner << " away from the edges (" << t.nocurvevalue
              << " without a value from the curves)\n";
    // Away from the edges, at most one point in a hundred lacks a value from
    // the curves themselves, and as few through the grid: what the shipped
    // family gives (none and 2 of 6405 for its DA curves).
    EXPECT_LE(percent(t.nocurvevalue, t.inner), 1.0) << cls << ": " << t.firstmiss;
    EXPECT_LE(percent(t.innerholes, t.inner), 1.0) << cls << ": " << t.firsthole;
  }
}

std::vector<std::string> familynames() {
  std::vector<std::string> names;
  for (const family& f : families()) names.push_back(f.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(
    families, betweencurves, testing::ValuesIn(familynames()),
    [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
