// The extra quantities of the curves: which headers name them, how they
// follow the cleaning of a curve, how they are weighed between curves, and
// the generator of the Monte Carlo draws.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "catalogue/estimate.hpp"
#include "catalogue/montecarlo.hpp"
#include "catalogue/stars.hpp"
#include "model/fingerprint.hpp"
#include "model/grid.hpp"
#include "base/numbers.hpp"
#include "model/installation.hpp"
#include "testutil.hpp"

namespace albimass {
namespace {

namespace fs = std::filesystem;

const std::string header = "Teff[K] logg[cgs] R[Rsun] Mbol age[yr] G BP RP\n";

// A curve file line for the point (x, y, Teff) with its four quantities.
std::string curveline(double x, double y, double teff, extravalues q) {
  std::string line = numbertext(teff);
  for (double v : q) line += " " + numbertext(v);
  return line + " " + numbertext(y) + " " + numbertext(x) + " 0.0\n";
}

TEST(extras, headers) {
  struct row { const char* header; bool names; };
  for (auto [text, names] : {
           row{"Teff[K] logg[cgs] R[Rsun] Mbol age[yr] G BP RP", true},
           row{"  teff  LOGG radius M_bol cooling_age g bp rp", true},
           row{"Teff logg R Mbol", false},                           // no age
           row{"Teff[K] a b c d G BP RP", false},
           row{"Teff[K] R[Rsun] logg[cgs] Mbol age[yr] G BP RP", false},  // other order
           row{"", false}}) {
    EXPECT_EQ(namesextras(text), names) << text;
  }
}

TEST(extras, followthecleaning) {
  testkit::tempdir dir;
  fs::path file = dir.path / "06DA.dat";
  // Out of magnitude order, with a duplicate line: the cleaned curve sorts
  // and drops it, and each point keeps the quantities of its own line.
  testkit::writefile(file, header + curveline(0.2, 13.0, 8000, {8.1, 0.011, 12.0, 3e9}) +
                               curveline(0.0, 12.0, 12000, {8.0, 0.012, 11.0, 1e9}) +
                               curveline(0.2, 13.0, 8000, {9.9, 9.9, 9.9, 9.9}) +
                               curveline(-0.2, 11.0, 20000, {7.9, 0.013, 10.0, 1e8}));
  cleancurve clean = readcurve(file);
  const std::vector<extravalues>& q = clean.extras;
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0], (extravalues{7.9, 0.013, 10.0, 1e8}));
  EXPECT_EQ(q[1], (extravalues{8.0, 0.012, 11.0, 1e9}));
  EXPECT_EQ(q[2], (extravalues{8.1, 0.011, 12.0, 3e9}));
  logstream none;
  none.fd = -1;
  EXPECT_TRUE(indexcurves("DA", dir.path, none).extras);

  // Fields 1 to 4 not named, or one of them not a number: no quantities,
  // and the rest of the curve exactly as before.
  for (std::string text : {"Teff a b c d G BP RP\n" + curveline(0.0, 12.0, 12000, {1, 2, 3, 4}),
                           header + "12000 8.0 n/a 11.0 1e9 12.0 0.0 0.0\n",
                           header + "12000 8.0 inf 11.0 1e9 12.0 0.0 0.0\n"}) {
    testkit::writefile(file, text);
    cleancurve without = readcurve(file);
    EXPECT_TRUE(without.extras.empty()) << text;
    EXPECT_EQ(without.points, (std::vector<point>{{0.0, 12.0, 12000}})) << text;
    EXPECT_FALSE(indexcurves("DA", dir.path, none).extras) << text;
  }
}

struct twocurves : ::testing::Test {
  testkit::tempdir dir;
  curveset data;
  std::vector<extravalues> light, heavy;

  // The curves of the interpolation's worked example, with log g standing
  // in for Teff / 1000, a constant radius, Mbol = G and the curve's mass as age.
  void SetUp() override {
    fs::path classdir = dir.path / "DA";
    fs::create_directories(classdir);
    struct track { const char* name; double mass; std::vector<point> points; };
    for (const track& t : {track{"06DA.dat", 0.6, {{-0.2, 11.0, 20000}, {0.0, 12.0, 12000},
                                                   {0.2, 13.0, 8000}, {0.4, 14.0, 6000}}},
                           track{"08DA.dat", 0.8, {{-0.2, 11.6, 22000}, {0.0, 12.6, 13000},
                                                   {0.2, 13.6, 9000}, {0.4, 14.6, 7000}}}}) {
      std::string text = header;
      // readcurve keeps the stretch before cut2, far from the end of these
      // short tracks: pad beyond them with a long redward tail.
      for (const point& p : t.points) text += curveline(p.x, p.y, p.z, {p.z / 1000, 0.01, p.y, t.mass});
      for (int k = 1; k <= 120; ++k) {
        double x = 0.4 + 0.01 * k, y = t.points.back().y + 0.02 * k;
        text += curveline(x, y, 5000, {5, 0.01, y, t.mass});
      }
      testkit::writefile(classdir / t.name, text);
    }
    logstream none;
    none.fd = -1;
    data = indexcurves("DA", classdir, none);
    ASSERT_TRUE(data.extras);
    light = data.curves.at(0.6).extras;
    heavy = data.curves.at(0.8).extras;
  }
};

TEST_F(twocurves, weighedlikemassandteff) {
  enclosure e;
  outcome value = interpolate(data, 0.05, 12.4, &e);
  ASSERT_TRUE(value && value->first != 0.0);
  EXPECT_EQ(e.mass1, 0.8);
  EXPECT_EQ(e.mass2, 0.6);
  extravalues q = weighextras(e, heavy, light);
  EXPECT_NEAR(q[0], value->second / 1000, 1e-12);  // the same segments and fractions
  EXPECT_EQ(q[1], 0.01);
  EXPECT_EQ(q[3], value->first);                    // the same distance weights
}

TEST_F(twocurves, acurvepointhasitsownvalues) {
  enclosure e;
  outcome value = interpolate(data, 0.0, 12.6, &e);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->first, 0.8);
  EXPECT_EQ(weighextras(e, heavy, light), (extravalues{13.0, 0.01, 12.6, 0.8}));
}

TEST(montecarlo, inversenormal) {
  // Known answers of the same algorithm (Python's statistics.NormalDist).
  struct row { double p, x; };
  for (auto [p, x] : {row{0.5, 0.0}, row{0.975, 1.9599639845400536},
                      row{0.01, -2.3263478740408408}, row{1e-10, -6.361340902404056},
                      row{0.3, -0.5244005127080407}, row{0.999999, 4.753424308817089}})
    EXPECT_EQ(inversenormal(p), x) << p;
}

TEST(montecarlo, gaussianbykey) {
  EXPECT_EQ(gaussian(0, 0, 0, 0), -1.0861360155993325);
  EXPECT_EQ(gaussian(0, 0, 0, 1), -0.8988485261558162);
  EXPECT_EQ(gaussian(7, 12345, 999, 2), 1.1470360730237579);
  EXPECT_EQ(gaussian(UINT64_MAX, 5, 3, 0), 0.1989831278449355);
  // Over many keys: mean 0, variance 1.
  double sum = 0, squares = 0;
  const int count = 200000;
  for (int k = 0; k < count; ++k) {
    double x = gaussian(1, static_cast<uint64_t>(k / 1000), static_cast<uint64_t>(k % 1000), 0);
    sum += x;
    squares += x * x;
  }
  EXPECT_NEAR(sum / count, 0.0, 0.01);
  EXPECT_NEAR(squares / count, 1.0, 0.01);
}

TEST(montecarlo, absoluteg) {
  EXPECT_EQ(absoluteg(15.0, 100.0), 15.0);
  EXPECT_EQ(absoluteg(15.0, 10.0), 10.0);
  EXPECT_TRUE(std::isnan(absoluteg(15.0, 0.0)));
  EXPECT_TRUE(std::isnan(absoluteg(15.0, -1.0)));
  EXPECT_TRUE(std::isnan(absoluteg(15.0, NAN)));
}

}  // namespace
}  // namespace albimass

namespace albimass {
namespace {

// A private installation of the shipped curves, opened at a small grid size.
struct opened : ::testing::Test {
  testkit::tempdir dir;
  model m;
  std::string logtext;
  void SetUp() override {
    for (const char* name : {"DA", "DB"}) {
      fs::create_directories(dir.path / "data" / name);
      fs::copy(fs::path(ALBIMASS_SOURCE) / "data" / name, dir.path / "data" / name);
    }
    m = openmodel(dir.path, 20, false, logtext);
  }
};

TEST_F(opened, logsandcachestheextras) {
  // A fresh open builds each class once, for all six quantities.
  std::vector<std::string> lines = testkit::logmessages(logtext);
  auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  EXPECT_EQ(count("computing new index files"), 1);
  EXPECT_EQ(count("building DA grid index"), 1);
  EXPECT_EQ(count("building DB grid index"), 1);
  EXPECT_EQ(count("loading both index from files"), 1);
  EXPECT_EQ(count("building DA extra index"), 0);
  EXPECT_TRUE(fs::is_regular_file(dir.path / "data" / "DA.extra.grid"));
  std::string again;
  model cached = openmodel(dir.path, 20, false, again);
  std::string named = "model of " + (dir.path / "data").string() + ", curves " +
                      shortfingerprint(curvesfingerprint(dir.path));
  EXPECT_EQ(testkit::logmessages(again),
            (std::vector<std::string>{named, "loading both index from files"}));
  // A missing extra grid alone is built alone, quietly, to the same values.
  fs::remove(dir.path / "data" / "DB.extra.grid");
  model rebuilt = openmodel(dir.path, 20, false, again);
  EXPECT_EQ(testkit::logmessages(again),
            (std::vector<std::string>{named, "loading both index from files",
                                      "building DB extra index"}));
  ASSERT_EQ(rebuilt.db.nodes.size(), m.db.nodes.size());
  EXPECT_EQ(std::memcmp(rebuilt.db.nodes.data(), m.db.nodes.data(),
                        m.db.nodes.size() * sizeof m.db.nodes[0]),
            0);
  EXPECT_THROW(openmodel(dir.path / "nowhere", 20, false, again), std::runtime_error);
}

// The class of each star follows its own probability, whatever the classes
// of its neighbours: DA above 0.5, DB at 0.5 and below, none for NaN.
TEST_F(opened, probabilitypicksclassofeachstar) {
  const double nanp = std::nan("");
  std::vector<double> prob = {0.9, 0.5, 0.1, nanp, 0.5000001, 0.0, 1.0, nanp, 0.2, 0.8};
  size_t n = prob.size();
  std::vector<double> bprp(n, 0.1), gabs(n, 12.1);
  auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  for (size_t quantities : {size_t{2}, size_t{6}}) {
    auto run = [&](choice how) {
      std::vector<std::vector<double>> columns(quantities, std::vector<double>(n));
      estimateout out;
      for (size_t q = 0; q < quantities; ++q) out.quantity[q] = columns[q].data();
      estimatestars(m, n, {bprp.data()}, {gabs.data()}, {prob.data()}, how, out, 1);
      return columns;
    };
    auto byprob = run(choice::byprob), da = run(choice::DA), db = run(choice::DB);
    ASSERT_FALSE(same(da[0][0], db[0][0]));  // the point tells the classes apart
    for (size_t i = 0; i < n; ++i)
      for (size_t q = 0; q < quantities; ++q) {
        double want = std::isnan(prob[i]) ? nanp : prob[i] > 0.5 ? da[q][i] : db[q][i];
        EXPECT_TRUE(same(byprob[q][i], want)) << "star " << i << " quantity " << q;
      }
  }
}

TEST_F(opened, threadsandzeroerrorschangenothing) {
  std::vector<double> bprp, gabs, prob;
  for (int k = 0; k < 500; ++k) {
    bprp.push_back(-0.4 + 0.0024 * k);
    gabs.push_back(10.5 + 0.009 * k + 0.2 * ((k * 7) % 5 - 2));
    prob.push_back(k % 7 == 0 ? 0.1 : 0.9);
  }
  size_t n = bprp.size();
  auto run = [&](unsigned threads) {
    std::vector<std::vector<double>> columns(6, std::vector<double>(n));
    estimateout out;
    for (size_t q = 0; q < 6; ++q) out.quantity[q] = columns[q].data();
    estimatestars(m, n, {bprp.data()}, {gabs.data()}, {prob.data()}, choice::byprob, out,
                  threads);
    return columns;
  };
  std::vector<std::vector<double>> one = run(1), many = run(4);
  auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  size_t valued = 0;
  for (size_t i = 0; i < n; ++i) {
    valued += !std::isnan(one[0][i]);
    for (size_t q = 0; q < 6; ++q) EXPECT_TRUE(same(one[q][i], many[q][i])) << i << " " << q;
  }
  EXPECT_GT(valued, n / 2);

  // Monte Carlo with zero errors at parallax 100 mas (absolute G = G).
  double parallax = 100.0, zero = 0.0;
  photometry in{{bprp.data()}, {gabs.data()}, {&parallax, 0}, {prob.data()},
                {&zero, 0},    {&zero, 0},    {&zero, 0}};
  std::vector<std::vector<double>> columns(19, std::vector<double>(n));
  sampleout out;
  for (size_t q = 0; q < 6; ++q) {
    out.median[q] = columns[q].data();
    out.low[q] = columns[6 + q].data();
    out.high[q] = columns[12 + q].data();
  }
  out.valued = columns[18].data();
  samplestars(m, n, in, choice::byprob, 7, 1, out, 3);
  for (size_t i = 0; i < n; ++i)
    for (size_t q = 0; q < 6; ++q) {
      EXPECT_TRUE(same(columns[q][i], one[q][i])) << i << " " << q;
      EXPECT_TRUE(same(columns[6 + q][i], one[q][i])) << i << " " << q;
      EXPECT_TRUE(same(columns[12 + q][i], one[q][i])) << i << " " << q;
    }

  // Draws beyond what a star may hold are drawn again for a selection by
  // their bits: the very numbers of the selection in memory, with real
  // errors (few ties) and with none (every draw the same value).
  double small = 0.02, parallaxerr = 2.0;
  for (bool errors : {true, false}) {
    photometry drawn = in;
    if (errors) drawn.bprperr = drawn.gerr = {&small, 0}, drawn.parallaxerr = {&parallaxerr, 0};
    auto sampled = [&](size_t held, int draws) {
      std::vector<std::vector<double>> c(19, std::vector<double>(n));
      sampleout o;
      for (size_t q = 0; q < 6; ++q) {
        o.median[q] = c[q].data();
        o.low[q] = c[6 + q].data();
        o.high[q] = c[12 + q].data();
      }
      o.valued = c[18].data();
      o.heldraws = held;
      samplestars(m, n, drawn, choice::byprob, draws, 5, o, 4);
      return c;
    };
    for (int draws : {1, 2, 3, 257, 3001}) {
      std::vector<std::vector<double>> whole = sampled(0, draws), streamed = sampled(1, draws);
      size_t valued = 0;
      for (size_t i = 0; i < n; ++i) {
        valued += !std::isnan(whole[0][i]);
        for (size_t c = 0; c < whole.size(); ++c)
          ASSERT_TRUE(same(whole[c][i], streamed[c][i]) &&
                      std::signbit(whole[c][i]) == std::signbit(streamed[c][i]))
              << errors << " " << draws << " star " << i << " column " << c << ": "
              << whole[c][i] << " " << streamed[c][i];
      }
      EXPECT_GT(valued, n / 2) << draws;
    }
  }
}

TEST_F(opened, thethreeerrorsaredrawnindependently) {
  // One DA star (BP-RP 0.1, absolute G 12 at 50 mas) drawn with one error
  // at a time: the mass draws of two runs with the same seed go together
  // when the same error drives both, and not at all when each has its own.
  double bprp = 0.1, parallax = 50.0, g = 12.0 - 5.0 * std::log10(parallax / 100.0);
  const int draws = 20000;
  auto massdraws = [&](double bprperr, double gerr, double parallaxerr) {
    photometry in{{&bprp, 0}, {&g, 0}, {&parallax, 0}, {},
                  {&bprperr, 0}, {&gerr, 0}, {&parallaxerr, 0}};
    std::vector<double> drawn(draws), median(1);
    sampleout out;
    out.median[0] = median.data();
    out.draws[0] = drawn.data();
    samplestars(m, 1, in, choice::DA, draws, 11, out, 2);
    return drawn;
  };
  auto correlation = [](const std::vector<double>& a, const std::vector<double>& b) {
    double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (size_t d = 0; d < a.size(); ++d) {
      if (std::isnan(a[d]) || std::isnan(b[d])) continue;
      n += 1;
      sa += a[d], sb += b[d], saa += a[d] * a[d], sbb += b[d] * b[d], sab += a[d] * b[d];
    }
    EXPECT_GT(n, 0.9 * static_cast<double>(a.size()));
    return (sab - sa * sb / n) / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
  };
  // 0.46 mas at 50 mas moves absolute G as 0.02 mag of G does.
  std::vector<double> colour = massdraws(0.02, 0.0, 0.0), magnitude = massdraws(0.0, 0.02, 0.0),
                      distance = massdraws(0.0, 0.0, 0.46), more = massdraws(0.0, 0.04, 0.0);
  EXPECT_GT(correlation(magnitude, more), 0.99);  // the same deviates: the test can tell
  EXPECT_LT(std::fabs(correlation(colour, magnitude)), 0.05);
  EXPECT_LT(std::fabs(correlation(colour, distance)), 0.05);
  EXPECT_LT(std::fabs(correlation(magnitude, distance)), 0.05);
}

// numpy's linear percentile of sorted values, an infinite neighbour taken
// as it is.
double percentileof(const std::vector<double>& sorted, double q) {
  double pos = q * static_cast<double>(sorted.size() - 1);
  size_t k = static_cast<size_t>(pos);
  double f = pos - static_cast<double>(k);
  if (f == 0.0 || k + 1 == sorted.size()) return sorted[k];
  if (std::isinf(sorted[k]) || std::isinf(sorted[k + 1])) return std::isinf(sorted[k]) ? sorted[k] : sorted[k + 1];
  return sorted[k] + (sorted[k + 1] - sorted[k]) * f;
}

// The total-age interval of stars whose draws straddle the IFMR's lowest
// final mass, rebuilt from the draws themselves: those below it rank above
// every age, a p84 among them is the oldest age with a progenitor and is
// flagged a limit, a median among them leaves no age, and the flag says
// when some draws have no progenitor.
TEST_F(opened, drawsbelowtherelationcountasolderthananyage) {
  lifetimeset set = loadlifetimes(fs::path(ALBIMASS_SOURCE) / "data" / "lifetimes", "mist");
  agesettings ages;
  ages.relation = &ifmrs().front();
  ages.set = &set;
  ages.curve = curveat(set, 0.0);
  starsettings settings;
  settings.ages = &ages;
  // DA stars along G near 10 kK, from about 0.7 down to 0.5 Msun.
  std::vector<double> bprp, g;
  for (int k = 0; k < 40; ++k) {
    bprp.push_back(0.02);
    g.push_back(11.8 - 0.008 * k);
  }
  size_t n = bprp.size();
  const int draws = 400;
  double parallax = 100.0, colourerr = 0.02, gerr = 0.03, parallaxerr = 1.0;
  photometry in{{bprp.data()}, {g.data()}, {&parallax, 0}, {},
                {&colourerr, 0}, {&gerr, 0}, {&parallaxerr, 0}};
  drawsbeyond beyond;
  beyond.settings = &settings;
  std::vector<std::vector<double>> median(9, std::vector<double>(n)), low = median, high = median;
  std::vector<std::vector<double>> kept(9, std::vector<double>(n * draws));
  std::vector<uint16_t> flag(n);
  sampleout out;
  for (size_t q = 0; q < 9; ++q) {
    out.median[q] = median[q].data();
    out.low[q] = low[q].data();
    out.high[q] = high[q].data();
    out.draws[q] = kept[q].data();
  }
  out.flag = flag.data();
  samplestars(m, n, in, choice::DA, draws, 3, out, 2, &beyond);
  std::array<int, 3> seen{};  // stars with a limit, with no age, with every draw's progenitor
  for (size_t i = 0; i < n; ++i) {
    std::vector<double> total, lifetime, initial;
    size_t masses = 0, finite = 0;
    for (size_t d = 0; d < draws; ++d) {
      if (std::isnan(kept[0][i * draws + d])) continue;
      ++masses;
      double t = kept[8][i * draws + d];
      if (std::isnan(t)) continue;
      finite += std::isfinite(t);
      total.push_back(t);
      lifetime.push_back(kept[7][i * draws + d]);
      initial.push_back(kept[6][i * draws + d]);
      // Below the relation, the three together; otherwise all finite.
      EXPECT_EQ(std::isinf(t), std::isinf(initial.back()) && initial.back() < 0) << i << " " << d;
    }
    ASSERT_GT(masses, draws / 2u) << i;
    std::sort(total.begin(), total.end());
    std::sort(lifetime.begin(), lifetime.end());
    std::sort(initial.begin(), initial.end());
    uint16_t bits = flag[i] & (flagnoprogenitor | flagsomeprogenitors | flagagelimit);
    EXPECT_EQ((flag[i] & flagsomeprogenitors) != 0, finite > 0 && finite < masses) << i;
    if (2 * total.size() < masses || std::isinf(percentileof(total, 0.5))) {
      EXPECT_TRUE(std::isnan(median[8][i]) && std::isnan(low[8][i]) && std::isnan(high[8][i])) << i;
      EXPECT_TRUE(std::isnan(median[6][i]) && std::isnan(high[7][i])) << i;
      EXPECT_TRUE(bits & flagnoprogenitor) << i;
      ++seen[1];
      continue;
    }
    EXPECT_EQ(median[8][i], percentileof(total, 0.5)) << i;
    EXPECT_EQ(low[8][i], percentileof(total, 0.16)) << i;
    double p84 = percentileof(total, 0.84);
    bool limit = std::isinf(p84);
    EXPECT_EQ((flag[i] & flagagelimit) != 0, limit) << i;
    EXPECT_EQ(high[8][i], limit ? total[finite - 1] : p84) << i;
    EXPECT_EQ(high[7][i], limit ? lifetime[finite - 1] : percentileof(lifetime, 0.84)) << i;
    double p16 = percentileof(initial, 0.16);
    EXPECT_EQ(low[6][i], std::isinf(p16) ? initial[total.size() - finite] : p16) << i;
    EXPECT_FALSE(bits & flagnoprogenitor) << i;
    EXPECT_EQ((flag[i] & flagolderthanuniverse) != 0, median[8][i] > universeage) << i;
    ++seen[limit ? 0 : 2];
  }
  // The stars span the three cases.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  EXPECT_GT(seen[2], 0);
}

}  // namespace
}  // namespace albimass

namespace albimass {
namespace {

// One cell serves every value of a node: each value follows the zero rule
// on its own, and the pair form gives the first two bit for bit.
TEST(nodegrid, cellookupbyvalue) {
  rectclass rect{0.0, 3.0, 0.0, 3.0};
  nodegrid g = makenodegrid(rect, 3);
  std::vector<std::array<double, 3>> nodes(g.size());
  std::vector<std::pair<double, double>> pairs(g.size());
  for (size_t k = 0; k < g.size(); ++k) {
    nodes[k] = {1.0 + g.x(k), 2.0 + g.y(k), 3.0 + g.x(k) * g.y(k)};
    pairs[k] = {nodes[k][0], nodes[k][1]};
  }
  nodes[nodeindex(3, 1, 1)][2] = 0.0;  // a corner of the cell at (1.25, 1.5)
  std::array<double, 3> v = cellookup<3>(rect, g.dx, g.dy, nodes, 3, 1.25, 1.5);
  EXPECT_DOUBLE_EQ(v[0], 2.25);
  EXPECT_DOUBLE_EQ(v[1], 3.5);
  EXPECT_EQ(v[2], 0.0);
  std::pair<double, double> pair = gridlookup(rect, g.dx, g.dy, pairs, 3, 1.25, 1.5);
  EXPECT_EQ(pair.first, v[0]);
  EXPECT_EQ(pair.second, v[1]);
  for (double x : {2.5, -0.1, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(cellookup<3>(rect, g.dx, g.dy, nodes, 3, x, 1.5), (std::array<double, 3>{}));
}

}  // namespace
}  // namespace albimass

namespace albimass {
namespace {

// A hand-edited extra grid is refused and built again, as a damaged mass
// grid is: values that are not finite, or that no white dwarf has.
TEST_F(opened, damagedextragridisrebuilt) {
  fs::path file = dir.path / "data" / "DA.extra.grid";
  const std::string good = testkit::readfile(file);
  std::vector<std::string> lines;
  for (size_t at = 0; at < good.size();) {
    size_t end = good.find('\n', at);
    lines.push_back(good.substr(at, end - at));
    at = end + 1;
  }
  // A node line with values, to edit one field of.
  size_t k = 4;
  while (k < lines.size() && lines[k].starts_with("nan")) ++k;
  ASSERT_LT(k, lines.size());
  auto edited = [&](size_t field, const std::string& value) {
    std::vector<std::string> fields;
    for (size_t at = 0; at <= lines[k].size();) {
      size_t end = std::min(lines[k].find(';', at), lines[k].size());
      fields.push_back(lines[k].substr(at, end - at));
      at = end + 1;
    }
    fields[field] = value;
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i != k) {
        text += lines[i] + "\n";
        continue;
      }
      for (size_t f = 0; f < fields.size(); ++f) text += (f ? ";" : "") + fields[f];
      text += "\n";
    }
    return text;
  };
  struct row { const char* what; std::string text; };
  for (const row& r : std::vector<row>{
           {"log g inf", edited(0, "inf")},
           {"log g 1e308", edited(0, "1e308")},
           {"negative radius", edited(1, "-0.012")},
           {"zero radius", edited(1, "0.0")},
           {"Mbol -inf", edited(2, "-inf")},
           {"age 1e308", edited(3, "1e308")},
           {"negative age", edited(3, "-5.0")},
           {"not a number", edited(3, "old")},
           {"three values", edited(3, "1.0;2.0")},
           {"cut short", good.substr(0, good.size() - 5)},
           {"a node too many", good + lines[k] + "\n"}}) {
    SCOPED_TRACE(r.what);
    testkit::writefile(file, r.text);
    std::string log;
    model again = openmodel(dir.path, 20, false, log);
    std::vector<std::string> said = testkit::logmessages(log);
    std::string why = std::string(r.what) == "a node too many"
                          ? "DA.extra.grid does not match grid size 20, rebuilding"
                          : "DA.extra.grid is damaged, rebuilding";
    EXPECT_NE(std::find(said.begin(), said.end(), why), said.end());
    EXPECT_NE(std::find(said.begin(), said.end(), "building DA extra index"), said.end());
    EXPECT_EQ(testkit::readfile(file), good);
    ASSERT_EQ(again.da.nodes.size(), m.da.nodes.size());
    EXPECT_EQ(std::memcmp(again.da.nodes.data(), m.da.nodes.data(),
                          m.da.nodes.size() * sizeof m.da.nodes[0]),
              0);
  }
}

TEST(gridfiles, plausibleextras) {
  struct row { size_t quantity; double value; bool plausible; };
  const double inf = std::numeric_limits<double>::infinity();
  for (const row& r : std::vector<row>{{0, 8.0, true},    {0, -0.1, false}, {0, 20.5, false},
                                       {1, 0.012, true},  {1, 0.0, false},  {1, -0.01, false},
                                       {1, 11.0, false},  {2, -3.0, true},  {2, 51.0, false},
                                       {3, 0.0, true},    {3, 1e10, true},  {3, -1.0, false},
                                       {3, 1e308, false}, {0, inf, false},  {2, -inf, false},
                                       {1, std::nan(""), true}})
    EXPECT_EQ(plausibleextra(r.quantity, r.value), r.plausible) << r.quantity << " " << r.value;
}

}  // namespace
}  // namespace albimass
