// The choice of an input's format by its first bytes, and of the results'
// format by the options and the output's name. Each format has a unit of
// its own: compressed text (samples/compressed), FITS tables
// (samples/fitsread), VOTables (samples/votable), FITS results
// (samples/fitswrite). A compressed file is told by its decompressed first
// bytes too: a FITS table or a VOTable in it reads as one.
#include "samples/formats.hpp"

#include "base/log.hpp"
#include "base/numbers.hpp"
#include "samples/compressed.hpp"
#include "samples/fitsread.hpp"
#include "samples/loop.hpp"
#include "samples/votable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace albimass {

namespace {

/// The decompressed text with its first bytes, read to tell what it holds,
/// given back first. A failure met while they were read is thrown by the
/// read that would have met it.
struct peekeddecoder : inputdecoder {
  std::shared_ptr<inputdecoder> inner;
  std::string start;
  size_t taken = 0;
  std::exception_ptr failed;
  size_t read(char* into, size_t size) override {
    if (taken < start.size()) {
      size_t n = std::min(size, start.size() - taken);
      std::memcpy(into, start.data() + taken, n);
      taken += n;
      return n;
    }
    if (failed) std::rethrow_exception(std::exchange(failed, nullptr));
    return inner->read(into, size);
  }
};

/// Reads up to `size` bytes of `from` into a peeked decoder.
std::shared_ptr<peekeddecoder> peek(std::shared_ptr<inputdecoder> from, size_t size) {
  auto peeked = std::make_shared<peekeddecoder>();
  peeked->inner = std::move(from);
  std::string& start = peeked->start;
  start.resize(size);
  size_t have = 0;
  try {
    while (have < size) {
      size_t n = peeked->inner->read(start.data() + have, size - have);
      if (n == 0) break;
      have += n;
    }
  } catch (...) {
    peeked->failed = std::current_exception();
  }
  start.resize(have);
  return peeked;
}

/// A file of no name in the temporary folder, gone when it is closed.
filehandle unnamedfile(const std::string& forwhat) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string pattern = dir + "/albimass-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
  }
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(),
                            "cannot make a temporary file in " + dir + " for " + forwhat);
  return filehandle(fd);
}

/// The whole decompressed stream written to an unnamed file.
filehandle decompressedfile(peekeddecoder& from, const std::string& name) {
  filehandle file = unnamedfile("the decompressed " + name);
  std::vector<char> block(1 << 20);
  for (;;) {
    size_t n = from.read(block.data(), block.size());
    if (n == 0) break;
    for (size_t done = 0; done < n;) {
      ssize_t w = ::write(file.fd, block.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot write the decompressed " + name);
      done += static_cast<size_t>(w);
    }
  }
  return file;
}

/// The delimiter an ECSV header names ("# delimiter: ','"); a blank when it
/// names none, as ECSV means. No value for a text that is not ECSV.
std::optional<std::string> ecsvdelimiter(std::string_view text) {
  if (!text.starts_with("# %ECSV")) return std::nullopt;
  while (!text.empty() && text.front() == '#') {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with("# delimiter:")) continue;
    std::string_view value = trimblanks(line.substr(12));
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) return std::string(value);
  }
  return std::string(" ");
}

/// Reads the first bytes of a regular file without moving its offset.
std::string firstbytes(const inputstream& in, size_t size) {
  std::string start(size, '\0');
  ssize_t n = ::pread(in.fd, start.data(), size, 0);
  start.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return start;
}

}  // namespace

inputformat formatof(std::string_view start) {
  if (start.starts_with("\x1f\x8b")) return inputformat::gzip;
  if (start.starts_with("BZh")) return inputformat::bzip2;
  // The literal is in two parts because a hex escape takes every hex digit after it, and the 7
  // would become part of it.
  if (start.starts_with("\xFD" "7zXZ")) return inputformat::xz;
  if (start.starts_with("SIMPLE  =")) return inputformat::fits;
  return inputformat::text;
}

inputformat sniffformat(const inputstream& in) {
  struct stat st {};
  if (in.isstdin || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return inputformat::text;
  // Enough for the longest mark tested, the 9 characters of the FITS one.
  char start[16];
  // `pread` leaves the offset at the start, so a decoder on the same descriptor, or the plain
  // reader, still gets these bytes.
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
      std::string start = firstbytes(in, 2048);
      // An ECSV header says how its fields are split, a blank when it does
      // not; a separator the user chose (other than the default ";" and
      // the Gaia ",") holds.
      if (start.starts_with("# %ECSV") && (rules.separator == ";" || rules.separator == ",")) {
        std::optional<std::string> delimiter = ecsvdelimiter(firstbytes(in, longestline));
        if (*delimiter == rules.separator) return {};
        return {"input is ECSV: its fields split at " + logtext("\"" + *delimiter + "\"") +
                    " as its header says",
                false, delimiter};
      }
      if (!isvotable(start)) return {};
      return {openvotable(in, rules.separator), true, std::nullopt};
    }
    case inputformat::gzip:
    case inputformat::bzip2:
    case inputformat::xz: {
      const std::string kind = format == inputformat::gzip    ? "gzip"
                               : format == inputformat::bzip2 ? "bzip2"
                                                              : "xz";
      std::shared_ptr<peekeddecoder> peeked = peek(decompressing(in.fd, in.name), 2880);
      const std::string& start = peeked->start;
      auto compressed = [&](std::string line) {
        return "input is a " + kind + "-compressed " + line.substr(std::string("input is a ").size());
      };
      if (!peeked->failed && formatof(start) == inputformat::fits) {
        filehandle whole = decompressedfile(*peeked, in.name);
        return {compressed(openfits(in, rules.separator, rules.hdu, std::move(whole))), true, std::nullopt};
      }
      if (!peeked->failed && isvotable(start))
        return {compressed(openvotable(in, rules.separator, peeked)), true, std::nullopt};
      in.decoder = std::move(peeked);
      return {"input is " + kind + "-compressed text", false, std::nullopt};
    }
    case inputformat::fits: {
      return {openfits(in, rules.separator, rules.hdu), true, std::nullopt};
    }
  }
  return {};
}

namespace {

/// Whether the output's name ends in one of `suffixes`, whatever their case.
bool outputnamed(const settings& rules, std::initializer_list<std::string_view> suffixes) {
  if (!rules.output) return false;
  std::string name = *rules.output;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view s) { return name.ends_with(s); });
}

}  // namespace

bool fitsoutput(const settings& rules, bool formatgiven) {
  if (rules.fits) return true;
  if (formatgiven || rules.ecsv || rules.votable) return false;
  return outputnamed(rules, {".fits", ".fit"});
}

void tableoutput(settings& rules, bool formatgiven) {
  if (formatgiven || rules.fits || rules.ecsv || rules.votable) return;
  rules.ecsv = outputnamed(rules, {".ecsv"});
  rules.votable = outputnamed(rules, {".vot"});
}

}  // namespace albimass
