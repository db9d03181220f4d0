// The shared ground of every unit: the run settings and their option table,
// the installation directory, the one log with its timed sections, number
// text, and the two data classes.
//
// Number text is the shortest decimal that reads back as the same double,
// shaped like the repr of a double in Python (15.0, 1e-05), so grid and
// result files are exact and stable across machines.
#include "util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <system_error>

namespace albimass {

settings args;
std::filesystem::path topdir;
dataclass DA;
dataclass DB;

namespace {

std::string errnotext(int err, const std::string& name) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + name + "'";
}

/// A whole-number option value within [low, high]; the parser has already
/// checked that it is a whole number.
int wholevalue(const std::string& text, const char* option, long long low, long long high) {
  std::optional<long long> value = readinteger(text);
  if (!value || *value < low || *value > high)
    throw usageerror(std::string("argument ") + option + ": value out of range: '" + text + "'");
  return static_cast<int>(*value);
}

}  // namespace

// ---- streams -------------------------------------------------------------

inputstream openinput(const std::string& name, bool stripbom) {
  inputstream in;
  if (name == "-") {
    in.name = name;
    return in;
  }
  filehandle file = openfile(name, O_RDONLY);
  struct stat st {};
  if (::fstat(file.fd, &st) == 0 && S_ISDIR(st.st_mode))
    throw std::system_error(EISDIR, std::generic_category(), name);
  in.fd = file.fd;
  in.file = std::move(file);
  in.name = name;
  in.isstdin = false;
  in.stripbom = stripbom;
  return in;
}

// ---- installation directory ----------------------------------------------

std::filesystem::path findtopdir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = std::filesystem::current_path() / "albimass";
  std::filesystem::path dir = exe.parent_path();
  if (std::filesystem::is_directory(dir / "data", ec)) return dir;
  if (dir.filename() == "bin") return dir.parent_path() / "share" / "albimass";
  return dir;
}

// ---- option table and parse ----------------------------------------------

const std::vector<optionspec>& optiontable() {
  using enum valuekind;
  static const std::vector<optionspec> table = {
      {0, "header", "", "use header line for column names", flag},
      {0, "bprp", "BPRP", "bprp column name in csv input file", text},
      {0, "gabs", "GABS", "gabs column name in csv input file", text},
      {0, "prob", "PROB", "probability column name in csv input file", text},
      {0, "no-prob", "", "compute both DA and DB to find mean mass/temp", flag},
      {'f', "force", "", "force geometric indexing", flag},
      {'s', "show", "", "show results in graphical windows on screen", flag},
      {'o', "output", "FILE", "output file", text},
      {'d', "data", "DATA", "dir for data files", text},
      {0, "csv", "", "csv output", flag},
      {0, "bin", "", "binary output", flag},
      {0, "max-bprp", "MAX_BPRP", "max bprp input filter", real},
      {0, "min-bprp", "MIN_BPRP", "min bprp input filter", real},
      {0, "max-gabs", "MAX_GABS", "max gabs input filter", real},
      {0, "min-gabs", "MIN_GABS", "min gabs input filter", real},
      {0, "debug", "", "generate debug files", flag},
      {'l', "log", "LOG", "log file name", text},
      {'p', "perf", "", "toggle performance logging", flag},
      {'e', "exec", "", "command line mode", flag},
      {0, "public", "", "webserver available worldwide", flag},
      {0, "tcpport", "TCPPORT", "webserver port", integer},
      {0, "separator", "SEPARATOR", "CSV separator", text},
      {0, "decimal", "DECIMAL", "decimal separator", text},
      {'g', "grid", "GRID", "grid index size", integer},
  };
  return table;
}

std::string progname() {
  if (args.commandline.empty()) return "albimass";
  return std::filesystem::path(args.commandline[0]).filename().string();
}

std::string helptext(const std::string& prog) {
  return helptext(prog, optiontable(), "inputfile", "input file", terminalwidth());
}

settings parseargs(const std::vector<std::string>& words) {
  settings s;
  s.commandline = words;
  s.data = (topdir / "data").string();
  std::vector<std::string> rest(words.begin() + (words.empty() ? 0 : 1), words.end());
  parsedline line = parseoptions(optiontable(), rest, 1);
  std::optional<std::string> logname;
  for (const givenoption& o : line.options) {
    const std::string& n = o.longname;
    const std::string& v = o.value;
    if (n == "help") s.help = true;
    else if (n == "header") s.header = true;
    else if (n == "bprp") s.bprp = v;
    else if (n == "gabs") s.gabs = v;
    else if (n == "prob") s.prob = v;
    else if (n == "no-prob") s.no_prob = true;
    else if (n == "force") s.force = true;
    else if (n == "show") s.show = true;
    else if (n == "output") s.output = v;
    else if (n == "data") s.data = v;
    else if (n == "csv") s.format = "csv";
    else if (n == "bin") s.format = "bin";
    else if (n == "max-bprp") s.max_bprp = readnumber(v);
    else if (n == "min-bprp") s.min_bprp = readnumber(v);
    else if (n == "max-gabs") s.max_gabs = readnumber(v);
    else if (n == "min-gabs") s.min_gabs = readnumber(v);
    else if (n == "debug") s.debug = true;
    else if (n == "log") logname = v;
    else if (n == "perf") s.perf = true;
    else if (n == "exec") s.exec = true;
    else if (n == "public") s.ispublic = true;
    else if (n == "tcpport") s.tcpport = wholevalue(v, "--tcpport", 0, 65535);
    else if (n == "separator") s.separator = v;
    else if (n == "decimal") s.decimal = v;
    else if (n == "grid") s.grid = wholevalue(v, "-g/--grid", INT_MIN, INT_MAX);
  }
  if (s.help) return s;
  if (!line.positionals.empty()) {
    const std::string& name = line.positionals[0];
    try {
      s.inputfile = openinput(name, true);
    } catch (const std::system_error& e) {
      throw usageerror("argument inputfile: can't open '" + name +
                       "': " + errnotext(e.code().value(), name));
    }
  }
  if (logname) {
    try {
      s.log.file = openfile(*logname, O_WRONLY | O_CREAT | O_APPEND);
    } catch (const std::system_error& e) {
      throw usageerror("argument -l/--log: can't open '" + *logname +
                       "': " + errnotext(e.code().value(), *logname));
    }
    s.log.fd = s.log.file.fd;
    s.log.name = *logname;
  }
  return s;
}

// ---- log and timed sections ---------------------------------------------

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

bool log(std::string_view message) {
  using namespace std::chrono;
  int64_t now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  std::string line = timestamp(now);
  line += ' ';
  line += message;
  if (writeall(args.log.fd, line) != writeresult::ok)
    throw std::system_error(errno, std::generic_category(), "cannot write the log");
  return true;
}

performance::performance(std::string msg_, std::optional<long long> howmany_)
    : msg(std::move(msg_)), howmany(howmany_), since(timenow()) {
  if (args.perf) log("starting " + msg + " at " + fixedtext(since, 6) + "\n");
  else log(msg + "\n");
}

performance::~performance() {
  if (!args.perf) return;
  try {
    double end = timenow();
    double duration = end - since;
    log("done " + msg + " at " + fixedtext(end, 6) + "\n");
    log("---- " + msg + " duration = " + fixedtext(duration, 6) + "\n");
    if (howmany && *howmany != 0) {
      log("---- " + msg + " " + std::to_string(*howmany) + " items\n");
      // A clock that did not advance gives no rate; the line is left out.
      if (duration > 0.0) {
        double rate = std::trunc(static_cast<double>(*howmany) / duration);
        log("---- " + msg + " rate = " + fixedtext(rate, 0) + "/s\n");
      }
    }
  } catch (...) {
    // A destructor must not throw; a log that cannot be written loses the lines.
  }
}

// ---- number text ----------------------------------------------------------

void appendnumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char text[64];
  double mag = std::fabs(value);
  if (value == 0.0 || (mag >= 1e-4 && mag < 1e16)) {
    auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    out.append(text, end);
    if (std::find(text, end, '.') == end) out += ".0";
    return;
  }
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  out.append(text, end);
}

std::string numbertext(double value) {
  std::string out;
  appendnumber(out, value);
  return out;
}

std::string fixedtext(double value, int decimals) {
  char text[400];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed,
                                 decimals);
  if (ec != std::errc()) return numbertext(value);
  return std::string(text, end);
}

namespace {

std::string_view trimblanks(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<double> readnumber(std::string_view text) {
  text = trimblanks(text);
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  if (body.find('(') != std::string_view::npos) return std::nullopt;  // no "nan(...)"
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small zero, as a correctly rounded read gives.
    size_t e = body.find_first_of("eE");
    bool tiny = e != std::string_view::npos ? body.substr(e + 1).starts_with('-')
                                            : body.find_first_of("123456789") > body.find('.');
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<long long> readinteger(std::string_view text) {
  text = trimblanks(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- small helpers -------------------------------------------------------

std::string readtext(const std::filesystem::path& file) {
  inputstream in = openinput(file.string(), false);
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), file.string());
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

bool isdigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- data classes ---------------------------------------------------------

dataclass::dataclass(std::string name_, std::filesystem::path path_)
    : name(std::move(name_)), path(std::move(path_)) {}

}  // namespace albimass
