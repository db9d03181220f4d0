// The cells of a decoded table (FITS, VOTable) as fields of CSV text.
#pragma once

#include <string>
#include <string_view>

namespace albimass {

/// Appends `text` to `out` as one CSV field: quoted when it holds the
/// separator, a quote, or a ";" (which the results turn into the separator).
void appendfield(std::string& out, std::string_view text, const std::string& separator);

}  // namespace albimass
