// The Montreal synthetic photometry on fixed log g (Table_DA, Table_DB) as
// bolometric corrections, and the Gaia magnitudes of a track model from them.
#pragma once

#include "families/montreal.hpp"

#include <array>
#include <filesystem>
#include <vector>

namespace albimass {

/// BC_X = Mbol - M_X of one atmosphere table, X = G, BP, RP of both Gaia
/// passbands, on its grid of log g (7.0 to 9.0) and log Teff, and above it
/// optionally the row of the 1.3 Msun sequence (log g 9.18 to 9.32).
struct atmosphere {
  bool hydrogen = true;         // Table_DA; else Table_DB
  std::vector<double> loggs;    // ascending, the table's rows
  std::vector<double> logteff;  // ascending, the same for every row
  std::vector<double> toplogg;  // per logteff, the log g of the top row; empty: none
  // bc[band][row][t], band 0-2 = DR2 G, BP, RP; 3-5 = EDR3 G, BP, RP; the
  // top row (when there is one) after the table's
  std::array<std::vector<std::vector<double>>, 6> bc;
};

/// How far past the table's own log g a correction is extrapolated (linearly,
/// from the two outermost rows): 6.5 to 9.5 for the tables' 7.0 to 9.0.
constexpr double loggmargin = 0.5;

/// Reads Table_DA or Table_DB: a title line ("<n logg> <n Teff> Pure-hydrogen
/// grid ..." or "Pure-helium"), a column header, then rows of 44 numbers by
/// log g, Teff ascending. Throws std::runtime_error naming file and line.
atmosphere readatmosphere(const std::filesystem::path& file);

/// Adds the block of the same class from a Table_Mass file as the top row:
/// the Montreal photometry of a sequence on the table's Teff above its log g
/// (Table_Mass_1.3: log g 9.18-9.32, the only published Montreal photometry
/// past 9.0). Throws std::runtime_error naming the file when it has no such
/// block, its Teff are not the table's, or its log g is not above the table's.
void addtoprow(atmosphere& atm, const std::filesystem::path& file);

/// Whether the table gives a correction at (Teff, log g): Teff within the
/// table, log g within its range widened by loggmargin.
bool covers(const atmosphere& atm, double teff, double logg);

/// G, BP and RP of a star of bolometric magnitude `mbol` (Montreal scale)
/// at (Teff, log g): Mbol - BC, with BC by a monotone cubic in log Teff on
/// each row and a natural cubic spline across the rows' log g (past the
/// outermost, the line through the two outermost). The caller checks covers().
std::array<double, 3> magnitudes(const atmosphere& atm, passband band, double teff,
                                 double logg, double mbol);

}  // namespace albimass
