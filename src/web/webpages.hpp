// The pages of the web tool and the application object they share; the
// server start in webserver.cpp mounts them.
#pragma once

#include "util.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace albimass {

/// The web application: one instance shared by every request.
struct webserver {
  std::string wholine;                         // one-shot message of the next start page
  std::optional<std::vector<sample>> samples;  // kept samples of the last good upload
  std::string indexpage;                       // the start page template as last read
  std::mutex linelock;                         // guards wholine and indexpage
  std::mutex runlock;  // guards the run settings, the sample loop, the diagrams, samples
  std::binary_semaphore checkslot{1};  // the check of an upload on arrival, one at a time
};

/// The text with &, <, >, " and ' written as character references.
std::string htmlescape(std::string_view text);

/// The start page: the template with its one "%s" replaced by the escaped
/// message and every "%%" turned into "%"; any other "%" stays as it is.
std::string fillpage(std::string_view page, std::string_view message);

/// The regular file that `name` (relative to the installation data folder)
/// resolves to, with symbolic links and ".." followed; no value when that
/// file lies outside the folder, does not exist or is not a regular file.
std::optional<std::filesystem::path> datafile(const std::string& name);

/// The content type implied by a file name's extension;
/// "application/octet-stream" for unknown ones.
std::string contenttype(const std::filesystem::path& file);

/// Sets the one-shot message of the next start page.
void setmessage(webserver& app, std::string message);

/// Answers with a redirect (303) to the start page.
void toindex(httplib::Response& res);

/// Answers with the open file `fd` (taken over) as a download named `name`,
/// never to be cached. The files in `keep` stay open until the answer has
/// gone out (see the upload).
void senddownload(httplib::Response& res, int fd, const std::string& name,
                  std::vector<filehandle> keep = {});

/// The headers of a download named `name` (senddownload's, for answers
/// streamed in another way).
void downloadheaders(httplib::Response& res, const std::string& name);

/// Registers every page of the tool on `server`, all sharing `app`.
void mountpages(httplib::Server& server, webserver& app);

/// Bytes of streamed answers sent by this thread since the last access-log
/// line (the framework reports only buffered bodies).
size_t& streamedbytes();

/// The reason for a refused or failed request, set by the pages for the
/// error log; cleared when the line is written.
std::string& failurereason();

}  // namespace albimass
