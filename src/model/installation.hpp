// An installation: the two class models of a folder of curve files and the
// grids that serve them, opened by one function and then only read.
#pragma once

#include "model/dataclass.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace albimass {

struct logstream;

/// An open installation. Read-only once openinstallation returns it, so any
/// number of threads may look stars up in it at once, and several
/// installations may serve one process side by side.
struct installation {
  std::filesystem::path topdir;  // holds data/DA and data/DB
  std::filesystem::path data;    // the data folder: grid, debug and trace files
  int grid = 200;                // nodes per side
  std::string family;            // the family its curves are of ("" when unnamed)
  std::string curves;            // the fingerprint of its curves (curvesfingerprint)
  dataclass DA;
  dataclass DB;
};

/// How to open an installation.
struct openplan {
  std::filesystem::path topdir;
  std::filesystem::path data;  // empty: topdir/data
  int grid = 200;
  bool force = false;   // rebuild every grid
  bool debug = false;   // debug lines in the debug and trace files of a build
  bool extras = false;  // also the four further quantities per node
  unsigned workers = 0; // grid build workers, 0 for one per processor
};

/// Opens the installation of `plan`, logging to `log` first the model line
/// (modelline): builds both mass grids when forced, when a file is missing
/// or unusable for the grid size (as the command line always has), or when
/// the data folder does not record the installation's curves as those its
/// grids were built from (a grid is never used with other curves), loads both, then with `extras` the
/// extra grids, built where missing, unusable or older than the mass grid.
/// A grid is only loaded whole and of the size asked. A cached open reads no
/// curve file. Throws std::runtime_error naming the folder when it holds no
/// data/DA and data/DB or the grid size is below 1, and whatever a build or
/// load throws.
installation openinstallation(const openplan& plan, const logstream& log);

/// The line that names the model of an installation: "model bedard2020,
/// curves 1a2b3c4d5e6f" (the first digits of its fingerprint); "model of
/// TOPDIR/data, curves ..." for curves of no named family.
std::string modelline(const installation& inst);

/// The class directories of an installation folder: "data/DA", "data/DB".
std::filesystem::path classdir(const std::filesystem::path& topdir, const std::string& name);

}  // namespace albimass
