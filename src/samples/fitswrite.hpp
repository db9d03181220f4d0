// The results written as a FITS binary table.
#pragma once

#include "base/settings.hpp"

#include <string>

namespace albimass {

/// Writes the results CSV `csv` (as the loop wrote it with `rules`) as a
/// FITS binary table `fits`, replacing it: one column per field, named by
/// the header line (col1, col2, ... without one) and the appended names;
/// a column whose every value reads as a number is float64 (an empty field
/// NaN), any other text of the longest field's width. The units stand in
/// the header: "solMass" for the mass, "K" for Teff, "mag" for the colour
/// and magnitude columns, "mas" for the parallax. Reads `csv` twice, a line
/// at a time. Throws std::runtime_error naming the file on a failure.
void writefits(const std::string& csv, const std::string& fits, const settings& rules);

}  // namespace albimass
