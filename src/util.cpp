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

#include <atomic>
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

std::string errnotext(int err, const std::string& name) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + name + "'";
}

}  // namespace

// ---- streams -------------------------------------------------------------

size_t readsome(inputstream& in, char* into, size_t size) {
  for (;;) {
    ssize_t n = ::read(in.fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read input");
    if (n > 0 || !in.waitmore || !in.waitmore()) return static_cast<size_t>(n);
  }
}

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
  // The setters' `v` is the option's value, already checked by the parser
  // for integer and real options.
  using value = const std::string&;
  static const std::vector<optionspec> table = {
      {0, "header", "", "use header line for column names", flag,
       [](settings& s, value) { s.header = true; }},
      {0, "bprp", "BPRP", "bprp column name in csv input file", text,
       [](settings& s, value v) { s.bprp = v; }},
      {0, "gabs", "GABS", "gabs column name in csv input file", text,
       [](settings& s, value v) { s.gabs = v; }},
      {0, "prob", "PROB", "probability column name in csv input file", text,
       [](settings& s, value v) { s.prob = v; }},
      {0, "no-prob", "", "compute both DA and DB to find mean mass/temp", flag,
       [](settings& s, value) { s.no_prob = true; }},
      {'f', "force", "", "force geometric indexing", flag,
       [](settings& s, value) { s.force = true; }},
      {'s', "show", "", "show results in graphical windows on screen", flag,
       [](settings& s, value) { s.show = true; }},
      {'o', "output", "FILE", "output file", text,
       [](settings& s, value v) { s.output = v; }},
      {'d', "data", "DATA", "dir for data files", text,
       [](settings& s, value v) { s.data = v; }},
      {0, "csv", "", "csv output", flag,
       [](settings& s, value) { s.format = "csv"; }},
      {0, "bin", "", "binary output", flag,
       [](settings& s, value) { s.format = "bin"; }},
      {0, "max-bprp", "MAX_BPRP", "max bprp input filter", real,
       [](settings& s, value v) { s.max_bprp = readnumber(v); }},
      {0, "min-bprp", "MIN_BPRP", "min bprp input filter", real,
       [](settings& s, value v) { s.min_bprp = readnumber(v); }},
      {0, "max-gabs", "MAX_GABS", "max gabs input filter", real,
       [](settings& s, value v) { s.max_gabs = readnumber(v); }},
      {0, "min-gabs", "MIN_GABS", "min gabs input filter", real,
       [](settings& s, value v) { s.min_gabs = readnumber(v); }},
      {0, "debug", "", "generate debug files", flag,
       [](settings& s, value) { s.debug = true; }},
      // Only named here: parseargs opens it once the whole line has parsed.
      {'l', "log", "LOG", "log file name", text,
       [](settings& s, value v) {
         s.log.name = v;
         s.log.fd = -1;
       }},
      {'p', "perf", "", "toggle performance logging", flag,
       [](settings& s, value) { s.perf = true; }},
      {'e', "exec", "", "command line mode", flag,
       [](settings& s, value) { s.exec = true; }},
      {0, "public", "", "webserver available worldwide", flag,
       [](settings& s, value) { s.ispublic = true; }},
      {0, "tcpport", "TCPPORT", "webserver port", integer,
       [](settings& s, value v) { s.tcpport = static_cast<int>(*readinteger(v)); }, 0, 65535},
      {0, "separator", "SEPARATOR", "CSV separator", text,
       [](settings& s, value v) { s.separator = v; }},
      {0, "decimal", "DECIMAL", "decimal separator", text,
       [](settings& s, value v) { s.decimal = v; }},
      {'g', "grid", "GRID", "grid index size", integer,
       // Below 1 is a start check; above the bound a build would need
       // gigabytes of node values.
       [](settings& s, value v) { s.grid = static_cast<int>(*readinteger(v)); }, INT_MIN,
       maxgrid, true},
  };
  return table;
}

std::string progname(const std::vector<std::string>& commandline) {
  if (commandline.empty()) return "albimass";
  return std::filesystem::path(commandline[0]).filename().string();
}

std::string usagetext(const std::string& prog) {
  return usagetext(prog, optiontable(), "inputfile", terminalwidth());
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
  applyoptions(optiontable(), line, s);
  if (line.help) {
    s.help = true;
    s.log = logstream();  // a named log is not opened for the help
    return s;
  }
  if (!line.positionals.empty()) {
    const std::string& name = line.positionals[0];
    try {
      s.inputfile = openinput(name, true);
    } catch (const std::system_error& e) {
      throw UsageException("argument inputfile: can't open '" + name +
                           "': " + errnotext(e.code().value(), name));
    }
  }
  if (s.log.fd < 0) {
    try {
      s.log.file = openfile(s.log.name, O_WRONLY | O_CREAT | O_APPEND);
    } catch (const std::system_error& e) {
      throw UsageException("argument -l/--log: can't open '" + s.log.name +
                           "': " + errnotext(e.code().value(), s.log.name));
    }
    s.log.fd = s.log.file.fd;
  }
  return s;
}

std::optional<std::string> emptymark(const settings& s) {
  if (s.separator.empty()) return "separator";
  if (s.decimal.empty()) return "decimal mark";
  return std::nullopt;
}

std::optional<std::string> markclash(const settings& s) {
  // A line's decimal marks become "." before it is split at the separator,
  // so a separator holding "." or the decimal mark splits inside numbers,
  // and a decimal mark holding the separator makes the separator vanish.
  if (emptymark(s)) return std::nullopt;  // refused on its own
  if (s.separator.find('.') != std::string::npos) return "separator must not contain \".\"";
  if (s.separator.find(s.decimal) != std::string::npos)
    return "separator must not contain the decimal mark";
  if (s.decimal.find(s.separator) != std::string::npos)
    return "decimal mark must not contain the separator";
  return std::nullopt;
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
      const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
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
  std::string line;
  // One write erases a progress line and puts the log line in its place.
  if (std::atomic_ref<bool>(args.log.meter).load()) line = "\r\033[K";
  line += timestamp(now);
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
