// The IFMR inverse, the lifetime tables and the extinction coefficients
// against the published numbers they come from.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <unistd.h>

#include "model/extinction.hpp"
#include "catalogue/ifmr.hpp"
#include "catalogue/lifetimes.hpp"

namespace albimass {
namespace {

namespace fs = std::filesystem;
// Checks table loaders and interpolators against fixed expected values, reading the shipped tables
// from the source tree so the working directory does not matter. The mass, lifetime and extinction
// tests each load or look up a table, evaluate it at chosen points, then probe inputs it must
// refuse. The passband test instead writes its own small records into a temporary directory. The
// tests share nothing but this path, so they can run in any order.
const fs::path data = fs::path(ALBIMASS_SOURCE) / "data";

TEST(ifmr, inverseOfEveryRelationGivesBackItsInitialMass) {
  for (const ifmr& r : ifmrs()) {
    bool falls = false;
    // This needs its own pass before the checks: one such piece excuses a NaN inverse on every
    // piece of the relation, including those visited earlier.
    for (const ifmrpiece& p : r.pieces) falls |= p.a <= 0.0;
    for (const ifmrpiece& p : r.pieces) {
      if (p.a <= 0.0) continue;
      // The midpoint stays clear of the joints between pieces; a piece from 2 to 4 is tried at 3.
      double mi = 0.5 * (p.low + p.high);
      double back = initialmass(r, finalmass(r, mi));
      if (falls && std::isnan(back)) continue;  // a relation that folds back
      EXPECT_NEAR(back, mi, 1e-9) << r.name << " at " << mi;
    }
    // Just 0.001 below the final mass at the first piece's low end, the inverse must give NaN
    // instead of extrapolating.
    double lightest = finalmass(r, r.pieces.front().low);
    EXPECT_TRUE(std::isnan(initialmass(r, lightest - 1e-3))) << r.name;
    EXPECT_TRUE(std::isnan(initialmass(r, std::nan("")))) << r.name;
  }
  EXPECT_EQ(ifmrs().front().name, "cummings2018_mist");
  EXPECT_EQ(findifmr("nosuch"), nullptr);
}

TEST(ifmr, bothEndsOfEachPieceBelongToTheRelation) {
  // Cummings et al. 2018 (MIST): 0.080 Mi + 0.489 from 0.83, 0.187 Mi +
  // 0.184 from 2.85, 0.107 Mi + 0.471 from 3.60 to 7.20. A break takes the
  // lower piece; the ends are inside.
  const ifmr& mist = *findifmr("cummings2018_mist");
  struct { double mi, mf; } known[] = {
      {0.83, 0.5554}, {2.85, 0.717}, {3.60, 0.8572}, {7.20, 1.2414}, {5.0, 1.006},
  };
  for (auto [mi, mf] : known) EXPECT_NEAR(finalmass(mist, mi), mf, 1e-12) << mi;
  EXPECT_TRUE(std::isnan(finalmass(mist, 7.2001)));
  EXPECT_TRUE(std::isnan(finalmass(mist, 0.8299)));
  EXPECT_NEAR(initialmass(mist, 1.2414), 7.20, 1e-9);   // the heaviest it makes
  EXPECT_NEAR(initialmass(mist, 0.5554), 0.83, 1e-9);   // the lightest
  EXPECT_TRUE(std::isnan(initialmass(mist, 1.2415)));

  // Every relation: its lightest and heaviest final masses come from its
  // first and last initial masses, and go back to them where that end rises.
  for (const ifmr& r : ifmrs()) {
    for (const ifmrpiece* end : {&r.pieces.front(), &r.pieces.back()}) {
      double mi = end == &r.pieces.front() ? end->low : end->high;
      double mf = finalmass(r, mi);
      ASSERT_FALSE(std::isnan(mf)) << r.name << " at " << mi;
      if (end->a > 0.0) {
        EXPECT_NEAR(initialmass(r, mf), mi, 1e-9) << r.name << " at " << mi;
      }
    }
  }
}

TEST(lifetimes, tablesReadAsPublishedAndMixedInMetallicity) {
  struct { const char* set; double feh, mass, years; } cases[] = {
      {"mist", 0.0, 1.0, 1.147e10},  {"mist", 0.0, 3.0, 4.597e8},
      {"mist", 0.5, 2.0, 1.667e9},   {"mist_rotating", -1.0, 2.0, 9.266e8},
      {"parsec", std::log10(0.02 / 0.0152), 2.0, 1.599e9},
      {"geneva", std::log10(0.006 / 0.014), 1.0, 8.68e9},
  };
  for (const auto& c : cases) {
    lifetimeset set = loadlifetimes(data / "lifetimes", c.set);
    double direct = std::pow(10.0, logtat(set, c.feh, c.mass));
    // Dividing makes the tolerance relative: 0.2% of 1.147e10 years is about 2.3e7 years.
    EXPECT_NEAR(direct / c.years, 1.0, 2e-3) << c.set << " " << c.mass;
    // Fixing the metallicity first and then looking up the mass must agree with the direct lookup.
    lifetimecurve curve = curveat(set, c.feh);
    EXPECT_NEAR(logtat(curve, c.mass), std::log10(direct), 1e-12) << c.set;
  }
  lifetimeset mist = loadlifetimes(data / "lifetimes", "mist");
  // A metallicity out of range yields an empty curve, while a mass out of range yields NaN;
  // neither throws.
  EXPECT_TRUE(curveat(mist, 0.6).mass.empty());
  EXPECT_TRUE(std::isnan(logtat(curveat(mist, 0.0), 12.0)));
  EXPECT_THROW(loadlifetimes(data / "nosuch", "mist"), std::runtime_error);
  EXPECT_THROW(loadlifetimes(data / "lifetimes", "nosuch"), std::invalid_argument);
}

TEST(extinction, coefficientsAtTheirNodesAndBetween) {
  extinctiontables t = loadextinction(data / "extinction", "edr3");
  extinctionslice s = sliceat(t, 3.1);
  std::array<double, 3> at = coefficients(s, 8.0, 10000.0);  // line 513, column 3
  EXPECT_NEAR(at[0], 2.566194, 1e-6);
  EXPECT_NEAR(at[1], 3.057550, 1e-6);
  EXPECT_NEAR(at[2], 1.676445, 1e-6);
  EXPECT_NEAR(coefficients(s, 7.0, 20000.0)[0], 2.748646, 1e-6);         // line 225
  EXPECT_NEAR(coefficients(sliceat(t, 5.1), 9.5, 80000.0)[0], 2.615330, 1e-6);  // line 1066
  EXPECT_NEAR(coefficients(sliceat(t, 2.1), 6.5, 5000.0)[0], 2.258091, 1e-6);   // line 1
  // Outside the grid: the edge; between nodes: between their values.
  EXPECT_EQ(coefficients(s, 10.0, 200000.0), coefficients(s, 9.5, 80000.0));
  // 31000 is halfway between the two temperatures below, so linear interpolation must return their
  // plain mean.
  double mid = coefficients(s, 8.0, 31000.0)[0];
  double lo = coefficients(s, 8.0, 30000.0)[0], hi = coefficients(s, 8.0, 32000.0)[0];
  EXPECT_NEAR(mid, 0.5 * (lo + hi), 1e-12);
  // Unlike the other two coordinates, this one is not clamped to the edge.
  EXPECT_THROW(sliceat(t, 6.0), std::invalid_argument);
  EXPECT_THROW(loadextinction(data / "extinction", "dr4"), std::invalid_argument);
}

TEST(extinction, passbandsOfTheCurvesFromTheFamilyRecord) {
  // The process id keeps concurrent test runs out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("albimass-passbands-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  EXPECT_EQ(curvepassbands(dir), "edr3");  // no record: the shipped curves' passbands
  for (auto [record, bands] : {std::pair{"family bedard2020\npassbands dr2\n", "dr2"},
                               std::pair{"family bedard2020\npassbands edr3\n", "edr3"}}) {
    // The unnamed stream closes at the end of this statement, so the record is flushed before it
    // is read; reopening truncates the previous one.
    std::ofstream(dir / "family.txt") << record;
    EXPECT_EQ(curvepassbands(dir), bands) << record;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace albimass
