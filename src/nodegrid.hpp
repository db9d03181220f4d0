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
#include <cstdint>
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

/// Where a point falls among the nodes of an n x n grid: its position x, y
/// in steps from the rectangle's low corner, the cell (i, j) whose low
/// corner is node (i, j), and whether the point has a cell at all. When it
/// has none, i and j are 0.
struct cellplace {
  double x = 0.0;
  double y = 0.0;
  size_t i = 0;
  size_t j = 0;
  bool inside = false;
};

/// The cell of (bprp, gabs) in a grid of `gridsize` nodes, n x n, over
/// `rect` with steps dx, dy. No cell when a coordinate or a step is zero,
/// when the point lies outside the nodes (NaN and infinities included) or
/// `gridsize` is below n*n.
inline cellplace placecell(const rectclass& rect, double dx, double dy, size_t gridsize, int n,
                           double bprp, double gabs) {
  const long side = n;
  cellplace at;
  at.x = (bprp - rect.xmin) / dx;
  at.y = (gabs - rect.ymin) / dy;
  double fi = std::floor(at.x);
  double fj = std::floor(at.y);
  // Written so that NaN and infinities fall outside too; & rather than &&
  // keeps the test free of branches, which the lookups of a catalogue
  // would mispredict.
  at.inside = (bprp != 0.0) & (gabs != 0.0) & (dx != 0.0) & (dy != 0.0) & (fi >= 0.0) &
              (fi <= static_cast<double>(side - 2)) & (fj >= 0.0) &
              (fj <= static_cast<double>(side - 2)) &
              (gridsize >= static_cast<size_t>(side) * static_cast<size_t>(side));
  at.i = at.inside ? static_cast<size_t>(fi) : 0;
  at.j = at.inside ? static_cast<size_t>(fj) : 0;
  return at;
}

/// The first K values of each node at the place `at` of an n x n grid,
/// weighted from the four nodes of its cell; all 0.0 when it has no cell,
/// and value k is 0.0 when one of its four nodes holds 0.0 there. The
/// arithmetic of each value keeps one fixed order, so results are
/// bit-identical.
template <size_t K, typename node>
std::array<double, K> cellvalues(const node* grid, size_t n, const cellplace& at) {
  std::array<double, K> values{};
  if (!at.inside) return values;
  const node& p1 = grid[nodeindex(n, at.i, at.j)];
  const node& p2 = grid[nodeindex(n, at.i, at.j + 1)];
  const node& p3 = grid[nodeindex(n, at.i + 1, at.j)];
  const node& p4 = grid[nodeindex(n, at.i + 1, at.j + 1)];
  double wx0 = (1.0 - at.x) + static_cast<double>(at.i);
  double wy0 = (1.0 - at.y) + static_cast<double>(at.j);
  double wx1 = at.x - static_cast<double>(at.i);
  double wy1 = at.y - static_cast<double>(at.j);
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

/// Asks the processor to fetch the four nodes of the cell at `at` (node
/// (0, 0) when it has none), so that cellvalues finds them in cache. The
/// two nodes of a row are neighbours in memory, the rows n nodes apart: a
/// few cache lines per row. Only an address is formed, never a read, so a
/// grid of no nodes is harmless.
template <typename node>
inline void prefetchcell(const node* grid, size_t n, const cellplace& at) {
  constexpr size_t line = 64;
  constexpr size_t span = 2 * sizeof(node);  // nodes j and j + 1 of a row
  uintptr_t first = reinterpret_cast<uintptr_t>(grid) + nodeindex(n, at.i, at.j) * sizeof(node);
  for (uintptr_t row : {first, first + n * sizeof(node)}) {
    for (size_t offset = 0; offset < span; offset += line)
      __builtin_prefetch(reinterpret_cast<const void*>(row + offset));
    __builtin_prefetch(reinterpret_cast<const void*>(row + span - 1));
  }
}

/// The first K values of each node at (bprp, gabs), weighted from the four
/// nodes around it in `grid`, the nodes of an n x n grid over `rect` with
/// steps dx, dy: cellvalues at placecell. Value k is 0.0 when one of its
/// four nodes holds 0.0 there; all are 0.0 when a coordinate or a step is
/// zero, when the point lies outside the nodes (NaN and infinities
/// included) or `gridsize` is below n*n.
template <size_t K, typename node>
std::array<double, K> cellookup(const rectclass& rect, double dx, double dy,
                                const node* grid, size_t gridsize, int n, double bprp,
                                double gabs) {
  cellplace at = placecell(rect, dx, dy, gridsize, n, bprp, gabs);
  return cellvalues<K>(grid, static_cast<size_t>(n), at);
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
