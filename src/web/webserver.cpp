// The web server's start: choose the address, make the access token, open
// the access and error logs, open the user's browser, and serve the pages of
// webpages.cpp until an interrupt or a termination signal arrives.
//
// Any local account can reach a server on 127.0.0.1, so every request must
// carry the token made at start, as the query parameter "token" or as the
// cookie that the first visit with it sets. A browser sends a cookie to
// every port of its host, so the pages are served under a random path made
// at start too, and the cookie is scoped to it: another account's server on
// another port gets it only by knowing that path. The URL with the token goes to
// standard error and to the browser, never to a log or a command line: the
// browser is opened on a private file that leads it on, since another
// account can read the command lines of every process.
//
// Signals cannot stop the server directly (nothing of the framework may be
// called from a handler), so the handlers only write a byte into a pipe; a
// watcher thread reads it and stops the server from ordinary code.
#include "web/webserver.hpp"

#include "base/datafolder.hpp"
#include "base/numbers.hpp"
#include "model/fingerprint.hpp"
#include "show/show.hpp"
#include "web/webconnection.hpp"
#include "web/webnotes.hpp"
#include "web/webpages.hpp"
#include "web/webupload.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <spawn.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <ctime>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace albimass {

namespace fs = std::filesystem;

namespace {

constexpr size_t requestlimit = size_t{2} << 30;  // 2 GiB

/// A log file of the server, opened for appending and readable by its
/// owner only; each line goes out in one write, so lines of concurrent
/// requests never interleave.
struct serverlog {
  filehandle file;
  explicit serverlog(const std::filesystem::path& name)
      : file(openownfile(name, O_WRONLY | O_CREAT | O_APPEND)) {}
  // A full disk must not stop the answers: a line that cannot go out is lost.
  void write(const std::string& line) const { (void)writeall(file.fd, line); }
};


/// Starts the platform's opener on `url`, detached and without a shell; a
/// missing opener or its failure is ignored, and nobody waits for it.
void openbrowser(const std::string& url) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  // The listening socket and the logs must not live on in the browser.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#endif
  ::posix_spawnattr_setflags(&attr, flags);
  std::string urltext = url;
  char* argv[] = {const_cast<char*>(opener), urltext.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, opener, &actions, &attr, argv, environ) == 0) {
    std::thread([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
}

/// "[18/Dec/2026:09:22:54 +0000]": the common log format's time, with
/// month names that do not depend on the locale.
std::string clftime() {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  auto two = [](int v) { return std::string(1, char('0' + v / 10)) + char('0' + v % 10); };
  long offset = t.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return "[" + two(t.tm_mday) + "/" + months[t.tm_mon] + "/" + std::to_string(1900 + t.tm_year) +
         ":" + two(t.tm_hour) + ":" + two(t.tm_min) + ":" + two(t.tm_sec) + " " + sign +
         two(static_cast<int>(offset / 60)) + two(static_cast<int>(offset % 60)) + "]";
}

/// Request text as one log line: quotes, backslashes and ASCII control
/// characters written as "\x" escapes, so a request cannot forge log lines,
/// and the rest through the log's escapetext().
std::string logsafe(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += hexdigit(c >> 4);
      out += hexdigit(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return escapetext(out);
}

/// The request target with the value of its "token" parameter left out,
/// whatever the name's percent-encoding ("%74oken" is read as "token").
std::string withouttoken(const std::string& target) {
  size_t query = target.find('?');
  if (query == std::string::npos) return target;
  std::string out = target.substr(0, query + 1);
  size_t at = query + 1;
  while (at <= target.size()) {
    size_t end = std::min(target.find('&', at), target.size());
    std::string item = target.substr(at, end - at);
    size_t equals = item.find('=');
    if (equals != std::string::npos &&
        httplib::detail::decode_url(item.substr(0, equals), true) == "token")
      item = "token=-";
    out += item;
    if (end < target.size()) out += '&';
    at = end + 1;
  }
  return out;
}

int hexvalue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The raw characters from `at` that decode to `secret` (a percent escape
/// is one character, letters match in either case); 0 when they do not.
size_t secretlength(const std::string& raw, size_t at, const std::string& secret) {
  size_t from = at;
  for (char want : secret) {
    if (at >= raw.size()) return 0;
    char got = raw[at];
    size_t width = 1;
    if (got == '%' && at + 2 < raw.size() && hexvalue(raw[at + 1]) >= 0 &&
        hexvalue(raw[at + 2]) >= 0) {
      got = static_cast<char>(hexvalue(raw[at + 1]) * 16 + hexvalue(raw[at + 2]));
      width = 3;
    }
    if (std::tolower(static_cast<unsigned char>(got)) !=
        std::tolower(static_cast<unsigned char>(want)))
      return 0;
    at += width;
  }
  return at - from;
}

/// A fresh random value: `size` bytes from the system's generator, in hex.
std::string randomhex(size_t size) {
  std::vector<unsigned char> bytes(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(bytes.data() + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "cannot make a token");
    got += static_cast<size_t>(n);
  }
  std::string text;
  for (unsigned char c : bytes) {
    text += hexdigit(c >> 4);
    text += hexdigit(c);
  }
  return text;
}

/// Compares in a time that does not depend on where the texts differ.
bool sametoken(std::string_view given, const std::string& token) {
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

/// The value of the cookie `name` in a Cookie header ("a=1; b=2").
std::string cookievalue(const std::string& header, const std::string& name) {
  size_t at = 0;
  while (at < header.size()) {
    size_t end = std::min(header.find(';', at), header.size());
    size_t from = header.find_first_not_of(' ', at);
    if (from < end && header.compare(from, name.size() + 1, name + "=") == 0)
      return header.substr(from + name.size() + 1, end - from - name.size() - 1);
    at = end + 1;
  }
  return {};
}

/// The page a request path names: the path without the pages' prefix.
std::string pagepath(const std::string& path, const accessrules& rules) {
  if (!rules.prefix.empty() && path.size() > rules.prefix.size() &&
      path.compare(0, rules.prefix.size(), rules.prefix) == 0 && path[rules.prefix.size()] == '/')
    return path.substr(rules.prefix.size());
  return path;
}

/// Whether the request announces a body.
bool hasbody(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

// The write end of the stop pipe: the one state of the web tool that is
// process-wide, and must be. A signal is delivered to the process, not to a
// server, and its handler gets nothing but the signal's number, so the
// handler can only reach what a global holds; it may call nothing but
// async-signal-safe functions, so it only writes a byte here (stopsignals
// below owns the pipe and puts the number here and back).
int stopwrite = -1;

extern "C" void onstop(int) {
  char byte = 1;
  ssize_t ignored = ::write(stopwrite, &byte, 1);
  (void)ignored;
}

/// Whether a Host header names this server: its address or a loopback
/// name, with its port. A page of another site that a rebound DNS name
/// points here still carries that site's name, so it is refused. A request
/// without Host (HTTP/1.0) is refused too: every browser sends one.
bool ownhost(const std::string& value, const std::string& host, int port) {
  std::string name = value, given;
  size_t colon = name.rfind(':');
  if (colon != std::string::npos && name.find(']', colon) == std::string::npos) {
    given = name.substr(colon + 1);
    name.resize(colon);
  }
  if (given.empty() ? port != 80 : given != std::to_string(port)) return false;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]" || name == host;
}

/// Whether an Origin header names this server ("http://" and an own host).
bool ownorigin(const std::string& origin, const std::string& host, int port) {
  const std::string scheme = "http://";
  return origin.rfind(scheme, 0) == 0 && ownhost(origin.substr(scheme.size()), host, port);
}

/// The reason of a failed answer for the error log, when the page gave none.
std::string plainreason(int status) {
  switch (status) {
    case 400: return "malformed request";
    case 404: return "no such page";
    case 405: return "method not allowed";
    case 413: return "request larger than the limit";
    case 414: return "request target too long";
    default: return "failed";
  }
}

/// Sets the server's pool, timeouts, limits, logs and pages; the logs
/// leave out the secrets of `rules`.
void configure(guardedserver& server, webserver& app, const serverlog& access,
               const serverlog& errors, const accessrules& rules) {
  server.ondrop = [&errors](const std::string& client, const std::string& reason) {
    errors.write(clftime() + " [client " + (client.empty() ? "-" : client) + "] " +
                 logsafe(reason) + "\n");
  };
  server.set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      // A link followed from a page must not carry its address (the
      // token may be in it) to another site.
      {"Referrer-Policy", "same-origin"},
  });
  server.set_tcp_nodelay(true);
  // The framework's default adds SO_REUSEPORT, which lets a second server
  // bind the same port and silently take half of the requests.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  server.set_keep_alive_timeout(1);
  server.set_read_timeout(3);
  server.set_payload_max_length(requestlimit);
  server.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
    requestnotes& notes = server.board.mine();
    if (notes.quiet) return notes.clear();
    size_t bytes = req.method == "HEAD" ? 0 : res.body.empty() ? notes.streamed : res.body.size();
    std::string when = clftime();
    std::string request =
        logsafe(req.method + " " + withoutsecrets(req.target, rules) + " " + req.version);
    std::string client = !req.remote_addr.empty() ? req.remote_addr
                         : !notes.client.empty()  ? notes.client
                                                  : "-";
    access.write(client + " - - " + when + " \"" + request + "\" " + std::to_string(res.status) +
                 " " + (bytes ? std::to_string(bytes) : "-") + "\n");
    // Failures, and answers that carry a failure to the start page.
    const std::string& reason = notes.reason;
    if (res.status >= 400 || !reason.empty()) {
      errors.write(when + " [client " + client + "] " + std::to_string(res.status) + " \"" +
                   request + "\": " +
                   logsafe(withoutsecrets(reason.empty() ? plainreason(res.status) : reason, rules)) +
                   "\n");
    }
    notes.clear();
  });
  server.set_exception_handler(
      [&server](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
        res.status = 500;
        try {
          std::rethrow_exception(failure);
        } catch (const std::bad_alloc& e) {
          // Out of memory for now: the client may come again.
          res.status = 503;
          server.board.mine().reason = std::string("out of memory: ") + e.what();
        } catch (const std::exception& e) {
          server.board.mine().reason = e.what();
        } catch (...) {
          server.board.mine().reason = "unknown failure";
        }
      });
  mountpages(server, app, server.board);
}

/// Why a request is refused before its body is read: its status and the
/// reason for the error log; status 0 when it may go on.
std::pair<int, std::string> refusal(const httplib::Request& req, const accessrules& rules) {
  std::string name = req.get_header_value("Host");
  if (!ownhost(name, rules.host, rules.port))
    return {421, name.empty() ? "request without Host" : "not this server's host: " + name};
  bool query = req.has_param("token");
  bool cookie = req.has_header("Cookie");
  if (!sametoken(req.get_param_value("token"), rules.token) &&
      !sametoken(cookievalue(req.get_header_value("Cookie"), rules.cookie), rules.token))
    return {403, query || cookie ? "request with a wrong token" : "request without the token"};
  if (hasbody(req) && !(req.method == "POST" && pagepath(req.path, rules) == "/upload"))
    return {413, "request body on a page that takes none"};
  if (req.method == "POST" && req.has_header("Origin") &&
      !ownorigin(req.get_header_value("Origin"), rules.host, rules.port))
    return {403, "post from another origin: " + req.get_header_value("Origin")};
  return {0, {}};
}

/// The pages' path ("/HEX/") with the query of `target`, if any.
std::string prefixed(const accessrules& rules, const std::string& target) {
  size_t query = target.find('?');
  return rules.prefix + "/" + (query == std::string::npos ? "" : target.substr(query));
}


/// The mark of an open page that names the server it belongs to, before
/// the process id: "<meta name="albimass-server" content="4711">".
constexpr std::string_view openermark = "<meta name=\"albimass-server\" content=\"";

/// Removes from `folder` the open pages ("open-PORT.html") of servers that
/// were stopped before they could remove theirs, by the rule for marked
/// temporary files: regular files whose mark names a process that no
/// longer runs, unchanged for a minute (a writer in another PID namespace).
/// Returns the names removed.
std::vector<std::string> removestaleopeners(const fs::path& folder) {
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return removed;
  for (const fs::directory_entry& entry : entries) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("open-") || !name.ends_with(".html") || name.size() <= 10 ||
        name.find_first_not_of("0123456789", 5) != name.size() - 5)
      continue;
    filehandle page(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (page.fd < 0 || ::fstat(page.fd, &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (std::time(nullptr) - info.st_mtim.tv_sec < 60) continue;
    char text[4096];
    ssize_t n = ::pread(page.fd, text, sizeof text, 0);
    std::string_view head(text, n > 0 ? static_cast<size_t>(n) : 0);
    size_t at = head.find(openermark);
    if (at == std::string_view::npos) continue;
    std::optional<long long> pid = readinteger(
        std::string(head.substr(at + openermark.size(),
                                head.find('"', at + openermark.size()) - at - openermark.size())));
    if (!pid || *pid <= 0 || *pid == ::getpid() || processalive(static_cast<long>(*pid))) continue;
    if (::unlink(entry.path().c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

/// The page that the browser is opened on: a file readable by its owner
/// only that leads on to the URL with the token, marked with this process's
/// id; removed when the server ends.
struct openpage {
  fs::path file;
  openpage(const fs::path& folder, int port, const std::string& url)
      : file(folder / ("open-" + std::to_string(port) + ".html")) {
    atomicfile out(file, atomicfile::marked);
    ::fchmod(out.file.fd, 0600);
    out.sync = false;
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n" + std::string(openermark) +
        std::to_string(::getpid()) + "\">\n<meta http-equiv=\"refresh\" "
        "content=\"0; url=" + url + "\">\n<title>albimass</title></head>\n<body><p><a href=\"" +
        url + "\">Open the albimass web tool</a></p></body></html>\n";
    if (!out.write(page) || !out.commit())
      throw std::system_error(out.error, std::generic_category(), file.string());
  }
  openpage(const openpage&) = delete;
  openpage& operator=(const openpage&) = delete;
  ~openpage() {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
};

/// Lets the process open as many descriptors as it may: each connection
/// takes one, and the caps, not the soft limit, decide how many there are.
void raisedescriptorlimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

/// While it lives, an interrupt or a termination signal stops `server`: the
/// handlers write a byte into a pipe and a watcher thread drains the server,
/// so that a download under way is sent whole before the process ends.
/// The end of the scope ends the watcher and restores the previous handlers.
struct stopsignals {
  guardedserver& server;
  filehandle readend;
  filehandle writeend;
  struct sigaction oldint {};
  struct sigaction oldterm {};
  std::thread watcher;

  explicit stopsignals(guardedserver& server_) : server(server_) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot make the stop pipe");
    readend = filehandle(ends[0]);
    writeend = filehandle(ends[1]);
    stopwrite = writeend.fd;
    struct sigaction stop {};
    stop.sa_handler = onstop;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGINT, &stop, &oldint);
    ::sigaction(SIGTERM, &stop, &oldterm);
    watcher = std::thread([this] {
      char byte = 0;
      while (::read(readend.fd, &byte, 1) < 0 && errno == EINTR) {
      }
      if (byte != 1) return;  // the server ended by itself
      // Works before the server loop runs too: the loop then finds the
      // socket shut and returns at once.
      server.drain();
    });
  }
  stopsignals(const stopsignals&) = delete;
  stopsignals& operator=(const stopsignals&) = delete;
  ~stopsignals() {
    char byte = 2;
    ssize_t ignored = ::write(writeend.fd, &byte, 1);
    (void)ignored;
    watcher.join();
    ::sigaction(SIGINT, &oldint, nullptr);
    ::sigaction(SIGTERM, &oldterm, nullptr);
    stopwrite = -1;
  }
};

}  // namespace

std::string withoutsecrets(const std::string& target, const accessrules& rules) {
  std::string text = withouttoken(target), out;
  std::vector<std::string> secrets;
  if (!rules.token.empty()) secrets.push_back(rules.token);
  if (rules.prefix.size() > 1) secrets.push_back(rules.prefix.substr(1));
  for (size_t at = 0; at < text.size();) {
    size_t skip = 0;
    for (const std::string& secret : secrets)
      if ((skip = secretlength(text, at, secret)) != 0) break;
    if (skip) out += '-';
    else out += text[at];
    at += skip ? skip : 1;
  }
  return out;
}

std::string publichost() {
  std::string host = "127.0.0.1";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return host;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(1);
  ::inet_pton(AF_INET, "10.254.254.254", &remote.sin_addr);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
      local.sin_addr.s_addr != htonl(INADDR_ANY) &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    host = text;
  ::close(fd);
  return host;
}

void guard(guardedserver& server, const accessrules& rules) {
  requestboard& board = server.board;
  server.set_pre_routing_handler([rules, &board](const httplib::Request& req,
                                                 httplib::Response& res) {
    auto [status, reason] = refusal(req, rules);
    if (status != 0) {
      res.status = status;
      board.mine().reason = reason;
      if (status == 403 && reason.find("token") != std::string::npos)
        res.set_content("This page needs the access token of the albimass web tool: open the "
                        "address that albimass wrote on standard error where it was started.\n",
                        "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The pages' own path without its final slash: their relative links
    // would lead out of it, and the cookie stays inside.
    if (!rules.prefix.empty() && req.path == rules.prefix) {
      res.set_redirect(prefixed(rules, req.target), 308);
      return httplib::Server::HandlerResponse::Handled;
    }
    // The first visit, on the URL with the token, leaves it as a cookie
    // for the pages and files that the page then asks for, which lie
    // under the pages' path: a browser sends it nowhere else.
    if (sametoken(req.get_param_value("token"), rules.token) &&
        !sametoken(cookievalue(req.get_header_value("Cookie"), rules.cookie), rules.token))
      res.set_header("Set-Cookie", rules.cookie + "=" + rules.token +
                                       "; HttpOnly; SameSite=Strict; Path=" +
                                       (rules.prefix.empty() ? "/" : rules.prefix + "/"));
    // The routes are the pages' own names: the request that the framework
    // routes next is its own object, handed here as const.
    const_cast<httplib::Request&>(req).path = pagepath(req.path, rules);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A client that waits for leave to send its body is refused as well,
  // instead of being told to go on.
  server.set_expect_100_continue_handler([rules, &board](const httplib::Request& req,
                                                         httplib::Response& res) {
    auto [status, reason] = refusal(req, rules);
    if (status == 0) return 100;
    res.status = status;
    board.mine().reason = reason;
    return status;
  });
  // A refused body is never read: the connection closes after the answer.
  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.status < 400 || !hasbody(req)) return;
    res.headers.erase("Keep-Alive");
    res.set_header("Connection", "close");
  });
}

void mountpages(httplib::Server& server, webserver& app, requestboard& board) {
  auto start = [&app](const httplib::Request&, httplib::Response& res) { index(app, res); };
  auto file = [&app, &board](const httplib::Request& req, httplib::Response& res) {
    page(app, req, res, board.mine());
  };
  auto download = [&app, &board](const httplib::Request& req, httplib::Response& res) {
    drop(app, req, res, board.mine());
  };
  auto quit = [&app](const httplib::Request&, httplib::Response& res) { autokill(app, res); };
  server.Get("/", start);
  server.Get("/index", start);
  server.Get("/page", file);
  server.Get("/page/(.+)", file);
  server.Post("/upload",
              [&app, &board](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& content) {
                upload(app, req, res, content, board.mine());
              });
  server.Get("/drop", download);
  server.Get("/drop/(.+)", download);
  server.Get("/showdata", [&app, &board](const httplib::Request& req, httplib::Response& res) {
    showdata(app, req, res, board.mine());
  });
  server.Get("/favicon.ico", [&app, &board](const httplib::Request& req, httplib::Response& res) {
    favicon(app, req, res, board.mine());
  });
  server.Get("/autokill", quit);
  server.Get("/autokill/.*", quit);
}

void runweb(const settings& run, const logstream& log, const lookupgrids& grids,
            const std::filesystem::path& top, familyset& families) {
  std::string host = run.ispublic ? publichost() : "127.0.0.1";
  makeownfolder(run.folders.logs.parent_path(), run.folders.logs);  // 0700, checked
  serverlog access(run.folders.logs / "access.log");
  serverlog errors(run.folders.logs / "error.log");
  raisedescriptorlimit();
  guardedserver server;
  webserver app(run, log, grids, top, families);
  app.shipped = {app.families.own, shortfingerprint(recordedcurves(run.data).fingerprint)};
  // The secrets first: the logs leave them out from the first request on.
  accessrules rules{host, 0, randomhex(32), "", "/" + randomhex(16)};
  configure(server, app, access, errors, rules);
  // Port 0 lets the system choose; the log, the checks and the browser need
  // the port it chose.
  int port = run.tcpport == 0                        ? server.bind_to_any_port(host)
             : server.bind_to_port(host, run.tcpport) ? run.tcpport
                                                      : -1;
  if (port <= 0)
    throw std::runtime_error("cannot listen on " + host + " port " + std::to_string(run.tcpport));
  server.setbacklog(SOMAXCONN);
  // Before the first line that says the server is there: a stop sent as
  // soon as it is read ends the server cleanly, however slow the rest of
  // the start.
  stopsignals stop(server);
  albimass::log(log, "opening webserver host " + host + " port " + std::to_string(port) + "\n");
  rules.port = port;
  rules.cookie = "albimass-" + std::to_string(port);
  guard(server, rules);
  std::string address = "http://" + host + ":" + std::to_string(port) + "/";
  std::string url = address + rules.prefix.substr(1) + "/?token=" + rules.token;
  albimass::log(log, "web tool at " + address + " (its address with the access token is on standard error)\n");
  (void)writeall(2, "albimass web tool: " + url + "\n");
  for (const std::string& name : removestaleopeners(datadirectory(run)))
    albimass::log(log, "removed stale open page " + name + "\n");
  openpage opener(datadirectory(run), port, url);
  // The socket already listens, so the browser's first request waits in its
  // queue instead of being refused.
  openbrowser("file://" + opener.file.string());
  server.serve();
}

}  // namespace albimass
