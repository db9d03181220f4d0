// The log: one write per line, a progress line erased first, and the timed
// sections of --perf.
#include "base/log.hpp"

#include "base/numbers.hpp"

#include <fcntl.h>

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

filehandle openlogfile(const std::string& name) {
  filehandle file = openfile(name, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK);
  // The lines then go out whole, however slowly the reader takes them.
  int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), name);
  return file;
}

bool log(const logstream& to, std::string_view message) {
  if (to.fd < 0) return true;  // a log that keeps nothing
  using namespace std::chrono;
  int64_t now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  std::string line;
  // One write erases a progress line and puts the log line in its place.
  if (std::atomic_ref<bool>(to.meter).load()) line = "\r\033[K";
  line += timestamp(now);
  line += ' ';
  // Whatever a message carries from a file name, the command line or an
  // input line, it stays one line that shows as written.
  bool newline = message.ends_with('\n');
  line += escapetext(newline ? message.substr(0, message.size() - 1) : message);
  if (newline) line += '\n';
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

namespace {

// The length of the UTF-8 sequence that starts text[k], with its code
// point, or 0 when the bytes there are not one (a stray continuation byte
// such as a raw 0x9B, an overlong form, a surrogate, a cut sequence).
size_t utf8at(std::string_view text, size_t k, char32_t& point) {
  unsigned char c = static_cast<unsigned char>(text[k]);
  size_t size = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (c >= 0xF5 || size == 0 || k + size > text.size()) return 0;
  point = c & (0x7F >> size);
  for (size_t i = 1; i < size; ++i) {
    unsigned char next = static_cast<unsigned char>(text[k + i]);
    if ((next & 0xC0) != 0x80) return 0;
    point = (point << 6) | (next & 0x3F);
  }
  constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < least[size] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return size;
}

// Characters a terminal or a text viewer acts on instead of showing: the
// C1 controls (0x9B alone starts an escape sequence), the line and
// paragraph separators, and the marks and overrides that reorder text.
bool actsonview(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x61C || c == 0x200E || c == 0x200F ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void appendhex(std::string& out, const char* prefix, unsigned value, int digits) {
  out += prefix;
  for (int d = digits - 1; d >= 0; --d) out += hexdigit(value >> (4 * d));
}

}  // namespace

std::string escapetext(std::string_view text, size_t limit) {
  std::string out;
  size_t characters = 0;
  for (size_t k = 0; k < text.size();) {
    if (characters++ == limit) {
      out += "...";
      break;
    }
    unsigned char c = static_cast<unsigned char>(text[k]);
    if (c < 0x80) {
      if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c < 0x20 || c == 0x7F) appendhex(out, "\\x", c, 2);
      else out += static_cast<char>(c);
      ++k;
      continue;
    }
    char32_t point = 0;
    size_t size = utf8at(text, k, point);
    if (size == 0) {
      appendhex(out, "\\x", c, 2);
      ++k;
    } else if (actsonview(point)) {
      appendhex(out, "\\u", static_cast<unsigned>(point), 4);
      k += size;
    } else {
      out.append(text.substr(k, size));
      k += size;
    }
  }
  return out;
}

std::string logtext(std::string_view text) { return escapetext(text, 200); }

}  // namespace albimass
