// VOTables streamed through expat: the first table's TABLEDATA rendered as
// CSV text as the file is read, on the thread that reads the input.
#include "samples/votable.hpp"

#include "base/numbers.hpp"
#include "samples/cells.hpp"
#include "samples/loop.hpp"

#include <expat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace albimass {

namespace {

/// The element name without its namespace prefix ("vot:TD" is "TD").
std::string_view localname(const char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

/// How deep elements may nest: a VOTable needs about ten levels.
constexpr int deepest = 256;

/// A VOTable in TABLEDATA serialisation, streamed through expat: the FIELD
/// names of the first TABLE as the header line, each TR as a line.
///
/// Memory and time stay bounded by what one token may hold: a cell, the
/// header line and the bytes the parser holds without finishing a token (a
/// comment, a tag with its attributes) are refused past `longestline`,
/// elements past `deepest` levels. Expat parses a token that is not yet
/// whole again from its start with every block fed to it, so without the
/// bound one large token takes time as the square of its size.
struct votabledecoder : inputdecoder {
  int fd;
  std::string name;
  std::string separator;
  XML_Parser parser = XML_ParserCreate(nullptr);
  std::vector<std::string> fields;
  std::string pending;  // CSV text not yet taken
  size_t taken = 0;
  std::string cell;
  bool intable = false, indata = false, incell = false, done = false, ended = false;
  int tables = 0;
  size_t cells = 0;  // of the current row
  size_t headersize = 0;  // of the header line the FIELD names make
  int depth = 0;          // of the open elements
  long long fed = 0;      // bytes given to the parser
  long long parsedto = 0;  // the end of the last token it reported
  std::string failure;
  std::vector<char> raw = std::vector<char>(1 << 16);

  votabledecoder(int fd_, std::string file, std::string sep)
      : fd(fd_), name(std::move(file)), separator(std::move(sep)) {
    if (!parser) throw std::runtime_error("cannot read the VOTable " + name + ": out of memory");
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &votabledecoder::open, &votabledecoder::close);
    XML_SetCharacterDataHandler(parser, &votabledecoder::text);
    // Every other token (comments, declarations) marks progress too.
    XML_SetDefaultHandlerExpand(parser, &votabledecoder::other);
  }
  ~votabledecoder() override { XML_ParserFree(parser); }
  votabledecoder(const votabledecoder&) = delete;
  votabledecoder& operator=(const votabledecoder&) = delete;

  /// Stops the parser, which then fails with `why`.
  void stop(std::string why) {
    if (failure.empty()) failure = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
  std::string atline() const {
    return " at line " + std::to_string(XML_GetCurrentLineNumber(parser));
  }
  /// Notes that the parser has reported a token up to its end.
  void progress() {
    parsedto = static_cast<long long>(XML_GetCurrentByteIndex(parser)) +
               XML_GetCurrentByteCount(parser);
  }

  static void open(void* me, const char* element, const char** attributes) {
    auto& d = *static_cast<votabledecoder*>(me);
    d.progress();
    if (++d.depth > deepest)
      d.stop("elements nested deeper than " + std::to_string(deepest) + d.atline());
    std::string_view e = localname(element);
    if (d.done || !d.failure.empty()) return;
    if (e == "TABLE") {
      d.intable = ++d.tables == 1;
    } else if (d.intable && e == "FIELD") {
      std::string field;
      for (const char** a = attributes; a[0]; a += 2)
        if (std::string_view(a[0]) == "name") field = a[1];
      d.fields.push_back(field.empty() ? "col" + std::to_string(d.fields.size() + 1) : field);
      d.headersize += d.fields.back().size() + d.separator.size();
      if (d.headersize > longestline)
        d.stop("the FIELD names make a header line longer than " + std::to_string(longestline) +
               " bytes" + d.atline());
    } else if (d.intable && e == "TABLEDATA") {
      d.indata = true;
      for (size_t k = 0; k < d.fields.size(); ++k) {
        if (k) d.pending += d.separator;
        appendfield(d.pending, d.fields[k], d.separator);
      }
      d.pending += '\n';
    } else if (d.intable && (e == "BINARY" || e == "BINARY2" || e == "FITS")) {
      d.stop("a VOTable in " + std::string(e) +
             " serialisation, which is not read: convert it to FITS with astropy");
    } else if (d.indata && e == "TR") {
      d.cells = 0;
    } else if (d.indata && e == "TD") {
      d.incell = true;
      d.cell.clear();
    }
  }
  static void close(void* me, const char* element) {
    auto& d = *static_cast<votabledecoder*>(me);
    d.progress();
    --d.depth;
    std::string_view e = localname(element);
    if (d.done || !d.failure.empty()) return;
    if (d.indata && e == "TD") {
      if (d.cells++) d.pending += d.separator;
      std::string_view value = trimblanks(d.cell);
      appendfield(d.pending, value, d.separator);
      d.incell = false;
    } else if (d.indata && e == "TR") {
      d.pending += '\n';
    } else if (d.intable && e == "TABLE") {
      d.done = true;  // the first table only
    }
  }
  static void text(void* me, const char* data, int size) {
    auto& d = *static_cast<votabledecoder*>(me);
    d.progress();
    if (!d.incell || !d.failure.empty()) return;
    if (d.cell.size() + static_cast<size_t>(size) > longestline)
      return d.stop("a TD cell longer than " + std::to_string(longestline) + " bytes" + d.atline());
    d.cell.append(data, static_cast<size_t>(size));
  }
  static void other(void* me, const char*, int) { static_cast<votabledecoder*>(me)->progress(); }

  /// Parses the next block of the file into `pending`.
  void parsemore() {
    ssize_t n;
    do n = ::read(fd, raw.data(), raw.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + name);
    ended = n == 0;
    fed += n;
    if (XML_Parse(parser, raw.data(), static_cast<int>(n), ended) == XML_STATUS_ERROR) {
      if (failure.empty())
        failure = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + atline();
      throw std::runtime_error("cannot read the VOTable " + name + ": " + failure);
    }
    if (fed - parsedto > static_cast<long long>(longestline))
      throw std::runtime_error("cannot read the VOTable " + name + ": more than " +
                               std::to_string(longestline) +
                               " bytes in one token (a comment, a tag with its attributes)" +
                               " after line " + std::to_string(XML_GetCurrentLineNumber(parser)));
    if (ended && tables == 0) throw std::runtime_error(name + ": a VOTable without a TABLE");
  }
  /// Reads on to the header line, so that a table of another serialisation
  /// is refused before the loop starts.
  void begin() {
    while (pending.empty() && !ended) parsemore();
  }
  size_t read(char* into, size_t size) override {
    while (taken == pending.size()) {
      pending.clear();
      taken = 0;
      if (ended) return 0;
      parsemore();
    }
    size_t n = std::min(size, pending.size() - taken);
    std::memcpy(into, pending.data() + taken, n);
    taken += n;
    return n;
  }
};

}  // namespace

bool isvotable(std::string_view start) {
  if (!start.starts_with("<?xml") && !start.starts_with("<VOTABLE") &&
      !start.starts_with("\xEF\xBB\xBF<?xml"))
    return false;
  return start.find("VOTABLE") != std::string_view::npos;
}

void openvotable(inputstream& in, const std::string& separator) {
  auto table = std::make_shared<votabledecoder>(in.fd, in.name, separator);
  table->begin();
  in.decoder = std::move(table);
}

}  // namespace albimass
