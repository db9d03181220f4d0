// The pages of the web tool and the application object they share; the
// server start in webserver.cpp mounts them.
#pragma once

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "model/extinction.hpp"
#include "model/installation.hpp"
#include "run/familyset.hpp"
#include "samples/fitswrite.hpp"
#include "samples/loop.hpp"
#include "samples/sample.hpp"
#include "web/webnotes.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace albimass {

/// What the last good upload did, for the start page.
struct uploadsummary {
  long long lines = 0;    // data lines read
  long long written = 0;  // results written
  long long valued = 0;   // of them, with a value
  long long dropped = 0;  // lines without a result
  std::string family;     // the family of the curves ("" for the shipped one)
  std::vector<std::string> warnings;  // as the end of the log says them
};

/// One class's diagram page as served: its text and the policy naming its
/// inline script.
struct figurepage {
  std::string text;
  std::string policy;
};

/// The diagram pages drawn from one set of kept samples.
struct drawnpages {
  std::weak_ptr<const std::vector<sample>> of;  // the samples they show
  std::shared_ptr<const figurepage> DA, DB;
};

/// The web application: one instance shared by every request. What the
/// entry lends it (settings, log, classes) is only read; an upload runs on
/// its own copy of the settings.
struct webserver {
  const settings& run;         // the run settings of the command line
  const logstream& log;        // the entry's log
  const lookupgrids& grids;    // the classes the uploads are looked up in
  std::filesystem::path top;   // the installation folder
  std::string wholine;         // one-shot message of the next start page
  std::string indexpage;       // the start page template as last read
  // The form fields of the upload that set wholine, so that the start page
  // showing its message comes back with them; cleared with it.
  std::map<std::string, std::string> wholineform;
  // The form fields of the last upload that went well: the start page
  // comes back with them when it has no message of its own.
  std::map<std::string, std::string> lastform;
  std::mutex linelock;         // guards wholine, wholineform, lastform and indexpage
  // Kept samples of the last good upload; none before. A diagram view takes
  // its own reference, so an upload replaces them without waiting for it.
  std::shared_ptr<const std::vector<sample>> samples;
  std::string keptheader;     // their input's header line ("" without one), which names
  std::string keptseparator;  // the fields of their hover texts, and its separator
  // The classes that looked them up, which their diagrams draw (installations
  // kept for the server's life), and the model line that names them.
  const dataclass* keptda = nullptr;
  const dataclass* keptdb = nullptr;
  int keptn = 0;
  std::string keptmodel;
  std::optional<uploadsummary> summary;  // of the upload that gave them
  std::mutex keptlock;  // guards `samples` and the six above (held only to read or replace them)
  fitsmodel shipped;    // the model of the shipped installation's classes
  // Guards the exchange files of the data folder ("input.csv" and
  // "output.csv"): held by an upload while it stores, computes and commits.
  std::mutex runlock;
  // The diagram pages of the kept samples, drawn at the first view after
  // their upload (both classes at once) and served to every later view;
  // replaced when a view finds newer samples, so at most one page a class.
  drawnpages drawn;
  // Held by a diagram view while it reads `drawn` or draws it anew: one
  // drawing in flight at a time bounds its memory, and the views that wait
  // for it are served its pages.
  std::mutex plotlock;
  std::binary_semaphore checkslot{1};  // the check of an upload on arrival, one at a time
  // For uploads with an E(B-V) column: the installation opened with the six
  // quantities per node (each node's log g) and the extinction tables, both
  // at the first such upload, under `runlock`.
  std::optional<installation> dusty;
  std::optional<extinctiontables> tables;
  // The families of the start page's menu (the shipped installation's
  // own first), each made and opened at the first upload that chose it.
  familyset& families;

  webserver(const settings& run, const logstream& log, const lookupgrids& grids,
            std::filesystem::path top, familyset& families)
      : run(run), log(log), grids(grids), top(std::move(top)), families(families) {}
  webserver(const webserver&) = delete;
  webserver& operator=(const webserver&) = delete;
};

/// The folder of the exchange files, where uploads and their results are
/// stored: the data directory, or the user's state folder of an installed
/// tree without -d.
std::filesystem::path datadirectory(const settings& run);

/// The text with &, <, >, " and ' written as character references.
std::string htmlescape(std::string_view text);

/// The start page: the template with its one "%s" replaced by the escaped
/// message and every "%%" turned into "%"; any other "%" stays as it is.
std::string fillpage(std::string_view page, std::string_view message);

/// The regular file that `name` (relative to the data folder of the
/// installation in `top`) resolves to, with symbolic links and ".."
/// followed; no value when that file lies outside the folder, does not
/// exist or is not a regular file.
std::optional<std::filesystem::path> datafile(const std::filesystem::path& top,
                                              const std::string& name);

/// The content type implied by a file name's extension;
/// "application/octet-stream" for unknown ones.
std::string contenttype(const std::filesystem::path& file);

/// Sets the one-shot message of the next start page.
void setmessage(webserver& app, std::string message);

/// Keeps the fields of the upload whose message the next start page shows:
/// that page's form comes back with them instead of the template's values.
void keepform(webserver& app, std::map<std::string, std::string> fields);

/// The start page's form with the values of `fields`: the value of each text
/// input named there (escaped), each checkbox of the upload's fields
/// checked when its field is not empty and unchecked otherwise. For the
/// template, before fillpage: a "%" of a value comes out as "%%".
std::string fillform(std::string page, const std::map<std::string, std::string>& fields);

/// The page with its family menu in place of the mark "<!--families-->":
/// the shipped installation first (its value the name "family.txt" gives
/// it), then every other family, `chosen` selected (the shipped one when
/// `chosen` is not in the menu).
std::string fillfamilies(std::string page, const webserver& app, const std::string& chosen);

/// Answers with a redirect (303) to the start page.
void toindex(httplib::Response& res);

/// Answers with the open file `fd` (taken over) as a download named `name`
/// of content type `type`, never to be cached. The files in `keep` stay
/// open until the answer has gone out (see the upload).
void senddownload(httplib::Response& res, requestnotes& notes, int fd, const std::string& name,
                  std::vector<filehandle> keep = {},
                  const std::string& type = "application/x-download");

/// The headers of a download named `name` (senddownload's, for answers
/// streamed in another way).
void downloadheaders(httplib::Response& res, const std::string& name);

/// SHA-256 of `data` in base64, as a Content-Security-Policy source wants
/// it after "sha256-".
std::string sha256base64(std::string_view data);

// ---- the pages (webserver.cpp registers them at their routes) ----------------

/// "/" and "/index": the start page with its one-shot message.
void index(webserver& app, httplib::Response& res);

/// "/page/NAME": a file of the data folder, with validators for the browser's cache.
void page(const webserver& app, const httplib::Request& req, httplib::Response& res,
          requestnotes& notes);

/// "/drop/NAME": a file of the data folder as a download.
void drop(const webserver& app, const httplib::Request& req, httplib::Response& res,
          requestnotes& notes);

/// "/showdata": the diagram page of the kept samples, drawn at the first
/// view after their upload and served as drawn from then on: the DA figure,
/// or the DB one with class=DB.
void showdata(webserver& app, const httplib::Request& req, httplib::Response& res,
              requestnotes& notes);

/// "/favicon.ico", which browsers ask for on every page: the start page's icon.
void favicon(const webserver& app, const httplib::Request& req, httplib::Response& res,
             requestnotes& notes);

/// "/autokill": the quit page.
void autokill(const webserver& app, httplib::Response& res);

}  // namespace albimass
