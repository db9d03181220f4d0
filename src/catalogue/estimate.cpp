// Catalogue-sized work on an installation's grids: opening an installation
// into a record of its own, looking many stars up at once, and Monte Carlo
// uncertainties.
//
// The grid builder and loader work on the process-wide settings and data
// classes, so opening an installation borrows them for the time of the call,
// under one lock, and moves the loaded grids out into a `model`; lookups then
// read only the model, so several installations can serve one process. The
// Monte Carlo draws come from a counter-based generator keyed by (seed, star,
// draw, variable) and an inverse normal made of basic arithmetic, log and
// sqrt, so a seed gives the same numbers on any thread count and machine.
#include "catalogue/estimate.hpp"

#include "catalogue/catalogue.hpp"
#include "catalogue/parallel.hpp"
#include "catalogue/stars.hpp"
#include "samples/sample.hpp"
#include "base/files.hpp"
#include "model/grid.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace albimass {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

double valueor(double v) { return v == 0.0 ? nan : v; }
// An extra quantity has no value where the mass has none; 0.0 is a value.
double extraor(double mass, double v) { return mass == 0.0 ? nan : v; }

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

// The sample loop's no-prob combination, with NaN in place of its 0.0.
double meanof(double a, double b) {
  return combine(a, b, [](double v) { return std::isnan(v); }, nan).value;
}

double halfdiff(double a, double b) {
  return combine(a, b, [](double v) { return std::isnan(v); }, nan).spread;
}

// The one cell lookup serves all six quantities; mass and Teff alone read
// the narrower pair nodes, which keep more of the grid in cache.
starvalues lookupclass(const classgrids& c, int n, double bprp, double gabs, bool extras) {
  const dataclass& d = c.values;
  if (!extras) {
    auto [mass, teff] = gridlookup(d.rect, d.dx, d.dy, d.grid, n, bprp, gabs);
    return {valueor(mass), valueor(teff), nan, nan, nan, nan};
  }
  std::array<double, 6> v = cellookup<6>(d.rect, d.dx, d.dy, c.nodes, n, bprp, gabs);
  return {valueor(v[0]), valueor(v[1]), extraor(v[0], v[2]), extraor(v[0], v[3]),
          extraor(v[0], v[4]), extraor(v[0], v[5])};
}

namespace {

starvalues lookupstar(const model& m, choice how, double prob, double bprp, double gabs,
                      bool extras, starvalues* other = nullptr) {
  // With both classes, `other` receives the DA pair and the DB pair.
  if (how == choice::byprob) {
    sampleclass chosen = classof(prob);
    if (chosen == sampleclass::none) return {nan, nan, nan, nan, nan, nan};
    how = chosen == sampleclass::DA ? choice::DA : choice::DB;
  }
  if (how == choice::DA) return lookupclass(m.da, m.n, bprp, gabs, extras);
  if (how == choice::DB) return lookupclass(m.db, m.n, bprp, gabs, extras);
  starvalues a = lookupclass(m.da, m.n, bprp, gabs, extras);
  starvalues b = lookupclass(m.db, m.n, bprp, gabs, extras);
  starvalues mean;
  for (size_t q = 0; q < mean.size(); ++q) mean[q] = meanof(a[q], b[q]);
  if (other) *other = {a[0], a[1], b[0], b[1], nan, nan};
  return mean;
}

// The k-th and (k+1)-th smallest of values[begin, end), which holds the
// order statistics begin to end - 1 of the whole buffer: the (k+1)-th is
// values[end] when k is the last of the range (end < size then).
std::pair<double, double> orderpair(double* values, size_t begin, size_t end, size_t size,
                                    size_t k) {
  std::nth_element(values + begin, values + k, values + end);
  if (k + 1 < end) return {values[k], *std::min_element(values + k + 1, values + end)};
  return {values[k], k + 1 < size ? values[end] : values[k]};
}

// The q-quantile, linear between order statistics (numpy's default).
double between(std::pair<double, double> order, double pos) {
  double low = order.first;
  return low + (order.second - low) * (pos - std::floor(pos));
}

// The k-th and (k+1)-th smallest of the `size` values, k + 1 < size, from
// those between two bounds read off `sample`, a sorted sample of them:
// the values below the lower bound are only counted, and the selection
// runs over the few in between. No value when the bounds miss rank k or
// k + 1; the answer is the same order statistics either way.
std::optional<std::pair<double, double>> orderwindow(const double* values, size_t size,
                                                     const std::vector<double>& sample,
                                                     size_t k, double* scratch) {
  constexpr size_t margin = 14;  // about 2.5 standard deviations of a sample rank
  size_t r = k * sample.size() / size;
  double lo = sample[r > margin ? r - margin : 0];
  double hi = sample[std::min(r + margin + 1, sample.size() - 1)];
  size_t below = 0, inside = 0;
  for (size_t i = 0; i < size; ++i) {
    double v = values[i];
    below += v < lo;
    scratch[inside] = v;
    inside += (v >= lo) & (v <= hi);
  }
  if (k < below || k + 1 >= below + inside) return std::nullopt;
  size_t at = k - below;
  std::nth_element(scratch, scratch + at, scratch + inside);
  return std::pair{scratch[at], *std::min_element(scratch + at + 1, scratch + inside)};
}

// Median, 16th and 84th percentile of the first `size` values, which it
// may reorder. Large buffers select within bounds from a sample of 128;
// small ones, or where the bounds miss, the median splits the buffer and
// each outer percentile is selected in its half only. `scratch` holds
// `size` values.
std::array<double, 3> percentiles(double* values, size_t size, double* scratch,
                                  std::vector<double>& sample) {
  double at[3] = {0.5 * static_cast<double>(size - 1), 0.16 * static_cast<double>(size - 1),
                  0.84 * static_cast<double>(size - 1)};
  size_t k[3];
  for (int q = 0; q < 3; ++q) k[q] = static_cast<size_t>(at[q]);
  std::array<std::optional<std::pair<double, double>>, 3> order;
  if (size >= 256) {
    sample.resize(128);
    size_t stride = size / sample.size();
    for (size_t i = 0; i < sample.size(); ++i) sample[i] = values[i * stride];
    std::sort(sample.begin(), sample.end());
    for (int q = 0; q < 3; ++q) order[q] = orderwindow(values, size, sample, k[q], scratch);
  }
  if (!order[0] || !order[1] || !order[2]) {
    std::pair<double, double> median = orderpair(values, 0, size, size, k[0]);
    order[0] = median;
    if (!order[1]) order[1] = k[1] < k[0] ? orderpair(values, 0, k[0], size, k[1]) : median;
    if (!order[2]) order[2] = k[2] > k[0] ? orderpair(values, k[0] + 1, size, size, k[2]) : median;
  }
  return {between(*order[0], at[0]), between(*order[1], at[1]), between(*order[2], at[2])};
}

// The natural logarithm of a positive finite x from the basic operations
// alone (to about 1 ulp), so that the deviates do not depend on which of
// its variants the C library picks for the processor.
double portablelog(double x) {
  int e = 0;
  double m = std::frexp(x, &e);  // x = m 2^e, 0.5 <= m < 1: exact
  if (m < 0.70710678118654752440) {
    m *= 2.0;
    --e;
  }
  // log m = 2 atanh(s) with s = (m - 1) / (m + 1), |s| < 0.172
  double f = m - 1.0;
  double s = f / (2.0 + f);
  double z = s * s;
  constexpr double inverse[] = {1.0 / 23, 1.0 / 21, 1.0 / 19, 1.0 / 17, 1.0 / 15, 1.0 / 13,
                                1.0 / 11, 1.0 / 9,  1.0 / 7,  1.0 / 5,  1.0 / 3};
  double series = 0.0;
  for (double c : inverse) series = (series + c) * z;
  double logm = 2.0 * s + 2.0 * s * series;
  constexpr double ln2hi = 6.93147180369123816490e-01;  // the upper bits of ln 2
  constexpr double ln2lo = 1.90821492927058770002e-10;  // ln 2 - ln2hi
  double de = static_cast<double>(e);
  return de * ln2hi + (de * ln2lo + logm);
}

uint64_t splitmix(uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The class of star i when it has one: DA or DB as forced, or by its
// probability.
const classgrids* starclass(const model& m, choice how, column prob, size_t i) {
  if (how == choice::DA) return &m.da;
  if (how == choice::DB) return &m.db;
  sampleclass chosen = classof(prob.at(i));
  return chosen == sampleclass::DA ? &m.da : chosen == sampleclass::DB ? &m.db : nullptr;
}

// One draw's lookup: flattened like the loops of estimatestars.
[[gnu::flatten]] starvalues drawlookup(const model& m, choice how, double prob, double bprp,
                                       double gabs, bool extras) {
  if (how == choice::both) return lookupstar(m, how, prob, bprp, gabs, extras);
  column p{&prob, 0};
  const classgrids* c = starclass(m, how, p, 0);
  if (!c) return {nan, nan, nan, nan, nan, nan};
  return lookupclass(*c, m.n, bprp, gabs, extras);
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

namespace {

// Inlined into the draw loop, where the three deviates of a draw and those
// of neighbouring draws then overlap in the processor.
[[gnu::always_inline]] inline double normalquantile(double p) {
  // Wichura (1988), AS241 PPND16: about 1e-16 relative accuracy; the tails
  // take the logarithm above, not the C library's.
  double q = p - 0.5;
  if (std::fabs(q) <= 0.425) {
    double r = 0.180625 - q * q;
    double num = (((((((2.5090809287301226727e+3 * r + 3.3430575583588128105e+4) * r +
                       6.7265770927008700853e+4) * r + 4.5921953931549871457e+4) * r +
                     1.3731693765509461125e+4) * r + 1.9715909503065514427e+3) * r +
                   1.3314166789178437745e+2) * r + 3.3871328727963666080e+0) * q;
    double den = (((((((5.2264952788528545610e+3 * r + 2.8729085735721942674e+4) * r +
                       3.9307895800092710610e+4) * r + 2.1213794301586595867e+4) * r +
                     5.3941960214247511077e+3) * r + 6.8718700749205790830e+2) * r +
                   4.2313330701600911252e+1) * r + 1.0);
    return num / den;
  }
  double r = q <= 0.0 ? p : 1.0 - p;
  r = std::sqrt(-portablelog(r));
  double num, den;
  if (r <= 5.0) {
    r = r - 1.6;
    num = (((((((7.74545014278341407640e-4 * r + 2.27238449892691845833e-2) * r +
                2.41780725177450611770e-1) * r + 1.27045825245236838258e+0) * r +
              3.64784832476320460504e+0) * r + 5.76949722146069140550e+0) * r +
            4.63033784615654529590e+0) * r + 1.42343711074968357734e+0);
    den = (((((((1.05075007164441684324e-9 * r + 5.47593808499534494600e-4) * r +
                1.51986665636164571966e-2) * r + 1.48103976427480074590e-1) * r +
              6.89767334985100004550e-1) * r + 1.67638483018380384940e+0) * r +
            2.05319162663775882187e+0) * r + 1.0);
  } else {
    r = r - 5.0;
    num = (((((((2.01033439929228813265e-7 * r + 2.71155556874348757815e-5) * r +
                1.24266094738807843860e-3) * r + 2.65321895265761230930e-2) * r +
              2.96560571828504891230e-1) * r + 1.78482653991729133580e+0) * r +
            5.46378491116411436990e+0) * r + 6.65790464350110377720e+0);
    den = (((((((2.04426310338993978564e-15 * r + 1.42151175831644588870e-7) * r +
                1.84631831751005468180e-5) * r + 7.86869131145613259100e-4) * r +
              1.48753612908506148525e-2) * r + 1.36929880922735805310e-1) * r +
            5.99832206555887937690e-1) * r + 1.0);
  }
  double x = num / den;
  return q < 0.0 ? -x : x;
}


// The part of a deviate's key that stays the same over a star's draws.
uint64_t starkey(uint64_t seed, uint64_t star) { return splitmix(splitmix(seed) ^ star); }

double deviate(uint64_t key, uint64_t draw, unsigned variable) {
  uint64_t h = splitmix(key ^ (draw * 4 + variable));
  // 53 random bits, centred in their interval: never 0 or 1.
  double u = (static_cast<double>(h >> 11) + 0.5) * 0x1p-53;
  return normalquantile(u);
}

}  // namespace

double inversenormal(double p) { return normalquantile(p); }

double gaussian(uint64_t seed, uint64_t star, uint64_t draw, unsigned variable) {
  return deviate(starkey(seed, star), draw, variable);
}

void samplestars(const model& m, size_t count, const photometry& in, choice how, int draws,
                 uint64_t seed, const sampleout& out, unsigned threads,
                 const drawsbeyond* more) {
  bool extras = out.median[2] != nullptr;
  const starsettings* beyond = more ? more->settings : nullptr;
  bool ages = beyond && beyond->ages && extras;
  size_t quantities = ages ? 9 : extras ? 6 : 2;
  size_t total = static_cast<size_t>(std::max(draws, 0));
  parallelfor(count, 16, threads, [&](size_t begin, size_t end) {
    // Buffers per thread: the drawn points of one star, then its values,
    // quantity after quantity. The points are drawn in a loop of their own,
    // whose iterations do not wait for each other.
    std::vector<double> buffer(quantities * total);
    std::vector<double> xs(total), ys(total), sample;
    for (size_t i = begin; i < end; ++i) {
      std::array<size_t, 9> valued{};
      double prob = in.prob.data ? in.prob.at(i) : 0.0;
      uint64_t star = in.keys ? in.keys[i] : i;
      uint64_t key = starkey(seed, star);
      double x0 = in.bprp.at(i), xerr = in.bprperr.at(i);
      double g0 = in.g.at(i), gerr = in.gerr.at(i);
      double p0 = in.parallax.at(i), perr = in.parallaxerr.at(i);
      for (size_t d = 0; d < total; ++d) {
        xs[d] = x0 + deviate(key, d, 0) * xerr;
        double g = g0 + deviate(key, d, 1) * gerr;
        double parallax = p0 + deviate(key, d, 2) * perr;
        ys[d] = absoluteg(g, parallax);
      }
      size_t agedraws = 0;
      for (size_t d = 0; d < total; ++d) {
        std::array<double, 9> v;
        if (!beyond) {
          starvalues six = drawlookup(m, how, prob, xs[d], ys[d], extras);
          std::copy(six.begin(), six.end(), v.begin());
          v[6] = v[7] = v[8] = nan;
        } else {
          // E(B-V) is variable 3 of the star's key; [Fe/H] and the IFMR
          // scatter are variables 0 and 1 of a second key of the star.
          uint64_t second = starkey(seed ^ 0x5bd1e995a7f3c0d1ULL, star);
          double ebv = 0.0;
          if (beyond->dust) ebv = more->ebv.at(i) + deviate(key, d, 3) * more->ebverr.at(i);
          double feh = 0.0;
          if (ages && beyond->ages->perstar) {
            double e = more->feherr.data ? more->feherr.at(i) : 0.0;
            feh = more->feh.at(i) + (e != 0.0 ? deviate(second, d, 0) * e : 0.0);
          }
          double scatter = ages && beyond->ages->scatter != 0.0 ? deviate(second, d, 1) : 0.0;
          v = drawvalues(m, how, prob, xs[d], ys[d], ebv, feh, scatter, *beyond, extras);
        }
        agedraws += !std::isnan(v[0]) && !std::isnan(v[8]);
        for (size_t q = 0; q < quantities; ++q)
          if (!std::isnan(v[q])) buffer[q * total + valued[q]++] = v[q];
        for (size_t q = 0; q < out.draws.size(); ++q)
          if (out.draws[q]) out.draws[q][i * total + d] = v[q];
      }
      if (out.valued)
        out.valued[i] = total ? static_cast<double>(valued[0]) / static_cast<double>(total) : nan;
      if (out.agevalued)
        out.agevalued[i] = valued[0] ? static_cast<double>(agedraws) / static_cast<double>(valued[0]) : nan;
      for (size_t q = 0; q < quantities; ++q) {
        std::array<double, 3> p{nan, nan, nan};
        if (valued[q]) p = percentiles(buffer.data() + q * total, valued[q], xs.data(), sample);
        if (out.median[q]) out.median[q][i] = p[0];
        if (out.low[q]) out.low[q][i] = p[1];
        if (out.high[q]) out.high[q][i] = p[2];
      }
    }
  });
}

}  // namespace albimass
