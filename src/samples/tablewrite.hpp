// The results CSV, as the loop wrote it, read back as a typed table and
// written as ECSV or as a VOTable (TABLEDATA): each column's kind found in
// a first pass, its unit, UCD and description from its name, the run's
// family, version and references as the table's meta.
#pragma once

#include "base/files.hpp"
#include "base/settings.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace albimass {

/// What a results column is known as: its unit ("" for none), UCD and
/// description, from its name. The result columns are Python's (mass,
/// teff or Teff, logg, radius, mbol, the ages in `rules.ageunit`, their
/// _p16, _p84, _da, _db, the flag and the half-differences); the input's
/// columns named by the options keep theirs (the colour, the magnitude, the
/// parallax, E(B-V)), and so do the Gaia columns known by name (ra, dec,
/// source_id, the phot_*_mag magnitudes, the proper motions).
struct columnmeaning {
  std::string unit;
  std::string ucd;
  std::string description;
};
columnmeaning describecolumn(const std::string& name, const settings& rules);

/// The lines of a text file, one at a time, without their line ends.
struct linesource {
  inputstream in;
  std::vector<char> buffer = std::vector<char>(1 << 16);
  size_t begin = 0, end = 0;
  explicit linesource(const std::string& name);
  bool next(std::string& line);
};

/// One field of a results line as a number: the decimal mark read as ".".
std::optional<double> resultnumber(std::string_view field, const settings& rules,
                                   std::string& scratch);

/// A text field without its quotes ("" inside them read as one).
std::string resulttext(std::string_view field);

/// Whether a text is a whole number that fits in 64 bits (LLONG_MIN aside,
/// which stands for no value).
bool wholenumber(std::string_view text);

/// The columns of a results CSV: names, and whether each holds only
/// numbers (an empty field aside), only whole numbers of 64 bits, and its
/// longest text.
struct resultlayout {
  std::vector<std::string> names;  // once each: a second "mass" is "mass_2"
  std::vector<bool> numeric;
  std::vector<bool> integral;
  std::vector<long> widths;
};

/// Reads the results CSV `csv` (as the loop wrote it with `rules`) once,
/// a line at a time, for its layout. Without a header line the input's
/// columns are named col1, col2, ... and the appended mass and Teff (and
/// masserr, Tefferr with --no-prob) by their names.
resultlayout scanresults(const std::string& csv, const settings& rules);

/// The table's meta: (key, value) pairs in order (family, version,
/// passbands, a reference each).
using tablemeta = std::vector<std::pair<std::string, std::string>>;

/// The meta of a run on the installation whose family.txt is `familytxt`
/// (its family, passbands and references; none when it cannot be read),
/// with the program's version: `family` (when not "") names the family
/// instead, `curves` (when not "") the fingerprint of the curves.
tablemeta runmeta(const std::string& familytxt, const std::string& family,
                  const std::string& curves);

/// Writes the results CSV `csv` as ECSV `out` (comma-delimited, astropy's
/// schema), replacing it: int64, float64 or string columns with their
/// units and descriptions, an empty number field as a masked value.
/// Throws std::runtime_error naming the file on a failure.
void writeecsv(const std::string& csv, const std::string& out, const settings& rules,
               const tablemeta& meta);

/// Writes the results CSV `csv` as a VOTable 1.4 in TABLEDATA `out`,
/// replacing it: long (with a VALUES null), double or char/unicodeChar
/// FIELDs with their units, UCDs and descriptions, the meta as INFO
/// elements; an empty number field as a null. Throws std::runtime_error
/// naming the file on a failure.
void writevotable(const std::string& csv, const std::string& out, const settings& rules,
                  const tablemeta& meta);

}  // namespace albimass
