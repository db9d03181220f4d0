// Curve model and grid index: rectangles, curve files, R-trees over curve
// points, the distance-weighted interpolation between curves, and the grid
// files built from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace SpatialIndex {
class ISpatialIndex;
class IStorageManager;
}

namespace albimass {

struct dataclass;

/// A point of the colour-magnitude plane with its temperature:
/// x = BP-RP, y = absolute G, z = Teff.
struct point {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  bool operator==(const point&) const = default;
};

/// The rectangle that holds every kept curve point of a class.
struct rectclass {
  double xmin = 0.0;
  double xmax = 0.0;
  double ymin = 0.0;
  double ymax = 0.0;
};

/// The four bounds as number text, one per line: "xmin\nxmax\nymin\nymax\n".
std::string recttext(const rectclass& rect);

/// An in-memory two-dimensional libspatialindex R-tree of points, stored as
/// degenerate boxes. Owns its storage manager. Not safe for concurrent use,
/// not even for queries: one tree per thread.
struct rtree {
  std::unique_ptr<SpatialIndex::IStorageManager> storage;
  std::unique_ptr<SpatialIndex::ISpatialIndex> tree;
  int64_t entries = 0;
  int64_t indexid = 0;  // the page of the tree's header in its storage
  rtree();
  rtree(rtree&&) noexcept;
  rtree& operator=(rtree&&) noexcept;
  ~rtree();
};

/// Inserts the point (x, y) with an id and an optional payload of one double.
void insertpoint(rtree& index, int64_t id, double x, double y,
                 std::optional<double> payload = {});

/// A tree equal to `source` in storage of its own: the pages are copied one
/// by one and the tree is opened on the copy. `source` must be sealed.
rtree copytree(const rtree& source);

/// Writes the tree's header into its storage, so copies can be made of it.
void sealtree(rtree& index);

/// Nearest entry to (x, y): its id and payload (payload 0.0 when none).
/// Among entries at a tied distance the smallest id wins, so runs are
/// deterministic. No value for an empty tree.
std::optional<std::pair<int64_t, double>> nearest(rtree& index, double x, double y);

/// One curve as the interpolation sees it: the kept stretch and its index,
/// whose entry ids are positions in `points`.
struct curve {
  std::vector<point> points;
  rtree index;
};

/// A cleaned curve file: all points in magnitude order without duplicates,
/// and the two cut positions (cut2 may be negative, counting from the end).
struct cleancurve {
  std::vector<point> points;
  long cut1 = 0;
  long cut2 = 0;
};

/// The [begin, end) positions of the stretch from `start` up to `end` of a
/// curve of n points: negative bounds count from the end, then both are
/// clamped to [0, n]. Example: stretch(8, 0, -94) == {0, 0}.
std::pair<size_t, size_t> stretch(size_t n, long start, long end);

/// The curve files of a class: every "*.dat" in or below `classdir`, in
/// ascending path order (component by component, code-point order).
std::vector<std::filesystem::path> curvefiles(const std::filesystem::path& classdir);

/// The mass that a curve file name gives: "024DA.dat" -> 0.24,
/// "100DA.dat" -> 1.0. Throws std::runtime_error when it is not a number.
double curvemass(const std::filesystem::path& file);

/// Reads and cleans one curve file. Throws std::runtime_error naming the
/// file and line when the file breaks the format.
cleancurve readcurve(const std::filesystem::path& file);

/// Fills bigindex, curves and allmass of `data` from its curve files; writes
/// the trace file "bigindex<name>.trace" in the data directory when
/// `writetrace` is set (workers index without writing it).
void indexcurves(dataclass& data, bool writetrace = true);

/// Distance of (x0, y0) to the line through (x1, y1) and (x2, y2), and
/// whether the point lies on the larger-magnitude side of it.
std::pair<bool, double> segdist(double x0, double y0, double x1, double y1, double x2,
                                double y2);

/// Side flag, distance and temperature of a point relative to one curve.
struct curvedist {
  bool above = false;
  double dist = 0.0;
  double temp = 0.0;
  // Where the temperature was read: the nearest point's position, the
  // neighbour's towards which it was interpolated (the same position off a
  // corner), and the fraction of that segment. Any other quantity given per
  // curve point is read off the curve the same way.
  size_t near = 0;
  size_t toward = 0;
  double along = 0.0;
};

/// Curve distance of (xS, yS) to `c`. Throws EndOfCurveException or
/// AboveFlagException (after its log line).
curvedist getdist(double xS, double yS, curve& c);

/// Interpolation outcome: a value pair, the zero pair (0.0, 0.0) for points
/// outside the curves, or no value when the geometry disagrees.
using outcome = std::optional<std::pair<double, double>>;

/// The two curves that an interpolation weighed: their masses and the point's
/// curve distance to each.
struct enclosure {
  double mass1 = 0.0;
  double mass2 = 0.0;
  curvedist first;
  curvedist second;
};

/// Mass and Teff of (bprp, gabs) from the curves of `data`, which must be
/// indexed in the calling thread. With a value pair, `detail` (when given)
/// receives the two curves and distances it came from.
outcome interpolate(dataclass& data, double bprp, double gabs, enclosure* detail = nullptr);

/// Same, in DA when DADB is true, otherwise DB.
outcome interpolate(double bprp, double gabs, bool DADB);

/// Builds and stores the grid of DA (DADB true) or DB: indexes its curves,
/// evaluates every node in parallel and writes "<name>.grid" and
/// "<name>.debug" in the data directory. `workers` is the pool size, 0 for
/// one worker per processor (other values serve benchmarks). Throws
/// std::runtime_error when the class has no kept curve point or a curve
/// file is malformed; files of an earlier build then stay as they were.
void buildgrid(bool DADB, unsigned workers = 0);

/// A copy of the indexes of `source` (sealed, see sealtree) for one grid
/// worker: the trees cannot be shared between threads, not even for queries.
dataclass copyclass(const dataclass& source);

/// A grid worker's start, once it holds its own indexes `own`: logs
/// "subprocess ready at time %f\n".
void subproc(const dataclass& own);

/// Loads "<name>.grid" from the data directory into rect and grid.
/// Throws std::runtime_error when the file cannot be read or a line breaks
/// the grid file format (the node count is not checked: see checkgrid).
void readgrid(dataclass& data);

/// Why a grid file cannot be used with the current grid size, or no value
/// when it can: "DA.grid does not match grid size 200, rebuilding",
/// "DA.grid is damaged, rebuilding".
std::optional<std::string> checkgrid(const dataclass& data);

/// Builds both grids when forced or when a file is missing or unusable,
/// then loads both and sets dx and dy.
void initgrids();

}  // namespace albimass
