// Catalogue-sized lookups on an installation's grids: opening an
// installation into a record of its own, and looking many stars up at once
// in the class of each (the Monte Carlo is in montecarlo.cpp).
//
// An installation is opened into a record of its own, with a log of its
// own, and moved into a `model`; lookups then read only the model, so
// several installations can serve one process, from any number of threads.
#include "catalogue/estimate.hpp"

#include "base/datafolder.hpp"
#include "base/files.hpp"
#include "catalogue/catalogue.hpp"
#include "catalogue/parallel.hpp"
#include "base/folders.hpp"
#include "base/log.hpp"
#include "model/grid.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace albimass {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The text of a log kept in a memory file.
std::string capturedlog(const logstream& log) {
  std::string text;
  if (log.fd < 0 || ::lseek(log.fd, 0, SEEK_SET) < 0) return text;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(log.fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// The catalogue's view of a class of an open installation: its record with
// the (mass, Teff) nodes, and its six-quantity nodes beside it.
classgrids takeclass(dataclass& opened) {
  classgrids c;
  c.nodes = std::move(opened.nodes);
  c.values = std::move(opened);
  return c;
}

}  // namespace

void lookuprange(const model& m, size_t begin, size_t end, column bprp, column gabs,
                 column prob, choice how, const estimateout& out) {
  if (!out.quantity[2]) {
    classtable<pairnode> table{nodesof(m.da.values, m.da.values.grid),
                               nodesof(m.db.values, m.db.values.grid), classnodes<pairnode>{}};
    lookupslots(table, m.n, begin, end, bprp, gabs, prob, how, out);
    return;
  }
  classtable<sixnode> table{nodesof(m.da.values, m.da.nodes), nodesof(m.db.values, m.db.nodes),
                            classnodes<sixnode>{}};
  lookupslots(table, m.n, begin, end, bprp, gabs, prob, how, out);
}

model openmodel(const std::filesystem::path& folder, int n, bool force, std::string& logtext,
                const std::function<void(const std::string&)>& waiting) {
  logstream log;
  log.fd = -1;  // no memory file: the lines are dropped
  int fd = ::memfd_create("albimass-log", MFD_CLOEXEC);
  if (fd >= 0) {
    log.file = filehandle(fd);
    log.fd = fd;
    log.name = "albimass-log";
  }
  runfolders place = placefolders(folder, std::nullopt, userbasefolders());
  openplan plan;
  plan.topdir = folder;
  plan.data = place.grids;
  plan.grid = n;
  plan.force = force;
  plan.extras = true;
  try {
    makefolders(place);
    model m;
    {
      // Other processes on the same data folder wait meanwhile (datafolder.hpp).
      folderlock held = lockfolder(place.grids, {.log = &log, .waiting = waiting});
      for (const std::string& name : removeorphans(place.grids))
        albimass::log(log, "removed stale temporary file " + name + "\n");
      installation opened = openinstallation(plan, log);
      m.topdir = opened.topdir;
      m.grids = opened.data;
      m.n = opened.grid;
      m.curves = opened.curves;
      m.da = takeclass(opened.DA);
      m.db = takeclass(opened.DB);
    }
    logtext = capturedlog(log);
    return m;
  } catch (...) {
    logtext = capturedlog(log);
    throw;
  }
}

void estimatestars(const model& m, size_t count, column bprp, column gabs, column prob,
                   choice how, const estimateout& out, unsigned threads) {
  bool extras = out.quantity[2] != nullptr;
  parallelfor(count, 1 << 16, threads, [&](size_t begin, size_t end) {
    if (how != choice::both) {
      lookuprange(m, begin, end, bprp, gabs, prob, how, out);
      return;
    }
    for (size_t i = begin; i < end; ++i) {
      starvalues pairs{};
      starvalues v = lookupstar(m, how, 0.0, bprp.at(i), gabs.at(i), extras, &pairs);
      for (size_t q = 0; q < v.size(); ++q)
        if (out.quantity[q]) out.quantity[q][i] = v[q];
      if (out.masserr) out.masserr[i] = halfdiff(pairs[0], pairs[2]);
      if (out.tefferr) out.tefferr[i] = halfdiff(pairs[1], pairs[3]);
    }
  });
}

}  // namespace albimass
