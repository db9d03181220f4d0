// Log g, radius, bolometric magnitude and cooling age of a point, from the
// fields 1 to 4 that every curve point carries beside its Teff.
//
// A quantity is read off each of the two enclosing curves where Teff is read
// (at the same fraction of the same segment) and the two readings are
// weighed by the same distances as the mass, so every quantity comes from
// one and the same geometry. Like the mass grids, the values are computed
// once per installation at the grid nodes and cached, in "<name>.extra.grid"
// beside "<name>.grid", whose format stays untouched. The cache follows the
// grid's rules (rebuilt when missing, damaged, of another size, or forced)
// and is also rebuilt when it is older than the mass grid, since a rebuilt
// mass grid means the curves may have changed.
#include "model/extras.hpp"

#include "base/files.hpp"
#include "model/grid.hpp"
#include "model/nodegrid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

namespace albimass {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr size_t tasksize = 100;

// A header field without its unit, in lower case: "R[Rsun]" -> "r".
std::string fieldname(std::string_view field) {
  std::string name;
  for (char c : field.substr(0, field.find('[')))
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The lines of a curve file after its header, each split into fields.
struct curvelines {
  std::string header;
  std::vector<std::vector<std::string_view>> rows;
  std::string text;  // owns what the fields point into
};

curvelines splitcurve(const std::filesystem::path& file) {
  curvelines lines;
  lines.text = readtext(file);
  std::string_view text = lines.text;
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t stop = text.find('\n', start);
    if (stop == std::string_view::npos) stop = text.size();
    std::string_view line = text.substr(start, stop - start);
    if (first) lines.header = std::string(line);
    else lines.rows.push_back(splitfields(line));
    first = false;
    start = stop + 1;
  }
  return lines;
}

std::optional<extravalues> rowextras(const std::vector<std::string_view>& row) {
  if (row.size() < 8) return std::nullopt;
  extravalues q{};
  for (size_t k = 0; k < q.size(); ++k) {
    std::optional<double> value = readnumber(row[k + 1]);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    q[k] = *value;
  }
  return q;
}

// A quantity at the point where getdist read the temperature off one curve.
double alongcurve(const curvedist& d, const std::vector<extravalues>& values, size_t k) {
  double qN = values[d.near][k];
  double qP = values[d.toward][k];
  return qN + (qP - qN) * d.along;
}

std::filesystem::file_time_type modified(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::file_time_type time = std::filesystem::last_write_time(file, ec);
  return ec ? std::filesystem::file_time_type::min() : time;
}

bool samerect(const rectclass& a, const rectclass& b) {
  return a.xmin == b.xmin && a.xmax == b.xmax && a.ymin == b.ymin && a.ymax == b.ymax;
}

extragrid nangrid(const rectclass& rect, int n) {
  extragrid grid;
  grid.rect = rect;
  grid.nodes.assign(static_cast<size_t>(n) * static_cast<size_t>(n), {nan, nan, nan, nan});
  return grid;
}

// Parks the log on /dev/null for its scope: the extras evaluate the same
// nodes as the mass grid, whose build has already logged their geometry.
struct quietlog {
  int saved = -1;
  int null = -1;
  quietlog() {
    null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    saved = args.log.fd;
    args.log.fd = null;
  }
  quietlog(const quietlog&) = delete;
  quietlog& operator=(const quietlog&) = delete;
  ~quietlog() {
    if (null < 0) return;
    args.log.fd = saved;
    ::close(null);
  }
};

}  // namespace

bool namesextras(std::string_view header) {
  std::vector<std::string_view> fields = splitfields(header);
  if (fields.size() < 5) return false;
  auto oneof = [](const std::string& name, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
  };
  return oneof(fieldname(fields[1]), {"logg", "log_g", "log(g)"}) &&
         oneof(fieldname(fields[2]), {"r", "radius"}) &&
         oneof(fieldname(fields[3]), {"mbol", "m_bol"}) &&
         oneof(fieldname(fields[4]), {"age", "cooling_age", "tcool"});
}

std::optional<std::vector<extravalues>> readextras(const std::filesystem::path& file,
                                                   const cleancurve& clean) {
  curvelines lines = splitcurve(file);
  if (!namesextras(lines.header)) return std::nullopt;
  // A cleaned point is the first of its equal points in file order (the
  // sort is stable): its quantities are that line's.
  std::map<std::tuple<double, double, double>, extravalues> byline;
  for (const std::vector<std::string_view>& row : lines.rows) {
    if (row.empty()) continue;
    std::optional<extravalues> q = rowextras(row);
    std::optional<double> teff = readnumber(row[0]);
    if (!q || !teff) return std::nullopt;
    std::optional<double> g = readnumber(row[5]);
    std::optional<double> bp = readnumber(row[6]);
    std::optional<double> rp = readnumber(row[7]);
    if (!g || !bp || !rp) return std::nullopt;
    byline.try_emplace({*bp - *rp, *g, *teff}, *q);
  }
  std::vector<extravalues> values;
  values.reserve(clean.points.size());
  for (const point& p : clean.points) {
    auto at = byline.find({p.x, p.y, p.z});
    if (at == byline.end()) return std::nullopt;
    values.push_back(at->second);
  }
  return values;
}

extravalues weighextras(const enclosure& e, const std::vector<extravalues>& first,
                        const std::vector<extravalues>& second) {
  double sum = e.first.dist + e.second.dist;
  extravalues q{};
  for (size_t k = 0; k < q.size(); ++k) {
    double q1 = alongcurve(e.first, first, k);
    double q2 = alongcurve(e.second, second, k);
    q[k] = q1 + e.first.dist * (q2 - q1) / sum;
  }
  return q;
}

std::string extrafilename(const std::string& classname) { return classname + ".extra.grid"; }

bool curveshaveextras(const std::filesystem::path& classdir) {
  std::vector<std::filesystem::path> files = curvefiles(classdir);
  if (files.empty()) return false;
  for (const std::filesystem::path& file : files) {
    curvelines lines = splitcurve(file);
    if (!namesextras(lines.header)) return false;
    for (const std::vector<std::string_view>& row : lines.rows)
      if (!row.empty() && !rowextras(row)) return false;
  }
  return true;
}

extragrid buildextras(const std::string& classname, const std::filesystem::path& classdir,
                      const rectclass& rect, int n, unsigned workers) {
  dataclass data(classname, classdir);
  indexcurves(data, false);
  // The quantities per kept point, by curve mass like the curves map (a
  // later file of the same mass replaces an earlier one there too).
  std::map<double, std::vector<extravalues>> values;
  for (const std::filesystem::path& file : curvefiles(classdir)) {
    cleancurve clean = readcurve(file);
    std::optional<std::vector<extravalues>> q = readextras(file, clean);
    if (!q) return nangrid(rect, n);
    values.insert_or_assign(curvemass(file), std::move(*q));
  }
  sealtree(data.bigindex);
  for (auto& [mass, c] : data.curves) sealtree(c.index);

  extragrid grid = nangrid(rect, n);
  nodegrid nodes = makenodegrid(rect, static_cast<size_t>(n));
  size_t size = nodes.size();
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<dataclass> copies;
  copies.reserve(workers);
  for (unsigned w = 0; w < workers; ++w) copies.push_back(copyclass(data));
  std::atomic<size_t> nexttask{0};
  std::atomic<bool> stop{false};
  std::mutex failurelock;
  std::exception_ptr failure;
  auto work = [&](dataclass& own) {
    try {
      while (!stop) {
        size_t begin = nexttask.fetch_add(1) * tasksize;
        if (begin >= size) return;
        for (size_t k = begin; k < std::min(begin + tasksize, size); ++k) {
          enclosure e;
          outcome value = interpolate(own, nodes.x(k), nodes.y(k), &e);
          if (value && value->first != 0.0)
            grid.nodes[k] = weighextras(e, values.at(e.mass1), values.at(e.mass2));
        }
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(failurelock);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  {
    quietlog quiet;
    std::vector<std::jthread> pool;
    for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work, std::ref(copies[w]));
  }
  if (failure) std::rethrow_exception(failure);
  return grid;
}

void writeextras(const extragrid& grid, const std::string& classname,
                 const std::filesystem::path& datadir) {
  // A unique temporary name: worker processes may open a fresh installation at once.
  atomicfile out(datadir / extrafilename(classname), atomicfile::marked);
  std::string text = recttext(grid.rect);
  for (const extravalues& q : grid.nodes) {
    for (size_t k = 0; k < q.size(); ++k) {
      if (k > 0) text += ';';
      if (std::isnan(q[k])) text += "nan";
      else appendnumber(text, q[k]);
    }
    text += '\n';
  }
  if (!out.write(text) || !out.commit())
    throw std::system_error(out.error, std::generic_category(),
                            "cannot write " + out.target.string());
}

std::optional<extragrid> loadextras(const std::string& classname,
                                    const std::filesystem::path& datadir,
                                    const rectclass& rect, int n, std::string& why) {
  why.clear();
  std::string name = extrafilename(classname);
  std::filesystem::path file = datadir / name;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::string damaged = name + " is damaged, rebuilding";
  std::string text;
  try {
    text = readtext(file);
  } catch (const std::exception&) {
    why = damaged;
    return std::nullopt;
  }
  if (!text.ends_with('\n')) {  // a build that stopped while writing
    why = damaged;
    return std::nullopt;
  }
  extragrid grid;
  double* bounds[4] = {&grid.rect.xmin, &grid.rect.xmax, &grid.rect.ymin, &grid.rect.ymax};
  grid.nodes.reserve(static_cast<size_t>(n) * static_cast<size_t>(n));
  size_t start = 0;
  size_t lineno = 0;
  while (start < text.size()) {
    size_t stop = text.find('\n', start);
    std::string_view line(text.data() + start, stop - start);
    start = stop + 1;
    if (lineno < 4) {
      std::optional<double> bound = readnumber(line);
      if (!bound) {
        why = damaged;
        return std::nullopt;
      }
      *bounds[lineno++] = *bound;
      continue;
    }
    extravalues q{};
    for (size_t k = 0; k < q.size(); ++k) {
      size_t semi = k + 1 < q.size() ? line.find(';') : line.size();
      std::optional<double> value = readnumber(line.substr(0, semi));
      if (!value || semi == std::string_view::npos) {
        why = damaged;
        return std::nullopt;
      }
      q[k] = *value;
      line = semi < line.size() ? line.substr(semi + 1) : std::string_view{};
    }
    grid.nodes.push_back(q);
  }
  if (lineno < 4) {
    why = damaged;
    return std::nullopt;
  }
  if (grid.nodes.size() != static_cast<size_t>(n) * static_cast<size_t>(n)) {
    why = name + " does not match grid size " + std::to_string(n) + ", rebuilding";
    return std::nullopt;
  }
  if (!samerect(grid.rect, rect) || modified(file) < modified(datadir / (classname + ".grid"))) {
    why = name + " is older than " + classname + ".grid, rebuilding";
    return std::nullopt;
  }
  return grid;
}

extragrid initextras(const dataclass& data, const std::filesystem::path& datadir, int n,
                     bool force, unsigned workers) {
  if (!curveshaveextras(data.path)) {
    log("the curve files in " + data.path.string() +
        " hold no log g, radius, Mbol and age: those of " + data.name + " are NaN\n");
    return nangrid(data.rect, n);
  }
  std::string why;
  if (!force) {
    std::optional<extragrid> loaded = loadextras(data.name, datadir, data.rect, n, why);
    if (loaded) return std::move(*loaded);
    if (!why.empty()) log(why + "\n");
  }
  extragrid grid;
  {
    performance section(args.log, "building " + data.name + " extra index",
                        static_cast<long long>(n) * n);
    grid = buildextras(data.name, data.path, data.rect, n, workers);
  }
  writeextras(grid, data.name, datadir);
  return grid;
}

}  // namespace albimass
