// Grid building cost: a forced build of both grids from a folder of curve
// files (with DA/ and DB/ below it), timed in wall and CPU time, with the
// CPU cost per node and the peak memory of the process; or the cost of one
// nearest query on the big index and on a curve index.
//
//   bench_grid CURVES build N WORKERS [LOG]  (WORKERS 0: one per processor;
//                                             LOG: the timed sections)
//   bench_grid CURVES build6 N WORKERS [LOG] (the same, with the extra grid
//                                             of the Python package)
//   bench_grid CURVES open N WORKERS [LOG]   (the open of an installation that
//                                             forces both builds, as the
//                                             command line's -f: the grids
//                                             in memory, ready to serve)
//   bench_grid CURVES query
//
// One build per process, so that the peak memory belongs to that build.
#include "model/curves.hpp"
#include "model/grid.hpp"
#include "model/index.hpp"
#include "model/installation.hpp"
#include "base/log.hpp"
#include "base/numbers.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

using namespace albimass;

namespace {

logstream benchlog;  // the timed sections, or nothing
std::filesystem::path curvesdir;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

double cpuseconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
  return seconds(use.ru_utime) + seconds(use.ru_stime);
}

long peakkilobytes() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return use.ru_maxrss;
}

double wallseconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The kept points of a class, counted by indexing its curves once more
// (outside the timed build).
int64_t keptpoints(const std::string& name) {
  logstream none;
  none.fd = -1;
  return indexcurves(name, curvesdir / name, none).bigindex.entries;
}

int build(int n, unsigned workers, bool extras) {
  std::filesystem::path out = std::filesystem::temp_directory_path() /
                              ("albimass-bench-grid-" + std::to_string(::getpid()));
  std::filesystem::create_directories(out);
  buildplan plan;
  plan.datadir = out;
  plan.grid = n;
  plan.extrafile = extras;
  plan.workers = workers;
  dataclass da("DA", curvesdir / "DA"), db("DB", curvesdir / "DB");
  double wall0 = wallseconds(), cpu0 = cpuseconds();
  buildgrid(da, plan, benchlog);
  buildgrid(db, plan, benchlog);
  double wall = wallseconds() - wall0, cpu = cpuseconds() - cpu0;
  double load0 = wallseconds();
  std::string why;
  bool loaded = loadgrid("DA", out, n, why) && loadgrid("DB", out, n, why);
  double load = wallseconds() - load0;
  std::filesystem::remove_all(out);
  if (!loaded) {
    say("the grids just built do not load: " + why);
    return 1;
  }
  unsigned used = workers ? workers : std::max(1u, std::thread::hardware_concurrency());
  double nodes = 2.0 * n * n;
  say("grid " + std::to_string(n) + " workers " + std::to_string(used) + ": wall " +
      fixedtext(wall, 3) + " s, cpu " + fixedtext(cpu, 3) + " s, cpu/node " +
      fixedtext(cpu / nodes * 1e6, 2) + " us" + (extras ? " (six quantities)" : "") +
      ", kept points DA " + std::to_string(keptpoints("DA")) + " DB " +
      std::to_string(keptpoints("DB")) + ", loading both " + fixedtext(load, 3) +
      " s, peak rss " + fixedtext(peakkilobytes() / 1024.0, 1) + " MB");
  return 0;
}

// A forced open of a scratch installation whose data/DA and data/DB are the
// curve folders: what a user waits for from -f until the first lookup.
int forcedopen(int n, unsigned workers) {
  std::filesystem::path top = std::filesystem::temp_directory_path() /
                              ("albimass-bench-open-" + std::to_string(::getpid()));
  std::filesystem::create_directories(top / "data");
  for (const char* name : {"DA", "DB"})
    std::filesystem::create_directory_symlink(std::filesystem::absolute(curvesdir / name),
                                              top / "data" / name);
  openplan plan;
  plan.topdir = top;
  plan.grid = n;
  plan.force = true;
  plan.workers = workers;
  double wall0 = wallseconds(), cpu0 = cpuseconds();
  installation inst = openinstallation(plan, benchlog);
  double wall = wallseconds() - wall0, cpu = cpuseconds() - cpu0;
  std::filesystem::remove_all(top);
  unsigned used = workers ? workers : std::max(1u, std::thread::hardware_concurrency());
  say("open " + std::to_string(n) + " workers " + std::to_string(used) + ": wall " +
      fixedtext(wall, 3) + " s, cpu " + fixedtext(cpu, 3) + " s, cpu/node " +
      fixedtext(cpu / (2.0 * n * n) * 1e6, 2) + " us, peak rss " +
      fixedtext(peakkilobytes() / 1024.0, 1) + " MB");
  return inst.DA.grid.size() == static_cast<size_t>(n) * n ? 0 : 1;
}

double timequeries(rtree& index, const rectclass& rect, int count) {
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> x(rect.xmin, rect.xmax), y(rect.ymin, rect.ymax);
  std::vector<std::pair<double, double>> points(count);
  for (auto& p : points) p = {x(random), y(random)};
  double sink = 0.0;
  double start = wallseconds();
  for (const auto& [px, py] : points) sink += nearest(index, px, py)->second;
  double elapsed = wallseconds() - start;
  if (sink == 1.2345) say("");
  return elapsed / count * 1e6;
}

int query() {
  double start = wallseconds();
  curveset DA = indexcurves("DA", curvesdir / "DA", benchlog);
  say("indexing DA (" + std::to_string(DA.curves.size()) + " curves): " +
      fixedtext((wallseconds() - start) * 1e3, 1) + " ms");
  rectclass rect{1e300, -1e300, 1e300, -1e300};
  curve* longest = nullptr;
  for (auto& [mass, c] : DA.curves) {
    if (!longest || c.points.size() > longest->points.size()) longest = &c;
    for (const point& p : c.points) {
      rect.xmin = std::min(rect.xmin, p.x);
      rect.xmax = std::max(rect.xmax, p.x);
      rect.ymin = std::min(rect.ymin, p.y);
      rect.ymax = std::max(rect.ymax, p.y);
    }
  }
  const int count = 200000;
  say("nearest query on the DA big index (" + std::to_string(DA.bigindex.entries) +
      " points): " + fixedtext(timequeries(DA.bigindex, rect, count), 2) + " us");
  say("nearest query on the longest DA curve index (" +
      std::to_string(longest->points.size()) +
      " points): " + fixedtext(timequeries(longest->index, rect, count), 2) + " us");
  start = wallseconds();
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> x(rect.xmin, rect.xmax), y(rect.ymin, rect.ymax);
  for (int k = 0; k < count; ++k) interpolate(DA, x(random), y(random));
  say("interpolate on DA, one thread: " + fixedtext((wallseconds() - start) / count * 1e6, 2) +
      " us per point");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: bench_grid CURVES build|build6|open N WORKERS [LOG] | bench_grid CURVES query\n";
  if (argc < 3) {
    std::fputs(usage, stderr);
    return 2;
  }
  curvesdir = argv[1];
  std::string logfile = argc == 6 ? argv[5] : "/dev/null";
  benchlog.fd = ::open(logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  benchlog.name = logfile;
  benchlog.perf = argc == 6;
  std::string mode = argv[2];
  if ((mode == "build" || mode == "build6") && (argc == 5 || argc == 6))
    return build(std::stoi(argv[3]), std::stoul(argv[4]), mode == "build6");
  if (mode == "open" && (argc == 5 || argc == 6))
    return forcedopen(std::stoi(argv[3]), std::stoul(argv[4]));
  if (mode == "query") return query();
  std::fputs(usage, stderr);
  return 2;
}
