// The catalogue loops against the plain lookup of one star: in blocks, in
// AVX2 lanes and one star at a time they must give the bits of cellookup
// for every star, whatever its neighbours, its class or its place.
#include "catalogue/catalogue.hpp"
#include "catalogue/montecarlo.hpp"
#include "catalogue/orderstats.hpp"
#include "catalogue/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <new>
#include <stdexcept>
#include <cstring>
#include <limits>
#include <vector>

namespace albimass {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr int side = 7;

bool samebits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Node values that round differently in every cell, with a few 0.0 (no
// value) nodes, and each value of a node distinct.
template <typename node>
std::vector<node> makenodes(double seed) {
  std::vector<node> nodes(side * side);
  for (size_t k = 0; k < nodes.size(); ++k) {
    double base = seed + std::sqrt(static_cast<double>(k) + 0.3);
    if constexpr (std::is_same_v<node, pairnode>) {
      nodes[k] = {base, 1000.0 * base + 0.1};
    } else {
      for (size_t q = 0; q < 6; ++q) nodes[k][q] = base * (q + 1) + 1.0 / 3.0;
    }
  }
  nodes[nodeindex(side, 2, 3)] = node{};  // no value at this node: its four cells
  if constexpr (std::is_same_v<node, pairnode>)
    nodes[nodeindex(side, 4, 1)].second = 0.0;  // Teff alone missing
  else
    nodes[nodeindex(side, 4, 1)][3] = 0.0;
  return nodes;
}

struct stars {
  std::vector<double> bprp, gabs, prob;
  void add(double x, double y, double p) {
    bprp.push_back(x);
    gabs.push_back(y);
    prob.push_back(p);
  }
};

// DA over [-0.5, 1.25] x [10, 15.25], DB over [-0.25, 1.5] x [10.5, 15.75]:
// steps 0.25 and 0.75, so a point's cell differs between the classes.
const rectclass darect{-0.5, 1.25, 10.0, 15.25};
const rectclass dbrect{-0.25, 1.5, 10.5, 15.75};

// The awkward stars, each in both classes and without one, then ordinary
// stars in a mixed order, `count` in all.
stars makestars(size_t count) {
  stars s;
  const nodegrid g = makenodegrid(darect, side);
  const double last = darect.xmin + (side - 1) * g.dx;  // the last node column
  std::vector<std::pair<double, double>> places = {
      {0.0, 12.0},   {0.3, 0.0},   {0.0, 0.0},              // zero: no value
      {nan, 12.0},   {0.3, nan},   {inf, 12.0},  {0.3, -inf},  // not finite
      {-0.5, 10.0},                                            // the first node
      {last, 12.0},  {0.3, darect.ymin + (side - 1) * g.dy},   // on the last node row
      {std::nextafter(last, 0.0), 12.0},                       // just inside the last cell
      {-0.50001, 12.0}, {0.3, 9.9999},                         // just outside
      {0.0001, 11.5}, {0.25, 11.5},                            // on a node
      {0.1, 11.9}, {0.2, 13.3},                                // cells of the 0.0 nodes
      {1e300, 1e300}, {-1e300, 12.0}};
  for (auto [x, y] : places)
    for (double p : {0.9, 0.1, nan, 0.5, std::nextafter(0.5, 1.0)}) s.add(x, y, p);
  for (size_t k = 0; s.bprp.size() < count; ++k) {
    double t = std::fmod(0.618034 * static_cast<double>(k), 1.0);
    s.add(-0.6 + 2.2 * t, 9.8 + 6.1 * std::fmod(t * 7.31, 1.0), k % 3 == 0 ? 0.2 : 0.8);
  }
  s.bprp.resize(count);
  s.gabs.resize(count);
  s.prob.resize(count);
  return s;
}

// The stars begin..end of `s` looked up by lookupslots, both ways,
// against cellookup in the class its probability (or `how`) gives; the
// others untouched. Returns how many stars have a first value.
template <typename node>
size_t checkslots(const classtable<node>& table, const stars& s, size_t begin, size_t end,
                  choice how, const char* what) {
  constexpr size_t K = sizeof(node) / sizeof(double);
  size_t count = s.bprp.size(), valued = 0;
  for (lanes use : {lanes::best, lanes::scalar}) {
    std::vector<std::vector<double>> columns(K, std::vector<double>(count, -1.0));
    estimateout out;
    for (size_t q = 0; q < K; ++q) out.quantity[q] = columns[q].data();
    lookupslots(table, side, begin, end, {s.bprp.data()}, {s.gabs.data()}, {s.prob.data()},
                how, out, use);
    for (size_t i = 0; i < count; ++i) {
      size_t slot = how == choice::byprob ? slotof(s.prob[i]) : how == choice::DA ? 0 : 1;
      const classnodes<node>& c = table[slot];
      std::array<double, K> want =
          cellookup<K>(c.rect, c.dx, c.dy, c.nodes, c.size, side, s.bprp[i], s.gabs[i]);
      for (size_t q = 0; q < K; ++q) {
        bool looked = i >= begin && i < end;
        // Mass and Teff of 0.0 mean no value; the other quantities have
        // none where the mass has none, and their 0.0 is a value.
        bool none = q < 2 ? want[q] == 0.0 : want[0] == 0.0;
        double expect = !looked ? -1.0 : none ? nan : want[q];
        valued += q == 0 && use == lanes::best && looked && want[q] != 0.0;
        EXPECT_TRUE(samebits(columns[q][i], expect))
            << what << (use == lanes::best ? " best" : " scalar") << " star " << i << " ("
            << s.bprp[i] << ", " << s.gabs[i] << ", " << s.prob[i] << ") value " << q << ": "
            << columns[q][i] << " for " << expect;
      }
    }
  }
  return valued;
}

template <typename node>
void checkall(const char* what) {
  std::vector<node> da = makenodes<node>(0.4), db = makenodes<node>(0.9);
  nodegrid a = makenodegrid(darect, side), b = makenodegrid(dbrect, side);
  classtable<node> table{classnodes<node>{darect, a.dx, a.dy, da.data(), da.size()},
                         classnodes<node>{dbrect, b.dx, b.dy, db.data(), db.size()},
                         classnodes<node>{}};
  // Counts around the block of 128 and the lanes of 4, from a star that
  // is not the first of a group, to the last star or short of it.
  for (size_t count : {0, 1, 3, 4, 5, 95, 127, 128, 129, 300, 515})
    for (size_t begin : {0, 1, 6})
      for (size_t trim : {0, 2})
        if (begin + trim <= count)
          checkslots(table, makestars(count), begin, count - trim, choice::byprob, what);
  stars s = makestars(300);
  EXPECT_GT(checkslots(table, s, 0, 300, choice::DA, what), 100u) << what;
  EXPECT_GT(checkslots(table, s, 0, 300, choice::DB, what), 100u) << what;

  // A class that places nothing: no step, or fewer nodes than n*n.
  classtable<node> broken = table;
  broken[0].dx = 0.0;
  broken[1].size = side * side - 1;
  checkslots(broken, s, 0, 300, choice::byprob, what);
}

TEST(catalogue, blocksandlanesgivetheplainlookup) {
  checkall<pairnode>("pairs");
  checkall<sixnode>("six");
}

// One value repeated for every star (a column of stride 0), as numpy's
// broadcasting hands it over.
TEST(catalogue, repeatedcolumns) {
  std::vector<pairnode> da = makenodes<pairnode>(0.4), db = makenodes<pairnode>(0.9);
  nodegrid a = makenodegrid(darect, side), b = makenodegrid(dbrect, side);
  classtable<pairnode> table{classnodes<pairnode>{darect, a.dx, a.dy, da.data(), da.size()},
                             classnodes<pairnode>{dbrect, b.dx, b.dy, db.data(), db.size()},
                             classnodes<pairnode>{}};
  stars s = makestars(133);
  double x = 0.1, p = 0.2;
  for (lanes use : {lanes::best, lanes::scalar}) {
    std::vector<double> mass(s.bprp.size()), teff(s.bprp.size());
    estimateout out;
    out.quantity[0] = mass.data();
    out.quantity[1] = teff.data();
    lookupslots(table, side, 0, mass.size(), {&x, 0}, {s.gabs.data()}, {&p, 0}, choice::byprob,
                out, use);
    for (size_t i = 0; i < mass.size(); ++i) {
      std::array<double, 2> want =
          cellookup<2>(dbrect, b.dx, b.dy, db.data(), db.size(), side, x, s.gabs[i]);
      EXPECT_TRUE(samebits(mass[i], want[0] == 0.0 ? nan : want[0])) << i;
      EXPECT_TRUE(samebits(teff[i], want[1] == 0.0 ? nan : want[1])) << i;
    }
  }
}

}  // namespace
}  // namespace albimass

namespace albimass {
namespace {

// The branch-free slot must be the class rule's choice for every kind of
// probability, the boundary and its neighbours included.
TEST(slotof, theclassrule) {
  const double half = 0.5;
  struct row { double prob; sampleclass want; };
  const row rows[] = {
      {std::nextafter(half, 1.0), sampleclass::DA}, {half, sampleclass::DB},
      {std::nextafter(half, 0.0), sampleclass::DB}, {1.0, sampleclass::DA},
      {0.0, sampleclass::DB},                       {-0.0, sampleclass::DB},
      {nan, sampleclass::none},                     {-nan, sampleclass::none},
      // No probability: no class, whichever side of 0.5 it lies.
      {-1.0, sampleclass::none},                    {5.0, sampleclass::none},
      {inf, sampleclass::none},                     {-inf, sampleclass::none},
      {std::nextafter(1.0, 2.0), sampleclass::none}, {-5e-324, sampleclass::none},
      {1e308, sampleclass::none},                   {-1e308, sampleclass::none},
  };
  for (const row& r : rows) {
    EXPECT_EQ(classof(r.prob), r.want) << r.prob;
    EXPECT_EQ(slotof(r.prob), static_cast<size_t>(r.want)) << r.prob;
  }
}

// The no-prob combination in the loop's terms (0.0 is no value) and the
// catalogue's (NaN is none): the same arithmetic, known answers.
TEST(combine, bothclassesorone) {
  auto zero = [](double v) { return v == 0.0; };
  auto isnan = [](double v) { return std::isnan(v); };
  struct row { double a, b, value, spread; };
  const row rows[] = {
      {0.6, 0.7, 0.6499999999999999, 0.08333333333333331},
      {0.5, 1.0, 0.75, 0.5},
      {0.0, 0.6, 0.6, 0.0},
      {0.6, 0.0, 0.6, 0.0},
      {0.0, 0.0, 0.0, 0.0},
  };
  for (const row& r : rows) {
    combined c = combine(r.a, r.b, zero, 0.0);
    EXPECT_TRUE(samebits(c.value, r.value) && samebits(c.spread, r.spread)) << r.a << " " << r.b;
    double a = r.a == 0.0 ? nan : r.a, b = r.b == 0.0 ? nan : r.b;
    combined d = combine(a, b, isnan, nan);
    double value = r.value == 0.0 ? nan : r.value;
    double spread = r.a != 0.0 && r.b != 0.0 ? r.spread : nan;
    EXPECT_TRUE(samebits(d.value, value) || (std::isnan(d.value) && std::isnan(value)));
    EXPECT_TRUE(samebits(d.spread, spread) || (std::isnan(d.spread) && std::isnan(spread)))
        << r.a << " " << r.b;
  }
}

}  // namespace
}  // namespace albimass

namespace albimass {
namespace {

// A failure in a worker thread reaches the caller (as a Python exception
// through the module) instead of ending the process; the chunks not begun
// are left undone.
TEST(parallelfor, afailureisthrownbythecaller) {
  for (unsigned threads : {1u, 4u}) {
    std::atomic<size_t> done{0};
    EXPECT_THROW(parallelfor(100000, 10, threads,
                             [&](size_t begin, size_t end) {
                               if (begin <= 500 && 500 < end) throw std::bad_alloc();
                               ++done;
                             }),
                 std::bad_alloc)
        << threads;
    EXPECT_LT(done.load(), 10000u) << threads;
  }
  std::atomic<size_t> covered{0};
  parallelfor(1001, 10, 4, [&](size_t begin, size_t end) { covered += end - begin; });
  EXPECT_EQ(covered.load(), 1001u);
}

TEST(checkdraws, theboundisnamed) {
  for (size_t quantities : {2u, 6u, 9u}) {
    EXPECT_EQ(drawbound(quantities), (size_t{1} << 30) / ((quantities + 1) * 8)) << quantities;
    EXPECT_NO_THROW(checkdraws(2147483647LL, quantities));
    try {
      checkdraws(2147483648LL, quantities);
      ADD_FAILURE() << quantities;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "draws must be at most 2147483647");
    }
  }
}

}  // namespace
}  // namespace albimass

namespace {

// numpy's default percentile of sorted values, for the known answer.
double sortedpercentile(const std::vector<double>& sorted, double p) {
  double pos = p * static_cast<double>(sorted.size() - 1);
  size_t k = static_cast<size_t>(pos);
  double high = k + 1 < sorted.size() ? sorted[k + 1] : sorted[k];
  return sorted[k] + (high - sorted[k]) * (pos - std::floor(pos));
}

}  // namespace

// The selections by windows (the outer two in one pass, or apart when
// their windows overlap, and the fallback when a window misses its rank)
// give the same bits as a full sort: spread values, heavy ties whose
// windows overlap, a cluster far from the sample's points, sizes at the
// window threshold.
TEST(percentiles, equalthoseofafullsort) {
  struct set {
    const char* name;
    size_t size;
    double (*value)(size_t i, double u);
  };
  const set sets[] = {
      {"uniform", 1000, [](size_t, double u) { return u; }},
      {"three values", 1000, [](size_t i, double) { return static_cast<double>(i % 3); }},
      {"one value", 700, [](size_t, double) { return 0.625; }},
      {"outliers every 7th", 1000,
       [](size_t i, double u) { return i % 7 == 0 ? 1e6 + u : u; }},
      {"sorted", 256, [](size_t i, double) { return static_cast<double>(i); }},
      {"reversed", 257, [](size_t i, double) { return -static_cast<double>(i); }},
      {"two clusters", 5000, [](size_t i, double u) { return i % 2 ? 10.0 + u : u * 1e-3; }},
      {"small", 40, [](size_t, double u) { return u * u; }},
  };
  uint64_t state = 12345;
  auto uniform = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1p-53;
  };
  for (const set& s : sets) {
    std::vector<double> values(s.size);
    for (size_t i = 0; i < s.size; ++i) values[i] = s.value(i, uniform());
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> scratch(s.size), sample;
    std::array<double, 3> got = albimass::percentiles(values.data(), values.size(), scratch.data(), sample);
    EXPECT_EQ(got[0], sortedpercentile(sorted, 0.5)) << s.name;
    EXPECT_EQ(got[1], sortedpercentile(sorted, 0.16)) << s.name;
    EXPECT_EQ(got[2], sortedpercentile(sorted, 0.84)) << s.name;
  }
}
