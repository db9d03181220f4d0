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
#include "samples/chunks.hpp"
#include "samples/dust.hpp"
#include "samples/fitswrite.hpp"
#include "samples/formats.hpp"
#include "show/show.hpp"
#include "web/webpages.hpp"
#include "web/webserver.hpp"

#include "families/families.hpp"  // the model tools: a family's curves from its tracks

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <sstream>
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

/// Logs the start lines and runs the start checks, with the separator's
/// "\t" read as a tab; a failed check logs its line, prints the help and
/// ends the program with status 2.
void checkargs(settings& run, const inputstream& input, const logstream& to,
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
  run.separator = separatortext(run.separator);
  try {
    makefolders(run.folders);  // the user's own folders of an installed tree
  } catch (const std::filesystem::filesystem_error& e) {
    log(to, std::string(e.what()) + "\n");
  }
  if (!isdirectory(run.data)) refuse(run, to, "wrong data directory option\n");
  if (!isdirectory(top / "data" / "DA") || !isdirectory(top / "data" / "DB"))
    refuse(run, to, "missing directory for DA and/or DB\n");
  if (run.format == "bin" && tostdout) refuse(run, to, "cannot write binary to stdout\n");
  if (run.fits && run.format == "bin") refuse(run, to, "--fits and --bin exclude each other\n");
  if (run.fits && tostdout) refuse(run, to, "cannot write FITS to stdout\n");
  // Values without a sound meaning, refused like the checks above.
  if (run.grid < 1) refuse(run, to, "grid size must be at least 1\n");
  if (std::optional<std::string> mark = emptymark(run))
    refuse(run, to, *mark + " must not be empty\n");
  if (std::optional<std::string> clash = markclash(run)) refuse(run, to, *clash + "\n");
  // The loop empties the output when it starts: on the input itself that
  // would lose the catalogue before a line of it is read.
  if (run.exec && !tostdout && samefile(input.fd, *run.output)) {
    log(to, "output file is the input file\n");
    std::exit(exitusage);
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

/// How the run settings open the installation in `top`.
openplan openplanof(const settings& run, const std::filesystem::path& top) {
  openplan plan;
  plan.topdir = top;
  plan.data = run.data;
  plan.grid = run.grid;
  plan.force = run.force;
  plan.debug = run.debug;
  plan.extras = !run.ebv.empty() && run.exec;  // dereddening reads each node's log g
  return plan;
}

/// A file removed at scope end, if it was named.
struct removedatend {
  std::string name;
  removedatend() = default;
  removedatend(const removedatend&) = delete;
  removedatend& operator=(const removedatend&) = delete;
  ~removedatend() {
    if (!name.empty()) ::unlink(name.c_str());
  }
};

/// The families the web tool offers (those whose tracks the installation
/// in `top` holds; none without a models folder or when it cannot be read,
/// which is logged to `to`), made as `albimass-models tracks` makes them.
familymaker webfamilies(const std::filesystem::path& top, const logstream& to) {
  familymaker maker;
  std::error_code ec;
  if (std::filesystem::is_directory(top / "data" / "models", ec)) {
    try {
      for (const familysummary& s : summarise(top / "data" / "models"))
        if (s.available) maker.names.push_back(s.f->name);
    } catch (const std::exception& e) {  // the shipped curves still serve
      log(to, "no model family but the shipped one: " + std::string(e.what()) + "\n");
    }
  }
  maker.make = [](const std::string& name, const std::string& passbands,
                  const std::filesystem::path& models, const std::filesystem::path& out,
                  const logstream& to) {
    std::ostringstream said;
    writefamily(name, namedpassband(passbands).value_or(passband::edr3), models, out, 300,
                said);
    if (!said.str().empty()) log(to, said.str());
  };
  maker.folder = [](const std::string& name, const std::string& passbands) {
    return cachedfamilyname(name, namedpassband(passbands).value_or(passband::edr3));
  };
  return maker;
}

/// The main role; returns the exit status.
int mainproc(startup& start, const std::filesystem::path& top) {
  settings& run = start.run;
  pidfile();  // before the checks: a failed check still leaves the id behind
  checkargs(run, start.inputfile, start.log, top);
  const logstream& to = start.log;
  const installation opened = [&] {
    // Other processes on the same data folder wait meanwhile (datafolder.hpp).
    folderlock held = lockfolder(run.data);
    removeleftovers(run, to);
    return openinstallation(openplanof(run, top), to);  // builds missing grids, then loads both
  }();
  lookupgrids grids{opened.DA, opened.DB, opened.grid};
  std::optional<extinctiontables> tables;
  std::optional<dustgrids> dust;
  if (!run.ebv.empty() && run.exec) {
    try {
      tables.emplace(loadextinction(top / "data" / "extinction", curvepassbands(top / "data")));
      dust.emplace(dustgrids{&*tables, sliceat(*tables, run.rv)});
      grids.dust = &*dust;
    } catch (const std::exception& e) {  // no tables, --rv out of range: nothing computed
      log(to, "--ebv: " + std::string(e.what()) + "\n");
      return exitfailure;
    }
  }
  if (!run.exec) {
    if (!start.inputfile.isstdin) {
      log(to, "input file " + logtext(start.inputfile.name) +
                  " is not used in web mode: to compute it, give -e (" +
                  progname(run.commandline) + " -e " + logtext(start.inputfile.name) + ")\n");
    }
    familymaker offered = webfamilies(top, to);
    runweb(run, to, grids, top, offered);
    return exitnormal;
  }
  std::vector<sample> kept;
  std::string header;  // names the fields of the diagrams' hover texts
  try {
    // A named file may be compressed, or a FITS table: it then reads as CSV text.
    if (std::optional<std::string> what = openformat(start.inputfile, run)) log(to, *what + "\n");
  } catch (const std::runtime_error& e) {
    log(to, std::string(e.what()) + "\n");
    return exitfailure;
  }
  // FITS results: the loop writes its CSV beside the output, which then
  // becomes the table.
  settings loop = run;
  removedatend part;
  if (run.fits) {
    part.name = *run.output + ".csv.part";
    loop.output = part.name;
  }
  try {
    kept = mainloop({loop, start.inputfile, grids, to, &header});
    if (run.fits) {
      writefits(part.name, *run.output, run);
      log(to, "results written as a FITS table to " + *run.output + "\n");
    }
  } catch (const ColumnsException& e) {
    log(to, std::string(e.what()) + "\n");
    if (!e.detail.empty()) log(to, e.detail + "\n");
    return exitfailure;
  } catch (const InputException& e) {
    log(to, std::string(e.what()) + "\n");
    return exitfailure;
  } catch (const OutputException& e) {
    log(to, std::string(e.what()) + "\n");
    return exitfailure;
  } catch (const std::runtime_error& e) {
    if (!run.fits) throw;
    log(to, std::string(e.what()) + "\n");  // the FITS table could not be written
    return exitfailure;
  }
  if (run.show) {
    classdiagrams views(opened.DA, opened.DB, opened.grid);
    views.fields = fieldsof(header, run.separator);
    showwindows(kept, views);
    windowloop(to);  // returns when the user has closed every window
  }
  return exitnormal;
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
