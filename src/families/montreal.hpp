// The published Montreal cooling sequences (Table_Mass_* files): reading
// their DA and DB blocks and resampling them into dense curves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "families/photometry.hpp"

namespace albimass {

/// One block of a Table_Mass file: a class's cooling sequence of one mass,
/// rows of 43 numbers with Teff ascending.
struct montrealblock {
  bool hydrogen = true;  // "Pure-hydrogen grid" (DA); else "Pure-helium grid" (DB)
  double mass = 0.0;
  std::vector<std::vector<double>> rows;
};

/// The Gaia passband whose G, BP and RP columns are taken.
enum class passband { edr3, dr2 };

/// A passband's name as options and files write it: "edr3" or "dr2".
const char* passbandname(passband band);

/// The passband of that name; nullopt for any other text.
std::optional<passband> namedpassband(const std::string& name);

/// Reads the blocks of a Table_Mass file: DA, then DB. Throws
/// std::runtime_error naming the file and line when it breaks the layout.
std::vector<montrealblock> readmontreal(const std::filesystem::path& file);

/// Monotone cubic interpolation (Fritsch & Carlson 1980) through (xs, ys),
/// xs ascending, evaluated at x within [xs.front(), xs.back()].
double monotonecubic(const std::vector<double>& xs, const std::vector<double>& ys, double x);

/// The block as a curve of `points` points (at least the table's rows),
/// hottest first: every table node is kept, and the extra points share out
/// the intervals in proportion to their length in log Teff; log g, Mbol, age
/// and G, BP, RP are interpolated by monotonecubic in log Teff.
std::vector<modelpoint> resample(const montrealblock& block, passband band, int points);

}  // namespace albimass
