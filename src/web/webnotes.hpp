// What the pages and the connection note about the request they serve, for
// the server's logs: the bytes of streamed answers, the reason of a
// failure, and whether the request is to be logged at all. One record a
// request, handed to the access logger with it.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace albimass {

/// The notes of one request.
struct requestnotes {
  /// Bytes of streamed answers sent (the framework reports only buffered bodies).
  size_t streamed = 0;
  /// The reason for a refused or failed request, for the error log.
  std::string reason;
  /// The request needs no log lines: its connection was closed to make
  /// room for another (the error log counts those once a second).
  bool quiet = false;
  /// The client's address, known to the connection before the framework
  /// reads it from the request (for the logs of requests cut off before).
  std::string client;

  /// Ready for the next request of the same client.
  void clear() {
    streamed = 0;
    reason.clear();
    quiet = false;
  }
};

/// Where a server's pages, its guards and its logger find the notes of the
/// request they serve. The framework hands them the request and the answer
/// and nothing more, one thread serving one request at a time, so the
/// notes are found by the thread: a connection lends its own record to its
/// thread for its life (webconnection.cpp); a thread of a plain server of
/// the framework gets a record of the board at its first request. Each
/// server has a board of its own.
struct requestboard {
  /// The notes of the request this thread serves.
  requestnotes& mine();
  /// Lends `notes` to this thread until giveback().
  void lend(requestnotes& notes);
  void giveback();

 private:
  std::mutex lock;
  std::map<std::thread::id, requestnotes*> lent;
  std::map<std::thread::id, requestnotes> own;
};

/// A record lent to this thread for the scope's life.
struct lentnotes {
  requestboard& board;
  lentnotes(requestboard& b, requestnotes& notes) : board(b) { board.lend(notes); }
  lentnotes(const lentnotes&) = delete;
  lentnotes& operator=(const lentnotes&) = delete;
  ~lentnotes() { board.giveback(); }
};

}  // namespace albimass
