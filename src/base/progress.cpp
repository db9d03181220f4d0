// The progress indicator of long runs: sample loops over large inputs and
// grid building. It is only ever drawn on a terminal that also receives the
// log, so files and pipes get the log alone, byte for byte as without it.
//
// The line is drawn with a carriage return and erased with "erase to end of
// line"; a log line written while it stands carries the erase in front, in
// the same write, so a line from another thread never lands in its middle.
#include "base/progress.hpp"

#include "base/files.hpp"
#include "base/log.hpp"

#include <sched.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

namespace albimass {

namespace {

constexpr double interval = 0.1;
constexpr const char* eraseline = "\r\033[K";

void setmeter(const logstream& log, bool on) { std::atomic_ref<bool>(log.meter).store(on); }

std::string duration(double seconds) {
  long long s = std::llround(seconds);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  return text;
}

}  // namespace

bool progressallowed(const logstream& log) {
  return log.fd == 2 && log.name.empty() && ::isatty(2) == 1;
}

progressmeter::progressmeter(const logstream& log_, std::string unit_, bool wanted)
    : log(log_),
      active(wanted && progressallowed(log)),
      unit(std::move(unit_)),
      start(timenow()),
      last(start) {
  if (active) setmeter(log, true);
}

progressmeter::~progressmeter() {
  if (!active) return;
  erase();
  setmeter(log, false);
}

bool progressmeter::due() const { return active && timenow() - last >= interval; }

void progressmeter::draw(const std::string& head, long long items, double fraction) {
  if (!active) return;
  last = timenow();
  double elapsed = last - start;
  std::string line = "\r" + head;
  if (elapsed > 0.0)
    line += ", " + std::to_string(std::llround(items / elapsed)) + " " + unit + "/s";
  if (fraction > 0.0 && fraction <= 1.0)
    line += ", " + duration(elapsed * (1.0 - fraction) / fraction) + " left";
  line += "\033[K";
  drawn = writeall(2, line) == writeresult::ok;
}

void progressmeter::erase() {
  if (!active || !drawn) return;
  writeall(2, eraseline);
  drawn = false;
}

unsigned usableprocessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

uint64_t inputsize(const inputstream& in) {
  if (in.decoder) return 0;  // its text is longer than the file, by how much is not known
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

std::string progresshead(uint64_t bytes, uint64_t total) {
  if (total == 0) return megabytes(bytes) + " read";
  int percent = static_cast<int>(std::min<uint64_t>(100, bytes * 100 / total));
  return megabytes(bytes) + " of " + megabytes(total) + " read (" + std::to_string(percent) + "%)";
}

std::string megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace albimass
