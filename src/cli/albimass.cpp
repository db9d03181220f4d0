// The program's entry: parse the command line, then the main role's steps
// (PID file, start checks, grids, one run mode). Grid workers are threads of
// the grid builder, so every process started by a user takes the main role.
//
// Exit statuses (exitstatus in util.hpp): 0 for a normal end, a failed
// start check, the help and a missing input column; 1 for an unreadable
// input line and any other failure; 2 for a usage error.
#include "model/grid.hpp"
#include "samples/loop.hpp"
#include "show/show.hpp"
#include "util.hpp"
#include "web/webserver.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace albimass {

namespace {

void printout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void refuse(const std::string& message) {
  log(message);
  printout(helptext(progname()));
  std::exit(exitnormal);
}

bool isdirectory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

/// Writes the process id to /var/run/albimass.pid; every failure is ignored.
void pidfile() {
#ifdef __linux__
  if (std::FILE* f = std::fopen("/var/run/albimass.pid", "w")) {
    std::fprintf(f, "%ld", static_cast<long>(::getpid()));
    std::fclose(f);
  }
#endif
}

/// Logs the start lines and runs the start checks; a failed check logs its
/// line, prints the help and ends the program with status 0.
void checkargs() {
  std::string line;
  for (const std::string& word : args.commandline) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  log("starting " + line + "\n");
  log("input is " + (args.inputfile.isstdin ? std::string("<stdin>") : args.inputfile.name) +
      "\n");
  bool tostdout = !args.output || args.output->empty();
  log("output is " + (tostdout ? std::string("<stdout>") : *args.output) + "\n");
  log("error is " + (args.log.name.empty() ? std::string("<stderr>") : args.log.name) + "\n");
  if (args.separator == "\\t") args.separator = "\t";
  if (!isdirectory(args.data)) refuse("wrong data directory option\n");
  if (!isdirectory(topdir / "data" / "DA") || !isdirectory(topdir / "data" / "DB"))
    refuse("missing directory for DA and/or DB\n");
  if (args.format == "bin" && tostdout) refuse("cannot write binary to stdout\n");
  // Values without a sound meaning, refused like the checks above.
  if (args.grid < 1) refuse("grid size must be at least 1\n");
  if (std::optional<std::string> mark = emptymark(args)) refuse(*mark + " must not be empty\n");
  if (std::optional<std::string> clash = markclash(args)) refuse(*clash + "\n");
  // The loop empties the output when it starts: on the input itself that
  // would lose the catalogue before a line of it is read.
  if (args.exec && !tostdout && samefile(args.inputfile.fd, *args.output)) {
    log("output file is the input file\n");
    std::exit(exitusage);
  }
}

/// Removes the temporary files that builds and uploads stopped midway left
/// in the data directory; those of a run going on now are too recent.
void removeleftovers() {
  using enum atomicfile::naming;
  std::vector<std::pair<std::string, atomicfile::naming>> targets;
  for (const char* name : {"DA", "DB"}) {
    targets.emplace_back(std::string(name) + ".grid", suffix);
    targets.emplace_back(std::string(name) + ".debug", suffix);
    targets.emplace_back("bigindex" + std::string(name) + ".trace", suffix);
  }
  for (const char* name : {"input.csv", "output.csv", "figure.html"})
    targets.emplace_back(name, unique);
  for (const std::string& name : removestale(args.data, targets, 60.0))
    log("removed stale temporary file " + name + "\n");
}

/// The main role; returns the exit status.
int mainproc() {
  pidfile();  // before the checks: a failed check still leaves the id behind
  checkargs();
  removeleftovers();
  initgrids();  // builds missing grids, then loads both
  if (!args.exec) {
    runweb();
    return exitnormal;
  }
  std::vector<sample> kept;
  try {
    kept = mainloop();
  } catch (const ColumnsException& e) {
    log(std::string(e.what()) + "\n");
    return exitnormal;
  } catch (const InputException& e) {
    log(std::string(e.what()) + "\n");
    return exitfailure;
  } catch (const OutputException& e) {
    log(std::string(e.what()) + "\n");
    return exitfailure;
  }
  if (args.show) {
    showwindows(kept);
    windowloop();  // returns when the user has closed every window
  }
  return exitnormal;
}

}  // namespace albimass

int main(int argc, char** argv) {
  using namespace albimass;
  // A reader that goes away must give a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  topdir = findtopdir();
  std::vector<std::string> words(argv, argv + argc);
  try {
    args = parseargs(words);
  } catch (const UsageException& e) {
    std::string prog = progname(words);
    std::string text = usagetext(prog) + prog + ": error: " + e.what() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return exitusage;
  }
  if (args.help) {
    printout(helptext(progname()));
    return exitnormal;
  }
  DA = dataclass("DA", topdir / "data" / "DA");
  DB = dataclass("DB", topdir / "data" / "DB");
  try {
    return mainproc();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", progname().c_str(), e.what());
    return exitfailure;
  }
}
