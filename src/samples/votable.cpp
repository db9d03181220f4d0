// VOTables streamed through expat: the first table rendered as CSV text as
// the file is read, on the thread that reads the input. TABLEDATA cells are
// taken as their text; a BINARY or BINARY2 stream is decoded from base64
// and each cell rendered as its FIELD's datatype says.
#include "samples/votable.hpp"

#include "base/log.hpp"
#include "base/numbers.hpp"
#include "samples/cells.hpp"
#include "samples/loop.hpp"

#include <expat.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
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

/// The datatypes of a FIELD, with the bytes of one element in a binary
/// stream (a bit's is counted apart).
enum class votype { boolean, bit, unsignedbyte, int16, int32, int64, character, unicode, float32,
                    float64, complex32, complex64 };

std::optional<votype> typenamed(std::string_view name) {
  static const std::pair<std::string_view, votype> names[] = {
      {"boolean", votype::boolean},     {"bit", votype::bit},
      {"unsignedByte", votype::unsignedbyte}, {"short", votype::int16},
      {"int", votype::int32},           {"long", votype::int64},
      {"char", votype::character},      {"unicodeChar", votype::unicode},
      {"float", votype::float32},       {"double", votype::float64},
      {"floatComplex", votype::complex32}, {"doubleComplex", votype::complex64}};
  for (const auto& [n, t] : names)
    if (n == name) return t;
  return std::nullopt;
}

size_t elementbytes(votype t) {
  switch (t) {
    case votype::boolean:
    case votype::unsignedbyte:
    case votype::character: return 1;
    case votype::int16:
    case votype::unicode: return 2;
    case votype::int32:
    case votype::float32: return 4;
    case votype::int64:
    case votype::float64:
    case votype::complex32: return 8;
    case votype::complex64: return 16;
    case votype::bit: return 0;
  }
  return 0;
}

/// One FIELD of the table: its name and, for a binary stream, its layout.
struct vofield {
  std::string name;
  std::string datatype;    // as written, for the messages
  std::string arraysize;   // as written; empty for one value
  std::string nullvalue;   // of a VALUES child: the integer that means no value
  std::optional<votype> type;
  bool variable = false;   // the arraysize ends in "*": a count precedes the cells
  size_t count = 1;        // elements of a fixed arraysize (the product of its sizes)
  size_t dimensions = 0;   // of the arraysize
  bool kept = false;       // one value a row, or text: rendered as a column
  std::optional<long long> null;  // nullvalue as a number
};

/// Reads the arraysize "n", "nxm", "n*", "*", "nxm*" into `f`; false when
/// it does not read.
bool readarraysize(vofield& f) {
  std::string_view a = trimblanks(f.arraysize);
  if (a.empty()) return true;
  if (a.back() == '*') {
    f.variable = true;
    a.remove_suffix(1);
  }
  f.count = 1;
  while (!a.empty()) {
    size_t x = a.find('x');
    std::string_view part = a.substr(0, x);
    size_t n = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (error != std::errc() || end != part.data() + part.size() || n > longestline) return false;
    f.count *= n;
    if (f.count > longestline) return false;
    ++f.dimensions;
    a = x == std::string_view::npos ? std::string_view() : a.substr(x + 1);
  }
  // The count before the cells of a variable size says how many there are.
  if (f.variable) f.count = 0;
  return true;
}

uint64_t bigendian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v = (v << 8) | p[k];
  return v;
}

/// Appends the code point `c` as UTF-8.
void appendutf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

/// The value of a base64 character; -1 for one that is not.
int base64value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/// A VOTable streamed through expat: the FIELD names of the first TABLE as
/// the header line, each TR or each row of its binary stream as a line.
///
/// Memory and time stay bounded by what one token may hold: a cell, a row
/// of a binary stream, the header line and the bytes the parser holds
/// without finishing a token (a comment, a tag with its attributes) are
/// refused past `longestline`, elements past `deepest` levels. Expat parses
/// a token that is not yet whole again from its start with every block fed
/// to it, so without the bound one large token takes time as the square of
/// its size.
struct votabledecoder : inputdecoder {
  int fd;
  std::shared_ptr<inputdecoder> source;  // of a compressed VOTable: read instead of fd
  std::string name;
  std::string separator;
  XML_Parser parser = XML_ParserCreate(nullptr);
  std::vector<vofield> fields;
  std::string pending;  // CSV text not yet taken
  size_t taken = 0;
  std::string cell;
  bool intable = false, indata = false, incell = false, done = false, ended = false;
  bool infield = false;   // between a FIELD's tags: its VALUES are its own
  int binary = 0;         // 1 in BINARY, 2 in BINARY2
  bool instream = false;  // in the STREAM of either
  std::string serialisation;  // "TABLEDATA", "BINARY", "BINARY2" once the data starts
  int tables = 0;
  size_t cells = 0;  // of the current row
  size_t headersize = 0;  // of the header line the FIELD names make
  int depth = 0;          // of the open elements
  long long fed = 0;      // bytes given to the parser
  long long parsedto = 0;  // the end of the last token it reported
  std::string failure;
  std::vector<char> raw = std::vector<char>(1 << 16);
  // A binary stream: the decoded bytes not yet made rows, and the base64
  // characters of a quad not yet whole.
  std::vector<unsigned char> bytes;
  size_t bytesat = 0;
  uint32_t quad = 0;
  int quadsize = 0;
  bool padded = false;  // a "=" was seen: the stream has ended
  long long rows = 0;   // of the binary stream, for the messages
  std::string text;     // scratch for a text cell

  votabledecoder(int fd_, std::shared_ptr<inputdecoder> from, std::string file, std::string sep)
      : fd(fd_), source(std::move(from)), name(std::move(file)), separator(std::move(sep)) {
    if (!parser) throw std::runtime_error("cannot read the VOTable " + name + ": out of memory");
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &votabledecoder::open, &votabledecoder::close);
    XML_SetCharacterDataHandler(parser, &votabledecoder::chars);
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

  static std::string attribute(const char** attributes, std::string_view wanted) {
    for (const char** a = attributes; a[0]; a += 2)
      if (std::string_view(a[0]) == wanted) return a[1];
    return {};
  }

  void headerline(bool binaryfields) {
    bool first = true;
    for (const vofield& f : fields) {
      if (binaryfields && !f.kept) continue;
      if (!first) pending += separator;
      first = false;
      appendfield(pending, f.name, separator);
    }
    pending += '\n';
  }

  /// Sets each FIELD's layout for a binary stream; false (the parser
  /// stopped) when one cannot be read.
  bool layout() {
    for (vofield& f : fields) {
      f.type = typenamed(f.datatype);
      if (!f.type) {
        stop("the FIELD " + logtext(f.name) + " has the datatype " + logtext(f.datatype) +
             ", which a binary stream cannot hold");
        return false;
      }
      if (!readarraysize(f)) {
        stop("the FIELD " + logtext(f.name) + " has the arraysize " + logtext(f.arraysize) +
             ", which does not read");
        return false;
      }
      bool text = *f.type == votype::character || *f.type == votype::unicode;
      bool scalar = !f.variable && f.count == 1;
      f.kept = f.dimensions <= 1 && (text || (scalar && *f.type != votype::complex32 &&
                                                *f.type != votype::complex64));
      if (!f.nullvalue.empty()) f.null = readinteger(std::string(trimblanks(f.nullvalue)));
    }
    return true;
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
    } else if (d.intable && !d.indata && e == "FIELD") {
      vofield f;
      f.name = attribute(attributes, "name");
      if (f.name.empty()) f.name = "col" + std::to_string(d.fields.size() + 1);
      f.datatype = attribute(attributes, "datatype");
      f.arraysize = attribute(attributes, "arraysize");
      d.fields.push_back(std::move(f));
      d.infield = true;
      d.headersize += d.fields.back().name.size() + d.separator.size();
      if (d.headersize > longestline)
        d.stop("the FIELD names make a header line longer than " + std::to_string(longestline) +
               " bytes" + d.atline());
    } else if (d.infield && e == "VALUES") {
      d.fields.back().nullvalue = attribute(attributes, "null");
    } else if (d.intable && e == "TABLEDATA") {
      d.indata = true;
      d.serialisation = "TABLEDATA";
      d.headerline(false);
    } else if (d.intable && (e == "BINARY" || e == "BINARY2")) {
      d.indata = true;
      d.binary = e == "BINARY" ? 1 : 2;
      d.serialisation = std::string(e);
    } else if (d.binary && e == "STREAM") {
      if (!attribute(attributes, "href").empty())
        return d.stop("a STREAM that refers to another file, which is not read: give the "
                      "table's data inline");
      std::string encoding = attribute(attributes, "encoding");
      if (encoding != "base64")
        return d.stop("a STREAM in the encoding " + logtext(encoding.empty() ? "none" : encoding) +
                      ", which is not read (base64 is)");
      if (!d.layout()) return;
      d.instream = true;
      d.headerline(true);
    } else if (d.intable && e == "FITS") {
      d.stop("a VOTable in FITS serialisation, which is not read: give its FITS file, or write "
             "it as BINARY2");
    } else if (d.indata && !d.binary && e == "TR") {
      d.cells = 0;
    } else if (d.indata && !d.binary && e == "TD") {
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
    if (e == "FIELD") {
      d.infield = false;
    } else if (d.indata && !d.binary && e == "TD") {
      if (d.cells++) d.pending += d.separator;
      std::string_view value = trimblanks(d.cell);
      appendfield(d.pending, value, d.separator);
      d.incell = false;
    } else if (d.indata && !d.binary && e == "TR") {
      d.pending += '\n';
    } else if (d.instream && e == "STREAM") {
      d.instream = false;
      d.endstream();
    } else if (d.intable && e == "TABLE") {
      d.done = true;  // the first table only
    }
  }
  static void chars(void* me, const char* data, int size) {
    auto& d = *static_cast<votabledecoder*>(me);
    d.progress();
    if (!d.failure.empty() || d.done) return;
    if (d.instream) return d.decode(data, static_cast<size_t>(size));
    if (!d.incell) return;
    if (d.cell.size() + static_cast<size_t>(size) > longestline)
      return d.stop("a TD cell longer than " + std::to_string(longestline) + " bytes" + d.atline());
    d.cell.append(data, static_cast<size_t>(size));
  }
  static void other(void* me, const char*, int) { static_cast<votabledecoder*>(me)->progress(); }

  /// Decodes base64 text of the stream into `bytes` and renders the rows
  /// that are whole.
  void decode(const char* data, size_t size) {
    for (size_t k = 0; k < size; ++k) {
      unsigned char c = static_cast<unsigned char>(data[k]);
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      if (c == '=') {
        padded = true;
        continue;
      }
      int v = base64value(c);
      if (v < 0 || padded)
        return stop("the STREAM holds " + std::string(v < 0 ? "a character that is not base64"
                                                              : "base64 after its end") +
                    atline());
      quad = (quad << 6) | static_cast<uint32_t>(v);
      if (++quadsize == 4) {
        bytes.push_back(static_cast<unsigned char>(quad >> 16));
        bytes.push_back(static_cast<unsigned char>(quad >> 8));
        bytes.push_back(static_cast<unsigned char>(quad));
        quad = 0;
        quadsize = 0;
      }
    }
    rendered();
  }

  /// Renders the whole rows of `bytes` and drops their bytes.
  void rendered() {
    while (failure.empty() && renderrow()) {
    }
    if (bytesat > 0 && (bytesat > bytes.size() / 2 || bytesat == bytes.size())) {
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(bytesat));
      bytesat = 0;
    }
    if (bytes.size() - bytesat > longestline)
      stop("a row of the STREAM longer than " + std::to_string(longestline) + " bytes" + atline());
  }

  /// The bytes at the end of the stream: a quad's last characters, then
  /// any row they complete; a row cut short is refused.
  void endstream() {
    if (quadsize == 2) bytes.push_back(static_cast<unsigned char>(quad >> 4));
    if (quadsize == 3) {
      bytes.push_back(static_cast<unsigned char>(quad >> 10));
      bytes.push_back(static_cast<unsigned char>(quad >> 2));
    }
    quadsize = 0;
    rendered();
    if (failure.empty() && bytesat < bytes.size())
      stop("the STREAM ends inside row " + std::to_string(rows + 1) + atline());
  }

  /// The bytes of one field's cells from `p` (`left` of them there): the
  /// count of elements and where they start; no value when they are not
  /// all there yet, or (the parser stopped) too many.
  std::optional<std::pair<size_t, size_t>> extent(const vofield& f, const unsigned char* p,
                                                  size_t left) {
    size_t head = 0, n = f.count;
    if (f.variable) {
      if (left < 4) return std::nullopt;
      uint64_t claimed = bigendian(p, 4);
      if (claimed > longestline) {
        stop("the FIELD " + logtext(f.name) + " claims " + std::to_string(claimed) +
             " elements in row " + std::to_string(rows + 1) + ", more than a row may hold");
        return std::nullopt;
      }
      head = 4;
      n = static_cast<size_t>(claimed);
    }
    size_t body = *f.type == votype::bit ? (n + 7) / 8 : n * elementbytes(*f.type);
    if (left < head + body) return std::nullopt;
    return std::pair<size_t, size_t>(n, head);
  }

  /// Renders one row of `bytes` from `bytesat` when it is whole; false when
  /// it is not yet.
  bool renderrow() {
    const unsigned char* start = bytes.data() + bytesat;
    size_t left = bytes.size() - bytesat;
    size_t maskbytes = binary == 2 ? (fields.size() + 7) / 8 : 0;
    if (left < maskbytes || left == 0) return false;
    // First the row's extent, so that a row not yet whole renders nothing.
    size_t at = maskbytes;
    cellspans.clear();
    for (const vofield& f : fields) {
      auto span = extent(f, start + at, left - at);
      if (!span) return false;
      size_t body = *f.type == votype::bit ? (span->first + 7) / 8
                                           : span->first * elementbytes(*f.type);
      cellspans.push_back({span->first, at + span->second});
      at += span->second + body;
    }
    bool first = true;
    for (size_t k = 0; k < fields.size(); ++k) {
      const vofield& f = fields[k];
      if (!f.kept) continue;
      if (!first) pending += separator;
      first = false;
      bool isnull = maskbytes && (start[k / 8] >> (7 - k % 8)) & 1;
      if (!isnull) rendercell(f, start + cellspans[k].second, cellspans[k].first);
    }
    pending += '\n';
    bytesat += at;
    ++rows;
    return true;
  }
  std::vector<std::pair<size_t, size_t>> cellspans;  // of the row being rendered: count, offset

  /// Appends one cell of `n` elements at `p`, as its datatype says; nothing
  /// for no value.
  void rendercell(const vofield& f, const unsigned char* p, size_t n) {
    char number[64];
    auto integer = [&](long long v) {
      if (f.null && *f.null == v) return;
      pending.append(number, std::to_chars(number, number + sizeof number, v).ptr);
    };
    switch (*f.type) {
      case votype::character: {
        text.assign(reinterpret_cast<const char*>(p), n);
        size_t nul = text.find('\0');
        if (nul != std::string::npos) text.resize(nul);
        appendfield(pending, trimblanks(text), separator);
        return;
      }
      case votype::unicode: {
        text.clear();
        for (size_t k = 0; k < n; ++k) {
          uint32_t c = static_cast<uint32_t>(bigendian(p + 2 * k, 2));
          if (c == 0) break;
          if (c >= 0xD800 && c < 0xDC00 && k + 1 < n) {
            uint32_t low = static_cast<uint32_t>(bigendian(p + 2 * k + 2, 2));
            if (low >= 0xDC00 && low < 0xE000) {
              c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
              ++k;
            } else {
              c = 0xFFFD;
            }
          } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
          }
          appendutf8(text, c);
        }
        appendfield(pending, trimblanks(text), separator);
        return;
      }
      case votype::boolean: {
        char c = static_cast<char>(p[0]);
        if (c == 'T' || c == 't' || c == '1') pending += 'T';
        if (c == 'F' || c == 'f' || c == '0') pending += 'F';
        return;  // '?', a blank or NUL: no value
      }
      case votype::unsignedbyte: return integer(p[0]);
      case votype::int16:
        return integer(static_cast<int16_t>(static_cast<uint16_t>(bigendian(p, 2))));
      case votype::int32:
        return integer(static_cast<int32_t>(static_cast<uint32_t>(bigendian(p, 4))));
      case votype::int64: return integer(static_cast<long long>(bigendian(p, 8)));
      case votype::float32: {
        // The float's own shortest text, as the table shows it.
        float v = std::bit_cast<float>(static_cast<uint32_t>(bigendian(p, 4)));
        if (!std::isnan(v)) pending.append(number, std::to_chars(number, number + sizeof number, v).ptr);
        return;
      }
      case votype::float64: {
        double v = std::bit_cast<double>(bigendian(p, 8));
        if (!std::isnan(v)) appendnumber(pending, v);
        return;
      }
      // As TABLEDATA shows it; astropy sets 0x08 of the byte, the standard its top bit.
      case votype::bit: pending += p[0] ? '1' : '0'; return;
      case votype::complex32:
      case votype::complex64: return;  // not kept
    }
  }

  /// Reads the next block of the file.
  size_t readraw() {
    if (source) return source->read(raw.data(), raw.size());
    ssize_t n;
    do n = ::read(fd, raw.data(), raw.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + name);
    return static_cast<size_t>(n);
  }

  /// Parses the next block of the file into `pending`.
  void parsemore() {
    size_t n = readraw();
    ended = n == 0;
    fed += static_cast<long long>(n);
    if (XML_Parse(parser, raw.data(), static_cast<int>(n), ended) == XML_STATUS_ERROR) {
      if (failure.empty())
        failure = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + atline();
      throw std::runtime_error("cannot read the VOTable " + name + ": " + failure);
    }
    // The text of a binary stream is many tokens of character data, each
    // reported: progress is kept.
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

std::string openvotable(inputstream& in, const std::string& separator,
                        std::shared_ptr<inputdecoder> source) {
  auto table = std::make_shared<votabledecoder>(in.fd, std::move(source), in.name, separator);
  table->begin();
  std::string line = "input is a VOTable (its first table, " +
                     (table->serialisation.empty() ? std::string("TABLEDATA") : table->serialisation) + ")";
  std::vector<std::string> skipped;
  if (table->binary)
    for (const vofield& f : table->fields)
      if (!f.kept) skipped.push_back(f.name);
  if (!skipped.empty()) {
    line += " (left out, not one value a row:";
    for (const std::string& s : skipped) line += " " + logtext(s);
    line += ")";
  }
  in.decoder = std::move(table);
  return line;
}

}  // namespace albimass
