// VOTables in TABLEDATA, BINARY or BINARY2 serialisation read as CSV text
// through expat.
#pragma once

#include "base/files.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace albimass {

/// Whether the first bytes of a file are those of a VOTable.
bool isvotable(std::string_view start);

/// Gives the VOTable `in` a decoder that reads the FIELD names of its first
/// TABLE as a header line, split at `separator`, and each row as a line: a
/// TR's cells as their text, a BINARY or BINARY2 row's as its FIELD
/// datatypes say (a float as its shortest text, a double as the results
/// write numbers, a null, a NaN or an integer equal to the VALUES null as
/// an empty field). Fields that are not one value a row (arrays of
/// numbers or bits, complex numbers) are left out of a binary table. The
/// file is read from `source` when one is given (a compressed VOTable),
/// else from `in`. Reads on to the header line, so that a table of another
/// serialisation is refused here; returns the line for the log that says
/// the serialisation and what was left out. Throws std::runtime_error
/// naming the file when it does not parse, holds no TABLE, or is in FITS
/// serialisation or a STREAM by reference.
std::string openvotable(inputstream& in, const std::string& separator,
                        std::shared_ptr<inputdecoder> source = nullptr);

}  // namespace albimass
