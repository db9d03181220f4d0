// The pages of the web tool: the start page with its one-shot message line,
// static files and downloads from the installation data folder, the upload
// that runs the sample loop, the diagram page and the quit page.
//
// The idea to keep in mind: requests run on many threads at once, but the
// run settings, the sample loop and the diagrams are process-wide, so an
// upload or a diagram view holds `runlock` while it overwrites the settings,
// computes and draws. The slow parts stay outside that lock: the upload body
// streams into a private temporary file first, and each answer is sent from
// a descriptor opened under the lock, so a later upload that replaces
// "output.csv" cannot change a download already on its way.
#include "webpages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "loop.hpp"
#include "show.hpp"

namespace albimass {

namespace fs = std::filesystem;

namespace {

constexpr size_t fieldlimit = 1 << 20;  // a text field or a url-encoded form body
constexpr size_t piece = 1 << 16;       // read size of streamed answers

/// Whom the generic failure message sends the user to; set when building.
constexpr std::string_view support_contact = ALBIMASS_SUPPORT;

/// Replaces `file` by a file holding `text`, never showing a half-written one.
void replacefile(const fs::path& file, const std::string& text) {
  atomicfile out(file, atomicfile::unique);
  if (!out.write(text) || !out.finish())
    throw std::system_error(out.error, std::generic_category(), out.temp.string());
  if (!out.commit()) throw std::system_error(out.error, std::generic_category(), file.string());
}

/// `text` with every "\t" (backslash, t) written as a tab.
std::string tabs(std::string text) {
  for (size_t at = text.find("\\t"); at != std::string::npos; at = text.find("\\t", at + 1))
    text.replace(at, 2, "\t");
  return text;
}

fs::path datadirectory() { return fs::absolute(args.data); }

void setmessage(webserver& app, std::string message) {
  std::lock_guard lock(app.linelock);
  app.wholine = std::move(message);
}

void toindex(httplib::Response& res) { res.set_redirect("index", 303); }

/// Answers with the contents of an open file, streamed in pieces.
void sendfile(httplib::Response& res, int fd, const std::string& type) {
  struct stat st {};
  auto file = std::make_shared<filehandle>(fd);
  if (::fstat(fd, &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read the answer");
  res.set_content_provider(
      static_cast<size_t>(st.st_size), type,
      [file](size_t offset, size_t length, httplib::DataSink& sink) {
        char buffer[piece];
        ssize_t n = ::pread(file->fd, buffer, std::min(length, sizeof buffer),
                            static_cast<off_t>(offset));
        if (n <= 0) return false;
        if (!sink.write(buffer, static_cast<size_t>(n))) return false;
        streamedbytes() += static_cast<size_t>(n);
        return true;
      },
      [file](bool) {});
}

/// A quoted file name for a Content-Disposition header.
std::string quotedname(const std::string& name) {
  std::string text = "\"";
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return text + "\"";
}

void senddownload(httplib::Response& res, int fd, const std::string& name) {
  sendfile(res, fd, "application/x-download");
  res.set_header("Content-Disposition", "attachment; filename=" + quotedname(name));
}

/// The first parameter of a page: the path segment after the page's name,
/// else the query or form field.
std::string pageparameter(const httplib::Request& req, const std::string& field) {
  if (req.matches.size() > 1) return req.matches[1].str();
  return req.get_param_value(field);
}

/// Opens the named file of the installation data folder into `file`; -1
/// (and a 404 answer) when there is no such file inside the folder.
int opendatafile(httplib::Response& res, const std::string& name, fs::path& file) {
  std::optional<fs::path> found = datafile(name);
  int fd = found ? ::open(found->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    res.status = 404;
    failurereason() = "no such file in the data folder: " + name;
    return -1;
  }
  file = *found;
  return fd;
}

// ---- the upload form ---------------------------------------------------------

/// The fields of one upload: text fields in memory, the file on disk.
struct uploadform {
  std::map<std::string, std::string> fields;
  bool myfile = false;               // the form has a "myfile" field
  std::optional<atomicfile> stored;  // the uploaded file, when one was chosen
  bool toolarge = false;
};

/// Reads the request body into `form`; false when it cannot be read.
bool readform(const httplib::Request& req, const httplib::ContentReader& content,
              uploadform& form) {
  if (!req.is_multipart_form_data()) {
    std::string body;
    bool ok = content([&](const char* data, size_t size) {
      if (body.size() + size > fieldlimit) return !(form.toolarge = true);
      body.append(data, size);
      return true;
    });
    if (!ok) return false;
    httplib::Params params;
    httplib::detail::parse_query_text(body, params);
    for (const auto& [name, value] : params) {
      if (name == "myfile") form.myfile = true;  // a text field carries no file
      else form.fields[name] = value;
    }
    return true;
  }
  std::string current;
  bool tofile = false;
  bool ok = content(
      [&](const httplib::MultipartFormData& part) {
        current = part.name;
        tofile = false;
        if (part.name == "myfile") {
          // A browser sends an empty file name when no file was chosen.
          if (!form.myfile && !part.filename.empty()) {
            form.stored.emplace(datadirectory() / "input.csv", atomicfile::unique);
            tofile = true;
          }
          form.myfile = true;
        } else {
          form.fields[part.name].clear();
        }
        return true;
      },
      [&](const char* data, size_t size) {
        if (tofile) return form.stored->write({data, size});
        if (current == "myfile") return true;
        std::string& value = form.fields[current];
        if (value.size() + size > fieldlimit) return !(form.toolarge = true);
        value.append(data, size);
        return true;
      });
  return ok && (!form.stored || form.stored->finish());
}

/// A form field, else the query field of the same name.
std::optional<std::string> formfield(const uploadform& form, const httplib::Request& req,
                                     const std::string& name) {
  auto at = form.fields.find(name);
  if (at != form.fields.end()) return at->second;
  if (req.has_param(name)) return req.get_param_value(name);
  return std::nullopt;
}

void refuse(httplib::Response& res, int status, std::string reason) {
  res.status = status;
  failurereason() = std::move(reason);
}

// ---- pages -------------------------------------------------------------------

void index(webserver& app, httplib::Response& res) {
  std::string message;
  std::string page;
  {
    std::lock_guard lock(app.linelock);
    message.swap(app.wholine);
    app.indexpage = readtext(topdir / "data" / "page.html");
    page = app.indexpage;
  }
  res.set_content(fillpage(page, message), "text/html");
}

void page(const httplib::Request& req, httplib::Response& res) {
  fs::path file;
  int fd = opendatafile(res, pageparameter(req, "name"), file);
  if (fd >= 0) sendfile(res, fd, contenttype(file));
}

void drop(const httplib::Request& req, httplib::Response& res) {
  std::string name = pageparameter(req, "file");
  fs::path file;
  int fd = opendatafile(res, name, file);
  if (fd >= 0) senddownload(res, fd, fs::path(name).filename().string());
}

/// The run settings an upload gives the sample loop.
struct uploadsettings {
  std::string separator;
  std::string decimal;
  bool header = false;
  std::string bprp;
  std::string gabs;
  std::string prob;
  bool no_prob = false;
};

/// The upload's settings from its form; no value (and the refusal) when a
/// required field is missing.
std::optional<uploadsettings> readsettings(const uploadform& form, const httplib::Request& req,
                                           httplib::Response& res) {
  std::optional<std::string> bprp = formfield(form, req, "bprp");
  if (!bprp) {
    refuse(res, 400, "upload without the field bprp");
    return std::nullopt;
  }
  std::optional<std::string> gabs = formfield(form, req, "gabs");
  if (!gabs) {
    refuse(res, 400, "upload without the field gabs");
    return std::nullopt;
  }
  uploadsettings given;
  given.separator = tabs(formfield(form, req, "separator").value_or(""));
  given.decimal = formfield(form, req, "decimal").value_or("");
  given.header = !formfield(form, req, "header").value_or("").empty();
  given.bprp = *bprp;
  given.gabs = *gabs;
  given.prob = formfield(form, req, "prob").value_or("");
  given.no_prob = !formfield(form, req, "no-prob").value_or("").empty();
  return given;
}

/// Puts back, at scope end, the run settings an upload overwrites, so that
/// one upload's choices never leak into the next request.
struct settingsguard {
  std::string separator = args.separator;
  std::string decimal = args.decimal;
  bool header = args.header;
  std::string bprp = args.bprp;
  std::string gabs = args.gabs;
  std::string prob = args.prob;
  bool no_prob = args.no_prob;
  std::optional<std::string> output = args.output;
  inputstream inputfile = std::move(args.inputfile);
  settingsguard() = default;
  settingsguard(const settingsguard&) = delete;
  settingsguard& operator=(const settingsguard&) = delete;
  ~settingsguard() {
    args.separator = std::move(separator);
    args.decimal = std::move(decimal);
    args.header = header;
    args.bprp = std::move(bprp);
    args.gabs = std::move(gabs);
    args.prob = std::move(prob);
    args.no_prob = no_prob;
    args.output = std::move(output);
    args.inputfile = std::move(inputfile);
  }
};

/// Runs the sample loop on the upload with its settings, under the run
/// lock held by the caller. The open results file, or -1 when the answer
/// (a start-page message) is already given.
int runupload(webserver& app, uploadform& form, const uploadsettings& given,
              httplib::Response& res) {
  fs::path datadir = datadirectory();
  if (form.stored && !form.stored->commit())
    throw std::system_error(form.stored->error, std::generic_category(),
                            (datadir / "input.csv").string());
  if (!form.stored) log("no input file name, using default samples.csv\n");

  args.separator = given.separator;
  args.decimal = given.decimal;
  args.header = given.header;
  args.bprp = given.bprp;
  args.gabs = given.gabs;
  args.prob = given.prob;
  args.no_prob = given.no_prob;

  fs::path input = form.stored ? datadir / "input.csv" : topdir / "data" / "samples.csv";
  fs::path output = datadir / "output.csv";
  args.inputfile = openinput(input.string(), false);
  if (!args.header &&
      (!isdigits(args.bprp) || !isdigits(args.gabs) || (!args.prob.empty() && !isdigits(args.prob)))) {
    setmessage(app, "columns should be number when no header in file");
    toindex(res);
    return -1;
  }

  atomicfile results(output, atomicfile::unique);
  results.finish();  // the loop writes it by name
  args.output = results.temp.string();
  std::optional<std::string> failure;  // the failure's description
  bool columns = false;
  try {
    app.samples = mainloop();
  } catch (const ColumnsException& e) {
    failure = e.what();
    columns = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  args.inputfile = inputstream();
  if (failure) {
    log("webserver error " + *failure + "\n");
    setmessage(app, columns ? *failure : "some strange error occured, ask " + std::string(support_contact));
    toindex(res);
    return -1;
  }
  if (!results.commit())
    throw std::system_error(results.error, std::generic_category(), output.string());
  // Opened under the lock: a later upload replaces the name, not this file.
  int fd = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), output.string());
  return fd;
}

void upload(webserver& app, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& content) {
  uploadform form;
  if (!readform(req, content, form)) {
    if (form.toolarge) return refuse(res, 413, "form field too large");
    return refuse(res, res.status >= 400 ? res.status : 400, "cannot read the upload");
  }
  if (!form.myfile) return refuse(res, 400, "upload without the field myfile");
  std::optional<uploadsettings> given = readsettings(form, req, res);
  if (!given) return;
  int fd = -1;
  {
    std::lock_guard lock(app.runlock);
    settingsguard restore;  // released before the lock
    fd = runupload(app, form, *given, res);
  }
  if (fd >= 0) senddownload(res, fd, "output.csv");
}

void showdata(webserver& app, httplib::Response& res) {
  std::unique_lock lock(app.runlock);
  if (!app.samples || app.samples->empty()) {
    setmessage(app, "you have to send data first");
    return toindex(res);
  }
  if (app.samples->size() > 20000) {
    setmessage(app, "too much data (> 20000)");
    return toindex(res);
  }
  showwindows(*app.samples);
  std::string figure = exportfigure(DA);
  replacefile(topdir / "data" / "figure.html", figure);
  lock.unlock();
  // Served at "/showdata", the page finds its script at "/page/plotly.min.js":
  // the file plotly.min.js of the data folder.
  res.set_content(figure, "text/html");
}

void autokill(httplib::Response& res) {
#ifndef __linux__
  // Ends the process once the bye page has had time to go out.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::_Exit(1);
  }).detach();
#endif
  res.set_content(readtext(topdir / "data" / "bye.html"), "text/html");
}

}  // namespace

size_t& streamedbytes() {
  thread_local size_t bytes = 0;
  return bytes;
}

std::string& failurereason() {
  thread_local std::string reason;
  return reason;
}

std::string htmlescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string fillpage(std::string_view page, std::string_view message) {
  std::string out;
  out.reserve(page.size() + message.size() * 2);
  bool placed = false;
  for (size_t k = 0; k < page.size(); ++k) {
    if (page[k] == '%' && k + 1 < page.size()) {
      if (page[k + 1] == '%') {
        out += '%';
        ++k;
        continue;
      }
      if (page[k + 1] == 's' && !placed) {
        out += htmlescape(message);
        placed = true;
        ++k;
        continue;
      }
    }
    out += page[k];
  }
  return out;
}

std::optional<fs::path> datafile(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  fs::path requested(name);
  if (requested.is_absolute() || requested.has_root_name()) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(topdir / "data", ec);
  if (ec) return std::nullopt;
  fs::path file = fs::canonical(base / requested, ec);
  if (ec || file == base) return std::nullopt;
  auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (b != base.end()) return std::nullopt;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string contenttype(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},       {".htm", "text/html"},     {".css", "text/css"},
      {".js", "text/javascript"},   {".png", "image/png"},     {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},   {".ico", "image/x-icon"},
      {".csv", "text/csv"},         {".txt", "text/plain"},
  };
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  auto at = types.find(ext);
  return at == types.end() ? "application/octet-stream" : at->second;
}

void mountpages(httplib::Server& server, webserver& app) {
  auto start = [&app](const httplib::Request&, httplib::Response& res) { index(app, res); };
  server.Get("/", start);
  server.Get("/index", start);
  server.Get("/page", page);
  server.Get("/page/(.+)", page);
  server.Post("/upload", [&app](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& content) {
    upload(app, req, res, content);
  });
  server.Get("/drop", drop);
  server.Get("/drop/(.+)", drop);
  server.Get("/showdata", [&app](const httplib::Request&, httplib::Response& res) {
    showdata(app, res);
  });
  server.Get("/autokill", [](const httplib::Request&, httplib::Response& res) { autokill(res); });
  server.Get("/autokill/.*", [](const httplib::Request&, httplib::Response& res) { autokill(res); });
}

}  // namespace albimass
