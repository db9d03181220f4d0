// Model curves: points of the colour-magnitude plane, the R-tree wrapper
// over them, and the discovery, reading and cleaning of the curve files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace SpatialIndex {
class ISpatialIndex;
class IStorageManager;
}

namespace albimass {

/// A point of the colour-magnitude plane with its temperature:
/// x = BP-RP, y = absolute G, z = Teff.
struct point {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  bool operator==(const point&) const = default;
};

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

/// A tree of the points, entry k being points[k] without payload, packed in
/// one pass (sort-tile-recursive): an order of magnitude faster than single
/// insertions for the tens of thousands of samples of a drawing. An empty
/// list gives an empty tree. With `payloads` (one per point), entry k
/// carries payloads[k]. Nearest queries answer as on a tree of single
/// insertions: the nearest entry, the smallest id among ties.
rtree packtree(const std::vector<std::pair<double, double>>& points,
               const std::vector<double>* payloads = nullptr);

/// The further quantities of a curve point, fields 1 to 4 of its line:
/// log g (cgs dex), radius (solar radii), Mbol (mag), cooling age (yr).
using extravalues = std::array<double, 4>;

/// One curve as the interpolation sees it: the kept stretch and its index,
/// whose entry ids are positions in `points`, and the further quantities of
/// each kept point (empty when the curve file does not hold them).
struct curve {
  std::vector<point> points;
  rtree index;
  std::vector<extravalues> extras;
};

/// A cleaned curve file: all points in magnitude order without duplicates,
/// and the two cut positions (cut2 may be negative, counting from the end).
/// `extras` holds the further quantities of each point, in the same order,
/// when the header names them and every line holds them as numbers (see
/// namesextras); it is empty otherwise.
struct cleancurve {
  std::vector<point> points;
  long cut1 = 0;
  long cut2 = 0;
  std::vector<extravalues> extras;
};

/// True when a curve file's header line names its fields 1 to 4 as log g,
/// radius, Mbol and age, in this order (units in brackets are ignored):
/// "Teff[K] logg[cgs] R[Rsun] Mbol age[yr] G BP RP" -> true.
bool namesextras(std::string_view header);

/// The [begin, end) positions of the stretch from `start` up to `end` of a
/// curve of n points: negative bounds count from the end, then both are
/// clamped to [0, n]. Example: stretch(8, 0, -94) == {0, 0}.
std::pair<size_t, size_t> stretch(size_t n, long start, long end);

/// The curve files of a class: every "*.dat" in or below `classdir`, in
/// ascending path order (component by component, code-point order).
std::vector<std::filesystem::path> curvefiles(const std::filesystem::path& classdir);

/// The files in or below `classdir` whose names end in another case of
/// ".dat" ("06DA.DAT", "06DA.Dat"), which curvefiles leaves out; in
/// ascending path order.
std::vector<std::filesystem::path> othercasecurves(const std::filesystem::path& classdir);

/// The mass that a curve file name gives: "024DA.dat" -> 0.24,
/// "100DA.dat" -> 1.0. Throws std::runtime_error naming the file when it is
/// not a number or lies outside 0.1 to 1.5 solar masses ("6DA.dat" -> 6.0).
double curvemass(const std::filesystem::path& file);

/// The fields of a curve-file line: runs of characters between blanks and
/// tabs (blanks at either end ignored). The views point into `line`.
std::vector<std::string_view> splitfields(std::string_view line);

/// Reads and cleans one curve file, all its fields in one reading. Throws
/// std::runtime_error naming the file and line when the file breaks the
/// format, a Teff lies outside 1000 to 1000000 K or a point is not plausible
/// photometry (|BP-RP| or |G| above 100),
/// and std::system_error when it cannot be read.
cleancurve readcurve(const std::filesystem::path& file);

/// readcurve of a curve file's text; `file` names it in messages.
cleancurve cleantext(const std::string& text, const std::filesystem::path& file);

}  // namespace albimass
