// The upload's form: a CSV file and its settings, read as the body streams in.
#pragma once

#include "base/files.hpp"
#include "base/settings.hpp"
#include "samples/parsecheck.hpp"

#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>

namespace albimass {

/// A form field whose value its option refuses; what() says which and why.
struct FormException : std::runtime_error {
  using runtime_error::runtime_error;
};

/// The turn of one upload at the check on arrival, given back when it ends.
struct checkturn {
  std::binary_semaphore* slot = nullptr;
  checkturn() = default;
  checkturn(const checkturn&) = delete;
  checkturn& operator=(const checkturn&) = delete;
  ~checkturn() { giveback(); }
  void giveback() {
    if (slot) slot->release();
    slot = nullptr;
  }
};

/// The fields of one upload: text fields in memory, the file on disk.
struct uploadform {
  std::map<std::string, std::string> fields;
  size_t fieldbytes = 0;             // of all text fields together
  bool myfile = false;               // the form has a "myfile" field
  std::optional<atomicfile> stored;  // the uploaded file, when one was chosen
  bool toolarge = false;
  // The file's lines parsed as they came, with the settings of the fields
  // sent before it (`checked`), when the form sent them first and the
  // check was free (one upload at a time has it: each check runs on every
  // processor).
  checkturn turn;  // before `check`, so that it ends after it
  std::unique_ptr<parsecheck> check;
  std::map<std::string, std::string> checked;
};

/// Reads the request body, a multipart or a url-encoded form, into `form`:
/// the "myfile" field into a temporary "input.csv" of `datadir`
/// (readable by its owner only), the known text fields into `fields` (64
/// KiB for all of them; above that `toolarge` is set), any other field
/// nowhere. The "myfile" field is the upload whatever its file name says;
/// only one that is empty and names no file (a browser's form with no file
/// chosen) leaves `stored` empty, for the sample file. A file after the
/// settings fields also goes to `check` when `checkslot` is free. False
/// when the body cannot be read, was cut off by the limit, or the file
/// could not be stored (see `stored->error`). Throws std::system_error when
/// the temporary file cannot be created.
bool readform(const httplib::Request& req, const httplib::ContentReader& content,
              const std::filesystem::path& datadir, uploadform& form,
              std::binary_semaphore& checkslot);

/// Makes the open temporary file of an exchange file readable by its owner
/// only (it holds the user's data).
void ownerfile(const atomicfile& file);

/// A form field, else the query field of the same name.
std::optional<std::string> formfield(const uploadform& form, const httplib::Request& req,
                                     const std::string& name);

/// The settings of the fields read so far: `base` with every option of a
/// run that the form has a field for set from that field (named as the
/// option's long name), and the family; no value while a required field
/// (bprp, gabs) is missing. A form sends every field it shows, so an empty
/// field or an unchecked box is the option's default (a text option's is
/// empty); a real number that does not read is refused by the run (R_V as
/// NaN). A whole number (the FITS extension) is read as the command line
/// reads it: one that does not read or lies out of its range throws
/// FormException ("the field hdu: invalid int value: '2.0'"). The Gaia box replaces the
/// separator, header line and column fields but the probability's; a FITS
/// table is made from CSV results.
std::optional<settings> formsettings(const uploadform& form, const httplib::Request& req,
                                     const settings& base);

}  // namespace albimass
