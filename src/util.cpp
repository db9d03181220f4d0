// The shared ground of every unit: the run settings and their option table,
// the installation directory, the one log with its timed sections, and the
// two data classes.
//
// The option table is the one source of the command line: each row names
// an option, says how the help shows it, what values it takes and how it
// writes into the settings; the parser and the help are made from it.
#include "util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

void closefd(int& fd, bool owned) {
  if (owned && fd > 2) ::close(fd);
  fd = -1;
}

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

inputstream::inputstream(inputstream&& other) noexcept
    : fd(other.fd), name(std::move(other.name)), isstdin(other.isstdin),
      stripbom(other.stripbom) {
  other.fd = 0;
  other.isstdin = true;
}

inputstream& inputstream::operator=(inputstream&& other) noexcept {
  if (this != &other) {
    closefd(fd, !isstdin);
    fd = other.fd;
    name = std::move(other.name);
    isstdin = other.isstdin;
    stripbom = other.stripbom;
    other.fd = 0;
    other.isstdin = true;
  }
  return *this;
}

inputstream::~inputstream() { closefd(fd, !isstdin); }

inputstream openinput(const std::string& name, bool stripbom) {
  inputstream in;
  if (name == "-") {
    in.name = name;
    return in;
  }
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), name);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw std::system_error(EISDIR, std::generic_category(), name);
  }
  in.fd = fd;
  in.name = name;
  in.isstdin = false;
  in.stripbom = stripbom;
  return in;
}

logstream::logstream(logstream&& other) noexcept : fd(other.fd), name(std::move(other.name)) {
  other.fd = 2;
  other.name.clear();
}

logstream& logstream::operator=(logstream&& other) noexcept {
  if (this != &other) {
    closefd(fd, !name.empty());
    fd = other.fd;
    name = std::move(other.name);
    other.fd = 2;
    other.name.clear();
  }
  return *this;
}

logstream::~logstream() { closefd(fd, !name.empty()); }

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
    int fd = ::open(logname->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      throw usageerror("argument -l/--log: can't open '" + *logname +
                       "': " + errnotext(errno, *logname));
    }
    s.log.fd = fd;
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
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(args.log.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write the log");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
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

// ---- data classes ---------------------------------------------------------

dataclass::dataclass(std::string name_, std::filesystem::path path_)
    : name(std::move(name_)), path(std::move(path_)) {}

}  // namespace albimass
