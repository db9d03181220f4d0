// The node grid over a class's rectangle: its steps, where each node lies,
// the node order, and the bilinear lookup between four neighbouring nodes.
//
// The grid writer, the grid loader, the sample lookup and the diagrams all
// place nodes with these few lines, so a node means the same point in each
// of them to the last bit. Everything here is inline and depends on nothing
// but the standard library: the lookup runs once per sample in the hot loop.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace albimass {

/// The rectangle that holds every kept curve point of a class.
struct rectclass {
  double xmin = 0.0;
  double xmax = 0.0;
  double ymin = 0.0;
  double ymax = 0.0;
};

/// The step of an n-node side from `low` to `high`: (high - low) / n.
/// No node lies on `high`: the last one is at high - step.
inline double nodestep(double low, double high, size_t n) {
  return (high - low) / static_cast<double>(n);
}

/// Node number of node (i, j) of an n x n grid: i follows x, j follows y.
/// Example: nodeindex(200, 1, 0) == 200.
inline size_t nodeindex(size_t n, size_t i, size_t j) { return i * n + j; }

/// The i (x position) of node number k.
inline size_t nodei(size_t n, size_t k) { return k / n; }

/// The j (y position) of node number k.
inline size_t nodej(size_t n, size_t k) { return k % n; }

/// An n x n grid over a rectangle, nodes numbered in node order.
struct nodegrid {
  rectclass rect;
  double dx = 0.0;
  double dy = 0.0;
  size_t n = 0;

  size_t size() const { return n * n; }
  /// x = xmin + i*dx of node k, computed in exactly that form.
  double x(size_t k) const { return rect.xmin + static_cast<double>(nodei(n, k)) * dx; }
  /// y = ymin + j*dy of node k, computed in exactly that form.
  double y(size_t k) const { return rect.ymin + static_cast<double>(nodej(n, k)) * dy; }
};

/// The n x n grid over `rect`, its steps computed from the rectangle.
inline nodegrid makenodegrid(const rectclass& rect, size_t n) {
  return {rect, nodestep(rect.xmin, rect.xmax, n), nodestep(rect.ymin, rect.ymax, n), n};
}

/// The value number `k` of a node: a (mass, Teff) pair or K doubles.
inline double nodevalue(const std::pair<double, double>& node, size_t k) {
  return k == 0 ? node.first : node.second;
}
template <size_t K>
double nodevalue(const std::array<double, K>& node, size_t k) {
  return node[k];
}

/// The first K values of each node at (bprp, gabs), weighted from the four
/// nodes around it in `grid`, the nodes of an n x n grid over `rect` with
/// steps dx, dy. The cell, its weights and whether the point has one are
/// found once and serve every value. Value k is 0.0 when one of its four
/// nodes holds 0.0 there; all are 0.0 when a coordinate or a step is zero,
/// when the point lies outside the nodes (NaN and infinities included) or
/// `gridsize` is below n*n. The arithmetic of each value keeps
/// one fixed order, so results are bit-identical.
template <size_t K, typename node>
std::array<double, K> cellookup(const rectclass& rect, double dx, double dy,
                                const node* grid, size_t gridsize, int n, double bprp,
                                double gabs) {
  std::array<double, K> values{};
  if (bprp == 0.0 || gabs == 0.0 || dx == 0.0 || dy == 0.0) return values;
  const long side = n;
  double x = (bprp - rect.xmin) / dx;
  double y = (gabs - rect.ymin) / dy;
  double fi = std::floor(x);
  double fj = std::floor(y);
  // Written so that NaN and infinities fall outside too.
  bool inside = fi >= 0.0 && fi <= static_cast<double>(side - 2) && fj >= 0.0 &&
                fj <= static_cast<double>(side - 2);
  if (!inside || gridsize < static_cast<size_t>(side) * static_cast<size_t>(side))
    return values;
  size_t i = static_cast<size_t>(fi);
  size_t j = static_cast<size_t>(fj);
  size_t m = static_cast<size_t>(side);
  const node& p1 = grid[nodeindex(m, i, j)];
  const node& p2 = grid[nodeindex(m, i, j + 1)];
  const node& p3 = grid[nodeindex(m, i + 1, j)];
  const node& p4 = grid[nodeindex(m, i + 1, j + 1)];
  double wx0 = (1.0 - x) + static_cast<double>(i);
  double wy0 = (1.0 - y) + static_cast<double>(j);
  double wx1 = x - static_cast<double>(i);
  double wy1 = y - static_cast<double>(j);
  // Every sum is formed and then kept or dropped, without a branch per
  // value: the sums of the dropped values are never read.
#pragma GCC unroll 8
  for (size_t k = 0; k < K; ++k) {
    double v1 = nodevalue(p1, k), v2 = nodevalue(p2, k);
    double v3 = nodevalue(p3, k), v4 = nodevalue(p4, k);
    double sum = ((v1 * wx0) * wy0) + ((v2 * wx0) * wy1) + ((v3 * wx1) * wy0) +
                 ((v4 * wx1) * wy1);
    bool valued = (v1 != 0.0) & (v2 != 0.0) & (v3 != 0.0) & (v4 != 0.0);
    values[k] = valued ? sum : 0.0;
  }
  return values;
}

/// cellookup over the `gridsize` nodes from `grid` on (the catalogue loops
/// pick a class's nodes per star without a branch; a class of no nodes
/// gives 0.0 for every value).
template <size_t K, typename node>
std::array<double, K> cellookup(const rectclass& rect, double dx, double dy,
                                const std::vector<node>& grid, int n, double bprp,
                                double gabs) {
  return cellookup<K>(rect, dx, dy, grid.data(), grid.size(), n, bprp, gabs);
}

/// (mass, Teff) at (bprp, gabs) from (mass, Teff) nodes: cellookup of both.
/// Each of the two is 0.0 when one of its four nodes holds 0.0.
inline std::pair<double, double> gridlookup(const rectclass& rect, double dx, double dy,
                                            const std::vector<std::pair<double, double>>& grid,
                                            int n, double bprp, double gabs) {
  std::array<double, 2> v = cellookup<2>(rect, dx, dy, grid, n, bprp, gabs);
  return {v[0], v[1]};
}

}  // namespace albimass
