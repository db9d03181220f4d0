// The pages of the web tool: the start page with its one-shot message line,
// static files and downloads from the installation data folder, the diagram
// page and the quit page; the upload is in webupload.cpp, and webserver.cpp
// registers every page at its routes.
//
// The idea to keep in mind: requests run on many threads at once. Each
// upload runs the sample loop on its own copy of the settings, and holds
// `runlock` only because the exchange files of the data folder are shared;
// a diagram view draws from its own reference to the kept samples, under
// the plotting layer's lock alone. The slow parts stay outside the run lock:
// the upload body streams into a private temporary file first, and each
// answer is sent from a descriptor opened under the lock, so a later upload
// that replaces "output.csv" cannot change a download already on its way.
#include "web/webpages.hpp"

#include "show/show.hpp"
#include "web/webform.hpp"
#include "web/webnotes.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace albimass {

namespace fs = std::filesystem;

namespace {

constexpr int maxage = 3600;       // seconds a browser may keep a static file
// Read size of streamed answers: each piece is one read and one send, and
// on loopback their count, not the bytes, sets the time.
constexpr size_t piece = 1 << 20;

/// Replaces `file` by a file holding `text`, never showing a half-written one.
void replacefile(const fs::path& file, const std::string& text) {
  atomicfile out(file, atomicfile::marked);
  out.sync = false;  // the figure page is drawn anew for every view
  ownerfile(out);    // it shows the user's data
  if (!out.write(text) || !out.finish())
    throw std::system_error(out.error, std::generic_category(), out.temp.string());
  if (!out.commit()) throw std::system_error(out.error, std::generic_category(), file.string());
}

/// An open file being sent, with the buffer of its pieces.
struct sentfile {
  filehandle file;
  std::vector<char> buffer;
  std::vector<filehandle> kept;  // closed with the answer
};

/// Answers with the contents of an open file, streamed in pieces.
void sendfile(httplib::Response& res, requestnotes& notes, int fd, const std::string& type,
              std::vector<filehandle> keep = {}) {
  struct stat st {};
  auto sent = std::make_shared<sentfile>();
  sent->file = filehandle(fd);
  sent->kept = std::move(keep);
  if (::fstat(fd, &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read the answer");
  res.set_content_provider(
      static_cast<size_t>(st.st_size), type,
      [sent, &notes](size_t offset, size_t length, httplib::DataSink& sink) {
        std::vector<char>& buffer = sent->buffer;
        if (buffer.empty()) buffer.resize(std::min(length, piece));  // small files, small buffers
        ssize_t n = ::pread(sent->file.fd, buffer.data(), std::min(length, buffer.size()),
                            static_cast<off_t>(offset));
        if (n <= 0) return false;
        if (!sink.write(buffer.data(), static_cast<size_t>(n))) return false;
        notes.streamed += static_cast<size_t>(n);
        return true;
      },
      [sent](bool) {});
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

/// "Sun, 06 Nov 1994 08:49:37 GMT", the date form of HTTP headers.
std::string httpdate(time_t when) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  ::gmtime_r(&when, &t);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday],
                t.tm_mday, months[t.tm_mon], 1900 + t.tm_year, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

/// Gives a static file its validators and lifetime; true, with a 304
/// answer, when the browser's copy is still the file's contents. A changed
/// file has a new size or time, so its tag changes.
bool unchanged(const httplib::Request& req, httplib::Response& res, const struct stat& st) {
  char tag[64];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  std::string modified = httpdate(st.st_mtim.tv_sec);
  res.set_header("ETag", tag);
  res.set_header("Last-Modified", modified);
  res.set_header("Cache-Control", "max-age=" + std::to_string(maxage));
  bool fresh = req.has_header("If-None-Match")
                   ? req.get_header_value("If-None-Match").find(tag) != std::string::npos ||
                         req.get_header_value("If-None-Match") == "*"
                   : req.get_header_value("If-Modified-Since") == modified;
  if (fresh) res.status = 304;
  return fresh;
}

/// The first parameter of a page: the path segment after the page's name,
/// else the query or form field.
std::string pageparameter(const httplib::Request& req, const std::string& field) {
  if (req.matches.size() > 1) return req.matches[1].str();
  return req.get_param_value(field);
}

/// Opens the named file of the installation data folder into `file`; -1
/// (and a 404 answer) when there is no such file inside the folder.
int opendatafile(const webserver& app, httplib::Response& res, requestnotes& notes,
                 const std::string& name, fs::path& file) {
  std::optional<fs::path> found = datafile(app.top, name);
  int fd = found ? ::open(found->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    res.status = 404;
    notes.reason = "no such file in the data folder: " + name;
    return -1;
  }
  file = *found;
  return fd;
}

/// The figure page's policy: its own script file, and its inline script by
/// its hash, so no other inline code can run, and no code made from text at
/// run time (plotly's SVG bundle needs none). plotly.js writes inline styles
/// as it draws, hence 'unsafe-inline' for styles (which run no code); its
/// image export makes data: and blob: images.
std::string figurepolicy(const std::string& page) {
  std::string scripts;
  const std::string open = "<script>", close = "</script>";
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at)) {
    at += open.size();
    size_t end = page.find(close, at);
    if (end == std::string::npos) break;
    scripts += " 'sha256-" + sha256base64(std::string_view(page).substr(at, end - at)) + "'";
    at = end;
  }
  return "default-src 'none'; script-src 'self'" + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
         "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
}

/// Whether the pages were drawn from these very samples (the same
/// allocation: each upload keeps a new one).
bool samepages(const drawnpages& drawn, const std::shared_ptr<const std::vector<sample>>& samples) {
  return drawn.DA && !drawn.of.owner_before(samples) && !samples.owner_before(drawn.of);
}

}  // namespace

// ---- pages -------------------------------------------------------------------

/// The start page's account of the last good upload: its counts, family
/// and warnings, and the links to its diagrams.
static std::string summaryhtml(const uploadsummary& done, const std::string& model) {
  std::string text = "\n  <section class=\"summary\" aria-label=\"the last upload\">";
  text += "\n    <p class=\"counts\">" + std::to_string(done.lines) + " lines read: " +
          std::to_string(done.valued) + " with a value, " +
          std::to_string(done.written - done.valued) + " without a value, " +
          std::to_string(done.dropped) + " dropped</p>";
  text += "\n    <p class=\"family\">family: " +
          htmlescape(done.family.empty() ? "the shipped curves" : done.family) + "</p>";
  if (!model.empty())
    text += "\n    <p class=\"model\">results made by the model " + htmlescape(model) + "</p>";
  if (!done.warnings.empty()) {
    text += "\n    <ul class=\"warnings\">";
    for (const std::string& warning : done.warnings) text += "<li>" + htmlescape(warning) + "</li>";
    text += "</ul>";
  }
  text += "\n    <p class=\"diagrams\"><a href=\"showdata\">the DA diagram</a> &middot; "
          "<a href=\"showdata?class=DB\">the DB diagram</a></p>\n  </section>";
  return text;
}

void index(webserver& app, httplib::Response& res) {
  std::string message;
  std::string page;
  std::map<std::string, std::string> form;
  {
    std::lock_guard lock(app.linelock);
    message.swap(app.wholine);
    form.swap(app.wholineform);
    // Without a message of its own, the form of the last good upload.
    if (message.empty() || form.empty()) form = app.lastform;
    app.indexpage = readtext(app.top / "data" / "page.html");
    page = app.indexpage;
  }
  // After a message, the form as the user sent it, to be mended and sent
  // again; else as the last good upload sent it.
  if (!form.empty()) page = fillform(std::move(page), form);
  auto chosen = form.find("family");
  page = fillfamilies(std::move(page), app, chosen != form.end() ? chosen->second : app.families.own);
  std::string filled = fillpage(page, message);
  // After an upload, under the message: what it did.
  std::optional<uploadsummary> done;
  std::string model;
  {
    std::lock_guard hold(app.keptlock);
    if (app.samples) {
      model = app.keptmodel;
      done = app.summary;
    }
  }
  const std::string opener = "<p class=\"message\" role=\"status\">";
  size_t at = filled.find(opener);
  size_t end = at == std::string::npos ? at : filled.find("</p>", at);
  if (end != std::string::npos) {
    if (done) filled.insert(end + 4, summaryhtml(*done, model));
    else if (!model.empty())
      filled.insert(end + 4, "\n  <p class=\"model\">results made by the model " +
                                 htmlescape(model) + "</p>");
  }
  res.set_content(filled, "text/html");
}

/// Whether the open file `fd` is one of the exchange files (an upload, its
/// results, the figure page): the user's data, which changes with every
/// upload, also when reached by another name.
static bool exchangefile(const webserver& app, int fd) {
  fs::path exchange = datadirectory(app.run);
  for (const fs::path& name : {exchange / "input.csv", exchange / "output.csv",
                               exchange / "output.fits", app.run.folders.pages / "figure.html"})
    if (samefile(fd, name)) return true;
  return false;
}

/// Answers the named file of the installation data folder, with the
/// browser's copy kept for an hour; an exchange file is never kept.
static void servefile(const webserver& app, const httplib::Request& req, httplib::Response& res,
                      requestnotes& notes, const std::string& name) {
  fs::path file;
  int fd = opendatafile(app, res, notes, name, file);
  if (fd < 0) return;
  if (exchangefile(app, fd)) {
    res.set_header("Cache-Control", "no-store");
    return sendfile(res, notes, fd, contenttype(file));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && unchanged(req, res, st)) {
    ::close(fd);
    return;
  }
  sendfile(res, notes, fd, contenttype(file));
}

void page(const webserver& app, const httplib::Request& req, httplib::Response& res,
          requestnotes& notes) {
  servefile(app, req, res, notes, pageparameter(req, "name"));
}

void favicon(const webserver& app, const httplib::Request& req, httplib::Response& res,
             requestnotes& notes) {
  servefile(app, req, res, notes, "icon.png");
}

void drop(const webserver& app, const httplib::Request& req, httplib::Response& res,
          requestnotes& notes) {
  std::string name = pageparameter(req, "file");
  fs::path file;
  int fd = opendatafile(app, res, notes, name, file);
  if (fd >= 0) senddownload(res, notes, fd, fs::path(name).filename().string());
}

void showdata(webserver& app, const httplib::Request& req, httplib::Response& res,
              requestnotes& notes) {
  std::shared_ptr<const std::vector<sample>> samples;
  samplefields fields;
  const dataclass* da = &app.grids.DA;
  const dataclass* db = &app.grids.DB;
  int n = app.grids.n;
  std::string model;
  {
    std::lock_guard hold(app.keptlock);
    samples = app.samples;
    fields = fieldsof(app.keptheader, app.keptseparator);
    if (app.keptda) std::tie(da, db, n, model) = std::tie(app.keptda, app.keptdb, app.keptn, app.keptmodel);
  }
  // The DA figure unless the DB one is asked for (class=DB).
  std::string which = req.get_param_value("class");
  bool wantdb = which == "DB" || which == "db";
  if (!samples || samples->empty()) {
    setmessage(app, "you have to send data first");
    return toindex(res);
  }
  if (samples->size() > 20000) {
    setmessage(app, "too much data (> 20000)");
    return toindex(res);
  }
  std::shared_ptr<const figurepage> shown;
  {
    std::lock_guard hold(app.plotlock);
    if (!samepages(app.drawn, samples)) {
      app.drawn = {};  // the old pages go before the new ones are drawn
      // The curves and grid of the family that gave the samples their values.
      classdiagrams views(*da, *db, n);
      views.fields = fields;
      views.model = model;
      showwindows(*samples, views);
      auto export_ = [&](const diagram& view) {
        std::string text = exportfigure(views, view);
        std::string policy = figurepolicy(text);
        return std::make_shared<const figurepage>(figurepage{std::move(text), std::move(policy)});
      };
      app.drawn = {samples, export_(views.DA), export_(views.DB)};
    }
    shown = wantdb ? app.drawn.DB : app.drawn.DA;
  }
  // Each view renames its own whole file onto the name.
  replacefile(app.run.folders.pages / "figure.html", shown->text);
  // Served at "/showdata", the page finds its script at "/page/plotly.min.js":
  // the file plotly.min.js of the data folder.
  res.set_header("Cache-Control", "no-store");
  res.headers.erase("Content-Security-Policy");  // the strict default
  res.set_header("Content-Security-Policy", shown->policy);
  // An answer of known length goes out as it is: the framework would
  // otherwise compress the page of a few MB with Brotli at its slowest
  // setting, which takes several seconds, for a page read once on loopback.
  // The answer holds its page while it goes out, whatever a later upload does.
  res.set_content_provider(
      shown->text.size(), "text/html",
      [shown, &notes](size_t offset, size_t length, httplib::DataSink& sink) {
        size_t n = std::min(length, piece);
        if (!sink.write(shown->text.data() + offset, n)) return false;
        notes.streamed += n;
        return true;
      },
      [shown](bool) {});
}

/// The quit page says what happens: on Linux the server keeps running (it
/// may serve other users or be run as a service), and the page says how to
/// end it; elsewhere the process ends a second later.
void autokill(const webserver& app, httplib::Response& res) {
#ifdef __linux__
  std::string pid = std::to_string(::getpid());
  std::string what = "The albimass server keeps running on this machine (process " + pid +
                     "). To end it, press Ctrl+C in the terminal where it was started, or run "
                     "\"kill " + pid + "\".";
#else
  std::string what = "albimass ends now; you can close this window.";
  // Ends the process once the bye page has had time to go out.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::_Exit(1);
  }).detach();
#endif
  res.set_content(fillpage(readtext(app.top / "data" / "bye.html"), what), "text/html");
}


void setmessage(webserver& app, std::string message) {
  std::lock_guard lock(app.linelock);
  app.wholine = std::move(message);
  app.wholineform.clear();  // a message of its own, until keepform says whose
}

void keepform(webserver& app, std::map<std::string, std::string> fields) {
  std::lock_guard lock(app.linelock);
  app.wholineform = std::move(fields);
}

std::string fillfamilies(std::string page, const webserver& app, const std::string& chosen) {
  const std::string mark = "<!--families-->";
  size_t at = page.find(mark);
  if (at == std::string::npos) return page;
  const std::vector<std::string>& names = app.families.names;
  bool other = chosen != app.families.own &&
               std::find(names.begin(), names.end(), chosen) != names.end();
  auto option = [&](const std::string& value, const std::string& label, bool selected) {
    return "<option value=\"" + htmlescape(value) + "\"" + (selected ? " selected" : "") + ">" +
           htmlescape(label) + "</option>";
  };
  std::string menu = option(
      app.families.own, app.families.own.empty() ? "the shipped curves" : app.families.own + " (shipped)",
      !other);
  for (const std::string& name : names)
    if (name != app.families.own) menu += option(name, name, other && name == chosen);
  page.replace(at, mark.size(), menu);
  return page;
}

/// Marks the option of each named menu that `fields` chose as selected.
std::string fillmenus(std::string page, const std::map<std::string, std::string>& fields) {
  size_t at = 0;
  while ((at = page.find("<select name=\"", at)) != std::string::npos) {
    size_t from = at + 14;
    size_t to = page.find('"', from);
    size_t close = page.find("</select>", at);
    if (to == std::string::npos || close == std::string::npos) break;
    auto given = fields.find(page.substr(from, to - from));
    if (given != fields.end()) {
      std::string menu = page.substr(at, close - at);
      std::string wanted = "<option value=\"" + htmlescape(given->second) + "\"";
      if (menu.find(wanted) != std::string::npos) {
        for (size_t s = menu.find(" selected>"); s != std::string::npos; s = menu.find(" selected>"))
          menu.erase(s, 9);
        size_t o = menu.find(wanted) + wanted.size();
        menu.insert(o, " selected");
        page.replace(at, close - at, menu);
        close = at + menu.size();
      }
    }
    at = close;
  }
  return page;
}

std::string fillform(std::string page, const std::map<std::string, std::string>& fields) {
  page = fillmenus(std::move(page), fields);
  size_t at = 0;
  while ((at = page.find("<input", at)) != std::string::npos) {
    size_t end = page.find('>', at);
    if (end == std::string::npos) break;
    std::string tag = page.substr(at, end - at);
    auto attribute = [&](const std::string& name) -> std::optional<std::string> {
      size_t from = tag.find(" " + name + "=\"");
      if (from == std::string::npos) return std::nullopt;
      from += name.size() + 3;
      size_t to = tag.find('"', from);
      if (to == std::string::npos) return std::nullopt;
      return tag.substr(from, to - from);
    };
    std::optional<std::string> name = attribute("name");
    std::optional<std::string> type = attribute("type");
    auto given = name ? fields.find(*name) : fields.end();
    if (name && type == "checkbox") {
      // A box left unchecked is not sent at all.
      bool on = given != fields.end() && !given->second.empty();
      size_t checked = tag.find(" checked");
      if (checked != std::string::npos) tag.erase(checked, 8);
      if (on) tag += " checked";
    } else if (name && type == "text" && given != fields.end()) {
      // The template is formatted after: a "%" of the value is written "%%".
      std::string escaped;
      for (char c : htmlescape(given->second)) escaped += c == '%' ? std::string("%%") : std::string(1, c);
      std::string value = " value=\"" + escaped + "\"";
      size_t from = tag.find(" value=\"");
      size_t to = from == std::string::npos ? from : tag.find('"', from + 8);
      if (to == std::string::npos) tag += value;
      else tag.replace(from, to + 1 - from, value);
    }
    page.replace(at, end - at, tag);
    at += tag.size() + 1;
  }
  return page;
}

void toindex(httplib::Response& res) { res.set_redirect("index", 303); }

void senddownload(httplib::Response& res, requestnotes& notes, int fd, const std::string& name,
                  std::vector<filehandle> keep, const std::string& type) {
  sendfile(res, notes, fd, type, std::move(keep));
  downloadheaders(res, name);
}

// Results change with every upload: no browser or proxy may keep them.
void downloadheaders(httplib::Response& res, const std::string& name) {
  res.set_header("Content-Disposition", "attachment; filename=" + quotedname(name));
  res.set_header("Cache-Control", "no-store");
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

fs::path datadirectory(const settings& run) { return fs::absolute(run.folders.exchange); }

std::optional<fs::path> datafile(const fs::path& top, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  fs::path requested(name);
  if (requested.is_absolute() || requested.has_root_name()) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(top / "data", ec);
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
      {".html", "text/html"},     {".htm", "text/html"},   {".css", "text/css"},
      {".js", "text/javascript"}, {".png", "image/png"},   {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"}, {".ico", "image/x-icon"},
      {".csv", "text/csv"},       {".txt", "text/plain"},
  };
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  auto at = types.find(ext);
  return at == types.end() ? "application/octet-stream" : at->second;
}

std::string sha256base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("cannot compute a SHA-256 digest");
  unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int length = EVP_EncodeBlock(text, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

}  // namespace albimass
