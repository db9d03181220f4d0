// Helpers shared by the tests: temporary folders, private installations of
// the program with hand-made grid files, and running the real executable.
#pragma once

#include "base/log.hpp"
#include "model/nodegrid.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace albimass::testkit {

/// A fresh folder below the system's temporary folder, removed at scope end.
struct tempdir {
  std::filesystem::path path;
  tempdir();
  ~tempdir();
  tempdir(const tempdir&) = delete;
  tempdir& operator=(const tempdir&) = delete;
};

std::string readfile(const std::filesystem::path& file);
void writefile(const std::filesystem::path& file, const std::string& text);

/// Node values of a hand-made grid: (mass, Teff) of node (i, j).
using nodefunction = std::function<std::pair<double, double>(int i, int j)>;

/// Writes a grid file: the rectangle lines, then n*n "%f;%f" node lines;
/// its folder then records the curves of the installation above it (TOP for
/// TOP/data/DA.grid) as those its grids were built from.
void writegrid(const std::filesystem::path& file, const rectclass& rect, int n,
               const nodefunction& node);

/// A private installation: a copy of the built albimass executable beside a
/// data/ folder with DA/ and DB/ (and the web pages of the source data/).
struct installation {
  tempdir dir;
  std::filesystem::path exe;   // dir/albimass
  std::filesystem::path data;  // dir/data
};

/// Makes an installation; with `grids`, writes DA.grid and DB.grid of size
/// n over the rectangle (-1, 1.5) x (10, 15) with mass = 0.5 + 0.01*i and
/// Teff = 10000 + 100*j for DA, mass = 1.0 + 0.01*i, Teff = 20000 + 100*j for DB.
void makeinstall(installation& inst, bool grids = true, int n = 5);

struct runresult {
  int status = -1;
  std::string out;
  std::string err;
};

/// Starts a program with its standard streams on the named files (output
/// and error truncated, or appended with `append`) and the complete
/// environment `env` ("NAME=value" entries); returns its process id
/// without waiting.
int startprogram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& in, const std::string& out, const std::string& err,
                 bool append = false);

/// Runs a program with `input` on its standard input and extra environment
/// entries ("NAME=value"); waits for it and collects both outputs.
runresult runprogram(const std::vector<std::string>& argv, const std::string& input = {},
                     const std::vector<std::string>& env = {});

/// The log lines of a run without their time stamps.
std::vector<std::string> logmessages(const std::string& log);

/// A log of one test, in a file of a temporary folder of its own, closed at
/// scope end. Hold one as a fixture member so it outlives TearDown.
struct settingslog {
  tempdir dir;
  std::filesystem::path logfile = dir.path / "log";
  logstream log;  // the test's own, for what takes a log by hand
  settingslog();
  ~settingslog();
  settingslog(const settingslog&) = delete;
  settingslog& operator=(const settingslog&) = delete;
  /// The log lines so far, without their time stamps.
  std::vector<std::string> messages() const;
  /// Whether one of the log lines so far is exactly `line`.
  bool logged(const std::string& line) const;
};

/// The exit status of a child from its wait status: 128 + the signal number
/// when a signal ended it, as shells report it.
int exitstatus(int waitstatus);

/// The environment of this process without the variables in `names`, as
/// "NAME=value" entries for startprogram.
std::vector<std::string> environmentwithout(const std::vector<std::string>& names);

/// A started child process, killed and reaped at scope end if still running.
struct childprocess {
  int pid = -1;
  childprocess() = default;
  explicit childprocess(int started) : pid(started) {}
  ~childprocess();
  childprocess(const childprocess&) = delete;
  childprocess& operator=(const childprocess&) = delete;
  /// Takes over `started` (a running child is killed first).
  childprocess& operator=(int started);
  /// Whether a child is held (started and not yet reaped).
  bool running() const { return pid > 0; }
  /// Its exit status (see exitstatus), or no value when it still runs after
  /// `seconds`; it is looked at once at least, so 0 only polls.
  std::optional<int> wait(double seconds);
  /// Sends `sig`, waits for the end and gives the exit status.
  int stop(int sig);
};

/// A second local account, made for the test (useradd, as root) and
/// removed at scope end; `uid` is none, with `why`, when none can be made.
struct otheraccount {
  std::string name;
  std::optional<unsigned> uid;
  std::string why;
  otheraccount();
  ~otheraccount();
  otheraccount(const otheraccount&) = delete;
  otheraccount& operator=(const otheraccount&) = delete;
};

}  // namespace albimass::testkit
