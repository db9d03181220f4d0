// FITS binary and ASCII tables read as CSV text through cfitsio.
#pragma once

#include "base/files.hpp"

#include <string>

namespace albimass {

/// cfitsio's text for a status code.
std::string fitserror(int status);

/// Gives the FITS file `in` a decoder that reads its table as a header line
/// of the column names and one line per row, split at `separator`. `hdu`
/// chooses the extension (0: the first table). Columns that are not one
/// value a row are left out. Returns the line for the log that says which
/// extension, how many rows and columns, and what was left out. Throws
/// std::runtime_error naming the file when it holds no such table. `from`,
/// when it holds a descriptor, is the file read instead of `in` (a
/// compressed table decompressed into it); the decoder keeps it open.
std::string openfits(inputstream& in, const std::string& separator, int hdu,
                     filehandle from = filehandle());

}  // namespace albimass
