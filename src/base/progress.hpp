// A one-line progress indicator on the terminal of the log.
#pragma once

#include <cstdint>
#include <string>

namespace albimass {

struct inputstream;
struct logstream;

/// Whether a progress line may be drawn beside `log`: the log goes to
/// standard error (no -l) and standard error is a terminal.
bool progressallowed(const logstream& log);

/// A progress line redrawn in place on standard error, at most ten times a
/// second, and erased when the record ends. While one stands, every log line
/// erases it first (see logstream::meter). Inactive, it writes nothing.
struct progressmeter {
  const logstream& log;  // whose lines erase the progress line
  bool active = false;
  std::string unit;  // what is counted, "rows" or "nodes"
  double start = 0.0;
  double last = 0.0;  // time of the last redraw
  bool drawn = false;

  /// An indicator counting `unit` beside `log`; active only when `wanted`
  /// and progressallowed(log).
  progressmeter(const logstream& log, std::string unit, bool wanted = true);
  ~progressmeter();
  progressmeter(const progressmeter&) = delete;
  progressmeter& operator=(const progressmeter&) = delete;

  /// Whether a redraw is due (active, and a tenth of a second since the last).
  bool due() const;
  /// Redraws "<head>, <rate> <unit>/s, <time> left" for `items` counted so
  /// far; the time left comes from `fraction` (the share of the work done),
  /// left out when it is not in (0, 1].
  void draw(const std::string& head, long long items, double fraction);
  /// Erases the line (nothing when none stands).
  void erase();
};

/// Processors this process may run on (its affinity mask), at least 1.
unsigned usableprocessors();

/// The size of a regular input file, 0 for anything else.
uint64_t inputsize(const inputstream& in);

/// "12.5 MB of 340.0 MB read (3%)", or "12.5 MB read" without a total.
std::string progresshead(uint64_t bytes, uint64_t total);

/// "12.5 MB": a byte count in decimal megabytes with one decimal.
std::string megabytes(uint64_t bytes);

}  // namespace albimass
