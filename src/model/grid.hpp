// The precomputed grids of one class: indexing its curves, one build that
// gives all six quantities of every node on a pool of workers, and the one
// reader and writer of the grid files ("<name>.grid", "<name>.extra.grid").
#pragma once

#include "model/index.hpp"
#include "model/nodegrid.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace albimass {

struct dataclass;
struct logstream;

/// The four bounds as number text, one per line: "xmin\nxmax\nymin\nymax\n".
std::string recttext(const rectclass& rect);

/// The indexed curves of the class `name` whose curve files lie in or below
/// `classdir`, each file read once with all its fields. With `tracedir`,
/// writes "bigindex<name>.trace" there (its point lines only with `debug`).
/// Logs its warnings to `log`. Throws std::runtime_error when a curve file
/// is malformed or cannot be read.
curveset indexcurves(const std::string& name, const std::filesystem::path& classdir,
                     const logstream& log, const std::filesystem::path* tracedir = nullptr,
                     bool debug = false);

/// A copy of the indexes of `source` (sealed, see sealtree) for one grid
/// worker: the trees cannot be shared between threads, not even for queries.
curveset copycurves(const curveset& source);

/// What a grid build writes, and how.
struct buildplan {
  std::filesystem::path datadir;  // where the files go
  int grid = 200;                 // nodes per side
  bool debug = false;             // debug lines in "<name>.debug" and the trace
  bool massfiles = true;          // "<name>.grid", "<name>.debug", the trace
  bool extrafile = false;         // "<name>.extra.grid"
  unsigned workers = 0;           // 0 for one per processor (others serve benchmarks)
};

/// Builds the grids of one class in one pass: indexes its curves, evaluates
/// the interpolation once per node for mass and Teff and, when the extra
/// file is asked for, the four further quantities from the same two curves
/// and weights, and writes the files of `plan`. Sets rect, dx, dy and grid
/// of `data` to the build's own values; with the mass grid file, `grid`
/// holds the values as that file's loader reads them, so it need not be
/// read back. Throws std::runtime_error when the class has no kept curve
/// point or a curve file is malformed; files of an earlier build then stay
/// as they were.
void buildgrid(dataclass& data, const buildplan& plan, const logstream& log);

/// buildgrid for each of `classes` in turn, as far as the log and the files
/// tell: on more than one worker the later classes are indexed while the
/// first builds, and each class's files are written while the next one's
/// nodes are evaluated. The first failure stops the classes after it, whose
/// files stay as they were.
void buildgrids(const std::vector<dataclass*>& classes, const buildplan& plan,
                const logstream& log);

/// A grid worker's start: logs "subprocess ready at time %f\n".
void subproc(const logstream& log);

/// A node value a build writes to the mass grid and its loader takes: a
/// finite mass or Teff not below 0.0 (0.0 for none).
bool plausiblemass(double value);

/// A further quantity (0 log g, 1 radius, 2 Mbol, 3 age) that the extra
/// grid's writer keeps and its loader takes: NaN for none, or a finite
/// value in the range white dwarf models give, with room for the
/// extrapolation near the curves' ends: log g 0 to 20, radius above 0 and
/// up to 10 solar radii, Mbol -50 to 50, age 0 to 1e14 years.
bool plausibleextra(size_t quantity, double value);

/// A grid file as loaded: its rectangle and node values in node order.
template <typename node>
struct gridfile {
  rectclass rect;
  std::vector<node> nodes;
};

/// Loads "<name>.grid" of `datadir`: (mass, Teff) per node. No value, and
/// the log line in `why`, when it is missing or cannot be read, breaks the
/// format, holds a value that is not plausiblemass, a rectangle that is not
/// finite, reversed or empty, or other than n x n nodes: "DA.grid is
/// damaged, rebuilding", "DA.grid does not match grid size 200, rebuilding".
/// Only a whole file of the size asked is ever loaded.
std::optional<gridfile<std::pair<double, double>>> loadgrid(
    const std::string& name, const std::filesystem::path& datadir, int n, std::string& why);

/// Loads "<name>.extra.grid" of `datadir` as loadgrid does, over the
/// rectangle `rect` ("nan" for none, other values plausibleextra). No value
/// also when it is older than "<name>.grid" or spans another rectangle
/// ("DA.extra.grid is older than DA.grid, rebuilding"); `why` stays empty
/// when the file is missing.
std::optional<gridfile<extravalues>> loadextras(const std::string& name,
                                                const std::filesystem::path& datadir,
                                                const rectclass& rect, int n, std::string& why);

}  // namespace albimass
