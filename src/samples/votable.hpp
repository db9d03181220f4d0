// VOTables in TABLEDATA serialisation read as CSV text through expat.
#pragma once

#include "base/files.hpp"

#include <string>
#include <string_view>

namespace albimass {

/// Whether the first bytes of a file are those of a VOTable.
bool isvotable(std::string_view start);

/// Gives the VOTable `in` a decoder that reads the FIELD names of its first
/// TABLE as a header line, split at `separator`, and each TR as a line.
/// Reads on to the header line, so that a table of another serialisation is
/// refused here. Throws std::runtime_error naming the file when it does not
/// parse, holds no TABLE, or is not in TABLEDATA.
void openvotable(inputstream& in, const std::string& separator);

}  // namespace albimass
