// The cells of a decoded table (FITS, VOTable) as fields of CSV text.
#pragma once

#include <string>
#include <string_view>

namespace albimass {

/// Appends `text` to `out` as one CSV field: quoted when it holds the
/// separator, a quote, or a ";" (which the results turn into the
/// separator). A field holding a control character (a line feed, a
/// carriage return; a tab aside) is written as the log writes input text,
/// escaped ("a\nb" as `a\nb`), so that a cell never ends its row.
void appendfield(std::string& out, std::string_view text, const std::string& separator);

}  // namespace albimass
