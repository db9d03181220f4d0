// The command line of the program: the parse into the run
// settings with the input and the log opened, the help, the exit statuses,
// and the installation folder of the running executable.
#pragma once

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/options.hpp"
#include "base/settings.hpp"
#include "run/runoptions.hpp"  // the option table

#include <filesystem>
#include <string>
#include <vector>

namespace albimass {

/// What the entry starts with: the settings, and the input and the log they
/// name, opened.
struct startup {
  settings run;
  inputstream inputfile;
  logstream log;
};

/// The installation directory of the running executable: the executable's
/// folder when a data/ folder stands beside it, else PREFIX/share/albimass
/// for an executable in PREFIX/bin.
std::filesystem::path findtopdir();

/// Parses a command line (words[0] is the program path) into settings whose
/// folders are placed by placefolders (the data folder of a build tree
/// defaults to `topdir`/data), opening the input and the log
/// (which reports timed sections with --perf). Throws UsageException on a
/// parse error.
startup parseargs(const std::vector<std::string>& words, const std::filesystem::path& topdir);

/// The program name as usage and help show it: the last component of the
/// program path, "albimass" for an empty command line.
std::string progname(const std::vector<std::string>& commandline);

/// The usage lines for the program name and the terminal width.
std::string usagetext(const std::string& prog);

/// The help text for the program name and the terminal width.
std::string helptext(const std::string& prog);

/// The program's exit statuses.
enum exitstatus : int {
  exitnormal = 0,   // a normal end, the help
  exitfailure = 1,  // a missing column, an unreadable input line and any other failure
  exitusage = 2,    // a usage error, a failed start check
};

}  // namespace albimass
