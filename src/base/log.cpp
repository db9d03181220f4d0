// The log: one write per line, a progress line erased first, and the timed
// sections of --perf.
#include "base/log.hpp"

#include "base/numbers.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace albimass {

double timenow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string timestamp(int64_t microseconds) {
  std::time_t secs = static_cast<std::time_t>(microseconds / 1000000);
  int64_t micros = microseconds % 1000000;
  if (micros < 0) {
    micros += 1000000;
    --secs;
  }
  std::tm tm {};
  localtime_r(&secs, &tm);
  char text[64];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(text, n);
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out;
}

bool log(const logstream& to, std::string_view message) {
  using namespace std::chrono;
  int64_t now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  std::string line;
  // One write erases a progress line and puts the log line in its place.
  if (std::atomic_ref<bool>(to.meter).load()) line = "\r\033[K";
  line += timestamp(now);
  line += ' ';
  line += message;
  if (writeall(to.fd, line) != writeresult::ok)
    throw std::system_error(errno, std::generic_category(), "cannot write the log");
  return true;
}

performance::performance(const logstream& to_, std::string msg_,
                         std::optional<long long> howmany_)
    : to(to_), msg(std::move(msg_)), howmany(howmany_), since(timenow()) {
  if (to.perf) log(to, "starting " + msg + " at " + fixedtext(since, 6) + "\n");
  else log(to, msg + "\n");
}

performance::~performance() {
  if (!to.perf) return;
  try {
    double end = timenow();
    double duration = end - since;
    log(to, "done " + msg + " at " + fixedtext(end, 6) + "\n");
    log(to, "---- " + msg + " duration = " + fixedtext(duration, 6) + "\n");
    if (howmany && *howmany != 0) {
      log(to, "---- " + msg + " " + std::to_string(*howmany) + " items\n");
      // A clock that did not advance gives no rate; the line is left out.
      if (duration > 0.0) {
        double rate = std::trunc(static_cast<double>(*howmany) / duration);
        log(to, "---- " + msg + " rate = " + fixedtext(rate, 0) + "/s\n");
      }
    }
  } catch (...) {
    // A destructor must not throw; a log that cannot be written loses the lines.
  }
}

std::string logtext(std::string_view text) {
  constexpr size_t limit = 200;  // characters, not bytes: a UTF-8 name stays whole
  std::string out;
  size_t characters = 0;
  for (size_t k = 0; k < text.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    if ((c & 0xC0) != 0x80 && characters++ == limit) {
      out += "...";
      break;
    }
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hexdigit(c >> 4u);
      out += hexdigit(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace albimass
