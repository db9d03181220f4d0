// The log and its timed sections: a log record owned by whoever runs (the
// program's entry, one Python model), lent by reference to what writes to
// it, and never swapped.
#pragma once

#include "base/files.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace albimass {

/// The log destination: standard error or a file opened for appending.
struct logstream {
  int fd = 2;          // the descriptor written: 2, or that of `file`
  filehandle file;     // the log file, when one was opened
  std::string name;    // "" for standard error
  bool perf = false;   // timed sections log their times (--perf)
  mutable bool meter = false;  // a progress line may stand on the terminal: each
                               // log line erases it first (read and set atomically)
};

/// Opens the log file `name` (-l) for appending, created 0644 less the
/// umask. A FIFO is opened only when a process reads it: without a reader
/// the open fails at once with ENXIO instead of waiting for one for ever.
/// Throws std::system_error naming the file.
filehandle openlogfile(const std::string& name);

/// Writes "<local time> <message>" to `to` in one write, the message
/// through escapetext() but for its closing line feed. Always true;
/// throws std::system_error when the log cannot be written. A log with the
/// descriptor -1 drops every line.
bool log(const logstream& to, std::string_view message);

/// Seconds since the epoch, with the fraction of a second.
double timenow();

/// "2024-03-05 14:07:09.021734" for a time in microseconds since the epoch;
/// without the fraction when the microseconds are exactly zero.
std::string timestamp(int64_t microseconds);

/// A timed phase of work: logs its name when it begins and, when the log
/// has `perf`, its times, duration, item count and rate when the scope ends.
struct performance {
  const logstream& to;
  std::string msg;
  std::optional<long long> howmany;
  double since = 0.0;
  performance(const logstream& to, std::string msg, std::optional<long long> howmany = {});
  ~performance();
  performance(const performance&) = delete;
  performance& operator=(const performance&) = delete;
};

/// `text` as it may appear in one log line: tab, line feed and carriage
/// return as "\t", "\n", "\r"; the other C0 controls and DEL as "\x1b";
/// bytes that are not UTF-8 (a raw 0x9B among them) as "\x9b"; the C1
/// controls U+0080-U+009F, the line and paragraph separators and the
/// direction marks, embeddings, overrides and isolates as "\u202e". Other
/// text, UTF-8 letters included, is kept, backslashes too, so escaping
/// escaped text changes nothing. Cut after `limit` characters, then "..."
/// follows. Example: escapetext("a\x1b]0;x\n") == "a\\x1b]0;x\\n".
std::string escapetext(std::string_view text, size_t limit = std::string_view::npos);

/// Text from the input as it may appear in a log line: escapetext() cut
/// after 200 characters, so one line stays one short line.
/// Example: logtext("a\tb") == "a\\tb".
std::string logtext(std::string_view text);

}  // namespace albimass
