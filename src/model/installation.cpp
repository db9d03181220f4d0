// Opening an installation: the one way from a folder of curve files to the
// read-only record that serves lookups.
//
// The grids are built when a file is missing, unusable for the grid size, or
// a rebuild is forced; every later open only loads them and reads no curve
// file. A check of both files comes first, so the log tells what is rebuilt
// and why before any build starts. A file is then loaded whole and of the
// size asked or not at all: when it changed under the open since its check,
// it is rebuilt once more rather than used. A class just built is not read
// back: its record already holds the values as its file gives them. The extra grid of the Python
// package follows the mass grid's rules and is also rebuilt when it is older
// than the mass grid, since a rebuilt mass grid means the curves may have
// changed; a fresh build writes it in the same pass as the mass grid.
#include "model/installation.hpp"

#include "model/fingerprint.hpp"
#include "model/grid.hpp"
#include "base/log.hpp"

#include <cmath>
#include <stdexcept>
#include <system_error>

namespace albimass {

namespace {

// Whether some cell of the n x n grid has a value at all four corners: the
// lookup gives 0.0 in every other cell.
bool valuedcell(const std::vector<std::pair<double, double>>& grid, size_t n) {
  if (n < 2 || grid.size() < n * n) return false;
  auto valued = [&](size_t i, size_t j) { return grid[nodeindex(n, i, j)].first != 0.0; };
  for (size_t i = 0; i + 1 < n; ++i)
    for (size_t j = 0; j + 1 < n; ++j)
      if (valued(i, j) && valued(i, j + 1) && valued(i + 1, j) && valued(i + 1, j + 1))
        return true;
  return false;
}

buildplan planfor(const installation& inst, const openplan& plan) {
  buildplan build;
  build.datadir = inst.data;
  build.grid = inst.grid;
  build.debug = plan.debug;
  build.extrafile = plan.extras;
  build.workers = plan.workers;
  return build;
}

// Loads the mass grid of a class into it, with its steps; false (and the
// log line in `why`) when the file cannot serve.
bool takegrid(dataclass& data, const installation& inst, std::string& why) {
  auto loaded = loadgrid(data.name, inst.data, inst.grid, why);
  if (!loaded) return false;
  // The values a build left in memory go first: both are never needed at once.
  data.grid.clear();
  data.grid.shrink_to_fit();
  data.rect = loaded->rect;
  data.grid = std::move(loaded->nodes);
  const nodegrid nodes = makenodegrid(data.rect, static_cast<size_t>(inst.grid));
  data.dx = nodes.dx;
  data.dy = nodes.dy;
  return true;
}

// Builds both mass grids when forced or when a file cannot serve, then loads
// both (with the extra grids, when asked for, in the same pass).
void initgrids(installation& inst, const openplan& plan, const curvesrecord& recorded,
               const std::string& signature, const logstream& log) {
  if (plan.force) albimass::log(log, "forced reindexing option\n");
  bool build = plan.force;
  if (!build) {
    for (const dataclass* data : {&inst.DA, &inst.DB}) {
      std::error_code ec;
      std::string why;
      if (!std::filesystem::is_regular_file(inst.data / (data->name + ".grid"), ec)) {
        build = true;
      } else if (!loadgrid(data->name, inst.data, inst.grid, why)) {
        albimass::log(log, why + "\n");
        build = true;
      }
    }
  }
  // Grids of other curves than these (another family's, curves since
  // changed) would give their answers under this model's name.
  if (!build && recorded.fingerprint != inst.curves) {
    albimass::log(log, recorded.fingerprint.empty()
                           ? "the grids hold no record of the curves they were built from, rebuilding\n"
                           : "the grids were built from other curves (" +
                                 shortfingerprint(recorded.fingerprint) + "), rebuilding\n");
    build = true;
  }
  const buildplan buildboth = planfor(inst, plan);
  const curvesrecord now{inst.curves, signature};
  if (build) {
    albimass::log(log, "computing new index files\n");
    recordcurves(inst.data, {});  // until both grids are of these curves
    buildgrids({&inst.DA, &inst.DB}, buildboth, log);
    recordcurves(inst.data, now);
  } else if (recorded.signature != signature) {
    // The same curves in files stat sees anew (a copy): said once, not
    // read again at every open.
    try {
      recordcurves(inst.data, now);
    } catch (const std::runtime_error&) {
    }
  }
  performance section(log, "loading both index from files",
                      static_cast<long long>(inst.grid) * inst.grid);
  for (dataclass* data : {&inst.DA, &inst.DB}) {
    std::string why;
    // A class just built keeps the values its file holds; only one whose
    // file was checked is read.
    if (!build && !takegrid(*data, inst, why)) {
      // Replaced or cut since it was checked: built once more.
      albimass::log(log, why + "\n");
      buildgrid(*data, buildboth, log);
    }
    if (!valuedcell(data->grid, static_cast<size_t>(inst.grid)))
      albimass::log(log, "warning: " + data->name + ".grid has no cell with four valued nodes, every " +
                             data->name + " result will be 0.0\n");
  }
}

// The extra grid of a loaded class: loaded, or built and written when it is
// missing or unusable (a forced open has just built it with the mass grid);
// then the six quantities side by side.
void initextras(dataclass& data, const installation& inst, const openplan& plan,
                const logstream& log) {
  std::string why;
  std::optional<gridfile<extravalues>> loaded =
      loadextras(data.name, inst.data, data.rect, inst.grid, why);
  if (!loaded) {
    if (!why.empty()) albimass::log(log, why + "\n");
    {
      performance section(log, "building " + data.name + " extra index",
                          static_cast<long long>(inst.grid) * inst.grid);
      // The mass grid's build has already logged this geometry: only the
      // extra grid is written, quietly.
      buildplan extra = planfor(inst, plan);
      extra.massfiles = false;
      extra.extrafile = true;
      dataclass scratch(data.name, data.path);
      logstream quiet;
      quiet.fd = -1;
      buildgrid(scratch, extra, quiet);
    }
    loaded = loadextras(data.name, inst.data, data.rect, inst.grid, why);
    if (!loaded) throw std::runtime_error("cannot read " + data.name + ".extra.grid: " + why);
  }
  bool any = false;
  data.nodes.resize(data.grid.size());
  for (size_t k = 0; k < data.grid.size(); ++k) {
    const extravalues& q = loaded->nodes[k];
    any = any || !std::isnan(q[0]) || !std::isnan(q[1]) || !std::isnan(q[2]) || !std::isnan(q[3]);
    data.nodes[k] = {data.grid[k].first, data.grid[k].second, q[0], q[1], q[2], q[3]};
  }
  if (!any)
    albimass::log(log, "the curve files in " + data.path.string() +
                           " hold no log g, radius, Mbol and age: those of " + data.name +
                           " are NaN\n");
}

}  // namespace

dataclass::dataclass(std::string name_, std::filesystem::path path_)
    : name(std::move(name_)), path(std::move(path_)) {}

std::string modelline(const installation& inst) {
  std::string name = inst.family.empty() ? "of " + (inst.topdir / "data").string() : inst.family;
  return "model " + name + ", curves " + shortfingerprint(inst.curves);
}

std::filesystem::path classdir(const std::filesystem::path& topdir, const std::string& name) {
  return topdir / "data" / name;
}

installation openinstallation(const openplan& plan, const logstream& log) {
  std::error_code ec;
  if (!std::filesystem::is_directory(classdir(plan.topdir, "DA"), ec) ||
      !std::filesystem::is_directory(classdir(plan.topdir, "DB"), ec))
    throw std::runtime_error("no albimass installation in " + plan.topdir.string() +
                             ": data/DA and data/DB are missing");
  if (plan.grid < 1) throw std::runtime_error("grid size must be at least 1");
  installation inst;
  inst.topdir = plan.topdir;
  inst.data = plan.data.empty() ? plan.topdir / "data" : plan.data;
  inst.grid = plan.grid;
  inst.family = curvesfamily(plan.topdir / "data");
  // The fingerprint the data folder recorded serves while stat sees the
  // same files: a cached open reads no curve file.
  const curvesrecord recorded = recordedcurves(inst.data);
  const std::string signature = curvessignature(plan.topdir);
  inst.curves = knowncurves(plan.topdir, recorded, signature);
  albimass::log(log, modelline(inst) + "\n");
  inst.DA = dataclass("DA", classdir(plan.topdir, "DA"));
  inst.DB = dataclass("DB", classdir(plan.topdir, "DB"));
  initgrids(inst, plan, recorded, signature, log);
  if (plan.extras) {
    initextras(inst.DA, inst, plan, log);
    initextras(inst.DB, inst, plan, log);
  }
  return inst;
}

}  // namespace albimass
