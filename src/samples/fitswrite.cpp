// The results CSV turned into a FITS binary table through cfitsio: a first
// pass finds each column's kind and width, a second writes the rows a block
// at a time, so that memory stays that of one block whatever the rows.
#include "samples/fitswrite.hpp"

#include "base/files.hpp"
#include "base/numbers.hpp"
#include "base/version.hpp"
#include "samples/fitsread.hpp"
#include "samples/tablewrite.hpp"
#include "samples/loop.hpp"

#include <fitsio.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace albimass {

std::string modeltext(const fitsmodel& model) {
  return (model.family.empty() ? "" : model.family + ", ") + "curves " + model.curves;
}

long long writefits(const std::string& csv, const std::string& fits, const settings& rules,
                    const fitsmodel& model) {
  resultlayout layout = scanresults(csv, rules);
  std::vector<std::string>& names = layout.names;
  std::vector<bool>& numeric = layout.numeric;
  std::vector<bool>& integral = layout.integral;  // of the numeric: whole numbers only (ids of 19 digits)
  std::vector<long>& widths = layout.widths;
  std::vector<std::string_view> fields;
  std::string line, scratch;
  size_t appended = rules.no_prob ? 4 : 2;
  size_t count = names.size();
  const char* results[] = {"mass", "Teff", "masserr", "Tefferr"};
  // The default results by their place, every other column by its name.
  auto unit = [&](size_t k) -> std::string {
    size_t fromend = count - k;
    if (rules.quantities.empty() && fromend <= appended) {
      std::string_view r = results[appended - fromend];
      return r == "mass" ? "solMass" : r == "Teff" ? "K" : "";
    }
    return describecolumn(names[k], rules).unit;
  };
  std::vector<std::string> forms, units;
  for (size_t k = 0; k < count; ++k) {
    forms.push_back(integral[k] ? "K" : numeric[k] ? "D" : std::to_string(widths[k]) + "A");
    units.push_back(unit(k));
  }
  std::vector<char*> namep, formp, unitp;
  for (size_t k = 0; k < count; ++k) {
    namep.push_back(names[k].data());
    formp.push_back(forms[k].data());
    unitp.push_back(units[k].data());
  }
  ::unlink(fits.c_str());
  fitsfile* file = nullptr;
  int status = 0;
  auto fail = [&]() {
    std::string why = fitserror(status);
    int ignored = 0;
    if (file) fits_close_file(file, &ignored);
    throw std::runtime_error("cannot write the FITS file " + fits + ": " + why);
  };
  if (fits_create_diskfile(&file, fits.c_str(), &status)) fail();
  fits_create_tbl(file, BINARY_TBL, 0, static_cast<int>(count), namep.data(), formp.data(),
                  unitp.data(), "RESULTS", &status);
  fits_write_comment(file, "mass and Teff from the albimass grids; 0.0 means no value", &status);
  if (!model.family.empty())
    fits_write_key_longstr(file, "FAMILY", model.family.c_str(), "model family of the curves",
                           &status);
  if (!model.curves.empty())
    fits_write_key_str(file, "CURVES", model.curves.c_str(), "fingerprint of the curves (SHA-256)",
                       &status);
  const std::string creator = "albimass " + std::string(albimassversion);
  fits_write_key_str(file, "CREATOR", creator.c_str(), "the program and version that wrote it",
                     &status);
  const long long nullid = LLONG_MIN;  // an empty field of a whole-number column
  for (size_t k = 0; k < count; ++k) {
    if (!integral[k]) continue;
    std::string key = "TNULL" + std::to_string(k + 1);
    long long null = nullid;
    fits_write_key(file, TLONGLONG, key.c_str(), &null, "no value", &status);
    fits_set_btblnull(file, static_cast<int>(k) + 1, nullid, &status);
  }
  if (status) fail();
  // Second pass: the rows as the table's bytes (big-endian numbers, text
  // padded with blanks as cfitsio pads it), 4 MiB of whole rows at a time,
  // so that cfitsio writes each block once instead of a column at a time.
  std::vector<size_t> offsets(count);
  size_t rowbytes = 0;
  for (size_t k = 0; k < count; ++k) {
    offsets[k] = rowbytes;
    rowbytes += numeric[k] ? 8 : static_cast<size_t>(widths[k]);
  }
  const size_t blockrows = std::max<size_t>(1, (size_t(1) << 22) / std::max<size_t>(rowbytes, 1));
  std::vector<unsigned char> block;
  block.reserve(blockrows * rowbytes);
  long long written = 0;
  auto flush = [&]() {
    if (block.empty()) return;
    fits_write_tblbytes(file, written + 1, 1, static_cast<long long>(block.size()), block.data(),
                        &status);
    written += static_cast<long long>(block.size() / rowbytes);
    block.clear();
    if (status) fail();
  };
  auto put = [&](unsigned char* at, uint64_t bits) {
    for (int b = 7; b >= 0; --b) *at++ = static_cast<unsigned char>(bits >> (8 * b));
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
    size_t at = block.size();
    block.resize(at + rowbytes);
    unsigned char* row = block.data() + at;
    for (size_t k = 0; k < count; ++k) {
      std::string_view f = k < fields.size() ? fields[k] : std::string_view();
      unsigned char* cell = row + offsets[k];
      if (integral[k]) {
        std::string_view value = unquoted(f);
        long long whole = nullid;
        if (!value.empty()) std::from_chars(value.data() + (value.front() == '+'), value.data() + value.size(), whole);
        put(cell, static_cast<uint64_t>(whole));
      } else if (numeric[k]) {
        std::optional<double> v = unquoted(f).empty() ? std::nullopt : resultnumber(f, rules, scratch);
        put(cell, std::bit_cast<uint64_t>(v ? *v : std::nan("")));
      } else {
        // A shorter text padded with blanks, as cfitsio pads it.
        std::string text = resulttext(f);
        size_t width = static_cast<size_t>(widths[k]);
        size_t n = std::min(text.size(), width);
        std::memcpy(cell, text.data(), n);
        std::memset(cell + n, ' ', width - n);
      }
    }
    if (block.size() >= blockrows * rowbytes) flush();
  }
  flush();
  fits_close_file(file, &status);
  file = nullptr;
  if (status) fail();
  return written;
}

}  // namespace albimass
