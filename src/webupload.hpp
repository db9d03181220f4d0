// The upload of the web tool: the form of a CSV file and its settings, and
// the page that computes it.
#pragma once

#include "files.hpp"
#include "parsecheck.hpp"
#include "webpages.hpp"

#include <httplib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace albimass {

/// The fields of one upload: text fields in memory, the file on disk.
struct uploadform {
  std::map<std::string, std::string> fields;
  size_t fieldbytes = 0;             // of all text fields together
  bool myfile = false;               // the form has a "myfile" field
  std::optional<atomicfile> stored;  // the uploaded file, when one was chosen
  bool toolarge = false;
  // The file's lines parsed as they came, with the settings of the fields
  // sent before it (`checked`), when the form sent them first.
  std::unique_ptr<parsecheck> check;
  std::map<std::string, std::string> checked;
};

/// Reads the request body, a multipart or a url-encoded form, into `form`:
/// the chosen file into a temporary "input.csv" of the data directory, the
/// known text fields into `fields` (64 KiB for all of them; above that
/// `toolarge` is set), any other field nowhere; a file after the settings
/// fields also goes to `check`. False when the body cannot
/// be read, was cut off by the limit, or the file could not be stored (see
/// `stored->error`). Throws std::system_error when the temporary file cannot
/// be created.
bool readform(const httplib::Request& req, const httplib::ContentReader& content, uploadform& form);

/// The page "upload": reads the form, runs the sample loop on its file with
/// its settings (the run settings are put back afterwards) and answers with
/// the results as "output.csv", or with the start page and its message. A
/// large input whose lines all parse is answered while its results are
/// written; should storing them fail, the answer is cut off.
void upload(webserver& app, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& content);

}  // namespace albimass
