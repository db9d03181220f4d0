// Accepting and serving connections: the accept loop with its caps, a
// socket stream that reads in buffered pieces and keeps the clocks of the
// request it reads and the answer it writes, and the keep-alive loop that
// hands each request to the framework.
//
// The framework's own loop only bounds the wait between two bytes, and its
// pool makes every connection beyond its size wait in a queue: a client
// sending one header line, or one body byte, every two seconds keeps a
// worker thread forever, and enough of them delay every other client by
// seconds. Here each admitted connection has a thread of its own, and the
// stream fails every read once the client is late: the headers by their
// deadline, a body when, after the grace time, less of it has come than its
// rate allows. A write waits for a slow reader as long as it has taken the
// answer at no less than the answer rate, so a download on a slow line is
// sent whole, also while the server drains on a stop.
#include "web/webconnection.hpp"

#include "web/webnotes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace albimass {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// One open connection as the accept loop sees it.
struct openconnection {
  int fd;
  std::string client;
  bool waiting = true;  // for the headers of a request, or for its close
  clock::time_point since = clock::now();  // of that wait
  std::atomic<bool> leaving{false};        // shut to make room for another
  openconnection(int fd_, std::string client_) : fd(fd_), client(std::move(client_)) {}
};

/// The open connections, in total and per client address. Shared with the
/// connection threads, which may still be ending when the server goes.
/// When a cap is reached, the connection that has waited longest for the
/// headers of a request (a client trickling them, or an idle kept-alive
/// one) makes room for the new one, once it has waited for a moment: a
/// flood of clients that never send a request cannot keep a real one out,
/// even from the same address, and a real request, whose headers come at
/// once, is never closed that way. Only when no connection waits is a new
/// one closed at once.
struct connectioncount {
  using handle = std::list<openconnection>::iterator;
  std::mutex lock;
  std::condition_variable ended;
  std::list<openconnection> open;
  size_t staying = 0;                       // open connections not leaving
  std::map<std::string, size_t> perclient;  // of those, per address
  // Refused and closed connections not yet logged, and when the last line
  // went out: a flood of them makes one line a second, not one line each.
  size_t refused = 0, maderoom = 0;
  clock::time_point refusallogged{};

  /// The connection now waits for a request's headers, or has them.
  void setwaiting(handle at, bool waiting) {
    std::lock_guard hold(lock);
    at->waiting = waiting;
    at->since = clock::now();
  }

  void release(handle at) {
    std::lock_guard hold(lock);
    if (!at->leaving) unlist(*at);
    open.erase(at);
    ended.notify_all();
  }

  /// Under `lock`: takes a connection out of the counts.
  void unlist(const openconnection& c) {
    --staying;
    if (--perclient[c.client] == 0) perclient.erase(c.client);
  }

  /// Under `lock`: shuts the connection of `client` (of any client when
  /// null) that has waited longest for its headers, at least `least`; its
  /// thread then ends at once. False when there is none.
  bool makeroom(const std::string* client, clock::duration least) {
    auto oldest = open.end();
    clock::time_point latest = clock::now() - least;
    for (auto at = open.begin(); at != open.end(); ++at) {
      if (at->leaving || !at->waiting || at->since > latest) continue;
      if (client && at->client != *client) continue;
      if (oldest == open.end() || at->since < oldest->since) oldest = at;
    }
    if (oldest == open.end()) return false;
    oldest->leaving = true;
    unlist(*oldest);
    ::shutdown(oldest->fd, SHUT_RDWR);
    ++maderoom;
    return true;
  }
};

namespace {

/// The address text and port of a socket address.
void addresstext(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
    port = ntohs(in.sin6_port);
  }
  ip = text;
}

std::string peeraddress(int sock) {
  sockaddr_storage addr{};
  socklen_t size = sizeof addr;
  std::string ip;
  int port = 0;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
    addresstext(addr, ip, port);
  return ip;
}

int waitfor(int sock, short events, int wait) {
  pollfd p{sock, events, 0};
  int n;
  do n = ::poll(&p, 1, wait);
  while (n < 0 && errno == EINTR);
  return n;
}

int tomilliseconds(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

/// Milliseconds from now until `when`, at least 0 and at most `most`.
int until(clock::time_point when, int most) {
  auto left = std::chrono::duration_cast<milliseconds>(when - clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, most));
}

/// Time in which `bytes` go at `rate` bytes per second.
clock::duration transfertime(size_t bytes, size_t rate) {
  return std::chrono::duration_cast<clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
}

std::string kib(size_t bytes) { return std::to_string(bytes >> 10) + " KiB/s"; }

/// Read buffer of one connection. Its pages are the system's until they
/// are written, and go back to it while the connection waits for long, so
/// that hundreds of clients that stop in the middle of a body hold none.
constexpr size_t readbuffer = 32 << 10;

/// Send buffer of a connection. The answer rate counts the bytes that the
/// socket has taken, so the buffer is kept at a size the system would not
/// grow it beyond on its own for a fast reader: a client that reads nothing
/// is cut off half a minute later, not after minutes of draining a buffer of
/// several MB at the rate. (The system doubles it for its own bookkeeping.)
constexpr int sendbuffer = 128 << 10;

/// A connection waiting for request headers at least this long may be
/// closed to make room for a new one (see connectioncount).
constexpr milliseconds roomwait{10};

/// A wait for data longer than this gives the read buffer's pages back.
constexpr int idlewait = 100;  // milliseconds

struct pagebuffer {
  char* data;
  pagebuffer() {
    void* pages = ::mmap(nullptr, readbuffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    data = static_cast<char*>(pages);
  }
  pagebuffer(const pagebuffer&) = delete;
  pagebuffer& operator=(const pagebuffer&) = delete;
  ~pagebuffer() { ::munmap(data, readbuffer); }
  /// Drops the contents; the pages come back, zeroed, when next written.
  void release() { ::madvise(data, readbuffer, MADV_DONTNEED); }
};

/// A connected socket as the framework's stream, with a read buffer and the
/// clocks of the current request and answer. The framework reads request
/// lines a byte at a time and bodies in 4 KiB pieces; the buffer takes
/// whatever the socket holds in one call, so a big upload costs a system
/// call per 32 KiB rather than two per 4 KiB.
struct socketstream final : httplib::Stream {
  int sock;
  int readwait;  // milliseconds a read may wait for data
  const connectionlimits& limits;
  const std::atomic<bool>& leaving;           // shut to make room for another
  const std::atomic<clock::rep>& stoppedat;   // the server's stop, 0 before
  std::optional<clock::time_point> deadline;  // while headers are awaited
  std::optional<clock::time_point> bodyfrom;  // while a body may come
  size_t bodyread = 0;                        // bytes read since then
  bool late = false;                          // the client broke a limit
  bool failed = false;                        // a write failed: nothing more goes out
  size_t written = 0;                         // bytes of the current answer
  clock::duration waited{};                   // for the client, in this answer
  pagebuffer buffer;
  size_t at = 0, end = 0;
  requestnotes& notes;  // of the request under way, lent to the thread

  socketstream(int sock_, int readwait_, const connectionlimits& limits_,
               const std::atomic<bool>& leaving_, const std::atomic<clock::rep>& stoppedat_,
               requestnotes& notes_)
      : sock(sock_),
        readwait(readwait_),
        limits(limits_),
        leaving(leaving_),
        stoppedat(stoppedat_),
        notes(notes_) {}

  /// When the server stopped, if it did.
  std::optional<clock::time_point> stopped() const {
    clock::rep at = stoppedat.load();
    if (at == 0) return std::nullopt;
    return clock::time_point(clock::duration(at));
  }

  bool buffered() const { return at < end; }

  /// A new request begins: its headers are awaited until `by`.
  void newrequest(clock::time_point by) {
    deadline = by;
    bodyfrom.reset();
    bodyread = 0;
    written = 0;
    waited = {};
  }
  /// The headers are in: a body may follow, at the body rate.
  void headersdone() {
    deadline.reset();
    bodyfrom = clock::now();
  }

  /// The moment by which more must have come from the client.
  std::optional<clock::time_point> readlimit() const {
    if (deadline) return deadline;
    if (!bodyfrom) return std::nullopt;
    clock::time_point limit = *bodyfrom + limits.grace + transfertime(bodyread, limits.bodyrate);
    if (std::optional<clock::time_point> stop = stopped())
      limit = std::min(limit, *stop + limits.stopbody);
    return limit;
  }

  bool is_readable() const override { return buffered() || waitfor(sock, POLLIN, readwait) > 0; }
  // A write waits for room itself, as long as the client keeps its rate.
  bool is_writable() const override { return !late && !failed; }

  ssize_t read(char* ptr, size_t size) override {
    if (late) return -1;
    if (buffered()) {
      size_t n = std::min(size, end - at);
      std::memcpy(ptr, buffer.data + at, n);
      at += n;
      if (bodyfrom) bodyread += n;
      return static_cast<ssize_t>(n);
    }
    std::optional<clock::time_point> limit = readlimit();
    int wait = readwait;
    if (limit) {
      if (clock::now() >= *limit) return expire();
      wait = until(*limit, wait);
    }
    // While a body streams in, data is mostly there already: the wait is
    // asked for only when the socket has nothing.
    ssize_t n;
    do n = ::recv(sock, buffer.data, readbuffer, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = waitfor(sock, POLLIN, std::min(wait, idlewait));
      if (ready == 0 && wait > idlewait) {
        buffer.release();
        ready = waitfor(sock, POLLIN, wait - idlewait);
      }
      if (ready == 0 && limit && clock::now() >= *limit) return expire();
      if (ready <= 0) return -1;
      do n = ::recv(sock, buffer.data, readbuffer, MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
    }
    if (n <= 0 && leaving) {
      // Closed to make room: nothing to log of this one.
      late = true;
      notes.quiet = true;
      return -1;
    }
    if (n <= 0) return n;
    at = 0;
    end = static_cast<size_t>(n);
    return read(ptr, size);
  }

  // The framework may still log the request it was reading; it then finds
  // the reason there.
  ssize_t expire() {
    late = true;
    std::optional<clock::time_point> stop = stopped();
    if (!deadline && stop && clock::now() >= *stop + limits.stopbody) {
      notes.reason = "request body not complete " +
                     std::to_string(limits.stopbody.count() / 1000) +
                     " s after the server stopped; connection dropped";
      return -1;
    }
    notes.reason =
        deadline ? "request headers not complete within " +
                       std::to_string(limits.headerdeadline.count() / 1000) +
                       " s; connection dropped"
                 : "request body slower than " + kib(limits.bodyrate) + "; connection dropped";
    return -1;
  }

  /// Ends the answer; the reason goes to the error log with its request.
  ssize_t cut(const std::string& why) {
    failed = true;
    if (notes.reason.empty()) notes.reason = "answer cut off: " + why;
    return -1;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (late || failed) return -1;
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(sock, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        written += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        return cut("the client closed the connection after " + std::to_string(written) +
                   " bytes");
      std::optional<clock::time_point> stop = stopped();
      if (stop && clock::now() >= *stop + limits.stopanswer)
        return cut("the server stopped " + std::to_string(limits.stopanswer.count() / 1000) +
                   " s before, " + std::to_string(written) + " bytes sent");
      // The client has the grace time, and as long again as the bytes it
      // took so far need at the answer rate.
      clock::duration allowed = limits.grace + transfertime(written, limits.answerrate);
      if (waited >= allowed)
        return cut("the client took less than " + kib(limits.answerrate) + " (" +
                   std::to_string(written) + " bytes sent)");
      clock::time_point from = clock::now();
      int ready = waitfor(sock, POLLOUT, until(from + (allowed - waited), 1000));
      waited += clock::now() - from;
      if (ready < 0) return cut(std::string("cannot send: ") + std::strerror(errno));
    }
    return static_cast<ssize_t>(done);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
      addresstext(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
      addresstext(addr, ip, port);
  }
  socket_t socket() const override { return sock; }
};

/// The body that a request's headers announce: its length, or no value
/// when it comes in chunks (its end is not known before it is read).
std::optional<size_t> announcedbody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return std::nullopt;
  const std::string length = req.get_header_value("Content-Length");
  size_t bytes = 0;
  for (char c : length) {
    if (c < '0' || c > '9') return std::nullopt;
    if (bytes > (SIZE_MAX - 9) / 10) return std::nullopt;
    bytes = bytes * 10 + static_cast<size_t>(c - '0');
  }
  return bytes;
}

/// Closes a connection whose client may still be sending (a body that was
/// refused unread): the answer is out, so the sending side is shut and what
/// still comes is read and dropped for a moment, since closing with unread
/// bytes resets the connection and the client would lose the answer.
void lingeringclose(int sock, char* buffer, size_t size) {
  ::shutdown(sock, SHUT_WR);
  clock::time_point stop = clock::now() + milliseconds(2000);
  while (waitfor(sock, POLLIN, until(stop, 2000)) > 0) {
    ssize_t n = ::recv(sock, buffer, size, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    if (clock::now() >= stop) break;
  }
}

}  // namespace


guardedserver::guardedserver() : count(std::make_shared<connectioncount>()) {}

guardedserver::~guardedserver() {
  socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) ::close(sock);
}

void guardedserver::drain() {
  clock::rep none = 0;
  stoppedat.compare_exchange_strong(none, clock::now().time_since_epoch().count());
  draining = true;
  ::shutdown(svr_sock_, SHUT_RDWR);
}

void guardedserver::serve() {
  while (!draining) {
    if (waitfor(svr_sock_, POLLIN, 1000) <= 0) continue;
    int sock = ::accept4(svr_sock_, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
      // Out of descriptors: the waiting clients stay queued a moment.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sendbuffer, sizeof sendbuffer);
    try {
      admit(sock);
    } catch (const std::bad_alloc&) {
      // No memory to list it: as a connection beyond the cap.
      ::close(sock);
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  std::unique_lock hold(count->lock);
  count->ended.wait(hold, [&] { return count->open.empty(); });
}

void guardedserver::admit(int sock) {
  {
    std::string client = peeraddress(sock);
    std::optional<connectioncount::handle> admitted;
    std::string refusal;  // for the error log, at most one line a second
    {
      std::lock_guard hold(count->lock);
      bool room = count->staying < limits.total || count->makeroom(nullptr, roomwait);
      auto mine = count->perclient.find(client);
      if (room && mine != count->perclient.end() && mine->second >= limits.perclient)
        room = count->makeroom(&client, roomwait);
      if (room) {
        // Each step that may run out of memory before the connection counts.
        size_t& fromclient = count->perclient[client];
        try {
          admitted = count->open.emplace(count->open.end(), sock, client);
        } catch (const std::bad_alloc&) {
          if (fromclient == 0) count->perclient.erase(client);
          throw;
        }
        ++count->staying;
        ++fromclient;
      } else {
        ++count->refused;
      }
      if ((count->refused > 0 || count->maderoom > 0) &&
          clock::now() - count->refusallogged >= std::chrono::seconds(1)) {
        try {
          refusal = std::to_string(count->refused) + " connections closed at once, " +
                    std::to_string(count->maderoom) +
                    " waiting ones closed to make room: at most " +
                    std::to_string(limits.total) + " connections, " +
                    std::to_string(limits.perclient) + " from one address";
          count->refused = count->maderoom = 0;
          count->refusallogged = clock::now();
        } catch (const std::bad_alloc&) {
          // Counted on, for the next line.
        }
      }
    }
    if (!admitted) {
      ::close(sock);
      try {
        if (!refusal.empty() && ondrop) ondrop(client, refusal);
      } catch (const std::bad_alloc&) {
      }
      return;
    }
    // Listed: from here the socket is closed here or by its thread, and
    // nothing throws.
    try {
      std::thread([this, sock, at = *admitted, shared = count] {
        serveconnection(sock, *shared, at);
      }).detach();
    } catch (const std::exception&) {
      count->release(*admitted);  // no thread to be had: as a connection beyond the cap
      ::close(sock);
    }
    try {
      if (!refusal.empty() && ondrop) ondrop(client, refusal);
    } catch (const std::bad_alloc&) {
    }
  }
}

void guardedserver::serveconnection(int sock, connectioncount& shared,
                                    std::list<openconnection>::iterator at) {
  // An allocation that fails while a connection is served (its buffer, a
  // request's headers, its thread's bookkeeping) fails that connection
  // alone: it is answered 503 when nothing of an answer went out yet, and
  // the server goes on.
  requestnotes notes;
  std::optional<socketstream> opened;
  try {
    lentnotes lending(board, notes);
    socketstream& stream =
        opened.emplace(sock, tomilliseconds(read_timeout_sec_, read_timeout_usec_), limits,
                       at->leaving, stoppedat, notes);
    int port = 0;
    stream.get_remote_ip_and_port(notes.client, port);
    clock::time_point from = clock::now();
    int idle = static_cast<int>(keep_alive_timeout_sec_ * 1000);
    bool ok = false;
    bool unread = false;  // the client may still be sending a body nobody read
    for (size_t left = keep_alive_max_count_; left > 0 && !draining; --left) {
      // A kept-alive connection that sends nothing more is closed quietly.
      if (!stream.buffered() && waitfor(sock, POLLIN, idle) <= 0) break;
      stream.newrequest(from + limits.headerdeadline);
      std::optional<size_t> body = 0;
      bool closed = false;
      bool close = left == 1 || draining;
      ok = process_request(stream, close, closed, [&](httplib::Request& req) {
        stream.headersdone();
        shared.setwaiting(at, false);
        body = announcedbody(req);
      });
      if (stream.late) {
        // Not logged yet when the request line itself was late.
        if (!notes.reason.empty() && ondrop) ondrop(notes.client, notes.reason);
        notes.reason.clear();
        ok = false;
        break;
      }
      // A body that was refused, or not read to its end, would be taken for
      // the next request.
      unread = !body || stream.bodyread < *body;
      if (!ok || closed || unread || stream.failed) break;
      from = clock::now();
      shared.setwaiting(at, true);
    }
    if (unread && !stream.failed) {
      shared.setwaiting(at, true);  // what it waits for now is worth no room
      lingeringclose(sock, stream.buffer.data, readbuffer);
    }
  } catch (const std::exception& e) {
    bool answered = opened && (opened->written > 0 || opened->failed || opened->late);
    if (!answered) {
      static constexpr char busy[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n"
          "Retry-After: 1\r\n\r\n";
      (void)!::send(sock, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    try {
      if (ondrop) ondrop(at->client, std::string("connection failed: ") + e.what());
    } catch (const std::exception&) {
      // No memory to log it either.
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  // Out of the list before the descriptor goes: the accept loop may shut
  // a listed connection's socket, and a closed number is soon reused.
  shared.release(at);
  ::close(sock);
}


}  // namespace albimass
