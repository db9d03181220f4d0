// Node marks. The strip between two neighbouring curves is the polygon of
// the lighter curve, then the heavier one backwards; a node inside it lies
// between those two masses. Strips of a well-ordered set only share their
// borders, but where a cool curve turns blue (the H2 absorption of cool DA
// atmospheres) its hook runs over the curves of warm massive stars, and the
// strips there overlap: the position fits a cool light star and a warm
// heavy one. Each strip is filled row by row of the grid with the non-zero
// winding rule, so a strip whose two curves cross still counts as one.

#include "model/marks.hpp"

#include "model/curves.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace albimass {

namespace {

// Adds 1 to the count of every node inside the polygon, once per polygon.
void fillstrip(const std::vector<point>& polygon, const rectclass& rect, double dx, double dy,
               size_t n, std::vector<uint8_t>& count) {
  double low = polygon.front().y, high = low;
  for (const point& p : polygon) {
    low = std::min(low, p.y);
    high = std::max(high, p.y);
  }
  long first = std::max(0L, static_cast<long>(std::ceil((low - rect.ymin) / dy)));
  long last = std::min(static_cast<long>(n) - 1, static_cast<long>(std::floor((high - rect.ymin) / dy)));
  std::vector<std::pair<double, int>> crossings;
  for (long j = first; j <= last; ++j) {
    double y = rect.ymin + static_cast<double>(j) * dy;
    crossings.clear();
    for (size_t e = 0; e < polygon.size(); ++e) {
      const point& p = polygon[e];
      const point& q = polygon[(e + 1) % polygon.size()];
      if ((p.y <= y) == (q.y <= y)) continue;
      double x = p.x + (y - p.y) * (q.x - p.x) / (q.y - p.y);
      crossings.emplace_back(x, q.y > p.y ? 1 : -1);
    }
    std::sort(crossings.begin(), crossings.end());
    int winding = 0;
    for (size_t c = 0; c + 1 < crossings.size(); ++c) {
      winding += crossings[c].second;
      if (winding == 0) continue;
      long from = std::max(0L, static_cast<long>(std::ceil((crossings[c].first - rect.xmin) / dx)));
      long to = std::min(static_cast<long>(n) - 1,
                         static_cast<long>(std::floor((crossings[c + 1].first - rect.xmin) / dx)));
      for (long i = from; i <= to; ++i) {
        uint8_t& k = count[nodeindex(n, static_cast<size_t>(i), static_cast<size_t>(j))];
        if (k < 255) ++k;
      }
    }
  }
}

}  // namespace

std::vector<uint8_t> placemarks(const std::filesystem::path& classdir, const rectclass& rect,
                                double dx, double dy, size_t n,
                                const std::vector<std::pair<double, double>>& grid) {
  std::vector<uint8_t> marks(n * n, 0);
  // The whole curves by mass, in cooling (magnitude) order.
  std::map<double, std::vector<point>> curves;
  for (const std::filesystem::path& file : curvefiles(classdir))
    curves.insert_or_assign(curvemass(file), readcurve(file).points);
  std::vector<uint8_t> count(n * n, 0);
  for (auto a = curves.begin(); a != curves.end(); ++a) {
    auto b = std::next(a);
    if (b == curves.end()) break;
    if (a->second.size() < 2 || b->second.size() < 2) continue;
    std::vector<point> strip = a->second;
    strip.insert(strip.end(), b->second.rbegin(), b->second.rend());
    // A strip's node count goes up once per strip; several strips' counts add up.
    std::vector<uint8_t> inside(n * n, 0);
    fillstrip(strip, rect, dx, dy, n, inside);
    for (size_t k = 0; k < count.size(); ++k)
      if (inside[k] && count[k] < 255) ++count[k];
  }
  for (size_t k = 0; k < count.size(); ++k)
    if (count[k] > 1) marks[k] |= markambiguous;
  if (grid.size() == n * n) {
    auto valued = [&](long i, long j) {
      if (i < 0 || j < 0 || i >= static_cast<long>(n) || j >= static_cast<long>(n)) return false;
      return grid[nodeindex(n, static_cast<size_t>(i), static_cast<size_t>(j))].first != 0.0;
    };
    for (long i = 0; i < static_cast<long>(n); ++i)
      for (long j = 0; j < static_cast<long>(n); ++j) {
        if (!valued(i, j)) continue;
        bool edge = false;
        for (long di = -1; di <= 1 && !edge; ++di)
          for (long dj = -1; dj <= 1 && !edge; ++dj) edge = !valued(i + di, j + dj);
        if (edge) marks[nodeindex(n, static_cast<size_t>(i), static_cast<size_t>(j))] |= markedge;
      }
  }
  return marks;
}

uint8_t starmark(const std::vector<uint8_t>& marks, const rectclass& rect, double dx, double dy,
                 size_t n, double x, double y) {
  cellplace at = placecell(rect, dx, dy, marks.size(), static_cast<int>(n), coordinate(x),
                           coordinate(y));
  if (!at.inside) return 0;
  return marks[nodeindex(n, at.i, at.j)] | marks[nodeindex(n, at.i + 1, at.j)] |
         marks[nodeindex(n, at.i, at.j + 1)] | marks[nodeindex(n, at.i + 1, at.j + 1)];
}

}  // namespace albimass
