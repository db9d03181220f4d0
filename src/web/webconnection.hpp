// The web server's connection handling: this unit accepts the sockets and
// serves each one, so that no client can hold the server by being slow or
// by being many: the request headers have a deadline, a body and an answer
// a rate below which the connection is dropped, and connections are capped
// per client address and in total.
#pragma once

#include "web/webnotes.hpp"

#include <httplib.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace albimass {

/// What one connection may take of the server.
struct connectionlimits {
  size_t total = 1024;     // open connections; more are closed at once
  size_t perclient = 256;  // open connections of one client address
  /// The headers of a connection's first request must be complete this
  /// long after the connection was accepted, those of a later request on a
  /// kept-alive connection this long after the previous answer went out.
  std::chrono::milliseconds headerdeadline{5000};
  /// A body, and an answer, may be slower than their rate for this long.
  std::chrono::milliseconds grace{5000};
  size_t bodyrate = 64 << 10;    // bytes per second a request body must keep up
  size_t answerrate = 16 << 10;  // bytes per second a client must take of an answer
  /// Once the server stops, a request body still coming may take this
  /// long more, and an answer still going out this long: a stop waits for
  /// no client longer than that.
  std::chrono::milliseconds stopbody{5000};
  std::chrono::milliseconds stopanswer{60000};
};

struct connectioncount;  // open connections, shared with their threads
struct openconnection;

/// The framework's server with its connections served here: each accepted
/// connection gets a thread of its own (within the caps), and a client that
/// breaks a limit is dropped; `ondrop` is told its address and the reason.
/// Requests, routing and answers are the framework's own.
struct guardedserver : httplib::Server {
  connectionlimits limits;
  std::function<void(const std::string& client, const std::string& reason)> ondrop;
  requestboard board;  // the notes of each connection's request under way

  guardedserver();
  ~guardedserver() override;

  /// Lets `count` connections wait for their accept, once bound (the
  /// framework's queue of 5 makes a burst of clients retry their connect a
  /// second later).
  void setbacklog(int count) { ::listen(svr_sock_, count); }

  /// Accepts and serves connections on the bound socket until drain(), then
  /// waits until every connection has ended.
  void serve();

  /// Ends the server gently; callable from any thread, once the socket is
  /// bound: no new connection is accepted, answers under way are sent to
  /// their end (within `limits.stopanswer`), bodies still coming are read
  /// within `limits.stopbody`, kept-alive connections close after their
  /// current request, and then serve() returns.
  void drain();

 private:
  std::atomic<bool> draining{false};
  /// When drain() was called (the steady clock's count), 0 before.
  std::atomic<std::chrono::steady_clock::rep> stoppedat{0};
  std::shared_ptr<connectioncount> count;

  /// Lists an accepted connection and starts its thread, or closes it when
  /// a cap is reached; throws std::bad_alloc, the socket still open, when
  /// there is no memory to list it.
  void admit(int sock);

  /// Serves one admitted connection, listed at `at`, and closes it.
  void serveconnection(int sock, connectioncount& shared, std::list<openconnection>::iterator at);
};

}  // namespace albimass
