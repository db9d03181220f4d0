// FITS tables through cfitsio, rendered as CSV text a block of rows at a
// time on the thread that reads the input; the loop's workers see plain
// lines.
#include "samples/fitsread.hpp"

#include "base/log.hpp"
#include "base/numbers.hpp"
#include "samples/cells.hpp"
#include "samples/loop.hpp"

#include <fitsio.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace albimass {

// Turns a cfitsio status code into the library's short message, which `fail` puts after the file's
// name.
std::string fitserror(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  return text;
}

namespace {

/// How one column of a table is rendered.
enum class cellkind { integer, unsigned64, single, real, text, logical };

// `number` is the column's place in the file, while the decoder's buffers are indexed by place in
// `columns`; the two drift apart once a column is skipped.
struct fitscolumn {
  int number = 0;  // 1-based, as cfitsio counts
  std::string name;
  cellkind kind = cellkind::real;
  long width = 0;  // of a text column
};

/// An open FITS file, closed at scope end (a constructor that throws too).
struct fitshandle {
  fitsfile* file = nullptr;
  fitshandle() = default;
  fitshandle(const fitshandle&) = delete;
  fitshandle& operator=(const fitshandle&) = delete;
  // The pointer stays null until a file is opened, hence the test. A failed close is dropped,
  // since a destructor has no good way to report it.
  ~fitshandle() {
    int status = 0;
    if (file) fits_close_file(file, &status);
  }
};

// The constructor opens the file, picks the table, sorts its columns by kind and leaves the CSV
// header line in `pending`. From then on `read` hands out `pending` and, once that is used up, has
// `renderblock` fill it with the next rows. `row` and `taken` carry the position between calls, so
// one decoder serves one pass by one reader.
struct fitsdecoder : inputdecoder {
  // Declared before `handle` and so destroyed after it: cfitsio closes its file while this
  // descriptor is still held.
  filehandle held;  // an unnamed file the table was decompressed into, open while it is read
  fitshandle handle;
  // An alias, so the pointer cfitsio stores through it lands in `handle`, whose destructor closes
  // the file even if the constructor throws later on.
  fitsfile*& file = handle.file;
  std::string name;
  std::string separator;
  std::vector<fitscolumn> columns;
  std::vector<std::string> skipped;  // columns that are not one value a row
  long long rows = 0;
  long long row = 0;  // rows rendered so far
  int hdu = 0;        // 0-based, as astropy counts
  std::string pending;
  // Bytes of `pending` already handed out; when it equals the size of `pending`, a new block is
  // due.
  size_t taken = 0;
  // One block of rows, column by column.
  std::vector<std::vector<double>> reals;
  std::vector<std::vector<float>> singles;
  std::vector<std::vector<long long>> integers;
  std::vector<std::vector<unsigned long long>> naturals;  // of the unsigned 64-bit columns
  // Nonzero where a cell has no value. Text columns keep the zeros set at the start of the block,
  // as their read call is not given this array.
  std::vector<std::vector<char>> nulls;
  std::vector<std::vector<std::string>> texts;

  std::vector<std::string> unsigned64;  // columns read as unsigned 64-bit integers
  // Starts as the upper limit; `checksize` may lower it, once, before the first block.
  long long blockrows = 4096;           // fewer for rows of wide text columns

  // The text of one block of rows stays near this many bytes.
  static constexpr long long blockbytes = 1 << 24;

  std::string path;  // the file opened: `name`, or that of `held`

  fitsdecoder(const std::string& file_, filehandle from, const std::string& sep, int wanted)
      : held(std::move(from)), name(file_), separator(sep) {
    // cfitsio is given a path, not a descriptor, so an unnamed file is reached through its /proc
    // entry. Messages still use `name`.
    path = held.fd >= 0 ? "/proc/self/fd/" + std::to_string(held.fd) : name;
    int status = 0;
    // The diskfile variant takes the path literally; the plain open call would read brackets in a
    // file name as cfitsio's own filter syntax.
    if (fits_open_diskfile(&file, path.c_str(), READONLY, &status)) fail(status);
    int count = 0;
    fits_get_num_hdus(file, &count, &status);
    int type = 0;
    if (wanted > 0) {
      // `wanted` counts from 0 with the primary unit as 0, and cfitsio counts from 1. With a
      // `count` of 3, extensions 1 and 2 are accepted and 3 is refused.
      if (wanted >= count)
        throw std::runtime_error(name + ": no extension " + std::to_string(wanted) + " (it has " +
                                 std::to_string(count - 1) + ")");
      if (fits_movabs_hdu(file, wanted + 1, &type, &status)) fail(status);
      if (type == IMAGE_HDU)
        throw std::runtime_error(name + ": extension " + std::to_string(wanted) +
                                 " is an image, not a table");
      hdu = wanted;
    } else {
      // Unit 1, the primary, cannot hold a table, so the search starts at 2 and ends at the first
      // unit that is not an image. A table in unit 3 gives an `hdu` of 2.
      for (int k = 2; k <= count && hdu == 0; ++k) {
        if (fits_movabs_hdu(file, k, &type, &status)) fail(status);
        if (type != IMAGE_HDU) hdu = k - 1;
      }
      if (hdu == 0) throw std::runtime_error(name + ": a FITS file without a table");
    }
    int ncols = 0;
    fits_get_num_rowsll(file, &rows, &status);
    fits_get_num_cols(file, &ncols, &status);
    // One check covers the calls above, because cfitsio functions do nothing when handed a status
    // that already reports an error.
    if (status) fail(status);
    for (int c = 1; c <= ncols; ++c) {
      char key[FLEN_KEYWORD], value[FLEN_VALUE] = {};
      std::snprintf(key, sizeof key, "TTYPE%d", c);
      if (fits_read_key(file, TSTRING, key, value, nullptr, &status)) {
        // A column without a readable name is not an error: it becomes, say, "col3". The status
        // must be cleared or the cfitsio calls that follow would do nothing.
        status = 0;
        std::snprintf(value, sizeof value, "col%d", c);
      }
      int typecode = 0;
      long repeat = 0, width = 0;
      // Asks for the type after the column's scaling is applied, so an integer column stored with
      // a fractional scale is treated as real.
      if (fits_get_eqcoltype(file, c, &typecode, &repeat, &width, &status)) fail(status);
      fitscolumn col{c, value, cellkind::real, width};
      // For text, `repeat` counts characters in the whole cell and `width` those of one string: 20
      // and 20 is one value, 20 and 5 is an array of four and is skipped.
      bool scalar = repeat == 1 || (typecode == TSTRING && repeat == width);
      // A negative type code marks a column of variable-length arrays.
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
        // Above 2^63 these do not fit a signed integer: read as their own digits.
        case TULONGLONG:
          col.kind = cellkind::unsigned64;
          unsigned64.push_back(col.name);
          break;
        default: col.kind = cellkind::integer; break;
      }
      columns.push_back(col);
    }
    // Must come before `checksize`, which divides by the text length of a row; with one column
    // that is at least 32.
    if (columns.empty()) throw std::runtime_error(name + ": the table has no column of one value a row");
    checksize();
    reals.resize(columns.size());
    singles.resize(columns.size());
    integers.resize(columns.size());
    naturals.resize(columns.size());
    nulls.resize(columns.size());
    texts.resize(columns.size());
    // The header line is queued here, so the first `read` returns it before a row is touched, and
    // a table of no rows still yields its column names.
    for (size_t k = 0; k < columns.size(); ++k) {
      if (k) pending += separator;
      appendfield(pending, columns[k].name, separator);
    }
    pending += '\n';
  }
  fitsdecoder(const fitsdecoder&) = delete;
  fitsdecoder& operator=(const fitsdecoder&) = delete;

  /// Refuses a header that claims more than the file holds, or rows whose
  /// text would be longer than a line may be, before a buffer is sized by
  /// it; sets the rows read at a time.
  void checksize() {
    int status = 0;
    long long rowbytes = 0, headstart = 0, datastart = 0, dataend = 0;
    fits_read_key(file, TLONGLONG, "NAXIS1", &rowbytes, nullptr, &status);
    fits_get_hduaddrll(file, &headstart, &datastart, &dataend, &status);
    if (status) fail(status);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot read " + name);
    // This local byte count hides the member `held`. It is floored at 0 for a file that ends
    // before its data should start.
    long long held = std::max<long long>(0, static_cast<long long>(st.st_size) - datastart);
    if (rows > 0 && rowbytes <= 0)
      throw std::runtime_error(name + ": the table claims " + std::to_string(rows) +
                               " rows of no bytes");
    // Dividing avoids the overflow that `rows * rowbytes` could hit with a huge claimed count.
    // With 1000 bytes held and rows of 100, 10 rows pass and 11 are refused.
    if (rows > 0 && rows > held / rowbytes)
      throw std::runtime_error(name + ": the table claims " + std::to_string(rows) + " rows of " +
                               std::to_string(rowbytes) + " bytes, more than the file holds (" +
                               std::to_string(held) + " bytes of data)");
    // A number is at most 32 characters of text, a text cell its width.
    long long rowtext = 0;
    // A text column of width 20 and two numbers come to 52 + 32 + 32 = 116 characters.
    for (const fitscolumn& col : columns)
      rowtext += (col.kind == cellkind::text ? col.width : 0) + 32;
    if (rowtext > static_cast<long long>(longestline))
      throw std::runtime_error(name + ": the table's rows are up to " + std::to_string(rowtext) +
                               " characters as text, more than the " +
                               std::to_string(longestline) + " that a line may hold");
    // Rows of up to 4096 characters keep the full 4096 rows a block; at 65536 characters a block
    // is 256 rows. The lower bound of 1 keeps `renderblock` advancing.
    blockrows = std::clamp(blockbytes / rowtext, 1LL, blockrows);
  }

  [[noreturn]] void fail(int status) {
    throw std::runtime_error("cannot read the FITS file " + name + ": " + fitserror(status));
  }

  /// Reads the next block of rows and renders it into `pending`.
  void renderblock() {
    // The last block may be short: 10000 rows are read as 4096, 4096 and 1808.
    long long n = std::min(blockrows, rows - row);
    int status = 0;
    for (size_t k = 0; k < columns.size(); ++k) {
      const fitscolumn& col = columns[k];
      int anynull = 0;
      nulls[k].assign(static_cast<size_t>(n), 0);
      switch (col.kind) {
        case cellkind::real:
          reals[k].resize(static_cast<size_t>(n));
          // `row` counts from 0 and cfitsio from 1. This call flags missing values in a separate
          // array instead of writing a substitute among the data.
          fits_read_colnull(file, TDOUBLE, col.number, row + 1, 1, n, reals[k].data(),
                            nulls[k].data(), &anynull, &status);
          break;
        case cellkind::single:
          singles[k].resize(static_cast<size_t>(n));
          fits_read_colnull(file, TFLOAT, col.number, row + 1, 1, n, singles[k].data(),
                            nulls[k].data(), &anynull, &status);
          break;
        case cellkind::integer:
          integers[k].resize(static_cast<size_t>(n));
          fits_read_colnull(file, TLONGLONG, col.number, row + 1, 1, n, integers[k].data(),
                            nulls[k].data(), &anynull, &status);
          break;
        case cellkind::unsigned64:
          naturals[k].resize(static_cast<size_t>(n));
          fits_read_colnull(file, TULONGLONG, col.number, row + 1, 1, n, naturals[k].data(),
                            nulls[k].data(), &anynull, &status);
          break;
        case cellkind::logical: {
          std::vector<char> values(static_cast<size_t>(n));
          fits_read_colnull(file, TLOGICAL, col.number, row + 1, 1, n, values.data(),
                            nulls[k].data(), &anynull, &status);
          // Widened into the integer buffer, so logical columns need no buffer of their own;
          // rendering tests for nonzero.
          integers[k].assign(values.begin(), values.end());
          break;
        }
        case cellkind::text: {
          // One byte more than the width, for the terminating null that cfitsio writes.
          std::vector<std::vector<char>> cells(static_cast<size_t>(n),
                                               std::vector<char>(static_cast<size_t>(col.width) + 1));
          std::vector<char*> pointers;
          for (auto& cell : cells) pointers.push_back(cell.data());
          char empty[] = "";
          fits_read_col_str(file, col.number, row + 1, 1, n, empty, pointers.data(), &anynull,
                            &status);
          // The strings are appended below, so those of the previous block must go first or row
          // indexes would point at old cells.
          texts[k].clear();
          for (auto& cell : cells) {
            std::string_view text(cell.data());
            while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
            texts[k].emplace_back(text);
          }
          break;
        }
      }
      if (status) fail(status);
    }
    char number[64];
    for (long long r = 0; r < n; ++r) {
      size_t at = static_cast<size_t>(r);
      for (size_t k = 0; k < columns.size(); ++k) {
        // Written before the null test, so a missing value still holds its place: 1, nothing, 3
        // becomes "1,,3" with a comma separator.
        if (k) pending += separator;
        if (nulls[k][at]) continue;  // no value: an empty field
        switch (columns[k].kind) {
          case cellkind::real:
            // NaN is written as an empty field, the same as a flagged null.
            if (!std::isnan(reals[k][at])) appendnumber(pending, reals[k][at]);
            break;
          case cellkind::single:
            // The float's own shortest text, as the table shows it.
            if (!std::isnan(singles[k][at])) {
              // Formatting as a float gives 0.1 for 0.1f; widened to double first it would come
              // out as 0.10000000149011612.
              auto end = std::to_chars(number, number + sizeof number, singles[k][at]).ptr;
              pending.append(number, end);
            }
            break;
          case cellkind::integer: {
            auto end = std::to_chars(number, number + sizeof number, integers[k][at]).ptr;
            pending.append(number, end);
            break;
          }
          case cellkind::unsigned64: {
            auto end = std::to_chars(number, number + sizeof number, naturals[k][at]).ptr;
            pending.append(number, end);
            break;
          }
          case cellkind::logical: pending += integers[k][at] ? 'T' : 'F'; break;
          case cellkind::text: appendfield(pending, texts[k][at], separator); break;
        }
      }
      pending += '\n';
    }
    // Moved on after the whole block is in `pending`, so `row` is the number of rows rendered and
    // the next block's start.
    row += n;
  }

  // Returns 0 at the end of the table. A call never joins two blocks, so it may return less than
  // `size` with more to come: with 100 bytes pending and a `size` of 64, calls give 64, then 36,
  // then the start of the next block.
  size_t read(char* into, size_t size) override {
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
}  // namespace

// Builds the decoder, which reads the table's layout and throws if it cannot be used, then
// installs it in `in` and returns the line describing the input. On a throw `in.decoder` is left
// as it was.
std::string openfits(inputstream& in, const std::string& separator, int hdu, filehandle from) {
  auto table = std::make_shared<fitsdecoder>(in.name, std::move(from), separator, hdu);
  std::string line = "input is a FITS table: extension " + std::to_string(table->hdu) + ", " +
                     std::to_string(table->rows) + " rows, " +
                     std::to_string(table->columns.size()) + " columns";
  if (!table->skipped.empty()) {
    line += " (left out, not one value a row:";
    for (const std::string& name : table->skipped) line += " " + logtext(name);
    line += ")";
  }
  if (!table->unsigned64.empty()) {
    line += " (unsigned 64-bit integers, read as their digits:";
    for (const std::string& name : table->unsigned64) line += " " + logtext(name);
    line += ")";
  }
  // Done last, because the text above is still read from `table`, which is empty after the move.
  in.decoder = std::move(table);
  return line;
}

}  // namespace albimass
