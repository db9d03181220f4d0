// A table's cell as one CSV field, for the decoders that render a table as
// the text the sample reader reads.
#include "samples/cells.hpp"

#include "base/log.hpp"

#include <algorithm>

namespace albimass {

namespace {

bool iscontrol(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}

}  // namespace

void appendfield(std::string& out, std::string_view text, const std::string& separator) {
  std::string escaped;
  if (std::any_of(text.begin(), text.end(), iscontrol)) {
    escaped = escapetext(text);
    text = escaped;
  }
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
