// A table's cell as one CSV field, for the decoders that render a table as
// the text the sample reader reads.
#include "samples/cells.hpp"

namespace albimass {

void appendfield(std::string& out, std::string_view text, const std::string& separator) {
  if (text.find(separator) == std::string_view::npos && text.find('"') == std::string_view::npos &&
      text.find(';') == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace albimass
