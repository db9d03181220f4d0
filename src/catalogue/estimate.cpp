// Catalogue-sized lookups on an installation's grids: opening an
// installation into a record of its own, and looking many stars up at once
// in the class of each (the Monte Carlo is in montecarlo.cpp).
//
// The grid builder and loader work on the process-wide settings and data
// classes, so opening an installation borrows them for the time of the call,
// under one lock, and moves the loaded grids out into a `model`; lookups then
// read only the model, so several installations can serve one process.
#include "catalogue/estimate.hpp"

#include "base/datafolder.hpp"
#include "base/files.hpp"
#include "catalogue/catalogue.hpp"
#include "catalogue/parallel.hpp"
#include "model/grid.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace albimass {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Borrows the process-wide settings, installation folder and data classes
// for one opening and gives them back as they were.
struct borrowedglobals {
  startsettings saved;
  std::filesystem::path savedtop;
  std::unique_lock<std::mutex> hold;

  explicit borrowedglobals(std::mutex& lock) : hold(lock) {
    saved = std::move(args);
    savedtop = topdir;
    args = startsettings();
  }
  borrowedglobals(const borrowedglobals&) = delete;
  borrowedglobals& operator=(const borrowedglobals&) = delete;
  ~borrowedglobals() {
    DA = dataclass();
    DB = dataclass();
    args = std::move(saved);
    topdir = savedtop;
  }
};

// The log in a memory file for the time of an opening.
std::string capturedlog() {
  std::string text;
  if (args.log.name.empty()) return text;
  if (::lseek(args.log.fd, 0, SEEK_SET) < 0) return text;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(args.log.fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

dataclass nodeclass(const dataclass& like, std::vector<std::pair<double, double>> nodes) {
  dataclass data(like.name, like.path);
  data.rect = like.rect;
  data.dx = like.dx;
  data.dy = like.dy;
  data.grid = std::move(nodes);
  return data;
}

classgrids takeclass(dataclass& loaded, const extragrid& extras) {
  classgrids c;
  const std::vector<std::pair<double, double>>& grid = loaded.grid;
  c.nodes.reserve(grid.size());
  for (size_t k = 0; k < grid.size(); ++k) {
    extravalues q = k < extras.nodes.size() ? extras.nodes[k] : extravalues{nan, nan, nan, nan};
    c.nodes.push_back({grid[k].first, grid[k].second, q[0], q[1], q[2], q[3]});
  }
  c.values = nodeclass(loaded, std::move(loaded.grid));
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

model openmodel(const std::filesystem::path& folder, int n, bool force, std::string& logtext) {
  static std::mutex lock;
  std::error_code ec;
  std::filesystem::path datadir = folder / "data";
  if (!std::filesystem::is_directory(datadir / "DA", ec) ||
      !std::filesystem::is_directory(datadir / "DB", ec))
    throw std::runtime_error("no albimass installation in " + folder.string() +
                             ": data/DA and data/DB are missing");
  if (n < 1) throw std::runtime_error("grid size must be at least 1");
  borrowedglobals borrowed(lock);
  int fd = ::memfd_create("albimass-log", MFD_CLOEXEC);
  if (fd >= 0) {
    args.log.file = filehandle(fd);
    args.log.fd = fd;
    args.log.name = "albimass-log";
  }
  runfolders place = placefolders(folder, std::nullopt, userbasefolders());
  makefolders(place);
  args.folders = place;
  args.data = place.grids.string();
  args.grid = n;
  args.force = force;
  topdir = folder;
  DA = dataclass("DA", datadir / "DA");
  DB = dataclass("DB", datadir / "DB");
  model m;
  m.topdir = folder;
  m.grids = place.grids;
  m.n = n;
  try {
    // Other processes on the same data folder wait meanwhile (datafolder.hpp).
    folderlock held = lockfolder(place.grids);
    for (const std::string& name : removeorphans(place.grids))
      log("removed stale temporary file " + name + "\n");
    initgrids();
    extragrid daextras = initextras(DA, place.grids, n, force);
    extragrid dbextras = initextras(DB, place.grids, n, force);
    m.da = takeclass(DA, daextras);
    m.db = takeclass(DB, dbextras);
  } catch (...) {
    logtext = capturedlog();
    throw;
  }
  logtext = capturedlog();
  return m;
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
