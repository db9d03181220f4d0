// The command line: its words parsed against the option table of the run
// (run/runoptions.cpp), the input and the log opened, the help made from
// the same table.
#include "cli/commandline.hpp"

#include "base/numbers.hpp"
#include "samples/formats.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

namespace albimass {

namespace {

// Gives, for example, "[Errno 2] No such file or directory: 'in.csv'" for ENOENT. The name stands
// between quotes as it came, with nothing escaped.
std::string errnotext(int err, const std::string& name) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + name + "'";
}

}  // namespace

// ---- installation directory ----------------------------------------------

std::filesystem::path findtopdir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable link the executable is taken to stand in the current folder, so the search
  // below goes on from there.
  if (ec) exe = std::filesystem::current_path() / "albimass";
  std::filesystem::path dir = exe.parent_path();
  // Tested before the "bin" rule, so a data folder beside the executable wins even when its folder
  // is called bin. With `ec` a missing folder counts as false and doesn't throw.
  if (std::filesystem::is_directory(dir / "data", ec)) return dir;
  // /usr/bin/albimass gives /usr/share/albimass. The folder isn't checked here; checkargs refuses
  // later if the class folders are missing from it.
  if (dir.filename() == "bin") return dir.parent_path() / "share" / "albimass";
  return dir;
}

// ---- parse ----------------------------------------------------------------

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

startup parseargs(const std::vector<std::string>& words, const std::filesystem::path& topdir) {
  startup start;
  settings& s = start.run;
  s.commandline = words;
  s.data = (topdir / "data").string();
  // An empty command line has no program name to skip, and begin() + 1 would then lie past the
  // end.
  std::vector<std::string> rest(words.begin() + (words.empty() ? 0 : 1), words.end());
  parsedline line = parseoptions(optiontable(), rest, 1);
  applyoptions(optiontable(), line, s);
  if (s.gaia) gaiapreset(s, line);
  bool formatgiven = std::any_of(line.options.begin(), line.options.end(), [](const givenoption& o) {
    return o.longname == "csv" || o.longname == "bin";
  });
  // Both format steps need to know whether --csv or --bin was really typed, which is why the given
  // options are searched above.
  s.fits = fitsoutput(s, formatgiven);
  tableoutput(s, formatgiven);
  if (line.help || s.version) {
    s.help = line.help;  // a named input or log is not opened for the help
    return start;
  }
  // The folders follow the installation's kind and whether -d was given.
  bool datagiven = std::any_of(line.options.begin(), line.options.end(),
                               [](const givenoption& o) { return o.longname == "data"; });
  // `s.data` holds a default from the start, so it can't tell whether -d was given; the parsed
  // options can.
  s.folders = placefolders(topdir, datagiven ? std::optional<std::filesystem::path>(s.data)
                                             : std::nullopt,
                           userbasefolders());
  // From here on `s.data` is the placed grid folder, which may differ from the default set above.
  s.data = s.folders.grids.string();
  if (!line.positionals.empty()) {
    const std::string& name = line.positionals[0];
    try {
      start.inputfile = openinput(name, true);
    } catch (const std::system_error& e) {
      // Rethrown as a usage error, so that main prints the usage and ends with status 2, not with
      // the 1 of other failures.
      throw UsageException("argument inputfile: can't open '" + name +
                           "': " + errnotext(e.code().value(), name));
    }
  }
  start.log.perf = s.perf;
  if (s.logfile) {
    try {
      start.log.file = openlogfile(*s.logfile);
    } catch (const std::system_error& e) {
      throw UsageException("argument -l/--log: can't open '" + *s.logfile +
                           "': " + errnotext(e.code().value(), *s.logfile) +
                           (e.code().value() == ENXIO ? " (a FIFO that no process reads)" : ""));
    }
    start.log.fd = start.log.file.fd;
    // Without a log file the name stays empty, which checkargs reports as <stderr>.
    start.log.name = *s.logfile;
  }
  return start;
}

}  // namespace albimass
