// The precomputed grids: indexing a class's curves, evaluating the
// interpolation at every node of an n x n grid over the curves' rectangle on
// a pool of worker threads, and writing and loading the grid files.
//
// The interpolation costs a few nearest-point searches per point, so it is
// paid once per installation, and once per node: the two enclosing curves
// and their weights give the mass and Teff of "<name>.grid" and, for the
// Python package, the log g, radius, Mbol and cooling age of
// "<name>.extra.grid" (read off the same segments, weighed the same way).
// Files are written under a temporary name unique to the writer and renamed
// into place when complete, so a build that stops or fails never leaves a
// grid file that a later start would take for a good one, and two builders
// never write into each other's file. One reader serves both grid files and
// loads a file only whole, with every value plausible and n x n nodes.
#include "model/grid.hpp"

#include "base/files.hpp"
#include "base/progress.hpp"
#include "base/workers.hpp"
#include "model/dataclass.hpp"
#include "base/log.hpp"
#include "base/numbers.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace albimass {

namespace {

constexpr size_t tasksize = 100;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A packaged build computes the grids in one thread; both paths always compile.
#ifdef ALBIMASS_PACKAGED
constexpr bool packaged = true;
#else
constexpr bool packaged = false;
#endif

// A grid, debug or trace file, written under a temporary name of its own
// beside its final name until commitfile() renames it into place.
atomicfile newfile(const std::filesystem::path& target) {
  try {
    return atomicfile(target, atomicfile::marked);
  } catch (const std::system_error&) {
    throw std::runtime_error("cannot write a temporary file for " + target.string());
  }
}

// Checks every write that went into the file, then gives it its name.
void commitfile(atomicfile& file) {
  if (!file.finish()) throw std::runtime_error("cannot write " + file.temp.string());
  if (!file.commit())
    throw std::filesystem::filesystem_error("cannot rename", file.temp, file.target,
                                            std::error_code(file.error, std::generic_category()));
}

void setvalue(std::pair<double, double>& node, size_t k, double v) {
  (k == 0 ? node.first : node.second) = v;
}
void setvalue(extravalues& node, size_t k, double v) { node[k] = v; }

// How the reader takes a value of either file.
bool acceptmass(size_t, double v) { return plausiblemass(v); }
bool acceptextra(size_t k, double v) { return plausibleextra(k, v); }

// Reads a grid file line by line: four rectangle lines, then one line per
// node of `values` numbers separated by ";", each line ended by a line
// feed. False when the file cannot be read, a line breaks that form, a value
// is not accepted or the rectangle is not finite, reversed or empty.
template <typename node>
bool readnodes(const std::filesystem::path& file, gridfile<node>& into,
               bool (*accept)(size_t, double)) {
  constexpr size_t values = sizeof(node) / sizeof(double);
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  // A node line holds at least 18 characters: room for every line, once.
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(file, ec);
  if (!ec) into.nodes.reserve(static_cast<size_t>(size / (9 * values)));
  rectclass& rect = into.rect;
  double* bounds[4] = {&rect.xmin, &rect.xmax, &rect.ymin, &rect.ymax};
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
    node values_at{};
    for (size_t k = 0; k < values; ++k) {
      size_t semi = k + 1 < values ? text.find(';') : text.size();
      if (semi == std::string_view::npos) return false;
      std::optional<double> value = readnumber(text.substr(0, semi));
      if (!value || !accept(k, *value)) return false;
      setvalue(values_at, k, *value);
      text = semi < text.size() ? text.substr(semi + 1) : std::string_view{};
    }
    into.nodes.push_back(values_at);
  }
  if (lineno != 4 || in.bad()) return false;
  // A rectangle that is not finite or holds no area gives no node steps to
  // look samples up with.
  for (double bound : {rect.xmin, rect.xmax, rect.ymin, rect.ymax})
    if (!std::isfinite(bound)) return false;
  return rect.xmin < rect.xmax && rect.ymin < rect.ymax;
}

template <typename node>
std::optional<gridfile<node>> loadfile(const std::string& filename,
                                       const std::filesystem::path& datadir, int n,
                                       bool (*accept)(size_t, double), std::string& why) {
  gridfile<node> grid;
  if (!readnodes(datadir / filename, grid, accept)) {
    why = filename + " is damaged, rebuilding";
    return std::nullopt;
  }
  const size_t side = static_cast<size_t>(n);
  if (grid.nodes.size() != side * side) {
    why = filename + " does not match grid size " + std::to_string(n) + ", rebuilding";
    return std::nullopt;
  }
  return grid;
}

void appendoutcome(std::string& line, double value, bool none) {
  if (none) line += "None";
  else appendnumber(line, value);
}

// Every node's outcome in node order, and its further quantities.
struct nodevalues {
  std::vector<std::pair<double, double>> values;  // zeros where there is none
  std::vector<char> none;  // the no-value pair; one byte per node: workers write their own slots
  std::vector<char> aboveflag;  // the nodes in front of a bend of a curve
  std::vector<extravalues> extras;  // empty when not asked for
};

// The lines of a run of nodes for each file being written.
struct nodetext {
  std::string grid, debug, extra;
};

// The lines of the nodes [begin, end) for the files asked for, and their
// values as the mass grid's loader reads them (into `stored`, when given).
void formatnodes(const nodegrid& nodes, const nodevalues& results, size_t begin, size_t end,
                 bool grid, bool debug, bool extra, nodetext& out,
                 std::vector<std::pair<double, double>>& stored) {
  // A value the loader would take for damage (a Teff extrapolated below
  // zero) is stored as none, so the file is never rebuilt at every start.
  auto storedtext = [](double v) { return fixedtext(plausiblemass(v) && v != 0.0 ? v : 0.0, 6); };
  std::string line;
  for (size_t k = begin; k < end; ++k) {
    const std::pair<double, double>& value = results.values[k];
    if (grid) {
      std::string mass = storedtext(value.first), teff = storedtext(value.second);
      stored[k] = {readnumber(mass).value_or(0.0), readnumber(teff).value_or(0.0)};
      out.grid += mass;
      out.grid += ';';
      out.grid += teff;
      out.grid += '\n';
    }
    if (debug) {
      bool none = results.none[k] != 0;
      line = "i " + std::to_string(nodei(nodes.n, k)) + " j " +
             std::to_string(nodej(nodes.n, k)) + " x ";
      appendnumber(line, nodes.x(k));
      line += " y ";
      appendnumber(line, nodes.y(k));
      line += " mass ";
      appendoutcome(line, value.first, none);
      line += " temp ";
      appendoutcome(line, value.second, none);
      line += '\n';
      out.debug += line;
    }
    if (extra) {
      const extravalues& q = results.extras[k];
      for (size_t v = 0; v < q.size(); ++v) {
        if (v > 0) out.extra += ';';
        // Likewise a value the loader would refuse is stored as none.
        if (std::isnan(q[v]) || !plausibleextra(v, q[v])) out.extra += "nan";
        else appendnumber(out.extra, q[v]);
      }
      out.extra += '\n';
    }
  }
}

// Writes the files of `plan` from the node outcomes: "<name>.grid" with
// "<name>.debug", and "<name>.extra.grid". The lines are made on `workers`
// threads, a run of nodes each, and written in node order. The mass grid
// gets its name first, so the extra grid is never the older one. Returns
// the mass grid's values as its loader reads them (the six-decimal text
// read back), empty without the mass grid.
std::vector<std::pair<double, double>> writegrids(const dataclass& data, const nodegrid& nodes,
                                                  const nodevalues& results, const buildplan& plan,
                                                  unsigned workers) {
  std::optional<atomicfile> grid, debug, extra;
  if (plan.massfiles) {
    grid.emplace(newfile(plan.datadir / (data.name + ".grid")));
    debug.emplace(newfile(plan.datadir / (data.name + ".debug")));
  }
  if (plan.extrafile) extra.emplace(newfile(plan.datadir / (data.name + ".extra.grid")));
  std::string head = recttext(nodes.rect);
  for (std::optional<atomicfile>* file : {&grid, &debug, &extra})
    if (*file) (*file)->write(head);
  std::vector<std::pair<double, double>> stored;
  if (grid) stored.resize(nodes.size());
  constexpr size_t runsize = 1 << 14;  // nodes a thread makes the lines of at once
  std::vector<nodetext> texts(std::max(1u, workers));
  for (size_t from = 0; from < nodes.size(); from += runsize * texts.size()) {
    taskplan making;
    making.count = std::min(nodes.size() - from, runsize * texts.size());
    making.tasksize = runsize;
    making.workers = std::max<unsigned>(
        1, static_cast<unsigned>(std::min(texts.size(), (making.count + runsize - 1) / runsize)));
    making.work = [&](unsigned, size_t begin, size_t end) {
      nodetext& out = texts[begin / runsize];
      out.grid.clear();
      out.debug.clear();
      out.extra.clear();
      formatnodes(nodes, results, from + begin, from + end, grid.has_value(),
                  debug && plan.debug, extra.has_value(), out, stored);
    };
    runtasks(making);
    for (size_t t = 0; t * runsize < making.count; ++t) {
      if (grid) grid->write(texts[t].grid);
      if (debug && plan.debug) debug->write(texts[t].debug);
      if (extra) extra->write(texts[t].extra);
    }
  }
  if (grid && !grid->finish()) throw std::runtime_error("cannot write " + grid->temp.string());
  if (debug) commitfile(*debug);
  if (grid) commitfile(*grid);
  if (extra) commitfile(*extra);
  return stored;
}

// One line for the nodes in front of a bend (no value there): how many, and
// where the first few lie, in node order.
void logaboveflags(const nodegrid& nodes, const std::vector<char>& aboveflag,
                   const logstream& log) {
  size_t count = 0;
  std::string first;
  for (size_t k = 0; k < aboveflag.size(); ++k) {
    if (!aboveflag[k]) continue;
    if (++count <= 3)
      first += std::string(count > 1 ? ", " : "") + "x " + fixedtext(nodes.x(k), 6) + " y " +
               fixedtext(nodes.y(k), 6);
  }
  if (count == 0) return;
  albimass::log(log, "above flag error at " + std::to_string(count) + " of " +
                         std::to_string(nodes.size()) + " nodes, the first at " + first + "\n");
}

std::string nodeshead(const dataclass& data, size_t done, size_t total) {
  return data.name + " grid: " + std::to_string(done) + " of " + std::to_string(total) +
         " nodes (" + std::to_string(total ? done * 100 / total : 100) + "%)";
}

// Every node's outcome and, with `extras`, its further quantities, from a
// pool of workers that take tasks of consecutive nodes. Each worker queries
// its own copies of the class's R-trees: the trees are not safe to share,
// not even for queries. One worker uses the class's own trees.
nodevalues evaluate(const nodegrid& nodes, const dataclass& data, curveset& set, bool extras,
                    unsigned workers, const logstream& log) {
  nodevalues results;
  results.values.resize(nodes.size());
  results.none.resize(nodes.size());
  results.aboveflag.resize(nodes.size());
  if (extras) results.extras.assign(nodes.size(), {nan, nan, nan, nan});
  // Each worker copies the sealed trees for itself as it starts: a copy
  // only reads the source, which no one queries meanwhile, and each copy is
  // only ever touched by its own worker.
  std::vector<std::optional<curveset>> copies(workers > 1 ? workers : 0);
  if (workers > 1) {
    sealtree(set.bigindex);
    for (auto& [mass, c] : set.curves) sealtree(c.index);
  }
  progressmeter meter(log, "nodes");
  taskplan plan;
  plan.count = nodes.size();
  plan.tasksize = tasksize;
  plan.workers = workers;
  plan.ready = [&](unsigned worker) {
    if constexpr (!packaged) subproc(log);
    if (workers > 1) copies[worker].emplace(copycurves(set));
  };
  plan.work = [&](unsigned worker, size_t begin, size_t end) {
    curveset& own = workers > 1 ? *copies[worker] : set;
    for (size_t k = begin; k < end; ++k) {
      enclosure e;
      bool flag = false;
      outcome value = interpolate(own, nodes.x(k), nodes.y(k), extras ? &e : nullptr, &flag);
      results.values[k] = value.value_or(std::pair{0.0, 0.0});
      results.none[k] = !value;
      results.aboveflag[k] = flag;
      if (extras && value && value->first != 0.0)
        results.extras[k] =
            weighextras(e, own.curves.at(e.mass1).extras, own.curves.at(e.mass2).extras);
    }
    if (workers == 1 && meter.due())
      meter.draw(nodeshead(data, end, nodes.size()), static_cast<long long>(end),
                 static_cast<double>(end) / static_cast<double>(nodes.size()));
  };
  plan.waiting = [&](size_t done) {
    if (meter.due())
      meter.draw(nodeshead(data, done, nodes.size()), static_cast<long long>(done),
                 static_cast<double>(done) / static_cast<double>(nodes.size()));
  };
  runtasks(plan);
  meter.erase();
  logaboveflags(nodes, results.aboveflag, log);
  return results;
}

// The indexed curves of a class with its trace file, written but not yet
// in place: a class indexed ahead of its turn puts it there at its turn.
struct indexedclass {
  curveset set;
  std::optional<atomicfile> trace;
};

// One curve file as read: its mass, the kept stretch of its points, or the
// failure of either.
struct curvefile {
  double mass = 0.0;
  std::exception_ptr badname;  // the name gives no mass
  std::exception_ptr badfile;  // the file is malformed or cannot be read
  size_t kept = 0;
  bool extras = false;
  curve c;
};

// Reads one curve file into its slot.
void readone(const std::filesystem::path& file, curvefile& into) {
  try {
    into.mass = curvemass(file);
  } catch (...) {
    into.badname = std::current_exception();
    return;
  }
  try {
    cleancurve clean = readcurve(file);
    auto [begin, end] = stretch(clean.points.size(), 0, clean.cut2);
    into.kept = end - begin;
    into.c.points.assign(clean.points.begin() + static_cast<long>(begin),
                         clean.points.begin() + static_cast<long>(end));
    into.extras = !clean.extras.empty();
    if (into.extras)
      into.c.extras.assign(clean.extras.begin() + static_cast<long>(begin),
                           clean.extras.begin() + static_cast<long>(end));
  } catch (...) {
    into.badfile = std::current_exception();
  }
}

// The big index over every kept point of the files in order, the entry
// ids counting up from 0, with the trace lines when asked for.
void indexall(curveset& set, const std::vector<curvefile>& read, atomicfile* trace, bool debug) {
  int64_t bigid = 0;
  std::string line;
  std::vector<std::pair<double, double>> points;
  std::vector<double> masses;
  for (const curvefile& one : read) {
    for (const point& p : one.c.points) {
      points.emplace_back(p.x, p.y);
      masses.push_back(one.mass);
      if (trace && debug) {
        line = "bigid " + std::to_string(bigid) + " x " + fixedtext(p.x, 6) + " y " +
               fixedtext(p.y, 6) + " mass " + fixedtext(one.mass, 6) + "\n";
        trace->write(line);
      }
      ++bigid;
    }
  }
  set.bigindex = packtree(points, &masses);
}

// Reads and indexes the curve files on `workers` threads: first every
// file, then the big index as one task beside one task per curve's own
// index. The warnings and the first failure come in file order, as reading
// the files one by one would give them.
indexedclass indexclass(const std::string& name, const std::filesystem::path& classdir,
                        const logstream& log, const std::filesystem::path* tracedir, bool debug,
                        unsigned workers) {
  indexedclass indexed;
  curveset& set = indexed.set;
  set.name = name;
  std::optional<atomicfile>& trace = indexed.trace;
  if (tracedir) trace.emplace(newfile(*tracedir / ("bigindex" + name + ".trace")));
  std::vector<std::filesystem::path> files = curvefiles(classdir);
  for (const std::filesystem::path& file : othercasecurves(classdir))
    albimass::log(log, "warning: curve file " + file.string() + " is not read: its name ends in \"" +
                           file.extension().string() + "\", not \".dat\"\n");
  std::vector<curvefile> read(files.size());
  taskplan reading;
  reading.count = files.size();
  reading.workers = std::max(1u, std::min<unsigned>(workers, static_cast<unsigned>(files.size())));
  reading.work = [&](unsigned, size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) readone(files[k], read[k]);
  };
  runtasks(reading);

  set.extras = !files.empty();
  std::map<double, std::filesystem::path> seen;  // the first file of each mass
  for (size_t k = 0; k < files.size(); ++k) {
    const std::filesystem::path& file = files[k];
    const curvefile& one = read[k];
    if (one.badname) std::rethrow_exception(one.badname);
    set.allmass.push_back(one.mass);
    // Mistakes in a curve set that still give a grid, but a wrong one: a
    // mass listed twice makes a zero-width gap that blanks the nodes near
    // it, a curve of another class gives that class's masses.
    if (auto [at, fresh] = seen.emplace(one.mass, file); !fresh)
      albimass::log(log, "warning: mass " + numbertext(one.mass) + " found twice in " + name +
                             ": " + at->second.string() + " and " + file.string() + "\n");
    if (!file.filename().string().ends_with(name + ".dat"))
      albimass::log(log, "warning: curve file " + file.string() + " is not named as a " + name +
                             " curve\n");
    if (one.badfile) std::rethrow_exception(one.badfile);
    // The interpolation needs a point with a neighbour on both sides.
    if (one.kept < 3)
      albimass::log(log, "warning: curve file " + file.string() + " keeps fewer than three points (" +
                             std::to_string(one.kept) + ")\n");
    if (!one.extras) set.extras = false;
  }

  taskplan indexing;
  indexing.count = files.size() + 1;
  indexing.workers =
      std::max(1u, std::min<unsigned>(workers, static_cast<unsigned>(files.size() + 1)));
  indexing.work = [&](unsigned, size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      if (t == 0) {
        indexall(set, read, trace ? &*trace : nullptr, debug);
        continue;
      }
      curve& c = read[t - 1].c;
      for (size_t pos = 0; pos < c.points.size(); ++pos)
        insertpoint(c.index, static_cast<int64_t>(pos), c.points[pos].x, c.points[pos].y);
    }
  };
  runtasks(indexing);
  for (size_t k = 0; k < files.size(); ++k)
    set.curves.insert_or_assign(read[k].mass, std::move(read[k].c));
  if (trace && !trace->finish()) throw std::runtime_error("cannot write " + trace->temp.string());
  std::sort(set.allmass.begin(), set.allmass.end());
  return indexed;
}

}  // namespace

bool plausiblemass(double value) { return std::isfinite(value) && value >= 0.0; }

bool plausibleextra(size_t quantity, double value) {
  if (std::isnan(value)) return true;
  switch (quantity) {
    case 0: return value >= 0.0 && value <= 20.0;
    case 1: return value > 0.0 && value <= 10.0;
    case 2: return value >= -50.0 && value <= 50.0;
    case 3: return value >= 0.0 && value <= 1e14;
    default: return false;
  }
}

std::string recttext(const rectclass& rect) {
  std::string text;
  for (double bound : {rect.xmin, rect.xmax, rect.ymin, rect.ymax}) {
    appendnumber(text, bound);
    text += '\n';
  }
  return text;
}

curveset indexcurves(const std::string& name, const std::filesystem::path& classdir,
                     const logstream& log, const std::filesystem::path* tracedir, bool debug) {
  indexedclass indexed = indexclass(name, classdir, log, tracedir, debug, 1);
  if (indexed.trace) commitfile(*indexed.trace);
  return std::move(indexed.set);
}

curveset copycurves(const curveset& source) {
  // Page copies cost a fraction of indexing the curves anew, which would
  // outweigh the interpolation itself on many processors.
  curveset own;
  own.name = source.name;
  own.bigindex = copytree(source.bigindex);
  for (const auto& [mass, c] : source.curves) {
    curve copy;
    copy.points = c.points;
    copy.index = copytree(c.index);
    copy.extras = c.extras;
    own.curves.insert_or_assign(mass, std::move(copy));
  }
  own.allmass = source.allmass;
  own.extras = source.extras;
  return own;
}

void subproc(const logstream& log) {
  albimass::log(log, "subprocess ready at time " + fixedtext(timenow(), 6) + "\n");
}

namespace {

// A log whose lines wait in a memory file until released into the real
// log: a class indexed ahead of its turn writes there, so the log reads as
// if the classes were built one after another, time stamps and all. Without
// a memory file (or a real log) the lines are dropped.
struct heldlog {
  logstream log;
  explicit heldlog(const logstream& real) {
    log.fd = -1;
    log.perf = real.perf;
    if (real.fd < 0) return;
    int fd = ::memfd_create("albimass-heldlog", MFD_CLOEXEC);
    if (fd < 0) return;
    log.file = filehandle(fd);
    log.fd = fd;
  }
  void release(const logstream& to) const {
    if (log.fd < 0 || to.fd < 0) return;
    std::string text;
    char buffer[1 << 14];
    for (off_t at = 0;;) {
      ssize_t got = ::pread(log.fd, buffer, sizeof buffer, at);
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
      at += got;
    }
    writeall(to.fd, text);
  }
};

// The indexing of a class on a thread of its own, ahead of its turn; the
// thread is the last member, so it ends before the rest goes.
struct aheadindex {
  std::optional<heldlog> held;
  std::optional<indexedclass> indexed;
  std::exception_ptr failure;
  std::jthread thread;
};

// The curves indexed ahead, once their thread has ended; their log lines
// go into `log` first, then their failure, if any, is thrown.
indexedclass takeahead(aheadindex& slot, const logstream& log) {
  slot.thread.join();
  slot.held->release(log);
  if (slot.failure) std::rethrow_exception(slot.failure);
  return std::move(*slot.indexed);
}

// Indexes the curves of `data` on `workers` threads inside its timed section.
indexedclass indexsection(const dataclass& data, const buildplan& plan, unsigned workers,
                          const logstream& log) {
  performance section(log, "building " + data.name + " geom index");
  indexedclass indexed = indexclass(data.name, data.path, log,
                                    plan.massfiles ? &plan.datadir : nullptr, plan.debug, workers);
  section.howmany = indexed.set.bigindex.entries;
  return indexed;
}

// The class's rectangle: the bounds of its kept curve points.
rectclass curverect(const curveset& set) {
  rectclass rect;
  bool first = true;
  for (const auto& [mass, c] : set.curves) {
    for (const point& p : c.points) {
      if (first || p.x < rect.xmin) rect.xmin = p.x;
      if (first || p.x > rect.xmax) rect.xmax = p.x;
      if (first || p.y < rect.ymin) rect.ymin = p.y;
      if (first || p.y > rect.ymax) rect.ymax = p.y;
      first = false;
    }
  }
  return rect;
}

// Every node of an indexed class evaluated: sets its rectangle and steps,
// and gives what its files are written from.
nodevalues evaluateclass(dataclass& data, curveset& set, const nodegrid& nodes,
                         const buildplan& plan, unsigned workers, const logstream& log) {
  if constexpr (packaged) albimass::log(log, "single process grid computing... quite long :(\n");
  else albimass::log(log, "launching " + std::to_string(workers) + " subprocesses...\n");
  // A class whose curves lack the further quantities gets an extra grid of none.
  bool extras = plan.extrafile && set.extras;
  nodevalues results;
  if (plan.massfiles || extras) {
    results = evaluate(nodes, data, set, extras, workers, log);
  } else {
    // Only an extra grid of none is asked for: no node needs evaluating.
    results.values.resize(nodes.size());
    results.none.resize(nodes.size());
  }
  if (plan.extrafile && !extras) results.extras.assign(nodes.size(), {nan, nan, nan, nan});
  return results;
}

// The files of a class, and the values its record keeps.
void writeclass(dataclass& data, const nodegrid& nodes, nodevalues& results,
                const buildplan& plan, unsigned workers) {
  std::vector<std::pair<double, double>> stored =
      writegrids(data, nodes, results, plan, workers);
  data.grid = plan.massfiles ? std::move(stored) : std::move(results.values);
}

}  // namespace

void buildgrids(const std::vector<dataclass*>& classes, const buildplan& plan,
                const logstream& log) {
  const unsigned workers = packaged ? 1 : workercount(plan.workers);
  // On one worker everything runs in turn on the calling thread. On more,
  // the classes after the first are indexed while the first builds, and a
  // class's files are written while the next one's nodes are evaluated.
  const bool overlap = workers > 1;
  std::vector<aheadindex> ahead(classes.size());
  if (overlap) {
    for (size_t c = 1; c < classes.size(); ++c) {
      aheadindex& slot = ahead[c];
      slot.held.emplace(log);
      // A few threads suffice: the class is needed only once the first
      // one's nodes are done, and the first one's indexing comes first.
      const unsigned few = std::max(1u, workers / 4);
      slot.thread = std::jthread([&slot, &data = *classes[c], &plan, few] {
        try {
          slot.indexed.emplace(indexsection(data, plan, few, slot.held->log));
        } catch (...) {
          slot.failure = std::current_exception();
        }
      });
    }
  }
  // A class's node values until its files are written; the writer is the
  // last member, so it ends before the values go.
  struct written {
    nodegrid nodes;
    nodevalues results;
    std::exception_ptr failure;
    std::jthread writer;
  };
  std::vector<written> built(classes.size());
  for (size_t c = 0; c < classes.size(); ++c) {
    dataclass& data = *classes[c];
    indexedclass indexed =
        overlap && c > 0 ? takeahead(ahead[c], log) : indexsection(data, plan, workers, log);
    if (indexed.trace) commitfile(*indexed.trace);
    curveset& set = indexed.set;
    auto kept = [](const auto& entry) { return !entry.second.points.empty(); };
    if (std::none_of(set.curves.begin(), set.curves.end(), kept)) {
      albimass::log(log, "no kept curve point in " + data.path.string() + ", cannot build " +
                             data.name + ".grid\n");
      throw std::runtime_error("no kept curve point in " + data.path.string());
    }
    const size_t n = static_cast<size_t>(plan.grid);
    written& w = built[c];
    {
      performance section(log, "building " + data.name + " grid index",
                          static_cast<long long>(n * n));
      w.nodes = makenodegrid(curverect(set), n);
      data.rect = w.nodes.rect;
      data.dx = w.nodes.dx;
      data.dy = w.nodes.dy;
      w.results = evaluateclass(data, set, w.nodes, plan, workers, log);
      if (!overlap) writeclass(data, w.nodes, w.results, plan, workers);
    }
    if (overlap)
      w.writer = std::jthread([&w, &data, &plan, workers] {
        try {
          writeclass(data, w.nodes, w.results, plan, workers);
        } catch (...) {
          w.failure = std::current_exception();
        }
      });
  }
  for (written& w : built)
    if (w.writer.joinable()) w.writer.join();
  for (const written& w : built)
    if (w.failure) std::rethrow_exception(w.failure);
}

void buildgrid(dataclass& data, const buildplan& plan, const logstream& log) {
  buildgrids({&data}, plan, log);
}

std::optional<gridfile<std::pair<double, double>>> loadgrid(
    const std::string& name, const std::filesystem::path& datadir, int n, std::string& why) {
  return loadfile<std::pair<double, double>>(name + ".grid", datadir, n, acceptmass, why);
}

std::optional<gridfile<extravalues>> loadextras(const std::string& name,
                                                const std::filesystem::path& datadir,
                                                const rectclass& rect, int n, std::string& why) {
  why.clear();
  std::string filename = name + ".extra.grid";
  std::filesystem::path file = datadir / filename;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::optional<gridfile<extravalues>> grid =
      loadfile<extravalues>(filename, datadir, n, acceptextra, why);
  if (!grid) return std::nullopt;
  auto modified = [](const std::filesystem::path& f) {
    std::error_code error;
    std::filesystem::file_time_type time = std::filesystem::last_write_time(f, error);
    return error ? std::filesystem::file_time_type::min() : time;
  };
  const rectclass& r = grid->rect;
  bool samerect = r.xmin == rect.xmin && r.xmax == rect.xmax && r.ymin == rect.ymin &&
                  r.ymax == rect.ymax;
  if (!samerect || modified(file) < modified(datadir / (name + ".grid"))) {
    why = filename + " is older than " + name + ".grid, rebuilding";
    return std::nullopt;
  }
  return grid;
}

}  // namespace albimass
