// The record of one spectral class as an installation serves it.
#pragma once

#include "model/nodegrid.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace albimass {

/// The model of one spectral class as an installation serves it: where its
/// curves lie, its rectangle and node steps, and the node values.
struct dataclass {
  std::string name;             // "DA" or "DB"
  std::filesystem::path path;   // the class directory with the curve files
  rectclass rect;
  double dx = 0.0;
  double dy = 0.0;
  /// (mass, Teff) per node in node order, as loaded from "<name>.grid".
  std::vector<std::pair<double, double>> grid;
  /// All six quantities per node (mass, Teff, log g, radius, Mbol, cooling
  /// age) over the same nodes, when the installation was opened with them:
  /// a star's four nodes are then four neighbouring records. Empty otherwise.
  std::vector<std::array<double, 6>> nodes;

  dataclass() = default;
  dataclass(std::string name, std::filesystem::path path);
};

}  // namespace albimass
