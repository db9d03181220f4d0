// The web server's start: choose the address, open the access and error
// logs, open the user's browser, and serve the pages of webpages.cpp until
// an interrupt or a termination signal arrives.
//
// Signals cannot stop the server directly (nothing of the framework may be
// called from a handler), so the handlers only write a byte into a pipe; a
// watcher thread reads it and stops the server from ordinary code.
#include "webserver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "show.hpp"
#include "util.hpp"
#include "webpages.hpp"

extern char** environ;

namespace albimass {

namespace {

constexpr size_t requestlimit = size_t{2} << 30;  // 2 GiB

/// A log file of the server, opened for appending; each line goes out in
/// one write, so lines of concurrent requests never interleave.
struct serverlog {
  filehandle file;
  explicit serverlog(const std::filesystem::path& name)
      : file(openfile(name, O_WRONLY | O_CREAT | O_APPEND)) {}
  // A full disk must not stop the answers: a line that cannot go out is lost.
  void write(const std::string& line) const { (void)writeall(file.fd, line); }
};

/// The local address that would route towards the outside: connecting a
/// datagram socket sends nothing, it only makes the system pick the
/// interface. "127.0.0.1" when there is no such route.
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

/// Request text as one log line: quotes, backslashes and control
/// characters written as escapes, so a request cannot forge log lines.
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
  return out;
}

int stopwrite = -1;  // write end of the stop pipe, for the signal handlers

extern "C" void onstop(int) {
  char byte = 1;
  ssize_t ignored = ::write(stopwrite, &byte, 1);
  (void)ignored;
}

/// Sets the server's pool, timeouts, limits, logs and pages.
void configure(httplib::Server& server, webserver& app, const serverlog& access,
               const serverlog& errors) {
  // Idle browsers keep connections open; a large pool and short waits keep
  // them from holding every thread.
  unsigned threads = std::max(16u, 2 * std::thread::hardware_concurrency());
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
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
    size_t bytes = req.method == "HEAD" ? 0 : res.body.empty() ? streamedbytes() : res.body.size();
    streamedbytes() = 0;
    std::string when = clftime();
    std::string request = logsafe(req.method + " " + req.target + " " + req.version);
    std::string client = req.remote_addr.empty() ? "-" : req.remote_addr;
    access.write(client + " - - " + when + " \"" + request + "\" " + std::to_string(res.status) +
                 " " + (bytes ? std::to_string(bytes) : "-") + "\n");
    if (res.status >= 400) {
      std::string& reason = failurereason();
      errors.write(when + " [client " + client + "] " + std::to_string(res.status) + " \"" +
                   request + "\"" + (reason.empty() ? "" : ": " + logsafe(reason)) + "\n");
    }
    failurereason().clear();
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
        res.status = 500;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          failurereason() = e.what();
        } catch (...) {
          failurereason() = "unknown failure";
        }
      });
  mountpages(server, app);
}

/// While it lives, an interrupt or a termination signal stops `server`: the
/// handlers write a byte into a pipe and a watcher thread stops the server.
/// The end of the scope ends the watcher and restores the previous handlers.
struct stopsignals {
  httplib::Server& server;
  filehandle readend;
  filehandle writeend;
  struct sigaction oldint {};
  struct sigaction oldterm {};
  std::atomic<bool> served{false};  // set once the server loop has ended
  std::thread watcher;

  explicit stopsignals(httplib::Server& server_) : server(server_) {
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
      // A signal can come before the server loop runs; stop until it has.
      while (!served) {
        server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  stopsignals(const stopsignals&) = delete;
  stopsignals& operator=(const stopsignals&) = delete;
  ~stopsignals() {
    served = true;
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

void runweb() {
  headless();
  std::string host = args.ispublic ? publichost() : "127.0.0.1";
  log("opening webserver host " + host + " port " + std::to_string(args.tcpport) + "\n");
  std::filesystem::create_directories(topdir / "log");
  serverlog access(topdir / "log" / "access.log");
  serverlog errors(topdir / "log" / "error.log");
  httplib::Server server;
  webserver app;
  configure(server, app, access, errors);
  if (!server.bind_to_port(host, args.tcpport))
    throw std::runtime_error("cannot listen on " + host + " port " + std::to_string(args.tcpport));
  stopsignals stop(server);
  // The socket already listens, so the browser's first request waits in its
  // queue instead of being refused.
  openbrowser("http://" + host + ":" + std::to_string(args.tcpport));
  server.listen_after_bind();
}

}  // namespace albimass
