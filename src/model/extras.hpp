// The further quantities of the model curves (log g, radius, bolometric
// magnitude, cooling age): read from fields 1 to 4 of the curve files,
// interpolated between curves like Teff, and cached per class in grid files
// of their own beside DA.grid and DB.grid.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/curves.hpp"
#include "model/index.hpp"
#include "util.hpp"

namespace albimass {

/// log g (cgs dex), radius (solar radii), Mbol (mag), cooling age (yr).
using extravalues = std::array<double, 4>;

/// True when a curve file's header line names its fields 1 to 4 as log g,
/// radius, Mbol and age, in this order (units in brackets are ignored):
/// "Teff[K] logg[cgs] R[Rsun] Mbol age[yr] G BP RP" -> true.
bool namesextras(std::string_view header);

/// The four quantities of every point of `clean`, in its order, where
/// `clean` is readcurve(file). No value when the file's header does not
/// name them or one of those fields is not a number. Throws
/// std::system_error when the file cannot be read.
std::optional<std::vector<extravalues>> readextras(const std::filesystem::path& file,
                                                   const cleancurve& clean);

/// The quantities at a point, weighed exactly as interpolate weighs Teff:
/// along the same segments of the same two curves, by the same distances.
/// `first` and `second` are the per-point values of the curves of
/// `e.mass1` and `e.mass2`.
extravalues weighextras(const enclosure& e, const std::vector<extravalues>& first,
                        const std::vector<extravalues>& second);

/// The extras grid of one class: node values in the node order of the
/// class's grid, NaN where the interpolation gives no value pair.
struct extragrid {
  rectclass rect;
  std::vector<extravalues> nodes;
};

/// "<name>.extra.grid".
std::string extrafilename(const std::string& classname);

/// Whether every curve file of the class names and holds the four
/// quantities; a class without them gets a grid of NaN.
bool curveshaveextras(const std::filesystem::path& classdir);

/// Computes the extras grid of a class over `rect` with n x n nodes, on
/// `workers` threads (0: one per processor). Indexes the curves of
/// `classdir` itself. All NaN when the curves lack the quantities.
extragrid buildextras(const std::string& classname, const std::filesystem::path& classdir,
                      const rectclass& rect, int n, unsigned workers = 0);

/// Writes the grid as "<name>.extra.grid" in `datadir`, under a temporary
/// name renamed into place. Lines 1 to 4: the rectangle as in DA.grid; then
/// one "logg;radius;mbol;age" line per node in number text ("nan" for none).
void writeextras(const extragrid& grid, const std::string& classname,
                 const std::filesystem::path& datadir);

/// Loads "<name>.extra.grid" from `datadir`. No value when it is missing
/// (`why` empty) or cannot serve: damaged, other than n x n nodes, over
/// another rectangle than `rect`, or older than the class's "<name>.grid"
/// (`why` then holds the log line, "DA.extra.grid is damaged, rebuilding").
std::optional<extragrid> loadextras(const std::string& classname,
                                    const std::filesystem::path& datadir,
                                    const rectclass& rect, int n, std::string& why);

/// The extras grid of a loaded class (rect set): loaded, or built and
/// written when forced, missing or unusable, with its log lines. A class
/// whose curves lack the quantities logs one warning and gets NaN.
extragrid initextras(const dataclass& data, const std::filesystem::path& datadir, int n,
                     bool force, unsigned workers = 0);

}  // namespace albimass
