// The results written as a FITS binary table.
#pragma once

#include "base/settings.hpp"

#include <string>

namespace albimass {

/// The model that made the results, as the FITS header names it.
struct fitsmodel {
  std::string family;  // FAMILY: "" for curves of no named family
  std::string curves;  // CURVES: the first digits of their fingerprint; "" for no card
};

/// The model's name as the pages say it: "camisassa2019_one, curves
/// 1a2b3c4d5e6f" ("curves 1a2b3c4d5e6f" for no named family).
std::string modeltext(const fitsmodel& model);

/// Writes the results CSV `csv` (as the loop wrote it with `rules`) as a
/// FITS binary table `fits`, replacing it: one column per field, named by
/// the header line (col1, col2, ... without one) and the appended names;
/// a column whose every value reads as a number is float64 (an empty field
/// NaN), any other text of the longest field's width. The units stand in
/// the header: "solMass" for the mass, "K" for Teff, and every other
/// column's as describecolumn gives it ("mag" for the colour, magnitude and
/// E(B-V) columns, "mas" for the parallax, "deg" for ra and dec, the
/// quantities' own). Reads `csv` twice, a line at a time. The header names the model (`model`: FAMILY and CURVES
/// cards, each when given). Returns the rows written. Throws
/// std::runtime_error naming the file on a failure.
long long writefits(const std::string& csv, const std::string& fits, const settings& rules,
               const fitsmodel& model = {});

}  // namespace albimass
