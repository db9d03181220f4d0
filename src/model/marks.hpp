// Marks of the grid nodes of a class: where the curves give a star more than
// one answer, and where a node lies at the edge of the valued region.
#pragma once

#include "model/nodegrid.hpp"

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace albimass {

/// The bits of a node's mark (the same bits as the Python flag column).
enum placemark : uint8_t {
  markedge = 4,       // a node with a value next to one without: within a cell of the curves' ends
  markambiguous = 8,  // between two neighbouring curves for more than one pair of them
};

/// The mark of every node of a class's n x n grid (node k at i = k / n,
/// j = k % n, x = xmin + i dx, y = ymin + j dy), from its grid values and the
/// whole curves of its curve files (every point, the parts the interpolation
/// leaves out included: the blue hook of cool DA curves, the hot ends).
/// A node is ambiguous where it lies inside the strips between more than one
/// pair of neighbouring curves (by mass): the cool curves' hooks over the
/// warm massive curves, the touching hot DB curves. It is at the edge when
/// it has a value (mass not 0.0) and one of its eight neighbours has none or
/// lies outside the grid.
std::vector<uint8_t> placemarks(const std::filesystem::path& classdir, const rectclass& rect,
                                double dx, double dy, size_t n,
                                const std::vector<std::pair<double, double>>& grid);

/// The mark of a star at (x, y): the marks of the four nodes of its grid
/// cell combined, 0 outside the grid.
uint8_t starmark(const std::vector<uint8_t>& marks, const rectclass& rect, double dx, double dy,
                 size_t n, double x, double y);

/// The node marks of a class beside the rectangle and steps of its n x n grid.
struct classmarks {
  std::vector<uint8_t> marks;
  rectclass rect;
  double dx = 0.0, dy = 0.0;
  size_t n = 0;
};

/// starmark in a class's marks.
inline uint8_t starmark(const classmarks& c, double x, double y) {
  return starmark(c.marks, c.rect, c.dx, c.dy, c.n, x, y);
}

}  // namespace albimass
