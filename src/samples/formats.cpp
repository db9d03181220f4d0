// The choice of an input's format by its first bytes, and of the results'
// format by the options and the output's name. Each format has a unit of
// its own: compressed text (samples/compressed), FITS tables
// (samples/fitsread), VOTables (samples/votable), FITS results
// (samples/fitswrite).
#include "samples/formats.hpp"

#include "samples/compressed.hpp"
#include "samples/fitsread.hpp"
#include "samples/votable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace albimass {

inputformat formatof(std::string_view start) {
  if (start.starts_with("\x1f\x8b")) return inputformat::gzip;
  if (start.starts_with("BZh")) return inputformat::bzip2;
  if (start.starts_with("\xFD" "7zXZ")) return inputformat::xz;
  if (start.starts_with("SIMPLE  =")) return inputformat::fits;
  return inputformat::text;
}

inputformat sniffformat(const inputstream& in) {
  struct stat st {};
  if (in.isstdin || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return inputformat::text;
  char start[16];
  ssize_t n = ::pread(in.fd, start, sizeof start, 0);
  if (n <= 0) return inputformat::text;
  return formatof(std::string_view(start, static_cast<size_t>(n)));
}

openedformat openformat(inputstream& in, const settings& rules) {
  inputformat format = sniffformat(in);
  switch (format) {
    case inputformat::text: {
      struct stat st {};
      if (in.isstdin || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
      char start[2048];
      ssize_t n = ::pread(in.fd, start, sizeof start, 0);
      if (n <= 0 || !isvotable(std::string_view(start, static_cast<size_t>(n)))) return {};
      openvotable(in, rules.separator);
      return {"input is a VOTable (its first table, TABLEDATA)", true};
    }
    case inputformat::gzip:
    case inputformat::bzip2:
    case inputformat::xz: {
      in.decoder = decompressing(in.fd, in.name);
      const char* kind = format == inputformat::gzip    ? "gzip"
                         : format == inputformat::bzip2 ? "bzip2"
                                                        : "xz";
      return {"input is " + std::string(kind) + "-compressed text", false};
    }
    case inputformat::fits: {
      return {openfits(in, rules.separator, rules.hdu), true};
    }
  }
  return {};
}

bool fitsoutput(const settings& rules, bool formatgiven) {
  if (rules.fits) return true;
  if (formatgiven || !rules.output) return false;
  std::string name = *rules.output;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name.ends_with(".fits") || name.ends_with(".fit");
}

}  // namespace albimass
