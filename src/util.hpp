// What the grid start-up still reads process-wide: its settings and log,
// the installation folder, and the two data class records DA and DB. Only
// the program's entry and the Python package's open set them, once, before
// the grids are built or loaded; everything after the start-up receives the
// settings, the log and the classes by hand.
#pragma once

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/numbers.hpp"
#include "base/settings.hpp"
#include "model/curves.hpp"
#include "model/nodegrid.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace albimass {

/// The settings of the grid start-up, with the log it writes to.
struct startsettings : settings {
  logstream log;
};

/// The settings and log of the grid start-up.
extern startsettings args;

/// Writes a line to the log of the grid start-up (see log(to, message)).
inline bool log(std::string_view message) { return log(args.log, message); }

/// The installation directory: holds data/, data/DA, data/DB and log/.
extern std::filesystem::path topdir;

/// All the system holds about one spectral class: its curves, their index
/// and its grid of (mass, Teff) nodes.
struct dataclass {
  rtree bigindex;
  std::map<double, curve> curves;
  std::vector<double> allmass;
  std::string name;
  std::filesystem::path path;   // the class directory with the curve files
  rectclass rect;
  double dx = 0.0;
  double dy = 0.0;
  std::vector<std::pair<double, double>> grid;

  dataclass() = default;
  dataclass(std::string name, std::filesystem::path path);
};

/// The two process-wide data classes.
extern dataclass DA;
extern dataclass DB;

}  // namespace albimass
