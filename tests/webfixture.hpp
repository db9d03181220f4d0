// The web tool's test fixture: a private installation running albimass in
// web mode on a free loopback port, driven with an HTTP client, and the
// helpers its tests share.
#pragma once

#include "testutil.hpp"
#include "base/numbers.hpp"
#include "model/installation.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <thread>

namespace albimass::webtest {

namespace fs = std::filesystem;

inline int freeport() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool canconnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

/// A plain TCP connection to the server, for requests no client library
/// would send.
struct rawconnection {
  int fd = -1;
  /// Connects to `port` on 127.0.0.1, from the loopback address `from`.
  explicit rawconnection(int port, const char* from = nullptr) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &source.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  rawconnection(const rawconnection&) = delete;
  rawconnection& operator=(const rawconnection&) = delete;
  ~rawconnection() {
    if (fd >= 0) ::close(fd);
  }
  bool send(const std::string& text) const {
    return fd >= 0 &&
           ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  /// What arrives until the server closes, or until `limit` bytes or
  /// `seconds` without data; `closed` tells whether the server closed.
  std::string receive(double seconds, bool* closed = nullptr, size_t limit = SIZE_MAX) const {
    std::string text;
    char buffer[65536];
    if (closed) *closed = false;
    while (text.size() < limit) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) break;
      ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, limit - text.size()), 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
};

/// "bprp;gabs;prob" rows inside the test grid's rectangle, with DA and DB
/// probabilities, and a few lines without a value.
inline std::string makesamples(int rows, unsigned seed, char sep = ';', char mark = '.') {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> x(-0.9, 1.4), y(10.1, 14.9), p(0.0, 1.0);
  auto number = [&](double v) {
    std::string text = fixedtext(v, 4);
    for (char& c : text)
      if (c == '.') c = mark;
    return text;
  };
  std::string text = std::string("bprp") + sep + "gabs" + sep + "prob\n";
  for (int k = 0; k < rows; ++k) {
    double colour = x(random);
    if (std::abs(colour) < 0.001) colour = 0.001;  // a zero colour would drop the line
    text += number(colour) + sep + number(y(random)) + sep + number(p(random)) + "\n";
  }
  return text;
}

/// A private installation running in web mode on a free port.
struct webfixture : ::testing::Test {
  testkit::installation inst;
  int port = 0;
  testkit::childprocess server;
  std::string token;  // the server's access token, from its standard error
  fs::path logfile;
  std::vector<std::string> wrapper;  // runs the server, e.g. a shell that sets limits
  std::string browser = "true";      // the BROWSER of the server

  void SetUp() override {
    testkit::makeinstall(inst, true, 5);
    fs::path source = fs::path(ALBIMASS_SOURCE) / "data";
    fs::copy_file(source / "page.html", inst.data / "page.html",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(source / "bye.html", inst.data / "bye.html",
                  fs::copy_options::overwrite_existing);
    // The page's styles and images, and plotly.min.js from the build.
    for (const char* asset : {"style.css", "logo.svg", "icon.png", "plotly.min.js"})
      fs::copy_file(fs::path(ALBIMASS_BUILD) / "data" / asset, inst.data / asset);
    testkit::writefile(inst.data / "samples.csv", makesamples(30, 7));
    logfile = inst.dir.path / "albimass.log";
  }
  void TearDown() override {
    if (server.running()) {
      EXPECT_EQ(stop(), 0);
    }
  }

  /// Starts the server with the extra options; waits until it answers.
  void start(const std::vector<std::string>& extra = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = freeport();
      std::vector<std::string> argv = {
          inst.exe.string(), "-g", "5", "-l", logfile.string(), "--tcpport", std::to_string(port)};
      argv.insert(argv.end(), extra.begin(), extra.end());
      argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
      server = spawn(argv);
      for (int wait = 0; wait < 400; ++wait) {
        if (canconnect(port) && !(token = readtoken()).empty()) return;
        if (server.wait(0)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      server = -1;  // kills a server that neither answers nor ends
    }
    FAIL() << "the server did not start:\n"
           << testkit::readfile(logfile) << testkit::readfile(inst.dir.path / "stderr");
  }

  /// Starts a program without display or browser; its standard error goes to `errors`.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& errors = "stderr") {
    std::string errorfile = (inst.dir.path / errors).string();
    // No display and no browser: web mode must not need either.
    std::vector<std::string> env =
        testkit::environmentwithout({"DISPLAY", "WAYLAND_DISPLAY", "BROWSER", "QT_QPA_PLATFORM"});
    env.push_back("BROWSER=" + browser);
    return testkit::startprogram(argv, env, "/dev/null", "/dev/null", errorfile, true);
  }

  /// Stops the server with a signal; its exit status (128 + signal if killed).
  int stop(int sig = SIGTERM) { return server.stop(sig); }

  /// The token of the one line on standard error that gives the web tool's
  /// address ("" while there is none); the pages' path of that address
  /// ("/HEX") goes to `prefix`.
  std::string readtoken(const std::string& errors = "stderr") {
    fs::path file = inst.dir.path / errors;
    std::string text = fs::exists(file) ? testkit::readfile(file) : "";
    const std::string start = "albimass web tool: http://127.0.0.1:" + std::to_string(port) + "/";
    size_t at = text.find(start);
    if (at == std::string::npos) return "";
    size_t end = text.find('\n', at);
    size_t query = text.find("/?token=", at + start.size());
    if (end == std::string::npos || query == std::string::npos || query > end) return "";
    prefix = "/" + text.substr(at + start.size(), query - at - start.size());
    query += 8;
    return text.substr(query, end - query);
  }
  std::string prefix;  // the pages' path, "/HEX", from the address line

  /// The cookie that carries the token.
  std::string cookie() const { return "albimass-" + std::to_string(port) + "=" + token; }
  /// The header line that carries the token, for hand-made requests.
  std::string authline() const { return "Cookie: " + cookie() + "\r\n"; }

  /// A client that carries the token in its cookie.
  httplib::Client client() const {
    httplib::Client cli = bareclient();
    cli.set_default_headers({{"Cookie", cookie()}});
    return cli;
  }
  /// A client without the token.
  httplib::Client bareclient() const {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(60);
    return cli;
  }

  std::vector<std::string> logged() const {
    return testkit::logmessages(testkit::readfile(logfile));
  }
  /// The server log `name` once it holds `text` (its lines are written just
  /// after the answer goes out), or as it is after five seconds.
  std::string serverlog(const std::string& name, const std::string& text) const {
    std::string log;
    for (int wait = 0; wait < 200; ++wait) {
      log = testkit::readfile(inst.dir.path / "log" / name);
      if (log.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return log;
  }
  bool haslogline(const std::string& line) const {
    for (const std::string& l : logged())
      if (l == line) return true;
    return false;
  }

  /// The form with the page's defaults, a file (or none) and changes; the
  /// file first, or last as the start page sends it.
  static httplib::MultipartFormDataItems form(
      const std::optional<std::string>& file,
      const std::map<std::string, std::string>& changes = {}, bool filelast = false) {
    std::map<std::string, std::string> fields = {{"separator", ";"}, {"decimal", "."},
                                                 {"header", "on"},   {"bprp", "bprp"},
                                                 {"gabs", "gabs"},   {"prob", "prob"}};
    for (const auto& [name, value] : changes) fields[name] = value;
    httplib::MultipartFormDataItems items;
    for (const auto& [name, value] : fields) items.push_back({name, value, "", ""});
    httplib::MultipartFormData chosen = {"myfile", "", "", "application/octet-stream"};
    if (file) chosen = {"myfile", *file, "mine.csv", "text/csv"};
    items.insert(filelast ? items.end() : items.begin(), chosen);
    return items;
  }

  /// The results of `albimass -e` with the same settings on the same file,
  /// written to the output file `output` (whose name may choose the format).
  std::string commandline(const std::string& file, const std::vector<std::string>& options,
                          const std::string& output = "out.csv") {
    testkit::tempdir io;
    testkit::writefile(io.path / "in.csv", file);
    std::vector<std::string> argv = {
        inst.exe.string(), "-e", "-g", "5", "-o", (io.path / output).string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back((io.path / "in.csv").string());
    testkit::runresult run = testkit::runprogram(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    return testkit::readfile(io.path / output);
  }

  /// The message line of the next start page.
  std::string message() {
    httplib::Result res = client().Get("/");
    if (!res || res->status != 200) return "<no start page>";
    const std::string open = "<p class=\"message\" role=\"status\">";
    size_t at = res->body.find(open);
    if (at == std::string::npos) return "<no message place>";
    at += open.size();
    return res->body.substr(at, res->body.find("</p>", at) - at);
  }
};

/// A multipart/form-data body of `items` delimited by `boundary`.
inline std::string multipartbody(const httplib::MultipartFormDataItems& items,
                                 const std::string& boundary) {
  std::string body;
  for (const auto& item : items) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + item.name + "\"";
    if (!item.filename.empty() || !item.content_type.empty())
      body += "; filename=\"" + item.filename + "\"";
    body += "\r\n";
    if (!item.content_type.empty()) body += "Content-Type: " + item.content_type + "\r\n";
    body += "\r\n" + item.content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

inline const std::vector<std::string> defaults = {"--header", "--bprp", "bprp", "--gabs",
                                                  "gabs",     "--prob", "prob"};

}  // namespace albimass::webtest
