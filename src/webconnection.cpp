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
#include "webconnection.hpp"

#include "webpages.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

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

/// A connected socket as the framework's stream, with a read buffer (the
/// framework reads request lines a byte at a time) and the header deadline.
struct socketstream final : httplib::Stream {
  int sock;
  int readwait;                               // milliseconds a read may wait for data
  int writewait;                              // milliseconds a write may wait for room
  std::optional<clock::time_point> deadline;  // while headers are awaited
  bool late = false;                          // the deadline has passed
  std::string latereason;                     // for the error log
  std::array<char, 4096> buffer{};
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
    int ready = waitfor(sock, POLLIN, wait);
    if (ready == 0 && deadline && clock::now() >= *deadline) return expire();
    if (ready <= 0) return -1;
    ssize_t n;
    if (size >= buffer.size()) {
      do n = ::recv(sock, ptr, size, 0);
      while (n < 0 && errno == EINTR);
      return n;
    }
    do n = ::recv(sock, buffer.data(), buffer.size(), 0);
    while (n < 0 && errno == EINTR);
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
  static constexpr uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  std::string message(data);
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  message += static_cast<char>(0x80);
  while (message.size() % 64 != 56) message += '\0';
  for (int shift = 56; shift >= 0; shift -= 8) message += static_cast<char>(bits >> shift);
  for (size_t block = 0; block < message.size(); block += 64) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
      const auto* p = reinterpret_cast<const unsigned char*>(message.data() + block + 4 * t);
      w[t] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    for (int t = 16; t < 64; ++t) {
      uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 64; ++t) {
      uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[t] + w[t];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  unsigned char digest[32];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (int i = 0; i < 32; i += 3) {
    uint32_t v = uint32_t(digest[i]) << 16 | (i + 1 < 32 ? uint32_t(digest[i + 1]) << 8 : 0) |
                 (i + 2 < 32 ? digest[i + 2] : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += i + 1 < 32 ? alphabet[v >> 6 & 63] : '=';
    out += i + 2 < 32 ? alphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace albimass
