// The web server's connection handling: each accepted socket is served by
// this unit, so that a client whose request headers trickle in is dropped
// at a deadline instead of holding a worker thread for as long as it likes.
#pragma once

#include <httplib.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace albimass {

/// The framework's server with a deadline on request headers: the headers
/// of a connection's first request must be complete `headerdeadline` after
/// the connection was accepted, those of each later request on a kept-alive
/// connection `headerdeadline` after the previous answer went out. A late
/// client is dropped without an answer, and `ondrop` is told its address
/// and the reason. Requests, routing and answers are the framework's own.
struct guardedserver : httplib::Server {
  std::chrono::milliseconds headerdeadline{5000};
  std::function<void(const std::string& client, const std::string& reason)> ondrop;

  /// Lets `count` connections wait for their accept, once bound (the
  /// framework's queue of 5 makes a burst of clients retry their connect a
  /// second later).
  void setbacklog(int count) { ::listen(svr_sock_, count); }

  /// Ends the server gently; callable from any thread, once the socket is
  /// bound: no new connection is accepted, answers under way are sent to
  /// their end, kept-alive connections close after their current request,
  /// and then the server loop returns. (The framework's stop() cuts off
  /// answers in the middle of their body.)
  void drain() {
    draining = true;
    ::shutdown(svr_sock_, SHUT_RDWR);
  }

 private:
  std::atomic<bool> draining{false};

  // The framework asks a server to override this to take over its sockets.
  bool process_and_close_socket(socket_t sock) override;
};

/// The address of the client whose connection this thread serves; empty
/// outside a connection. For the logs of requests cut off before the
/// framework learnt it.
const std::string& connectionclient();

/// SHA-256 of `data` in base64, as a Content-Security-Policy source wants
/// it after "sha256-".
std::string sha256base64(std::string_view data);

}  // namespace albimass
