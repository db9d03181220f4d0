// Serving one accepted connection: a socket stream that reads in buffered
// pieces, and the keep-alive loop that hands each request to the framework.
//
// The framework's own loop only bounds the wait between two bytes, so a
// client sending one header line every two seconds keeps a worker thread
// forever; enough of them block every other client. Here the stream knows
// the moment by which the current request's headers must be complete and
// fails every read after it. The framework marks the end of the headers by
// calling the request set-up function, which clears the deadline, so a slow
// body (a big upload on a slow line) is bounded only by the read timeout.
#include "web/webconnection.hpp"

#include "web/webpages.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace albimass {

namespace {

using clock = std::chrono::steady_clock;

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

int waitfor(int sock, short events, int milliseconds) {
  pollfd p{sock, events, 0};
  int n;
  do n = ::poll(&p, 1, milliseconds);
  while (n < 0 && errno == EINTR);
  return n;
}

int tomilliseconds(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

/// A connected socket as the framework's stream, with a read buffer and the
/// header deadline. The framework reads request lines a byte at a time and
/// bodies in 4 KiB pieces; the buffer takes whatever the socket holds in
/// one call, so a big upload costs a few system calls per 256 KiB rather
/// than two per 4 KiB.
struct socketstream final : httplib::Stream {
  int sock;
  int readwait;                               // milliseconds a read may wait for data
  int writewait;                              // milliseconds a write may wait for room
  std::optional<clock::time_point> deadline;  // while headers are awaited
  bool late = false;                          // the deadline has passed
  std::string latereason;                     // for the error log
  std::vector<char> buffer = std::vector<char>(256 << 10);
  size_t at = 0, end = 0;

  socketstream(int sock_, int readwait_, int writewait_)
      : sock(sock_), readwait(readwait_), writewait(writewait_) {}

  bool buffered() const { return at < end; }

  bool is_readable() const override { return buffered() || waitfor(sock, POLLIN, readwait) > 0; }
  bool is_writable() const override { return !late && waitfor(sock, POLLOUT, writewait) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (buffered()) {
      size_t n = std::min(size, end - at);
      std::memcpy(ptr, buffer.data() + at, n);
      at += n;
      return static_cast<ssize_t>(n);
    }
    int wait = readwait;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
      if (left.count() <= 0) return expire();
      wait = std::min(wait, static_cast<int>(left.count()) + 1);
    }
    // While a body streams in, data is mostly there already: the wait is
    // asked for only when the socket has nothing.
    ssize_t n;
    do n = ::recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = waitfor(sock, POLLIN, wait);
      if (ready == 0 && deadline && clock::now() >= *deadline) return expire();
      if (ready <= 0) return -1;
      do n = ::recv(sock, buffer.data(), buffer.size(), 0);
      while (n < 0 && errno == EINTR);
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
    failurereason() = latereason;
    return -1;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(sock, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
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

std::string& peer() {
  thread_local std::string address;
  return address;
}

}  // namespace

const std::string& connectionclient() { return peer(); }

bool guardedserver::process_and_close_socket(socket_t sock) {
  socketstream stream(sock, tomilliseconds(read_timeout_sec_, read_timeout_usec_),
                      tomilliseconds(write_timeout_sec_, write_timeout_usec_));
  stream.latereason = "request headers not complete within " +
                      std::to_string(headerdeadline.count() / 1000) + " s; connection dropped";
  int port = 0;
  stream.get_remote_ip_and_port(peer(), port);
  clock::time_point from = clock::now();
  int idle = static_cast<int>(keep_alive_timeout_sec_ * 1000);
  bool ok = false;
  for (size_t count = keep_alive_max_count_; count > 0 && !draining; --count) {
    // A kept-alive connection that sends nothing more is closed quietly.
    if (!stream.buffered() && waitfor(sock, POLLIN, idle) <= 0) break;
    stream.deadline = from + headerdeadline;
    bool closed = false;
    bool close = count == 1 || draining;
    ok = process_request(stream, close, closed,
                         [&stream](httplib::Request&) { stream.deadline.reset(); });
    if (stream.late) {
      // Not logged yet when the request line itself was late.
      if (!failurereason().empty() && ondrop) ondrop(peer(), failurereason());
      failurereason().clear();
      ok = false;
      break;
    }
    if (!ok || closed) break;
    from = clock::now();
  }
  peer().clear();
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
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
