// Compressed CSV through libarchive's filters (its "raw" format reads one
// stream and no archive), and FITS tables through cfitsio, rendered as CSV
// text a block of rows at a time. Both decoders run on the thread that reads
// the input; the loop's workers see plain lines.
#include "samples/formats.hpp"

#include "base/log.hpp"
#include "base/numbers.hpp"
#include "samples/loop.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <expat.h>
#include <fitsio.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace albimass {

namespace {

// ---- compressed text -----------------------------------------------------------

/// A libarchive reader, freed at scope end (a constructor that throws too).
struct archivehandle {
  archive* reader = archive_read_new();
  archivehandle() = default;
  archivehandle(const archivehandle&) = delete;
  archivehandle& operator=(const archivehandle&) = delete;
  ~archivehandle() { archive_read_free(reader); }
};

// Pulls decompressed bytes on demand: the constructor gets libarchive as far as the stream's one
// entry, then each `read` continues it. The descriptor is borrowed, so it must stay open as long
// as the decoder lives.
struct archivedecoder : inputdecoder {
  // A member of its own, since a constructor that throws runs the destructors of its finished
  // members but not the class's. It must stand before `reader`, which copies its pointer.
  archivehandle handle;
  archive* reader = handle.reader;
  std::string name;

  archivedecoder(int fd, std::string file) : name(std::move(file)) {
    // Checked before `fail` can be used, because `fail` asks the reader itself for the error text.
    if (!reader) throw std::runtime_error("cannot decompress " + name + ": out of memory");
    archive_read_support_filter_all(reader);
    archive_read_support_format_raw(reader);
    archive_entry* entry = nullptr;
    // The raw format shows the stream as a single entry, whose header must be read before
    // `archive_read_data` gives bytes. Opening only succeeds once a filter and the format have
    // been registered above.
    if (archive_read_open_fd(reader, fd, 1 << 16) != ARCHIVE_OK ||
        archive_read_next_header(reader, &entry) != ARCHIVE_OK)
      fail();
  }
  archivedecoder(const archivedecoder&) = delete;
  archivedecoder& operator=(const archivedecoder&) = delete;

  [[noreturn]] void fail() {
    const char* why = archive_error_string(reader);
    throw std::runtime_error("cannot decompress " + name + ": " + (why ? why : "unknown error"));
  }
  size_t read(char* into, size_t size) override {
    // Zero is the end of the stream. Negative values are libarchive's error codes, so a damaged
    // stream throws here and does not pass for a short input.
    la_ssize_t n = archive_read_data(reader, into, size);
    if (n < 0) fail();
    return static_cast<size_t>(n);
  }
};

// ---- FITS tables ---------------------------------------------------------------

std::string fitserror(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  return text;
}

/// How one column of a table is rendered.
enum class cellkind { integer, single, real, text, logical };

// A column that is rendered. Its index in `columns` and its `number` part ways once a column is
// left out: with the second of three skipped, `columns[1].number` is 3.
struct fitscolumn {
  int number = 0;  // 1-based, as cfitsio counts
  std::string name;
  cellkind kind = cellkind::real;
  long width = 0;  // of a text column
};

/// A field as CSV text: quoted when it holds the separator, a quote, or a
/// ";" (which the results turn into the separator).
void appendfield(std::string& out, std::string_view text, const std::string& separator) {
  if (text.find(separator) == std::string_view::npos && text.find('"') == std::string_view::npos &&
      text.find(';') == std::string_view::npos) {
    out += text;
    return;
  }
  // Inner quotes are doubled, so 5" x becomes "5"" x". With "," as separator, a;b goes in as "a;b"
  // and comes out of the results as "a,b", which the quotes still hold together as one field.
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

/// An open FITS file, closed at scope end (a constructor that throws too).
struct fitshandle {
  fitsfile* file = nullptr;
  fitshandle() = default;
  fitshandle(const fitshandle&) = delete;
  fitshandle& operator=(const fitshandle&) = delete;
  ~fitshandle() {
    int status = 0;
    if (file) fits_close_file(file, &status);
  }
};

// Reads a table column by column, as cfitsio offers it, and hands it out row by row as text. The
// constructor picks the table, sorts its columns and leaves the header line in `pending`; `read`
// drains `pending` and calls `renderblock` when it is used up. `taken` never passes the end of
// `pending`, and `row` never passes `rows`.
struct fitsdecoder : inputdecoder {
  fitshandle handle;
  fitsfile*& file = handle.file;
  std::string name;
  std::string separator;
  std::vector<fitscolumn> columns;
  std::vector<std::string> skipped;  // columns that are not one value a row
  long long rows = 0;
  long long row = 0;  // rows rendered so far
  int hdu = 0;        // 0-based, as astropy counts
  std::string pending;
  size_t taken = 0;
  // One block of rows, column by column.
  std::vector<std::vector<double>> reals;
  std::vector<std::vector<float>> singles;
  std::vector<std::vector<long long>> integers;
  std::vector<std::vector<char>> nulls;
  std::vector<std::vector<std::string>> texts;

  // Bounds the memory: at most this many rows are held as values and as text at a time.
  static constexpr long long blockrows = 4096;

  fitsdecoder(const std::string& file_, const std::string& sep, int wanted) : name(file_), separator(sep) {
    int status = 0;
    // The diskfile variant takes the name literally, so brackets in it are not read as cfitsio's
    // extended syntax. The file is opened by name, apart from the descriptor the input already
    // has.
    if (fits_open_diskfile(&file, name.c_str(), READONLY, &status)) fail(status);
    int count = 0;
    fits_get_num_hdus(file, &count, &status);
    int type = 0;
    if (wanted > 0) {
      // `count` includes the primary HDU, which is number 0 here and 1 for cfitsio. With three
      // HDUs, 1 and 2 are valid: 2 moves to cfitsio's HDU 3, and 3 is refused with "it has 2".
      if (wanted >= count)
        throw std::runtime_error(name + ": no extension " + std::to_string(wanted) + " (it has " +
                                 std::to_string(count - 1) + ")");
      if (fits_movabs_hdu(file, wanted + 1, &type, &status)) fail(status);
      if (type == IMAGE_HDU)
        throw std::runtime_error(name + ": extension " + std::to_string(wanted) +
                                 " is an image, not a table");
      hdu = wanted;
    } else {
      // Starts at 2 because the primary HDU cannot be a table. Setting `hdu` ends the loop before
      // another move, so cfitsio stays on the table found, and all later column calls act on that
      // current HDU.
      for (int k = 2; k <= count && hdu == 0; ++k) {
        if (fits_movabs_hdu(file, k, &type, &status)) fail(status);
        if (type != IMAGE_HDU) hdu = k - 1;
      }
      if (hdu == 0) throw std::runtime_error(name + ": a FITS file without a table");
    }
    int ncols = 0;
    // cfitsio calls do nothing once the status is positive, so one check after both is enough.
    fits_get_num_rowsll(file, &rows, &status);
    fits_get_num_cols(file, &ncols, &status);
    if (status) fail(status);
    for (int c = 1; c <= ncols; ++c) {
      char key[FLEN_KEYWORD], value[FLEN_VALUE] = {};
      std::snprintf(key, sizeof key, "TTYPE%d", c);
      // A column without a name keyword is named after its place in the table. The status must go
      // back to 0, or the calls that follow would do nothing and report this error.
      if (fits_read_key(file, TSTRING, key, value, nullptr, &status)) {
        status = 0;
        std::snprintf(value, sizeof value, "col%d", c);
      }
      int typecode = 0;
      long repeat = 0, width = 0;
      // Gives the type after the column's scaling is applied: integers stored with a fractional
      // scale count as floating point and keep their fractions.
      if (fits_get_eqcoltype(file, c, &typecode, &repeat, &width, &status)) fail(status);
      fitscolumn col{c, value, cellkind::real, width};
      // For text, `repeat` counts the bytes of the cell and `width` those of one string. 12A gives
      // 12 and 12, one value; 60A12 gives 60 and 12, five strings, and is left out. A negative
      // type code marks a variable-length array.
      bool scalar = repeat == 1 || (typecode == TSTRING && repeat == width);
      if (!scalar || typecode < 0 || typecode == TBIT || typecode == TCOMPLEX ||
          typecode == TDBLCOMPLEX) {
        skipped.push_back(col.name);
        continue;
      }
      switch (typecode) {
        case TSTRING: col.kind = cellkind::text; break;
        case TLOGICAL: col.kind = cellkind::logical; break;
        case TFLOAT: col.kind = cellkind::single; break;
        case TDOUBLE: col.kind = cellkind::real; break;
        // The integer types that remain, of whatever size, are read as 64-bit values.
        default: col.kind = cellkind::integer; break;
      }
      columns.push_back(col);
    }
    if (columns.empty()) throw std::runtime_error(name + ": the table has no column of one value a row");
    reals.resize(columns.size());
    singles.resize(columns.size());
    integers.resize(columns.size());
    nulls.resize(columns.size());
    texts.resize(columns.size());
    // The header line goes through the same quoting as the data, so a column name that holds the
    // separator stays one field. Being in `pending` from the start, it is served even for a table
    // without rows.
    for (size_t k = 0; k < columns.size(); ++k) {
      if (k) pending += separator;
      appendfield(pending, columns[k].name, separator);
    }
    pending += '\n';
  }
  fitsdecoder(const fitsdecoder&) = delete;
  fitsdecoder& operator=(const fitsdecoder&) = delete;

  [[noreturn]] void fail(int status) {
    throw std::runtime_error("cannot read the FITS file " + name + ": " + fitserror(status));
  }

  /// Reads the next block of rows and renders it into `pending`.
  void renderblock() {
    // `read` calls this only while `row < rows`, so `n` is at least 1. A table of 10000 rows comes
    // in blocks of 4096, 4096 and 1808.
    long long n = std::min(blockrows, rows - row);
    int status = 0;
    for (size_t k = 0; k < columns.size(); ++k) {
      const fitscolumn& col = columns[k];
      int anynull = 0;
      // Sized and cleared for each kind, since the text branch passes no null flags to cfitsio and
      // the rendering below looks at them for every column.
      nulls[k].assign(static_cast<size_t>(n), 0);
      switch (col.kind) {
        case cellkind::real:
          reals[k].resize(static_cast<size_t>(n));
          // `row` counts the rows already done, and cfitsio numbers rows from 1, hence `row + 1`.
          // Undefined cells are flagged in `nulls` and their values are not used.
          fits_read_colnull(file, TDOUBLE, col.number, row + 1, 1, n, reals[k].data(),
                            nulls[k].data(), &anynull, &status);
          break;
        case cellkind::single:
          // Kept as float: widened to double, 0.1 would be written as 0.10000000149011612.
          singles[k].resize(static_cast<size_t>(n));
          fits_read_colnull(file, TFLOAT, col.number, row + 1, 1, n, singles[k].data(),
                            nulls[k].data(), &anynull, &status);
          break;
        case cellkind::integer:
          integers[k].resize(static_cast<size_t>(n));
          fits_read_colnull(file, TLONGLONG, col.number, row + 1, 1, n, integers[k].data(),
                            nulls[k].data(), &anynull, &status);
          break;
        case cellkind::logical: {
          // cfitsio stores logical values one to a char, so they are read into a char buffer and
          // then widened into `integers` for the rendering.
          std::vector<char> values(static_cast<size_t>(n));
          fits_read_colnull(file, TLOGICAL, col.number, row + 1, 1, n, values.data(),
                            nulls[k].data(), &anynull, &status);
          integers[k].assign(values.begin(), values.end());
          break;
        }
        case cellkind::text: {
          // One byte more than the column's width leaves room for the closing NUL. `pointers`
          // points into these cells, so `cells` must not change size before the read is done.
          std::vector<std::vector<char>> cells(static_cast<size_t>(n),
                                               std::vector<char>(static_cast<size_t>(col.width) + 1));
          std::vector<char*> pointers;
          for (auto& cell : cells) pointers.push_back(cell.data());
          char empty[] = "";
          fits_read_col_str(file, col.number, row + 1, 1, n, empty, pointers.data(), &anynull,
                            &status);
          texts[k].clear();
          for (auto& cell : cells) {
            // The view ends at the NUL. Trailing blanks are the padding of fixed-width cells; a
            // cell of blanks alone becomes an empty field, while leading blanks are kept.
            std::string_view text(cell.data());
            while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
            texts[k].emplace_back(text);
          }
          break;
        }
      }
      // Every column is read and checked before any text is made, so a failed read leaves no
      // half-rendered rows in `pending`.
      if (status) fail(status);
    }
    // Ample for the shortest text of a float and for the 20 characters of the longest 64-bit
    // integer, so the error code of `to_chars` needs no test.
    char number[64];
    for (long long r = 0; r < n; ++r) {
      size_t at = static_cast<size_t>(r);
      for (size_t k = 0; k < columns.size(); ++k) {
        // Written before the null test, so an empty field keeps its place: 1, null, 3 becomes 1,,3
        // with a comma.
        if (k) pending += separator;
        if (nulls[k][at]) continue;  // no value: an empty field
        switch (columns[k].kind) {
          case cellkind::real:
            // A NaN is left as an empty field too, which the sample reader takes as no value.
            if (!std::isnan(reals[k][at])) appendnumber(pending, reals[k][at]);
            break;
          case cellkind::single:
            // The float's own shortest text, as the table shows it.
            if (!std::isnan(singles[k][at])) {
              auto end = std::to_chars(number, number + sizeof number, singles[k][at]).ptr;
              pending.append(number, end);
            }
            break;
          case cellkind::integer: {
            auto end = std::to_chars(number, number + sizeof number, integers[k][at]).ptr;
            pending.append(number, end);
            break;
          }
          case cellkind::logical: pending += integers[k][at] ? 'T' : 'F'; break;
          case cellkind::text: appendfield(pending, texts[k][at], separator); break;
        }
      }
      pending += '\n';
    }
    row += n;
  }

  size_t read(char* into, size_t size) override {
    // One refill is enough here: a block has at least one row and each row at least its line end,
    // so `pending` is not empty after `renderblock`. A result of 0 therefore means that the rows
    // are used up.
    if (taken == pending.size()) {
      pending.clear();
      taken = 0;
      if (row >= rows) return 0;
      renderblock();
    }
    size_t n = std::min(size, pending.size() - taken);
    std::memcpy(into, pending.data() + taken, n);
    taken += n;
    return n;
  }
};

// ---- VOTable ---------------------------------------------------------------------

/// The element name without its namespace prefix ("vot:TD" is "TD").
std::string_view localname(const char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

/// A VOTable in TABLEDATA serialisation, streamed through expat: the FIELD
/// names of the first TABLE as the header line, each TR as a line.
struct votabledecoder : inputdecoder {
  // Borrowed from the input and read from its current offset; the destructor frees the parser and
  // leaves this open.
  int fd;
  std::string name;
  std::string separator;
  XML_Parser parser = XML_ParserCreate(nullptr);
  std::vector<std::string> fields;
  std::string pending;  // CSV text not yet taken
  size_t taken = 0;
  std::string cell;
  // Where the parse stands: `intable` in the first TABLE, `indata` from its TABLEDATA on, `incell`
  // between the tags of a TD. `done` is set when that table closes and makes the element handlers
  // ignore the rest; `ended` tells that the file has no more bytes.
  bool intable = false, indata = false, incell = false, done = false, ended = false;
  int tables = 0;
  size_t cells = 0;  // of the current row
  std::string failure;
  std::vector<char> raw = std::vector<char>(1 << 16);

  votabledecoder(int fd_, std::string file, std::string sep)
      : fd(fd_), name(std::move(file)), separator(std::move(sep)) {
    if (!parser) throw std::runtime_error("cannot read the VOTable " + name + ": out of memory");
    // expat keeps this address and gives it to the handlers, so the object must not move; that is
    // why copies are deleted.
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &votabledecoder::open, &votabledecoder::close);
    XML_SetCharacterDataHandler(parser, &votabledecoder::text);
  }
  ~votabledecoder() override { XML_ParserFree(parser); }
  votabledecoder(const votabledecoder&) = delete;
  votabledecoder& operator=(const votabledecoder&) = delete;

  // Called by expat from inside `XML_Parse`. A serialisation that is refused is not thrown through
  // the C library: it is noted in `failure`, the parser is stopped, and `parsemore` throws.
  static void open(void* me, const char* element, const char** attributes) {
    auto& d = *static_cast<votabledecoder*>(me);
    std::string_view e = localname(element);
    if (d.done) return;
    if (e == "TABLE") {
      d.intable = ++d.tables == 1;
    } else if (d.intable && e == "FIELD") {
      std::string field;
      // expat passes names and values in turn, ended by a null pointer, hence the steps of two. A
      // third FIELD without a name becomes "col3".
      for (const char** a = attributes; a[0]; a += 2)
        if (std::string_view(a[0]) == "name") field = a[1];
      d.fields.push_back(field.empty() ? "col" + std::to_string(d.fields.size() + 1) : field);
    } else if (d.intable && e == "TABLEDATA") {
      d.indata = true;
      // The FIELD elements stand before the data in a TABLE, so the names are complete here and
      // the header line comes ahead of the first row.
      for (size_t k = 0; k < d.fields.size(); ++k) {
        if (k) d.pending += d.separator;
        appendfield(d.pending, d.fields[k], d.separator);
      }
      d.pending += '\n';
    } else if (d.intable && (e == "BINARY" || e == "BINARY2" || e == "FITS")) {
      d.failure = "a VOTable in " + std::string(e) +
                  " serialisation, which is not read: convert it to FITS with astropy";
      // Stopping for good makes `XML_Parse` return an error, which is how `parsemore` learns of
      // the refusal.
      XML_StopParser(d.parser, XML_FALSE);
    } else if (d.indata && e == "TR") {
      d.cells = 0;
    } else if (d.indata && e == "TD") {
      d.incell = true;
      d.cell.clear();
    }
  }
  static void close(void* me, const char* element) {
    auto& d = *static_cast<votabledecoder*>(me);
    std::string_view e = localname(element);
    if (d.done) return;
    if (d.indata && e == "TD") {
      // Every cell but the first of its row puts a separator before itself, so an empty TD keeps
      // its place: 1, nothing, 3 gives 1,,3 with a comma.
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
    // expat may deliver the text of one cell in several calls, split at an entity or at the end of
    // a block, so the pieces are joined and used at the closing tag. Text outside cells, such as
    // the blanks between tags, is dropped.
    if (d.incell) d.cell.append(data, static_cast<size_t>(size));
  }

  /// Parses the next block of the file into `pending`.
  void parsemore() {
    // A read that a signal interrupts before any byte arrives is repeated and is not an error.
    ssize_t n;
    do n = ::read(fd, raw.data(), raw.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + name);
    // The empty read at the end still goes to `XML_Parse`, marked as final: that is when expat
    // reports a document that was cut off with elements open.
    ended = n == 0;
    if (XML_Parse(parser, raw.data(), static_cast<int>(n), ended) == XML_STATUS_ERROR) {
      // A reason noted by `open` wins over expat's own, which would say no more than that parsing
      // was aborted.
      if (failure.empty())
        failure = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                  std::to_string(XML_GetCurrentLineNumber(parser));
      throw std::runtime_error("cannot read the VOTable " + name + ": " + failure);
    }
    if (ended && tables == 0) throw std::runtime_error(name + ": a VOTable without a TABLE");
  }
  /// Reads on to the header line, so that a table of another serialisation
  /// is refused before the loop starts.
  void begin() {
    while (pending.empty() && !ended) parsemore();
  }
  size_t read(char* into, size_t size) override {
    // A loop, unlike the FITS reader's single test: a block may hold nothing but tags or
    // descriptions and add no text, and returning 0 for it would end the input early.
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

/// Whether the first bytes of a file are those of a VOTable.
bool isvotable(std::string_view start) {
  if (!start.starts_with("<?xml") && !start.starts_with("<VOTABLE") &&
      !start.starts_with("\xEF\xBB\xBF<?xml"))
    return false;
  // XML that does not name VOTABLE within the bytes given is not claimed and stays plain text.
  return start.find("VOTABLE") != std::string_view::npos;
}

}  // namespace

// ---- FITS results ---------------------------------------------------------------

namespace {

/// The lines of a text file, one at a time, without their line ends.
struct linesource {
  // The bytes from `begin` up to `end` in `buffer` are read but not yet given out; a line longer
  // than what is left is put together over several reads.
  inputstream in;
  std::vector<char> buffer = std::vector<char>(1 << 16);
  size_t begin = 0, end = 0;
  explicit linesource(const std::string& name) : in(openinput(name, false)) {}
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      if (begin == end) {
        begin = 0;
        end = readsome(in, buffer.data(), buffer.size());
        // A last line without a line end is still returned, and the call after it returns false.
        // An empty line inside the file gives true with an empty text.
        if (end == 0) return !line.empty();
      }
      const char* b = buffer.data() + begin;
      const char* nl = static_cast<const char*>(std::memchr(b, '\n', end - begin));
      size_t n = nl ? static_cast<size_t>(nl - b) : end - begin;
      line.append(b, n);
      begin += n + (nl ? 1 : 0);
      if (nl) return true;
    }
  }
};

/// One field of a results line as a number: the decimal mark read as ".".
std::optional<double> resultnumber(std::string_view field, const settings& rules,
                                   std::string& scratch) {
  std::string_view text = unquoted(field);
  if (rules.decimal == ".") return readnumber(text);
  // `scratch` is the caller's, so its memory serves for field after field. With "," as decimal
  // mark, 12,5 is read as 12.5.
  scratch.assign(text);
  std::string other;
  replaceall(scratch, rules.decimal, ".", other);
  return readnumber(scratch);
}

/// A text field without its quotes ("" inside them read as one).
std::string resulttext(std::string_view field) {
  std::string_view text = trimblanks(field);
  // Without a surrounding pair of quotes the field is returned as it stands, blanks included.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(field);
  std::string out;
  // Runs between the outer quotes and skips the second of each doubled pair: "5"" x" becomes 5" x.
  for (size_t k = 1; k + 1 < text.size(); ++k) {
    out += text[k];
    if (text[k] == '"' && text[k + 1] == '"') ++k;
  }
  return out;
}

}  // namespace

/// Whether a text is a whole number that fits in 64 bits.
bool wholenumber(std::string_view text) {
  // `from_chars` does not take a plus sign, so it is removed here, and `writefits` steps over it
  // in the same way.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  // The whole text must be used up, so 12.0 and 1e3 do not count, and a number too large for 64
  // bits comes back as an error.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() &&
         value != LLONG_MIN;  // that one stands for no value
}

bool fitsoutput(const settings& rules, bool formatgiven) {
  if (rules.fits) return true;
  if (formatgiven || !rules.output) return false;
  std::string name = *rules.output;
  // Lower case lets ".FITS" count too. `tolower` is undefined for negative values, hence the
  // unsigned char.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name.ends_with(".fits") || name.ends_with(".fit");
}

// Two passes, because the form of each column must be declared when the table is created, before
// its first row, and one late field can turn a column from numbers into text. Both passes split
// with the same separator, so a field has the same index in each.
void writefits(const std::string& csv, const std::string& fits, const settings& rules) {
  std::vector<std::string> names;
  std::vector<bool> numeric;
  std::vector<bool> integral;  // of the numeric: whole numbers only (ids of 19 digits)
  std::vector<long> widths;
  std::vector<std::string_view> fields;
  std::string line, scratch;
  // The fields added to each line: mass and Teff, and their two spreads as well when no
  // probability is used.
  size_t appended = rules.no_prob ? 4 : 2;
  {
    // First pass: the columns, their kinds and widths.
    linesource lines(csv);
    bool first = true;
    while (lines.next(line)) {
      splitfields(line, rules.separator, SIZE_MAX, fields);
      if (first && rules.header) {
        for (std::string_view f : fields) names.push_back(resulttext(f));
        first = false;
        continue;
      }
      first = false;
      // A line longer than those before it adds columns, which start as whole numbers of width 1
      // and can only lose that standing. Fields missing from shorter lines count as empty and
      // decide nothing.
      if (fields.size() > numeric.size()) {
        numeric.resize(fields.size(), true);
        integral.resize(fields.size(), true);
        widths.resize(fields.size(), 1);
      }
      for (size_t k = 0; k < fields.size(); ++k) {
        std::string text = resulttext(fields[k]);
        widths[k] = std::max(widths[k], static_cast<long>(text.size()));
        std::string_view value = unquoted(fields[k]);
        // Empty fields rule nothing out, so an input column that is empty throughout stays a
        // whole-number column, all nulls. Once a column has failed, its later fields are not
        // parsed for this test.
        if (numeric[k] && !value.empty() && !resultnumber(fields[k], rules, scratch))
          numeric[k] = false;
        if (integral[k] && !value.empty() && !wholenumber(value)) integral[k] = false;
      }
    }
  }
  size_t count = std::max(names.size(), numeric.size());
  // An empty file without a header still gives a table with the result columns.
  if (count < appended) count = appended;
  numeric.resize(count, true);
  integral.resize(count, true);
  widths.resize(count, 1);
  for (size_t k = 0; k < count; ++k) integral[k] = integral[k] && numeric[k];
  // The results are numbers whatever their text.
  for (size_t k = count - appended; k < count; ++k) {
    numeric[k] = true;
    // Otherwise results that all happen to read as whole numbers would change the type of their
    // column from one run to the next.
    integral[k] = false;
  }
  // Without a header line the input's columns are numbered, the results named.
  const char* results[] = {"mass", "Teff", "masserr", "Tefferr"};
  for (size_t k = names.size(); k < count; ++k) {
    // Counted from the end, since the results are the last fields. With 6 columns and 4 results, k
    // = 1 is "col2", k = 2 gives `results[0]`, "mass", and k = 5 gives `results[3]`, "Tefferr".
    size_t fromend = count - k;
    names.push_back(fromend <= appended ? results[appended - fromend] : "col" + std::to_string(k + 1));
  }
  // Names once each, as FITS readers want them: a second "mass" is "mass_2".
  for (size_t k = 0; k < count; ++k) {
    std::string base = names[k].empty() ? "col" + std::to_string(k + 1) : names[k];
    std::string name = base;
    // Looks at the names before `k`, which are settled, so the first holder keeps its name. Three
    // columns "mass" become mass, mass_2 and mass_3.
    for (int n = 2; std::find(names.begin(), names.begin() + static_cast<long>(k), name) !=
                    names.begin() + static_cast<long>(k);
         ++n)
      name = base + "_" + std::to_string(n);
    names[k] = name;
  }
  auto unit = [&](size_t k) -> std::string {
    size_t fromend = count - k;
    // The results get their units by position, so an input column that is also called "mass" gets
    // none from here.
    if (fromend <= appended) {
      std::string_view r = results[appended - fromend];
      return r == "mass" ? "solMass" : r == "Teff" ? "K" : "";
    }
    if (names[k] == rules.bprp || names[k] == rules.gabs) return "mag";
    if (!rules.parallax.empty() && names[k] == rules.parallax) return "mas";
    return "";
  };
  std::vector<std::string> forms, units;
  for (size_t k = 0; k < count; ++k) {
    // FITS form codes: K is a 64-bit integer, D a double, and 12A a text of 12 bytes. `integral`
    // can be tested first because it was cleared above wherever `numeric` is false.
    forms.push_back(integral[k] ? "K" : numeric[k] ? "D" : std::to_string(widths[k]) + "A");
    units.push_back(unit(k));
  }
  std::vector<char*> namep, formp, unitp;
  for (size_t k = 0; k < count; ++k) {
    // cfitsio wants arrays of char pointers. They point into `names`, `forms` and `units`, which
    // must not change until the table is created.
    namep.push_back(names[k].data());
    formp.push_back(forms[k].data());
    unitp.push_back(units[k].data());
  }
  ::unlink(fits.c_str());
  fitsfile* file = nullptr;
  int status = 0;
  auto fail = [&]() {
    // The text is taken before closing, which has a status of its own, so the first error is the
    // one reported.
    std::string why = fitserror(status);
    int ignored = 0;
    if (file) fits_close_file(file, &ignored);
    throw std::runtime_error("cannot write the FITS file " + fits + ": " + why);
  };
  // cfitsio refuses to create a file that exists, which is why an old one is unlinked first.
  if (fits_create_diskfile(&file, fits.c_str(), &status)) fail();
  fits_create_tbl(file, BINARY_TBL, 0, static_cast<int>(count), namep.data(), formp.data(),
                  unitp.data(), "RESULTS", &status);
  fits_write_comment(file, "mass and Teff from the albimass grids; 0.0 means no value", &status);
  const long long nullid = LLONG_MIN;  // an empty field of a whole-number column
  // The keyword tells later readers which value means null; the second call tells the file that is
  // open now, whose column description was set up before the keyword was written.
  for (size_t k = 0; k < count; ++k) {
    if (!integral[k]) continue;
    std::string key = "TNULL" + std::to_string(k + 1);
    long long null = nullid;
    fits_write_key(file, TLONGLONG, key.c_str(), &null, "no value", &status);
    fits_set_btblnull(file, static_cast<int>(k) + 1, nullid, &status);
  }
  if (status) fail();
  // Second pass: the rows, a block at a time.
  const long long block = 4096;
  std::vector<std::vector<double>> reals(count);
  std::vector<std::vector<long long>> wholes(count);
  std::vector<std::vector<std::string>> texts(count);
  long long written = 0;
  // Each row adds one value to every column, so `n` comes out the same whichever column sets it
  // last, and `written` moves on once after all columns. With nothing gathered, `n` is 0 and
  // `written` stays.
  auto flush = [&]() {
    long long n = 0;
    for (size_t k = 0; k < count; ++k) {
      if (integral[k]) {
        n = static_cast<long long>(wholes[k].size());
        long long null = nullid;
        fits_write_colnull(file, TLONGLONG, static_cast<int>(k) + 1, written + 1, 1, n,
                           wholes[k].data(), &null, &status);
        wholes[k].clear();
      } else if (numeric[k]) {
        n = static_cast<long long>(reals[k].size());
        fits_write_col(file, TDOUBLE, static_cast<int>(k) + 1, written + 1, 1, n, reals[k].data(),
                       &status);
        reals[k].clear();
      } else {
        n = static_cast<long long>(texts[k].size());
        std::vector<char*> cells;
        for (std::string& t : texts[k]) cells.push_back(t.data());
        fits_write_col_str(file, static_cast<int>(k) + 1, written + 1, 1, n, cells.data(), &status);
        texts[k].clear();
      }
    }
    written += n;
    if (status) fail();
  };
  linesource lines(csv);
  bool first = true;
  while (lines.next(line)) {
    if (first && rules.header) {
      first = false;
      continue;
    }
    first = false;
    splitfields(line, rules.separator, SIZE_MAX, fields);
    for (size_t k = 0; k < count; ++k) {
      // Fields that a short line lacks are written as empty, in line with the first pass.
      std::string_view f = k < fields.size() ? fields[k] : std::string_view();
      if (integral[k]) {
        std::string_view value = unquoted(f);
        // An empty field keeps the null value. No real number can be mistaken for it, since
        // `wholenumber` refuses that one value and so turns its column into another kind.
        long long whole = nullid;
        if (!value.empty()) std::from_chars(value.data() + (value.front() == '+'), value.data() + value.size(), whole);
        wholes[k].push_back(whole);
      } else if (numeric[k]) {
        std::optional<double> v = unquoted(f).empty() ? std::nullopt : resultnumber(f, rules, scratch);
        // A result that does not read as a number becomes NaN as well, because those columns are
        // float64 whatever they hold.
        reals[k].push_back(v ? *v : std::nan(""));
      } else {
        texts[k].push_back(resulttext(f));
      }
    }
    // Column 0 fills just one of the three buffers, so the sum is the number of rows gathered. The
    // column exists, as `count` is at least `appended`.
    if (static_cast<long long>(reals[0].size() + texts[0].size() + wholes[0].size()) == block) flush();
  }
  flush();
  // Closing writes out what cfitsio still holds, so its status counts as well. `file` is cleared
  // before the test so that `fail` does not close it again.
  fits_close_file(file, &status);
  file = nullptr;
  if (status) fail();
}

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

std::optional<std::string> openformat(inputstream& in, settings& rules) {
  inputformat format = sniffformat(in);
  switch (format) {
    case inputformat::text: {
      struct stat st {};
      // Tested again because `sniffformat` also answers text for standard input and pipes.
      if (in.isstdin || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
      char start[2048];
      ssize_t n = ::pread(in.fd, start, sizeof start, 0);
      if (n <= 0 || !isvotable(std::string_view(start, static_cast<size_t>(n)))) return std::nullopt;
      auto table = std::make_shared<votabledecoder>(in.fd, in.name, rules.separator);
      // Done before the decoder is attached, so a VOTable that is refused leaves `in` without one.
      table->begin();
      in.decoder = std::move(table);
      rules.header = true;  // a table's columns have names
      return "input is a VOTable (its first table, TABLEDATA)";
    }
    case inputformat::gzip:
    case inputformat::bzip2:
    case inputformat::xz: {
      // `rules.header` is left alone: the text inside may or may not have a header line, as the
      // settings say. The decompressed bytes are not examined for a further format.
      in.decoder = std::make_shared<archivedecoder>(in.fd, in.name);
      const char* kind = format == inputformat::gzip    ? "gzip"
                         : format == inputformat::bzip2 ? "bzip2"
                                                        : "xz";
      return "input is " + std::string(kind) + "-compressed text";
    }
    case inputformat::fits: {
      auto table = std::make_shared<fitsdecoder>(in.name, rules.separator, rules.hdu);
      rules.header = true;  // a table's columns have names
      // The log line is put together before `table` is moved into the input, after which it would
      // be null.
      std::string line = "input is a FITS table: extension " + std::to_string(table->hdu) + ", " +
                         std::to_string(table->rows) + " rows, " +
                         std::to_string(table->columns.size()) + " columns";
      if (!table->skipped.empty()) {
        line += " (left out, not one value a row:";
        for (const std::string& name : table->skipped) line += " " + logtext(name);
        line += ")";
      }
      in.decoder = std::move(table);
      return line;
    }
  }
  return std::nullopt;
}

}  // namespace albimass
