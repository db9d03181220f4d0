// The rules the run settings obey wherever they come from: the tab of the
// separator, and the marks that must split sample lines.
#include "base/settings.hpp"

namespace albimass {

std::string separatortext(std::string given) {
  for (size_t at = given.find("\\t"); at != std::string::npos; at = given.find("\\t", at + 1))
    given.replace(at, 2, "\t");
  return given;
}

std::optional<std::string> emptymark(const settings& s) {
  if (s.separator.empty()) return "separator";
  if (s.decimal.empty()) return "decimal mark";
  return std::nullopt;
}

std::optional<std::string> markclash(const settings& s) {
  // A line's decimal marks become "." before it is split at the separator,
  // so a separator holding "." or the decimal mark splits inside numbers,
  // and a decimal mark holding the separator makes the separator vanish.
  if (emptymark(s)) return std::nullopt;  // refused on its own
  if (s.separator.find('.') != std::string::npos) return "separator must not contain \".\"";
  if (s.separator.find(s.decimal) != std::string::npos)
    return "separator must not contain the decimal mark";
  if (s.decimal.find(s.separator) != std::string::npos)
    return "decimal mark must not contain the separator";
  return std::nullopt;
}

}  // namespace albimass
