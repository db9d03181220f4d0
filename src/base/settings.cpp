// The rules the run settings obey wherever they come from: the tab of the
// separator, and the marks that must split sample lines.
#include "base/settings.hpp"

namespace albimass {

std::string separatortext(std::string given) {
  std::string text;
  for (size_t k = 0; k < given.size(); ++k) {
    bool tab = given[k] == '\\' && k + 1 < given.size() && given[k + 1] == 't';
    text += tab ? '\t' : given[k];
    k += tab;
  }
  return text;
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
