// Monte Carlo uncertainties: draws of every star from its photometric and
// parallax errors, each looked up as estimatestars looks a star up, and the
// percentiles of what the draws give.
//
// The draws come from a counter-based generator keyed by (seed, star, draw,
// variable) and an inverse normal made of basic arithmetic, log and sqrt,
// so a seed gives the same numbers on any thread count and machine.
#include "catalogue/montecarlo.hpp"

#include "catalogue/orderstats.hpp"
#include "catalogue/parallel.hpp"
#include "catalogue/stars.hpp"
#include "samples/sample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace albimass {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr size_t drawmemory = size_t{1} << 30;  // a star's draws' values, all threads together
constexpr size_t drawblock = 4096;              // draws whose points are drawn at once
constexpr size_t holdlimit = size_t{1} << 16;  // values a streamed selection holds per rank
constexpr size_t streamedmemory = 54 * holdlimit * sizeof(double) + (1 << 20);  // per thread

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

uint16_t agelimits(std::array<double, 3>* found, size_t valued, size_t agedraws,
                   size_t progenitors, double lightest, const double oldest[2]) {
  uint16_t flag = 0;
  // Few ranked draws, or a median beyond every age: no age at all.
  if (2 * agedraws < valued || std::isinf(found[8][0])) {
    for (size_t q = 6; q < 9; ++q) found[q] = {nan, nan, nan};
  } else {
    if (std::isinf(found[6][1])) found[6][1] = lightest;
    for (size_t q = 7; q < 9; ++q)
      if (std::isinf(found[q][2])) {
        found[q][2] = oldest[q - 7];
        flag |= flagagelimit;
      }
  }
  if (progenitors > 0 && progenitors < valued) flag |= flagsomeprogenitors;
  return flag;
}

double gaussian(uint64_t seed, uint64_t star, uint64_t draw, unsigned variable) {
  return deviate(starkey(seed, star), draw, variable);
}

size_t drawbound(size_t quantities) { return drawmemory / ((quantities + 1) * sizeof(double)); }

void checkdraws(long long draws, size_t quantities) {
  (void)quantities;
  if (draws <= std::numeric_limits<int>::max()) return;
  throw std::invalid_argument("draws must be at most " +
                              std::to_string(std::numeric_limits<int>::max()));
}

void samplestars(const model& m, size_t count, const photometry& in, choice how, int draws,
                 uint64_t seed, const sampleout& out, unsigned threads,
                 const drawsbeyond* more, watch* watched) {
  bool extras = out.median[2] != nullptr;
  // The flags follow the settings; the draws go beyond the lookup only with
  // dust or ages.
  static const starsettings plain;
  const starsettings& rules = more && more->settings ? *more->settings : plain;
  const starsettings* beyond = rules.dust || rules.ages ? &rules : nullptr;
  bool ages = beyond && beyond->ages && extras;
  size_t quantities = ages ? 9 : extras ? 6 : 2;
  size_t total = static_cast<size_t>(std::max(draws, 0));
  // A star's values are held, and their percentiles selected in memory, up
  // to a bound; beyond it they are drawn again for each pass of a selection
  // by their bits.
  size_t held = out.heldraws ? out.heldraws : drawbound(quantities);
  bool streamed = total > held;
  // As many threads as the memory bound leaves room for.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  size_t perthread = streamed ? streamedmemory : (quantities + 1) * total * sizeof(double) + 1;
  threads = static_cast<unsigned>(std::clamp<size_t>(drawmemory / perthread, 1, threads));
  parallelfor(count, 16, threads, [&](size_t begin, size_t end) {
    // Buffers per thread: the values of one star, quantity after quantity,
    // the selection's scratch, and the drawn points of a block of draws,
    // drawn in a loop of their own whose iterations do not wait for each
    // other.
    std::vector<double> buffer(streamed ? 0 : quantities * total);
    bool dust = beyond && beyond->dust;
    std::vector<double> scratch(streamed ? 0 : total), xs(std::min(total, drawblock)),
        ys(std::min(total, drawblock)), es(dust ? std::min(total, drawblock) : 0), sample;
    std::vector<std::array<double, 3>> found(quantities);
    for (size_t i = begin; i < end; ++i) {
      double prob = in.prob.data ? in.prob.at(i) : 0.0;
      uint64_t star = in.keys ? in.keys[i] : i;
      uint64_t key = starkey(seed, star);
      double x0 = in.bprp.at(i), xerr = in.bprperr.at(i);
      double g0 = in.g.at(i), gerr = in.gerr.at(i);
      double p0 = in.parallax.at(i), perr = in.parallaxerr.at(i);
      // E(B-V) is variable 3 of the star's key; [Fe/H] and the IFMR scatter
      // are variables 0 and 1 of a second key of the star.
      double e0 = dust ? more->ebv.at(i) : 0.0, eerr = dust ? more->ebverr.at(i) : 0.0;
      const double ebvgiven = e0;
      if (!(e0 >= 0.0)) e0 = nan;  // a negative E(B-V): no draw has a value
      uint64_t second = beyond ? starkey(seed ^ 0x5bd1e995a7f3c0d1ULL, star) : 0;
      // Every draw of the star in order, its values given to take(d, v).
      auto drawall = [&](auto&& take) {
        std::array<drawwarm, 2> warm{};  // each pass over the draws the same
        for (size_t d = 0; d < total; ++d) {
          if (d % drawblock == 0) {
            stoppoint(watched);
            for (size_t e = d; e < std::min(total, d + drawblock); ++e) {
              xs[e - d] = x0 + deviate(key, e, 0) * xerr;
              double g = g0 + deviate(key, e, 1) * gerr;
              double parallax = p0 + deviate(key, e, 2) * perr;
              ys[e - d] = absoluteg(g, parallax);
              if (dust) es[e - d] = e0 + deviate(key, e, 3) * eerr;
            }
          }
          double x = xs[d % drawblock], y = ys[d % drawblock];
          std::array<double, 9> v;
          if (!beyond) {
            starvalues six = drawlookup(m, how, prob, x, y, extras);
            std::copy(six.begin(), six.end(), v.begin());
            v[6] = v[7] = v[8] = nan;
          } else {
            double ebv = dust ? es[d % drawblock] : 0.0;
            double feh = 0.0;
            if (ages && beyond->ages->perstar) {
              double e = more->feherr.data ? more->feherr.at(i) : 0.0;
              feh = more->feh.at(i) + (e != 0.0 ? deviate(second, d, 0) * e : 0.0);
            }
            double scatter = ages && beyond->ages->scatter != 0.0 ? deviate(second, d, 1) : 0.0;
            v = drawvalues(m, how, prob, x, y, ebv, feh, scatter, *beyond, extras, &warm);
          }
          take(d, v);
        }
      };
      std::array<size_t, 9> valued{};
      size_t agedraws = 0, progenitors = 0;
      // The nearest the ages of a draw with a progenitor come to the draws
      // below the relation: the lightest initial mass, the oldest lifetime
      // and total age.
      double lightest = nan, oldest[2] = {nan, nan};
      drawall([&](size_t d, const std::array<double, 9>& v) {
        agedraws += !std::isnan(v[0]) && !std::isnan(v[8]);
        if (!std::isnan(v[0]) && std::isfinite(v[8])) {
          ++progenitors;
          lightest = std::fmin(lightest, v[6]);
          oldest[0] = std::fmax(oldest[0], v[7]);
          oldest[1] = std::fmax(oldest[1], v[8]);
        }
        for (size_t q = 0; q < quantities; ++q) {
          if (std::isnan(v[q])) continue;
          if (!streamed) buffer[q * total + valued[q]] = v[q];
          ++valued[q];
        }
        for (size_t q = 0; q < out.draws.size(); ++q)
          if (out.draws[q]) out.draws[q][i * total + d] = v[q];
      });
      if (out.valued)
        out.valued[i] = total ? static_cast<double>(valued[0]) / static_cast<double>(total) : nan;
      if (out.agevalued)
        out.agevalued[i] = valued[0] ? static_cast<double>(agedraws) / static_cast<double>(valued[0]) : nan;
      std::fill(found.begin(), found.end(), std::array<double, 3>{nan, nan, nan});
      if (!streamed) {
        for (size_t q = 0; q < quantities; ++q)
          if (valued[q])
            found[q] = percentiles(buffer.data() + q * total, valued[q], scratch.data(), sample);
      } else {
        found = streamedpercentiles(
            std::vector<size_t>(valued.begin(), valued.begin() + static_cast<long>(quantities)),
            [&](const valuesink& take) {
              drawall([&](size_t, const std::array<double, 9>& v) {
                for (size_t q = 0; q < quantities; ++q)
                  if (!std::isnan(v[q])) take(q, v[q]);
              });
            },
            std::min(held, holdlimit));
      }
      uint16_t flag = 0;
      if (ages && valued[0])
        flag = agelimits(found.data(), valued[0], agedraws, progenitors, lightest, oldest);
      if (out.flag)
        out.flag[i] = flag | flagsof(how, prob, ebvgiven, found[0][0], found[1][0], found[8][0],
                                     ages, rules);
      for (size_t q = 0; q < quantities; ++q) {
        if (out.median[q]) out.median[q][i] = found[q][0];
        if (out.low[q]) out.low[q][i] = found[q][1];
        if (out.high[q]) out.high[q][i] = found[q][2];
      }
    }
  }, watched);
}

}  // namespace albimass
