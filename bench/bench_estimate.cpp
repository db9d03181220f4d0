// One-thread cost of the catalogue lookup, without Python around it: the
// stars of bench_python.py (along the cooling sequence, 85 % DA, classes in
// random order) looked up in an installation's grids, mass and Teff alone
// and all six quantities, into fresh output arrays (what a caller pays,
// page faults included; allocated like numpy's, which asks for huge pages)
// and into arrays already touched (the lookup alone). With "sorted" the
// stars go in order of colour, so that neighbouring stars share their
// cells: the cost of the arithmetic when the nodes are in cache.
//
//   bench_estimate TOPDIR [STARS [sorted]]   (TOPDIR holds data/DA and
//                                             data/DB; the build tree is one)
//
// Prints the best of five runs of each case in million stars per second.
#include "catalogue/estimate.hpp"
#include "catalogue/montecarlo.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace albimass;

namespace {

double wallseconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct catalogue {
  std::vector<double> bprp, gabs, prob;
};

// An array of n doubles as numpy makes a large one: malloc, then huge
// pages asked for on the aligned part.
struct freed {
  void operator()(double* p) const { std::free(p); }
};
using hugearray = std::unique_ptr<double[], freed>;

hugearray makearray(size_t n) {
  double* p = static_cast<double*>(std::malloc(n * sizeof(double)));
  constexpr uintptr_t huge = 2 << 20;
  uintptr_t low = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
  uintptr_t high = (reinterpret_cast<uintptr_t>(p + n)) & ~(huge - 1);
  if (high > low) ::madvise(reinterpret_cast<void*>(low), high - low, MADV_HUGEPAGE);
  return hugearray(p);
}

catalogue makecatalogue(size_t n, bool sorted) {
  std::mt19937_64 random(0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  catalogue c;
  for (size_t i = 0; i < n; ++i) {
    double t = uniform(random);
    c.bprp.push_back(-0.4 + 1.2 * t);
    c.gabs.push_back(10.5 + 4.5 * t + 0.6 * (uniform(random) - 0.5));
    c.prob.push_back(uniform(random) < 0.85 ? 0.99 : 0.01);
  }
  if (sorted) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return c.bprp[a] < c.bprp[b]; });
    catalogue s;
    for (size_t i : order) {
      s.bprp.push_back(c.bprp[i]);
      s.gabs.push_back(c.gabs[i]);
      s.prob.push_back(c.prob[i]);
    }
    return s;
  }
  return c;
}

// Seconds of the best of five lookups of the catalogue into `quantities`
// columns, fresh ones each time or the same ones.
double timed(const model& m, const catalogue& c, size_t quantities, bool fresh) {
  size_t n = c.bprp.size();
  std::vector<hugearray> kept;
  for (size_t q = 0; q < quantities; ++q) {
    kept.push_back(makearray(n));
    std::fill(kept[q].get(), kept[q].get() + n, 0.0);
  }
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    double start = wallseconds();
    std::vector<hugearray> made;
    estimateout out;
    for (size_t q = 0; q < quantities; ++q) {
      if (fresh) made.push_back(makearray(n));
      out.quantity[q] = fresh ? made[q].get() : kept[q].get();
    }
    estimatestars(m, n, {c.bprp.data()}, {c.gabs.data()}, {c.prob.data()}, choice::byprob, out,
                  1);
    best = std::min(best, wallseconds() - start);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bench_estimate TOPDIR [STARS]\n", stderr);
    return 2;
  }
  size_t n = argc > 2 ? std::stoul(argv[2]) : 10'000'000;
  std::string logtext;
  model m = openmodel(argv[1], 200, false, logtext);
  catalogue c = makecatalogue(n, argc > 3 && std::string(argv[3]) == "sorted");
  for (size_t quantities : {size_t{2}, size_t{6}})
    for (bool fresh : {true, false}) {
      double seconds = timed(m, c, quantities, fresh);
      std::printf("%s, %s arrays: %.3f s, %.1f million stars/s\n",
                  quantities == 2 ? "mass+Teff" : "six quantities", fresh ? "fresh" : "touched",
                  seconds, static_cast<double>(n) / seconds / 1e6);
    }
  return 0;
}
