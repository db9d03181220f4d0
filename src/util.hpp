// Run settings, installation directory, the log and its timed sections, the
// failure kinds, and the two data class records DA and DB.
#pragma once

#include "model/curves.hpp"
#include "base/files.hpp"
#include "model/nodegrid.hpp"
#include "base/numbers.hpp"
#include "base/options.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace albimass {

// ---- failure kinds -------------------------------------------------------

/// Thrown when a column named in the settings is not in the header line.
struct ColumnsException : std::runtime_error { using runtime_error::runtime_error; };
/// Thrown when a data line of the input has too few fields or a field that
/// is not a number; the message names the line.
struct InputException : std::runtime_error { using runtime_error::runtime_error; };
/// Thrown when the results cannot be written (not a broken pipe); the
/// message names the output, `error` is the errno of the failed write.
struct OutputException : std::runtime_error {
  int error = 0;
  OutputException(const std::string& message, int error)
      : std::runtime_error(message), error(error) {}
};
/// Thrown when the curve point nearest to a point is the curve's first or last.
struct EndOfCurveException : std::runtime_error { using runtime_error::runtime_error; };
/// Thrown when the two segment lines at the nearest point give different sides.
struct AboveFlagException : std::runtime_error { using runtime_error::runtime_error; };
/// Thrown when a point lies on the lighter side of the lightest curve.
struct BelowFirstCurveException : std::runtime_error { using runtime_error::runtime_error; };
/// Thrown when a point lies on the heavier side of the heaviest curve.
struct AboveLastCurveException : std::runtime_error { using runtime_error::runtime_error; };
/// Thrown when a point lies on the same side of both enclosing curves.
struct CrossingCurvesException : std::runtime_error { using runtime_error::runtime_error; };

// ---- streams -------------------------------------------------------------

/// The input of the sample loop: standard input, or a file it owns.
struct inputstream {
  int fd = 0;             // the descriptor read: 0, or that of `file`
  filehandle file;        // the named file, when one was opened
  std::string name;       // as written on the command line ("-" for standard
                          // input given by name); "" when no input was named
  bool isstdin = true;
  bool stripbom = false;  // a named file in command-line mode drops a leading BOM
  /// For a file still being written: called when a read finds its end,
  /// waits for it to grow; false once it is whole and has been read again.
  std::function<bool()> waitmore;
};

/// One read(2) of `in`, resumed after interrupts and, for a file still being
/// written, after waits for more; 0 at the end. Throws std::system_error.
size_t readsome(inputstream& in, char* into, size_t size);

/// Opens `name` for reading; throws std::system_error when it cannot.
inputstream openinput(const std::string& name, bool stripbom);

/// The log destination: standard error or a file opened for appending.
struct logstream {
  int fd = 2;          // the descriptor written: 2, or that of `file`
  filehandle file;     // the log file, when one was opened
  std::string name;    // "" for standard error
  bool meter = false;  // a progress line may stand on the terminal: each log
                       // line erases it first (read and set atomically)
};

// ---- run settings --------------------------------------------------------

/// The parsed command line, one field per option; every field has its default.
struct settings {
  inputstream inputfile;
  bool header = false;
  std::string bprp = "bprp";
  std::string gabs = "gabs";
  std::string prob = "prob";
  bool no_prob = false;
  bool force = false;
  bool show = false;
  std::optional<std::string> output;
  std::string data;  // defaults to topdir/data
  std::string format = "csv";
  std::optional<double> max_bprp;
  std::optional<double> min_bprp;
  std::optional<double> max_gabs;
  std::optional<double> min_gabs;
  bool debug = false;
  logstream log;
  bool perf = false;
  bool exec = false;
  bool ispublic = false;  // --public
  int tcpport = 8080;
  std::string separator = ";";
  std::string decimal = ".";
  int grid = 200;

  std::vector<std::string> commandline;  // the program path and every argument
  bool help = false;                     // -h was given
};

/// The process-wide run settings.
extern settings args;

/// The largest grid size the command line accepts.
constexpr int maxgrid = 10000;

/// Which of the two marks that split sample lines is empty: "separator"
/// (checked first) or "decimal mark"; no value when both are set.
std::optional<std::string> emptymark(const settings& s);

/// Why the separator and decimal mark (both not empty) cannot split sample
/// lines, or no value when they can: "separator must not contain \".\"",
/// "separator must not contain the decimal mark", "decimal mark must not
/// contain the separator".
std::optional<std::string> markclash(const settings& s);

/// The installation directory: holds data/, data/DA, data/DB and log/.
extern std::filesystem::path topdir;

/// The installation directory of the running executable: the executable's
/// folder when a data/ folder stands beside it, else PREFIX/share/albimass
/// for an executable in PREFIX/bin.
std::filesystem::path findtopdir();

/// The option table, in help order (the help option is added by the parser).
/// Each row carries its setter and, for whole numbers, its range.
const std::vector<optionspec>& optiontable();

/// Parses a command line (words[0] is the program path) into settings,
/// opening the input and the log. Throws UsageException on a parse error.
settings parseargs(const std::vector<std::string>& words);

/// The program name as usage and help show it: the last component of the
/// program path, "albimass" for an empty command line.
std::string progname(const std::vector<std::string>& commandline = args.commandline);

/// The usage lines for the program name and the terminal width.
std::string usagetext(const std::string& prog);

/// The help text for the program name and the terminal width.
std::string helptext(const std::string& prog);

/// The program's exit statuses.
enum exitstatus : int {
  exitnormal = 0,   // a normal end, the help, a failed start check, a missing column
  exitfailure = 1,  // an unreadable input line and any other failure
  exitusage = 2,    // a usage error
};

// ---- log and timed sections ---------------------------------------------

/// Writes "<local time> <message>" in one write and flushes. Always true.
bool log(std::string_view message);

/// Seconds since the epoch, with the fraction of a second.
double timenow();

/// "2024-03-05 14:07:09.021734" for a time in microseconds since the epoch;
/// without the fraction when the microseconds are exactly zero.
std::string timestamp(int64_t microseconds);

/// A timed phase of work: logs its name when it begins and, with --perf,
/// its times, duration, item count and rate when the scope ends.
struct performance {
  std::string msg;
  std::optional<long long> howmany;
  double since = 0.0;
  explicit performance(std::string msg, std::optional<long long> howmany = {});
  ~performance();
  performance(const performance&) = delete;
  performance& operator=(const performance&) = delete;
};

// ---- small helpers -------------------------------------------------------

/// Text from the input as it may appear in a log line: cut after 200
/// characters (then "..." follows) and with control characters escaped
/// ("\t", "\n", "\r", "\x1b" and so on), so one line stays one short line.
/// Example: logtext("a\tb") == "a\\tb".
std::string logtext(std::string_view text);

/// The whole file as bytes. Throws std::system_error naming the file.
std::string readtext(const std::filesystem::path& file);

// ---- samples and data classes --------------------------------------------

/// One sample: the line text, bprp, gabs, prob and the appended
/// (mass, Teff) pairs (DA first, then DB in no-prob mode).
struct sample {
  std::string text;
  double bprp = 0.0;
  double gabs = 0.0;
  std::optional<double> prob;
  std::array<double, 4> pairs{};
  int appended = 0;  // values appended so far (2 or 4)
  bool operator==(const sample&) const = default;
};

/// All the system holds about one spectral class.
struct dataclass {
  rtree bigindex;
  std::map<double, curve> curves;
  std::vector<double> allmass;
  rtree grafic;                 // samples drawn in the class's diagram
  std::string name;
  std::filesystem::path path;   // the class directory with the curve files
  rectclass rect;
  double dx = 0.0;
  double dy = 0.0;
  std::vector<std::pair<double, double>> grid;
  int figure = -1;              // handle of the class's diagram
  int scatter = -1;             // handle of its samples layer
  std::vector<sample> drawn;    // payloads of the grafic entries, by id

  dataclass() = default;
  dataclass(std::string name, std::filesystem::path path);
};

/// The two process-wide data classes.
extern dataclass DA;
extern dataclass DB;

}  // namespace albimass
