// The program's entry: parse the command line, then the main role's steps
// (PID file, start checks, grids, one run mode). Grid workers are threads of
// the grid builder, so every process started by a user takes the main role.
//
// Exit statuses (exitstatus in cli/commandline.hpp): 0 for a normal end and
// the help; 1 for a missing input column, an unreadable input line and any
// other failure; 2 for a usage error and a failed start check.
#include "base/datafolder.hpp"
#include "base/version.hpp"
#include "cli/commandline.hpp"
#include "model/installation.hpp"
#include "run/familyset.hpp"
#include "model/fingerprint.hpp"
#include "run/run.hpp"
#include "show/show.hpp"
#include "web/webpages.hpp"
#include "web/webserver.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <variant>
#include <set>
#include <string>
#include <vector>

namespace albimass {

namespace {

void printout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

/// Logs a failed start check, prints the help and ends with status 2.
[[noreturn]] void refuse(const settings& run, const logstream& to, const std::string& message) {
  log(to, message);
  printout(helptext(progname(run.commandline)));
  // Again after the help, where a reader of the terminal looks last.
  log(to, message);
  std::exit(exitusage);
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

/// Ends the program with status 2 when the log would be written into the
/// input or the output file, or standard output, holding the results, is
/// the input ("> in.csv", ">> in.csv", "1<> in.csv": the loop would
/// overwrite it or read its own results without end): checked before the
/// start lines, which would already land there, and before a failed check
/// prints the help. The refusal goes to the log unless that is the input,
/// else to standard error unless that is the input too.
void checkoverlap(const settings& run, const inputstream& input, const logstream& to) {
  if (!run.exec) return;
  bool tostdout = !run.output || run.output->empty();
  std::string clash;
  if (samefile(to.fd, input.fd)) clash = "log file is the input file\n";
  else if (tostdout ? samefile(to.fd, 1) : samefile(to.fd, *run.output))
    clash = "log file is the output file\n";
  else if (tostdout && samefile(1, input.fd)) clash = "output file is the input file\n";
  if (clash.empty()) return;
  logstream standarderror;
  const logstream& told = samefile(to.fd, input.fd) ? standarderror : to;
  if (!samefile(told.fd, input.fd)) log(told, clash);
  std::exit(exitusage);
}

/// Logs the start lines and runs the start checks of the installation's
/// folders; a failed check logs its line, prints the help and ends the
/// program with status 2. The checks of the settings are the run's.
void checkargs(const settings& run, const inputstream& input, const logstream& to,
               const std::filesystem::path& top) {
  checkoverlap(run, input, to);
  std::string line;
  for (const std::string& word : run.commandline) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  log(to, "starting " + line + "\n");
  log(to, "input is " + (input.isstdin ? std::string("<stdin>") : input.name) + "\n");
  bool tostdout = !run.output || run.output->empty();
  log(to, "output is " + (tostdout ? std::string("<stdout>") : *run.output) + "\n");
  log(to, "error is " + (to.name.empty() ? std::string("<stderr>") : to.name) + "\n");
  try {
    makefolders(run.folders);  // the user's own folders of an installed tree
  } catch (const foreignerror& e) {
    log(to, std::string(e.what()) + "\n");
    std::exit(exitfailure);
  } catch (const std::filesystem::filesystem_error& e) {
    log(to, std::string(e.what()) + "\n");
  }
  if (!isdirectory(run.data)) refuse(run, to, "wrong data directory option\n");
  if (!isdirectory(top / "data" / "DA") || !isdirectory(top / "data" / "DB"))
    refuse(run, to, "missing directory for DA and/or DB\n");
}

/// The exit status of a refused or failed run, its line logged: a refusal
/// of the settings prints the help too and ends the program with status 2.
int refusedstatus(const settings& run, const logstream& to, const refusal& refused) {
  switch (refused.kind) {
    case refusalkind::output:
    case refusalkind::grid:
    case refusalkind::emptymark:
    case refusalkind::markclash:
      refuse(run, to, refused.text + "\n");
    case refusalkind::samefile:
      log(to, refused.text + "\n");
      return exitusage;
    case refusalkind::rvrange:
    case refusalkind::extinction:  // no tables: nothing computed
      log(to, "--ebv: " + refused.text + "\n");
      return exitfailure;
    case refusalkind::family:
    case refusalkind::installation:  // as any other failure of the program
      std::fprintf(stderr, "%s: %s\n", progname(run.commandline).c_str(),
                   escapetext(refused.text).c_str());
      return exitfailure;
    case refusalkind::columns:
      log(to, refused.text + "\n");
      if (!refused.subject.empty()) log(to, refused.subject + "\n");
      return exitfailure;
    default:
      log(to, refused.text + "\n");
      return exitfailure;
  }
}

/// Removes the temporary files that stopped builds and uploads of this
/// program left in the folders the run writes (see removeorphans); with
/// the data folder's lock held.
void removeleftovers(const settings& run, const logstream& to) {
  std::set<std::filesystem::path> folders = {run.data, run.folders.exchange, run.folders.pages};
  for (const std::filesystem::path& folder : folders)
    for (const std::string& name : removeorphans(folder))
      log(to, "removed stale temporary file " + name + "\n");
}

/// How the run settings open the installation in `top`, with each node's
/// log g when `extras`.
openplan openplanof(const settings& run, const std::filesystem::path& top, bool extras) {
  openplan plan;
  plan.topdir = top;
  plan.data = run.data;
  plan.grid = run.grid;
  plan.force = run.force;
  plan.debug = run.debug;
  plan.extras = extras;
  return plan;
}

/// The installation a run of `run` looks samples up in: the family
/// `name`'s from `families` (made and cached as the web tool makes it; none
/// when no family is asked for), or
/// ("" or the shipped family) the shipped curves in `top` with grids in the
/// data folder, kept in `opened`. A data folder that holds a family's own
/// curves is refused for the shipped ones: its grids are those curves'.
const installation& openclasses(const settings& run, const std::filesystem::path& top,
                                const std::string& name, bool extras, familyset* families,
                                std::optional<installation>& opened, const logstream& to) {
  std::filesystem::path data = run.data;
  {
    // Other processes on the same data folder wait meanwhile (datafolder.hpp).
    folderlock held = lockfolder(data, {.wait = run.waitlock, .log = &to});
    removeleftovers(run, to);
    if (families)
      if (const installation* family = familyinstallation(*families, name, extras, to))
        return *family;
    std::string other = curvesfamily(data);
    std::error_code ec;
    if (!other.empty() && std::filesystem::is_directory(data / "DA", ec) &&
        !std::filesystem::equivalent(data, top / "data", ec))
      throw std::runtime_error(data.string() + " holds the curves of " + other +
                               ", and -d names only where grids go: give --family " + other +
                               " to use them");
    // Builds missing grids, then loads both.
    return opened.emplace(openinstallation(openplanof(run, top, extras), to));
  }
}

/// The main role; returns the exit status.
int mainproc(startup& start, const std::filesystem::path& top) {
  const settings& run = start.run;
  pidfile();  // before the checks: a failed check still leaves the id behind
  checkargs(run, start.inputfile, start.log, top);
  const logstream& to = start.log;
  if (!run.exec && !run.family.empty())
    refuse(run, to, "--family is for -e: the web tool's start page chooses the family\n");
  // The families, read from the tracks only when one is asked for.
  std::optional<familyset> families;
  std::optional<installation> opened;
  const installation* used = nullptr;
  std::optional<extinctiontables> tables;
  installations from{
      [&](const std::string& name, bool extras) {
        if (!name.empty() && !families) {
          families.emplace(run, top, to);
          families->composites = true;
          families->force = run.force;
          families->debug = run.debug;
        }
        used = &openclasses(run, top, name, extras, families ? &*families : nullptr, opened, to);
        return lookupgrids{used->DA, used->DB, used->grid};
      },
      [&]() -> const extinctiontables& {
        return tables.emplace(
            loadextinction(top / "data" / "extinction", curvepassbands(top / "data")));
      },
      to, false, top};
  std::variant<runplan, refusal> prepared =
      preparerun(run, run.exec ? &start.inputfile : nullptr, from);
  if (const refusal* refused = std::get_if<refusal>(&prepared))
    return refusedstatus(run, to, *refused);
  runplan& plan = std::get<runplan>(prepared);
  plan.model = {used->family, shortfingerprint(used->curves)};
  if (!run.exec) {
    if (!start.inputfile.isstdin) {
      log(to, "input file " + logtext(start.inputfile.name) +
                  " is not used in web mode: to compute it, give -e (" +
                  progname(run.commandline) + " -e " + logtext(start.inputfile.name) + ")\n");
    }
    familyset offered(run, top, to);
    runweb(plan.rules, to, *plan.classes, top, offered);
    return exitnormal;
  }
  runoutcome outcome;
  try {
    outcome = executerun(plan);
  } catch (const std::runtime_error& e) {
    if (!run.fits && !run.ecsv && !run.votable) throw;
    log(to, std::string(e.what()) + "\n");  // the table could not be made
    return exitfailure;
  }
  if (outcome.failure) return refusedstatus(run, to, *outcome.failure);
  if (outcome.table) {
    const char* kind = run.ecsv ? "an ECSV table" : run.votable ? "a VOTable" : "a FITS table";
    log(to, std::string("results written as ") + kind + " to " + *outcome.table + "\n");
  }
  int status = exitnormal;
  if (run.show || !run.figure.empty()) {
    classdiagrams views(used->DA, used->DB, used->grid);
    views.fields = fieldsof(outcome.header, plan.rules.separator);
    showwindows(outcome.loop.kept, views);
    if (!run.figure.empty() && !savefigures(views, run.figure, !run.show, to))
      status = exitfailure;
    if (run.show) windowloop(views, to);  // returns when the user has closed every window
  }
  return status;
}

}  // namespace albimass

int main(int argc, char** argv) {
  using namespace albimass;
  // A reader that goes away must give a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor a file size limit (ulimit -f): the write fails with EFBIG and takes
  // the way of a full disk, in the loop and in the web server alike.
  std::signal(SIGXFSZ, SIG_IGN);
  std::filesystem::path top = findtopdir();
  std::vector<std::string> words(argv, argv + argc);
  startup start;
  try {
    start = parseargs(words, top);
  } catch (const UsageException& e) {
    std::string prog = progname(words);
    std::string text = usagetext(prog) + prog + ": error: " + escapetext(e.what()) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return exitusage;
  }
  if (start.run.help) {
    printout(helptext(progname(words)));
    return exitnormal;
  }
  if (start.run.version) {
    printout(progname(words) + " " + std::string(albimassversion) + "\n");
    return exitnormal;
  }
  try {
    return mainproc(start, top);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", progname(words).c_str(), escapetext(e.what()).c_str());
    return exitfailure;
  }
}
