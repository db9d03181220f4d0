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

// The arithmetic of a lookup, written once over `real`: a double, or a
// vector of doubles whose lanes are stars (the catalogue loops). Each lane
// then goes through the same IEEE operations in the same order as one
// double does, so every way of looking a point up gives the same bits.
// Always inlined: a vector version must not become a call.

/// The position of `v` in steps from `low`: (v - low) / step.
template <typename real>
[[gnu::always_inline]] inline real stepsfrom(real v, real low, real step) {
  return (v - low) / step;
}

/// Whether (bprp, gabs), whose positions have the floors fi, fj, lies in a
/// cell of a grid whose last cell starts at `top` (n - 2) on both axes:
/// both coordinates nonzero and 0 <= fi, fj <= top. Written so that NaN and
/// infinities fall outside too; & rather than && keeps it free of
/// branches, which the stars of a catalogue would mispredict.
template <typename real>
[[gnu::always_inline]] inline auto incell(real bprp, real gabs, real fi, real fj, double top) {
  return (bprp != 0.0) & (gabs != 0.0) & (fi >= 0.0) & (fi <= top) & (fj >= 0.0) & (fj <= top);
}

/// Whether a grid of steps dx, dy and `gridsize` nodes places points at
/// all as an n x n grid: both steps nonzero and at least n*n nodes.
inline bool placeable(double dx, double dy, size_t gridsize, int n) {
  const long side = n;
  return (dx != 0.0) & (dy != 0.0) &
         (gridsize >= static_cast<size_t>(side) * static_cast<size_t>(side));
}

/// The weights of the low and high nodes along x and y for a point at
/// position x, y in the cell whose low corner is (fi, fj):
/// {wx0, wy0, wx1, wy1}.
template <typename real>
[[gnu::always_inline]] inline std::array<real, 4> cellweights(real x, real y, real fi,
                                                              real fj) {
  return {(1.0 - x) + fi, (1.0 - y) + fj, x - fi, y - fj};
}

/// One value weighed from the four nodes of a cell, v1 at (i, j), v2 at
/// (i, j + 1), v3 at (i + 1, j), v4 at (i + 1, j + 1): 0.0 when one of them
/// holds 0.0. The sum is formed and then kept or dropped, without a branch.
template <typename real>
[[gnu::always_inline]] inline real weighcorners(real v1, real v2, real v3, real v4,
                                                const std::array<real, 4>& w) {
  real sum = ((v1 * w[0]) * w[1]) + ((v2 * w[0]) * w[3]) + ((v3 * w[2]) * w[1]) +
             ((v4 * w[2]) * w[3]);
  auto valued = (v1 != 0.0) & (v2 != 0.0) & (v3 != 0.0) & (v4 != 0.0);
  return valued ? sum : real{};
}

/// A coordinate for a lookup where 0.0 is a colour or magnitude like any
/// other: the lookup reads 0.0 as "no value" (the command line's input rule).
/// The smallest subnormal in its place leaves (v - low) / step exactly as for
/// 0.0 for any rectangle whose edge is not itself that small.
inline double coordinate(double v) { return v == 0.0 ? 0x1p-1074 : v; }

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
  cellplace at;
  at.x = stepsfrom(bprp, rect.xmin, dx);
  at.y = stepsfrom(gabs, rect.ymin, dy);
  double fi = std::floor(at.x);
  double fj = std::floor(at.y);
  at.inside = incell(bprp, gabs, fi, fj, static_cast<double>(n - 2L)) &
              placeable(dx, dy, gridsize, n);
  // Signed conversions: one instruction each, and fi, fj are small there.
  at.i = at.inside ? static_cast<size_t>(static_cast<long>(fi)) : 0;
  at.j = at.inside ? static_cast<size_t>(static_cast<long>(fj)) : 0;
  return at;
}

/// The first K values of each node at the place `at` of an n x n grid,
/// weighted from the four nodes of its cell; all 0.0 when it has no cell,
/// and value k is 0.0 when one of its four nodes holds 0.0 there.
template <size_t K, typename node>
std::array<double, K> cellvalues(const node* grid, size_t n, const cellplace& at) {
  std::array<double, K> values{};
  if (!at.inside) return values;
  const node& p1 = grid[nodeindex(n, at.i, at.j)];
  const node& p2 = grid[nodeindex(n, at.i, at.j + 1)];
  const node& p3 = grid[nodeindex(n, at.i + 1, at.j)];
  const node& p4 = grid[nodeindex(n, at.i + 1, at.j + 1)];
  std::array<double, 4> w =
      cellweights(at.x, at.y, static_cast<double>(at.i), static_cast<double>(at.j));
#pragma GCC unroll 8
  for (size_t k = 0; k < K; ++k)
    values[k] = weighcorners(nodevalue(p1, k), nodevalue(p2, k), nodevalue(p3, k),
                             nodevalue(p4, k), w);
  return values;
}

/// Asks the processor to fetch the four nodes of an n x n grid of `node`s
/// from the one at address `first` on, the low corner of a cell, so that
/// a lookup finds them in cache. The two nodes of a row are neighbours in
/// memory, the rows n nodes apart: a few cache lines per row. Only an
/// address is formed, never a read, so any address is harmless.
template <typename node>
[[gnu::always_inline]] inline void prefetchnodes(uintptr_t first, size_t n) {
  constexpr size_t line = 64;
  constexpr size_t span = 2 * sizeof(node);  // nodes j and j + 1 of a row
  for (uintptr_t row : {first, first + n * sizeof(node)}) {
    for (size_t offset = 0; offset < span; offset += line)
      __builtin_prefetch(reinterpret_cast<const void*>(row + offset));
    __builtin_prefetch(reinterpret_cast<const void*>(row + span - 1));
  }
}

/// prefetchnodes of the cell at `at` in `grid` (node (0, 0) when it has
/// none); a grid of no nodes is harmless.
template <typename node>
inline void prefetchcell(const node* grid, size_t n, const cellplace& at) {
  prefetchnodes<node>(
      reinterpret_cast<uintptr_t>(grid) + nodeindex(n, at.i, at.j) * sizeof(node), n);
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
