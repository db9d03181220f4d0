// The precomputed grids: indexing a class's curves, evaluating the
// interpolation at every node of an n x n grid over the curves' rectangle on
// a pool of worker threads, and writing, checking and loading grid files.
//
// The interpolation costs a few nearest-point searches per point, so it is
// paid once per installation: the grids are built when a file is missing,
// unusable for the current grid size, or a rebuild is forced, and every
// later start only loads them. Files are written under a temporary name and
// renamed into place when complete, so a build that stops or fails never
// leaves a grid file that a later start would take for a good one.
#include "model/grid.hpp"

#include "model/curves.hpp"
#include "model/index.hpp"
#include "model/nodegrid.hpp"
#include "base/progress.hpp"
#include "util.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace albimass {

namespace {

constexpr size_t tasksize = 100;

// A packaged build computes the grids in one thread; both paths always compile.
#ifdef ALBIMASS_PACKAGED
constexpr bool packaged = true;
#else
constexpr bool packaged = false;
#endif

// A grid, debug or trace file, written under "<name>.tmp" beside its final
// name until commitfile() renames it into place.
atomicfile gridfile(const std::filesystem::path& target) {
  try {
    return atomicfile(target, atomicfile::suffix);
  } catch (const std::system_error&) {
    throw std::runtime_error("cannot write " + target.string() + ".tmp");
  }
}

// Checks every write that went into the file, then gives it its name.
void commitfile(atomicfile& file) {
  if (!file.finish()) throw std::runtime_error("cannot write " + file.temp.string());
  if (!file.commit())
    throw std::filesystem::filesystem_error("cannot rename", file.temp, file.target,
                                            std::error_code(file.error, std::generic_category()));
}

std::filesystem::path datafile(const std::string& name) {
  return std::filesystem::path(args.data) / name;
}

// A node value a build can write: a finite mass or Teff, 0.0 for none.
bool plausible(double value) { return std::isfinite(value) && value >= 0.0; }

// Reads a grid file line by line: four rectangle lines, then "mass;teff"
// lines, each ended by a line feed. False when the file cannot be read or a
// line breaks that form; `nodes` may be null when only the count is wanted.
bool parsegrid(const std::filesystem::path& file, rectclass& rect,
               std::vector<std::pair<double, double>>* nodes, size_t& count) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  if (nodes) {
    // A node line holds at least 18 characters: room for every line, once.
    std::error_code ec;
    uintmax_t size = std::filesystem::file_size(file, ec);
    if (!ec) nodes->reserve(static_cast<size_t>(size / 18));
  }
  double* bounds[4] = {&rect.xmin, &rect.xmax, &rect.ymin, &rect.ymax};
  count = 0;
  size_t lineno = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) return false;  // a last line without its line feed
    if (lineno < 4) {
      std::optional<double> bound = readnumber(line);
      if (!bound) return false;
      *bounds[lineno++] = *bound;
      continue;
    }
    std::string_view text = line;
    size_t semi = text.find(';');
    if (semi == std::string_view::npos) return false;
    std::optional<double> mass = readnumber(text.substr(0, semi));
    std::optional<double> teff = readnumber(text.substr(semi + 1));
    if (!mass || !teff || !plausible(*mass) || !plausible(*teff)) return false;
    if (nodes) nodes->emplace_back(*mass, *teff);
    ++count;
  }
  if (lineno != 4 || in.bad()) return false;
  // A rectangle that is not finite or holds no area gives no node steps to
  // look samples up with.
  for (double bound : {rect.xmin, rect.xmax, rect.ymin, rect.ymax})
    if (!std::isfinite(bound)) return false;
  return rect.xmin < rect.xmax && rect.ymin < rect.ymax;
}

void appendoutcome(std::string& line, double value, bool none) {
  if (none) line += "None";
  else appendnumber(line, value);
}

// Writes the grid and debug files of `data` from the node outcomes that
// `outcomeat` gives in node order.
template <typename producer>
void writegrid(const dataclass& data, const nodegrid& nodes, producer outcomeat) {
  atomicfile grid = gridfile(datafile(data.name + ".grid"));
  atomicfile debug = gridfile(datafile(data.name + ".debug"));
  std::string head = recttext(nodes.rect);
  grid.write(head);
  debug.write(head);
  std::string line;
  for (size_t k = 0; k < nodes.size(); ++k) {
    outcome value = outcomeat(k);
    std::pair<double, double> stored = value.value_or(std::pair{0.0, 0.0});
    // A value the loader would take for damage (a Teff extrapolated below
    // zero) is stored as none, so the file is never rebuilt at every start.
    line = fixedtext(plausible(stored.first) && stored.first != 0.0 ? stored.first : 0.0, 6);
    line += ';';
    line += fixedtext(plausible(stored.second) && stored.second != 0.0 ? stored.second : 0.0, 6);
    line += '\n';
    grid.write(line);
    if (!args.debug) continue;
    line = "i " + std::to_string(nodei(nodes.n, k)) + " j " + std::to_string(nodej(nodes.n, k)) +
           " x ";
    appendnumber(line, nodes.x(k));
    line += " y ";
    appendnumber(line, nodes.y(k));
    line += " mass ";
    appendoutcome(line, stored.first, !value);
    line += " temp ";
    appendoutcome(line, stored.second, !value);
    line += '\n';
    debug.write(line);
  }
  if (!grid.finish()) throw std::runtime_error("cannot write " + grid.temp.string());
  commitfile(debug);
  commitfile(grid);
}

// Node values in node order, zeros where there is none, and a mark for each
// node whose outcome was the no-value pair.
struct nodevalues {
  std::vector<std::pair<double, double>> values;
  std::vector<char> none;       // one byte per node: workers write their own slots
  std::vector<char> aboveflag;  // the nodes in front of a bend of a curve
};

// One line for the nodes in front of a bend (no value there): how many, and
// where the first few lie, in node order.
void logaboveflags(const nodegrid& nodes, const std::vector<char>& aboveflag) {
  size_t count = 0;
  std::string first;
  for (size_t k = 0; k < aboveflag.size(); ++k) {
    if (!aboveflag[k]) continue;
    if (++count <= 3)
      first += std::string(count > 1 ? ", " : "") + "x " + fixedtext(nodes.x(k), 6) + " y " +
               fixedtext(nodes.y(k), 6);
  }
  if (count == 0) return;
  log("above flag error at " + std::to_string(count) + " of " + std::to_string(nodes.size()) +
      " nodes, the first at " + first + "\n");
}

// Every node's outcome, in node order, from a pool of worker threads that
// take tasks of consecutive nodes. Each worker queries its own copies of the
// class's R-trees: the trees are not safe to share, not even for queries. A
// failure in a worker stops the pool and is rethrown here once every worker
// has ended.
std::string nodeshead(const dataclass& data, size_t done, size_t total) {
  return data.name + " grid: " + std::to_string(done) + " of " + std::to_string(total) +
         " nodes (" + std::to_string(total ? done * 100 / total : 100) + "%)";
}

nodevalues evaluate(const nodegrid& nodes, const dataclass& data, unsigned workers,
                    progressmeter& meter) {
  nodevalues results;
  results.values.resize(nodes.size());
  results.none.resize(nodes.size());
  results.aboveflag.resize(nodes.size());
  std::atomic<size_t> nexttask{0};
  std::atomic<size_t> built{0};
  std::atomic<bool> stop{false};
  std::mutex endlock;  // the main thread draws the progress line until every worker has ended
  std::condition_variable ended;
  unsigned running = workers;
  std::mutex failurelock;
  std::exception_ptr failure;
  // The copies are made here, on the main thread, so each tree and its
  // storage is only ever touched by one thread.
  std::vector<dataclass> copies;
  copies.reserve(workers);
  for (unsigned w = 0; w < workers; ++w) copies.push_back(copyclass(data));
  auto work = [&](dataclass& own) {
    try {
      subproc(own);
      while (!stop) {
        size_t begin = nexttask.fetch_add(1) * tasksize;
        if (begin >= nodes.size()) return;
        size_t end = std::min(begin + tasksize, nodes.size());
        for (size_t k = begin; k < end; ++k) {
          bool flag = false;
          outcome value = interpolate(own, nodes.x(k), nodes.y(k), nullptr, &flag);
          results.values[k] = value.value_or(std::pair{0.0, 0.0});
          results.none[k] = !value;
          results.aboveflag[k] = flag;
        }
        built += end - begin;
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(failurelock);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  auto worker = [&](dataclass& own) {
    work(own);
    std::lock_guard<std::mutex> hold(endlock);
    --running;
    ended.notify_one();
  };
  {
    std::vector<std::jthread> pool;
    try {
      for (unsigned w = 0; w < workers; ++w) pool.emplace_back(worker, std::ref(copies[w]));
    } catch (...) {
      stop = true;
      throw;
    }
    std::unique_lock<std::mutex> hold(endlock);
    while (meter.active && running > 0) {
      ended.wait_for(hold, std::chrono::milliseconds(100));
      if (meter.due()) {
        size_t done = built;
        meter.draw(nodeshead(data, done, nodes.size()), static_cast<long long>(done),
                   static_cast<double>(done) / static_cast<double>(nodes.size()));
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  return results;
}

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

}  // namespace

std::string recttext(const rectclass& rect) {
  std::string text;
  for (double bound : {rect.xmin, rect.xmax, rect.ymin, rect.ymax}) {
    appendnumber(text, bound);
    text += '\n';
  }
  return text;
}

void indexcurves(dataclass& data, bool writetrace) {
  std::optional<atomicfile> trace;
  if (writetrace) trace.emplace(gridfile(datafile("bigindex" + data.name + ".trace")));
  int64_t bigid = 0;
  std::string line;
  std::map<double, std::filesystem::path> seen;  // the first file of each mass
  for (const std::filesystem::path& file : curvefiles(data.path)) {
    double mass = curvemass(file);
    data.allmass.push_back(mass);
    // Mistakes in a curve set that still give a grid, but a wrong one: a
    // mass listed twice makes a zero-width gap that blanks the nodes near
    // it, a curve of another class gives that class's masses.
    if (auto [at, fresh] = seen.emplace(mass, file); !fresh)
      log("warning: mass " + numbertext(mass) + " found twice in " + data.name + ": " +
          at->second.string() + " and " + file.string() + "\n");
    if (!file.filename().string().ends_with(data.name + ".dat"))
      log("warning: curve file " + file.string() + " is not named as a " + data.name +
          " curve\n");
    cleancurve clean = readcurve(file);
    auto [begin, end] = stretch(clean.points.size(), 0, clean.cut2);
    // The interpolation needs a point with a neighbour on both sides.
    if (end - begin < 3)
      log("warning: curve file " + file.string() + " keeps fewer than three points (" +
          std::to_string(end - begin) + ")\n");
    curve c;
    c.points.assign(clean.points.begin() + static_cast<long>(begin),
                    clean.points.begin() + static_cast<long>(end));
    for (size_t pos = 0; pos < c.points.size(); ++pos) {
      const point& p = c.points[pos];
      insertpoint(c.index, static_cast<int64_t>(pos), p.x, p.y);
      insertpoint(data.bigindex, bigid, p.x, p.y, mass);
      if (trace && args.debug) {
        line = "bigid " + std::to_string(bigid) + " x " + fixedtext(p.x, 6) + " y " +
               fixedtext(p.y, 6) + " mass " + fixedtext(mass, 6) + "\n";
        trace->write(line);
      }
      ++bigid;
    }
    data.curves.insert_or_assign(mass, std::move(c));
  }
  if (trace) commitfile(*trace);
  std::sort(data.allmass.begin(), data.allmass.end());
}

dataclass copyclass(const dataclass& source) {
  // Page copies cost a fraction of indexing the curves anew, which would
  // outweigh the interpolation itself on many processors.
  dataclass own(source.name, source.path);
  own.bigindex = copytree(source.bigindex);
  for (const auto& [mass, c] : source.curves) {
    curve copy;
    copy.points = c.points;
    copy.index = copytree(c.index);
    own.curves.insert_or_assign(mass, std::move(copy));
  }
  own.allmass = source.allmass;
  return own;
}

void subproc(const dataclass& own) {
  (void)own;  // its indexes are in place: the worker is ready
  log("subprocess ready at time " + fixedtext(timenow(), 6) + "\n");
}

void buildgrid(bool DADB, unsigned workers) {
  dataclass& data = DADB ? DA : DB;
  {
    performance section(args.log, "building " + data.name + " geom index");
    indexcurves(data);
    section.howmany = data.bigindex.entries;
  }
  auto kept = [](const auto& entry) { return !entry.second.points.empty(); };
  if (std::none_of(data.curves.begin(), data.curves.end(), kept)) {
    log("no kept curve point in " + data.path.string() + ", cannot build " + data.name +
        ".grid\n");
    throw std::runtime_error("no kept curve point in " + data.path.string());
  }

  const size_t n = static_cast<size_t>(args.grid);
  performance section(args.log, "building " + data.name + " grid index",
                      static_cast<long long>(n * n));
  rectclass rect;
  bool first = true;
  for (const auto& [mass, c] : data.curves) {
    for (const point& p : c.points) {
      if (first || p.x < rect.xmin) rect.xmin = p.x;
      if (first || p.x > rect.xmax) rect.xmax = p.x;
      if (first || p.y < rect.ymin) rect.ymin = p.y;
      if (first || p.y > rect.ymax) rect.ymax = p.y;
      first = false;
    }
  }
  const nodegrid nodes = makenodegrid(rect, n);
  data.rect = rect;
  data.dx = nodes.dx;
  data.dy = nodes.dy;

  if constexpr (packaged) {
    workers = 1;
    log("single process grid computing... quite long :(\n");
  } else {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    log("launching " + std::to_string(workers) + " subprocesses...\n");
  }
  progressmeter meter(args.log, "nodes");
  if (workers == 1) {
    // One worker needs no copies: the nodes are evaluated here, in order,
    // on the class's own trees, and written as they come.
    if constexpr (!packaged) subproc(data);
    data.grid.clear();
    data.grid.reserve(nodes.size());
    std::vector<char> aboveflag(nodes.size());
    writegrid(data, nodes, [&](size_t k) {
      bool flag = false;
      outcome value = interpolate(data, nodes.x(k), nodes.y(k), nullptr, &flag);
      aboveflag[k] = flag;
      data.grid.push_back(value.value_or(std::pair{0.0, 0.0}));
      if (meter.due())
        meter.draw(nodeshead(data, k, nodes.size()), static_cast<long long>(k),
                   static_cast<double>(k) / static_cast<double>(nodes.size()));
      return value;
    });
    logaboveflags(nodes, aboveflag);
    return;
  }
  sealtree(data.bigindex);
  for (auto& [mass, c] : data.curves) sealtree(c.index);
  nodevalues results = evaluate(nodes, data, workers, meter);
  meter.erase();
  logaboveflags(nodes, results.aboveflag);
  writegrid(data, nodes, [&](size_t k) {
    return results.none[k] ? outcome{} : outcome{results.values[k]};
  });
  data.grid = std::move(results.values);
}

void readgrid(dataclass& data) {
  std::string name = data.name + ".grid";
  // The values a build left in memory go first: both are never needed at once.
  data.grid.clear();
  data.grid.shrink_to_fit();
  size_t count = 0;
  if (!parsegrid(datafile(name), data.rect, &data.grid, count))
    throw std::runtime_error("cannot read " + name + ": missing or damaged");
}

std::optional<std::string> checkgrid(const dataclass& data) {
  std::string name = data.name + ".grid";
  rectclass rect;
  size_t count = 0;
  if (!parsegrid(datafile(name), rect, nullptr, count)) return name + " is damaged, rebuilding";
  size_t n = static_cast<size_t>(args.grid);
  if (count != n * n)
    return name + " does not match grid size " + std::to_string(args.grid) + ", rebuilding";
  return std::nullopt;
}

void initgrids() {
  if (args.force) log("forced reindexing option\n");
  bool build = args.force;
  if (!build) {
    for (const dataclass* data : {&DA, &DB}) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(datafile(data->name + ".grid"), ec)) {
        build = true;
      } else if (std::optional<std::string> why = checkgrid(*data)) {
        log(*why + "\n");
        build = true;
      }
    }
  }
  if (build) {
    log("computing new index files\n");
    buildgrid(true);
    buildgrid(false);
  }
  performance section(args.log, "loading both index from files",
                      static_cast<long long>(args.grid) * args.grid);
  for (dataclass* data : {&DA, &DB}) {
    readgrid(*data);
    const nodegrid nodes = makenodegrid(data->rect, static_cast<size_t>(args.grid));
    data->dx = nodes.dx;
    data->dy = nodes.dy;
    if (!valuedcell(data->grid, static_cast<size_t>(args.grid)))
      log("warning: " + data->name + ".grid has no cell with four valued nodes, every " +
          data->name + " result will be 0.0\n");
  }
}

}  // namespace albimass
