// Input files that are not plain CSV text, recognised by their first bytes:
// compressed CSV (gzip, bzip2, xz), FITS binary or ASCII tables and
// VOTables. Each is turned into CSV text as it is read, so the reader, the
// loop on every processor and its memory bound are those of a plain file.
// The results' format is chosen here too.
#pragma once

#include "base/files.hpp"
#include "base/settings.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace albimass {

/// What the first bytes of a file say it holds.
enum class inputformat { text, gzip, bzip2, xz, fits };

/// The format that the first bytes of a file announce; text for anything else.
inputformat formatof(std::string_view start);

/// Reads the first bytes of a regular file without moving its offset and
/// tells its format; text for standard input, a pipe, or a short file.
inputformat sniffformat(const inputstream& in);

/// What openformat found: the line for the log that says what the input
/// is (none for plain text), whether it brings a header line of its own (a
/// table's columns have names), and the separator its fields are split at
/// when the file itself says another (an ECSV header's delimiter).
struct openedformat {
  std::optional<std::string> line;
  bool header = false;
  std::optional<std::string> separator;
};

/// Gives a named input that is compressed or a table its decoder, so that
/// it reads as CSV text; a compressed FITS table or VOTable reads as the
/// table (a FITS table decompressed first into an unnamed temporary file). A FITS table or a VOTable reads as a header line
/// of its column names and one line per row, split at the separator of
/// `rules`; `rules.hdu` chooses the FITS extension (0: the first table).
/// Standard input and plain files are left as they are. Throws
/// std::runtime_error naming the file when it does not open as what it
/// announces (a FITS file without a table, say).
openedformat openformat(inputstream& in, const settings& rules);

/// Whether the results go out as a FITS table: --fits, or an output name
/// ending in ".fits" or ".fit" unless --csv or --bin was given.
bool fitsoutput(const settings& rules, bool formatgiven);

/// Whether the results go out as ECSV (--ecsv, or a name ending in
/// ".ecsv") or as a VOTable (--votable, or a name ending in ".vot"), as
/// fitsoutput chooses FITS: sets `rules.ecsv` and `rules.votable`.
void tableoutput(settings& rules, bool formatgiven);

}  // namespace albimass
