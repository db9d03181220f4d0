// Curve model and grid index: R-tree ties, curve discovery and cleaning,
// the big index and trace file, curve distance, interpolation between
// curves, and grid building, checking and loading on private installations.
#include "model/curves.hpp"
#include "model/grid.hpp"
#include "model/index.hpp"
#include "testutil.hpp"
#include "base/log.hpp"
#include "base/numbers.hpp"
#include "base/settings.hpp"
#include "model/installation.hpp"

#include <gtest/gtest.h>
#include <spatialindex/SpatialIndex.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

using namespace albimass;
namespace fs = std::filesystem;

namespace {

// ---- fixtures ----------------------------------------------------------------

// What the tests build and open with (data folder, grid size, force,
// debug), the installation folder, the log of the running test and the two
// classes it opened.
settings args;
fs::path topdir;
const logstream* testlog = nullptr;
dataclass DA;
dataclass DB;

/// A private installation with empty class directories, the log in a file,
/// and the records above pointing at it; all reset afterwards.
struct install : ::testing::Test {
  testkit::settingslog run;
  testkit::tempdir& dir = run.dir;
  fs::path data = dir.path / "data";
  fs::path logfile = run.logfile;

  void SetUp() override {
    fs::create_directories(data / "DA");
    fs::create_directories(data / "DB");
    args = settings();
    topdir = dir.path;
    testlog = &run.log;
    args.data = data.string();
    DA = dataclass("DA", data / "DA");
    DB = dataclass("DB", data / "DB");
  }
  void TearDown() override {
    topdir.clear();
    testlog = nullptr;
    DA = dataclass();
    DB = dataclass();
  }
  std::vector<std::string> messages() const { return run.messages(); }
  bool logged(const std::string& line) const { return run.logged(line); }
  std::vector<std::string> lines(const fs::path& file) const {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

/// Curve file text: a header, then "Teff 1 2 3 4 G BP RP" lines with RP = 0,
/// so that BP-RP reads back as exactly the x written.
std::string curvetext(const std::vector<point>& points) {
  std::string text = "Teff logg mass age bc G BP RP\n";
  for (const point& p : points)
    text += numbertext(p.z) + " 1 2 3 4 " + numbertext(p.y) + " " + numbertext(p.x) + " 0\n";
  return text;
}

/// `count` points on the line y = b + s*x from x = x0 in steps of `step`,
/// Teff falling with x, then one point turned back bluewards. With
/// count >= 103 and no kink the kept stretch is the first count - 2 points.
std::vector<point> linecurve(double b, double s, double x0, double step, int count) {
  std::vector<point> points;
  for (int k = 0; k < count; ++k) {
    double x = x0 + k * step;
    points.push_back({x, b + s * x, 20000.0 - 5000.0 * x});
  }
  point last = points.back();
  points.push_back({last.x - 0.3, last.y + 0.5, 4000.0});
  return points;
}

void writecurve(const fs::path& file, const std::vector<point>& points) {
  fs::create_directories(file.parent_path());
  testkit::writefile(file, curvetext(points));
}

/// The short example curve of eight points (any Teff): its kept stretch is empty.
const std::vector<point> shortcurve = {{0.0, 10.0, 9000}, {0.1, 10.5, 8000}, {0.2, 11.0, 7000},
                                       {0.25, 11.5, 6000}, {0.3, 12.0, 5000}, {0.35, 12.5, 4000},
                                       {0.4, 13.0, 3000}, {0.3, 13.5, 2000}};

/// A curve made directly, without files: points and their index.
curve makecurve(const std::vector<point>& points) {
  curve c;
  c.points = points;
  for (size_t i = 0; i < points.size(); ++i)
    insertpoint(c.index, static_cast<int64_t>(i), points[i].x, points[i].y);
  return c;
}

/// The curves of a class indexed as a build indexes them, with the trace
/// file in the data directory of the run settings (none when `trace` is off).
curveset indexed(const std::string& name, const fs::path& classdir, bool trace = true) {
  fs::path datadir = args.data;
  return indexcurves(name, classdir, *testlog, trace ? &datadir : nullptr, args.debug);
}

/// The build plan of the run settings.
buildplan runplan(unsigned workers = 0) {
  buildplan plan;
  plan.datadir = args.data;
  plan.grid = args.grid;
  plan.debug = args.debug;
  plan.workers = workers;
  return plan;
}

/// Opens the installation of the run settings as the program's entry does
/// and keeps its classes in DA and DB.
void opengrids() {
  openplan plan;
  plan.topdir = topdir;
  plan.data = args.data;
  plan.grid = args.grid;
  plan.force = args.force;
  plan.debug = args.debug;
  installation inst = openinstallation(plan, *testlog);
  DA = std::move(inst.DA);
  DB = std::move(inst.DB);
}

/// Adds a curve to a class as indexcurves would.
void addcurve(curveset& data, double mass, const std::vector<point>& points) {
  for (const point& p : points) insertpoint(data.bigindex, data.bigindex.entries, p.x, p.y, mass);
  data.curves.insert_or_assign(mass, makecurve(points));
  data.allmass.push_back(mass);
  std::sort(data.allmass.begin(), data.allmass.end());
}

// ---- R-trees -----------------------------------------------------------------

TEST(rtree, nearestpayloadandties) {
  rtree index;
  EXPECT_FALSE(nearest(index, 0.0, 0.0));
  insertpoint(index, 7, 1.0, 0.0, 0.8);
  insertpoint(index, 3, -1.0, 0.0, 0.6);
  insertpoint(index, 5, 0.0, 1.0, 0.7);
  insertpoint(index, 9, 5.0, 5.0, 1.2);
  EXPECT_EQ(index.entries, 4);
  // Three entries at distance 1: the smallest id wins, whatever the order.
  EXPECT_EQ(nearest(index, 0.0, 0.0), (std::pair<int64_t, double>{3, 0.6}));
  EXPECT_EQ(nearest(index, 4.0, 4.5), (std::pair<int64_t, double>{9, 1.2}));
  EXPECT_EQ(nearest(index, 0.9, 0.1), (std::pair<int64_t, double>{7, 0.8}));
  rtree plain;
  insertpoint(plain, 0, 2.0, 2.0);
  EXPECT_EQ(nearest(plain, 0.0, 0.0), (std::pair<int64_t, double>{0, 0.0}));
  rtree moved;
  moved = std::move(index);
  EXPECT_EQ(moved.entries, 4);
  EXPECT_EQ(nearest(moved, 0.0, 0.0)->first, 3);
}

TEST(rtree, packedanswerslikeinserted) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> x(-0.6, 1.8), y(8.0, 20.0);
  std::vector<std::pair<double, double>> points;
  rtree inserted;
  for (int64_t id = 0; id < 2000; ++id) {
    points.emplace_back(x(rng), y(rng));
    insertpoint(inserted, id, points.back().first, points.back().second);
  }
  points.push_back(points[7]);  // a tie: the smaller id wins in both trees
  insertpoint(inserted, 2000, points[7].first, points[7].second);
  rtree packed = packtree(points);
  EXPECT_EQ(packed.entries, 2001);
  EXPECT_EQ(nearest(packed, points[7].first, points[7].second),
            (std::pair<int64_t, double>{7, 0.0}));
  for (int k = 0; k < 1000; ++k) {
    double qx = x(rng), qy = y(rng);
    ASSERT_EQ(nearest(packed, qx, qy), nearest(inserted, qx, qy)) << qx << " " << qy;
  }
  rtree empty = packtree({});
  EXPECT_EQ(empty.entries, 0);
  EXPECT_EQ(nearest(empty, 0.0, 0.0), std::nullopt);
}

TEST(rtree, packedpayloadsanswerlikeinserted) {
  // Points on a lattice of exact binary steps, so queries at the cell
  // centres and on the edges tie between two or four entries; the payload
  // tells which entry answered.
  std::vector<std::pair<double, double>> points;
  std::vector<double> masses;
  rtree inserted;
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 40; ++j) {
      int64_t id = static_cast<int64_t>(points.size());
      points.emplace_back(0.125 * i, 10.0 + 0.25 * j);
      masses.push_back(0.5 + 0.001 * static_cast<double>(id));
      insertpoint(inserted, id, points.back().first, points.back().second, masses.back());
    }
  rtree packed = packtree(points, &masses);
  EXPECT_EQ(packed.entries, 1600);
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> half(-2, 81);
  for (int k = 0; k < 2000; ++k) {
    double qx = 0.0625 * half(rng), qy = 10.0 + 0.125 * half(rng);
    ASSERT_EQ(nearest(packed, qx, qy), nearest(inserted, qx, qy)) << qx << " " << qy;
  }
  // A cell centre: four entries at one distance, the smallest id answers.
  EXPECT_EQ(nearest(packed, 0.0625, 10.125), (std::pair<int64_t, double>{0, 0.5}));
}

// ---- curve files -------------------------------------------------------------

TEST(rtree, copyanswerslikeitssource) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> x(-0.6, 1.8), y(8.0, 20.0);
  rtree source;
  std::vector<std::pair<double, double>> points;
  for (int64_t id = 0; id < 3000; ++id) {
    points.emplace_back(x(rng), y(rng));
    insertpoint(source, id, points.back().first, points.back().second, 0.01 * id);
  }
  // Deleting entries frees nodes: the copy must keep the page numbers
  // across the holes.
  for (int64_t id = 0; id < 3000; id += 2) {
    double at[2] = {points[id].first, points[id].second};
    ASSERT_TRUE(source.tree->deleteData(SpatialIndex::Region(at, at, 2), id));
    --source.entries;
  }
  sealtree(source);
  rtree copy = copytree(source);
  EXPECT_EQ(copy.entries, source.entries);
  for (int k = 0; k < 2000; ++k) {
    double qx = x(rng), qy = y(rng);
    ASSERT_EQ(nearest(copy, qx, qy), nearest(source, qx, qy)) << qx << " " << qy;
  }
  rtree empty;
  sealtree(empty);
  rtree emptycopy = copytree(empty);
  EXPECT_EQ(nearest(emptycopy, 0.0, 0.0), std::nullopt);
}

TEST(curves, stretchbounds) {
  struct row {
    size_t n;
    long start, end;
    std::pair<size_t, size_t> want;
  };
  for (const row& r : std::vector<row>{{8, 0, -94, {0, 0}},
                                       {10, 0, 5, {0, 5}},
                                       {10, 0, -3, {0, 7}},
                                       {10, 2, 20, {2, 10}},
                                       {10, -3, -1, {7, 9}},
                                       {10, -20, 3, {0, 3}},
                                       {10, 6, 2, {6, 6}},
                                       {0, 0, -101, {0, 0}}}) {
    EXPECT_EQ(stretch(r.n, r.start, r.end), r.want) << r.n << " " << r.start << " " << r.end;
  }
}

TEST(curves, massfromname) {
  struct row {
    const char* name;
    double mass;
  };
  for (const row& r : std::vector<row>{{"024DA.dat", 0.24},
                                       {"09DA.dat", 0.9},
                                       {"095DA.dat", 0.95},
                                       {"100DA.dat", 1.0},
                                       {"129DB.dat", 1.29}})
    EXPECT_EQ(curvemass(fs::path("x") / r.name), r.mass) << r.name;
  // No number, or a mass no white dwarf has: a digit too few or too many.
  for (auto [name, why] : {std::pair{"abDA.dat", "gives no mass"},
                           {"6DA.dat", "gives the mass 6.0, outside 0.1 to 1.5 solar masses"},
                           {"005DA.dat", "gives the mass 0.05, outside"},
                           {"2DB.dat", "gives the mass 2.0, outside"},
                           {"16DA.dat", "gives the mass 1.6, outside"}}) {
    try {
      curvemass(fs::path("data/DA") / name);
      ADD_FAILURE() << name << " must fail";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("data/DA/") + name + ":"),
                std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }
  for (const char* name : {"01DA.dat", "15DA.dat"}) EXPECT_NO_THROW(curvemass(name)) << name;
}

TEST_F(install, discoveryorder) {
  for (const char* name : {"09DA.dat", "024DA.dat", "sub/deeper/05DA.dat", "095DA.dat"})
    writecurve(data / "DA" / name, shortcurve);
  testkit::writefile(data / "DA" / "notes.txt", "x");
  testkit::writefile(data / "DA" / "07DA.DAT", "x");
  std::vector<std::string> names;
  std::vector<double> masses;
  for (const fs::path& file : curvefiles(data / "DA")) {
    names.push_back(fs::relative(file, data / "DA").string());
    masses.push_back(curvemass(file));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"024DA.dat", "095DA.dat", "09DA.dat",
                                             "sub/deeper/05DA.dat"}));
  EXPECT_EQ(masses, (std::vector<double>{0.24, 0.95, 0.9, 0.5}));
}

TEST_F(install, readcurvefieldsorderandduplicates) {
  // Fields 1-4 and those after field 7 need not be numbers; blanks and tabs
  // both separate; equal magnitudes keep file order; any equal point is
  // dropped, even when it is not next to its twin.
  testkit::writefile(data / "DA" / "06DA.dat",
                     "anything at all\n"
                     "  9000 a b c d 12.0 0.5 0.2 extra\n"
                     "8000\t1 2 3 4\t11.0\t0.9\t0.3\n"
                     "7000 1 2 3 4 12.0 0.1 0.0\n"
                     "9000 1 2 3 4 12.0 0.5 0.2\n"
                     "6000 1 2 3 4 13.0 0.4 0.0\r\n");
  cleancurve c = readcurve(data / "DA" / "06DA.dat");
  ASSERT_EQ(c.points.size(), 4u);
  EXPECT_EQ(c.points[0], (point{0.9 - 0.3, 11.0, 8000}));
  EXPECT_EQ(c.points[1], (point{0.5 - 0.2, 12.0, 9000}));
  EXPECT_EQ(c.points[2], (point{0.1, 12.0, 7000}));
  EXPECT_EQ(c.points[3], (point{0.4, 13.0, 6000}));
  EXPECT_EQ(c.cut1, 0);
  EXPECT_EQ(c.cut2, -101);
}

TEST_F(install, cutpoints) {
  auto cuts = [&](const std::vector<point>& points) {
    writecurve(data / "DA" / "06DA.dat", points);
    cleancurve c = readcurve(data / "DA" / "06DA.dat");
    return std::pair{c.cut1, c.cut2};
  };
  // The short example: slopes 5, 5, 10, 10, 10, flags 0 1 0 0, limit 1.
  EXPECT_EQ(cuts(shortcurve), (std::pair{6L, -94L}));
  EXPECT_EQ(stretch(8, 0, -94).second - stretch(8, 0, -94).first, 0u);

  // Long curve: cut1 = 250, slope 1 everywhere but 2 on segments 31, 181
  // and 211, so only flags 30, 180 and 210 are set; the window starts at 148.
  auto longcurve = [](std::vector<int> steep) {
    std::vector<point> points{{0.0, 10.0, 10000}};
    for (int i = 0; i < 250; ++i) {
      double slope = std::find(steep.begin(), steep.end(), i) != steep.end() ? 2.0 : 1.0;
      point p = points.back();
      points.push_back({p.x + 0.01, p.y + 0.01 * slope, 10000});
    }
    points.push_back({1.0, 20.0, 10000});
    points.push_back({0.5, 21.0, 10000});
    return points;
  };
  EXPECT_EQ(cuts(longcurve({31, 181, 211})), (std::pair{250L, 181L}));
  EXPECT_EQ(cuts(longcurve({31})), (std::pair{250L, 249L}));

  // Ratios at the threshold on exact slopes: 6/5 is no kink, 6.25/5 is.
  // Points 0-3 before the reddest point 4: flags 0 and 1, window of three.
  auto bend = [](double rise1, double rise2) {
    return std::vector<point>{{0, 0, 10000},          {1, 5, 10000},
                              {2, 5 + rise1, 10000},  {3, 5 + rise1 + rise2, 10000},
                              {4, 30, 10000},         {3.5, 31, 10000}};
  };
  EXPECT_EQ(cuts(bend(6, 6)), (std::pair{4L, -95L}));
  EXPECT_EQ(cuts(bend(6.25, 6.25)), (std::pair{4L, -97L}));
  EXPECT_EQ(cuts(bend(5, 6.25)), (std::pair{4L, -96L}));
  // A level segment (zero slope as divisor) and a vertical one are no kink.
  EXPECT_EQ(cuts({{0, 0, 10000}, {1, 0, 10000}, {2, 5, 10000}, {2, 8, 10000}, {4, 30, 10000}, {3, 31, 10000}}),
            (std::pair{4L, -95L}));
  // The greatest colour twice: cut1 at the first; at the last point.
  EXPECT_EQ(cuts({{0, 0, 10000}, {2, 1, 10000}, {1, 2, 10000}, {2, 3, 10000}}).first, 1);
  EXPECT_EQ(cuts({{0, 0, 10000}, {1, 1, 10000}, {2, 2, 10000}}).first, 2);
}

TEST_F(install, malformedcurvefiles) {
  struct row {
    const char* text;
    const char* where;
  };
  for (const row& r : std::vector<row>{
           {"h\n9000 2 3 4 5 6 7 8\n9000 2 3 4 5 6 7\n", "line 3"},
           {"h\n9000 2 3 4 5 6 7 8\n\n9000 2 3 4 5 6 7 8\n", "line 3"},
           {"h\n9000 2 3 4 5 6 7 8\n9000 2 3 4 5 x 7 8\n", "line 3"},
           {"h\n9000 2 3 4 5 6 7 1,5\n", "line 2"},
           {"h\n9000 2 3 4 5 6 nan 0\n", "line 2"},
           // not plausible photometry
           {"h\n9000 2 3 4 5 6 7 8\n9000 2 3 4 5 12 101 0\n", "line 3: colour or magnitude out of range"},
           {"h\n9000 2 3 4 5 -100.5 0 0\n", "line 2: colour or magnitude out of range"},
           {"h\n9000 2 3 4 5 12 1e307 -1e307\n", "line 2: colour or magnitude out of range"},
           {"h\n9000 2 3 4 5 12 -1e307 0\n", "line 2: colour or magnitude out of range"},
           // not a white dwarf's temperature
           {"h\n999 2 3 4 5 6 7 8\n", "line 2: Teff 999 outside 1000 to 1000000 K"},
           {"h\n9000 2 3 4 5 6 7 8\n1e300 2 3 4 5 6 7 8\n",
            "line 3: Teff 1e300 outside 1000 to 1000000 K"},
           {"h\n1000001 2 3 4 5 6 7 8\n", "line 2: Teff 1000001 outside"},
           {"h\n-9000 2 3 4 5 6 7 8\n", "line 2: Teff -9000 outside"},
           {"header only\n", "no data lines"},
           {"", "no data lines"}}) {
    fs::path file = data / "DA" / "06DA.dat";
    testkit::writefile(file, r.text);
    try {
      readcurve(file);
      ADD_FAILURE() << "accepted: " << r.text;
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(file.string()), std::string::npos) << what;
      EXPECT_NE(what.find(r.where), std::string::npos) << what;
    }
  }
}

// ---- indexes -----------------------------------------------------------------

TEST_F(install, bigindexandtrace) {
  writecurve(data / "DA" / "024DA.dat", linecurve(10.0, 1.0, 0.0, 0.01, 110));
  writecurve(data / "DA" / "095DA.dat", linecurve(12.0, 1.0, 0.0, 0.01, 120));
  writecurve(data / "DA" / "09DA.dat", shortcurve);  // nothing kept
  writecurve(data / "DA" / "sub" / "05DA.dat", linecurve(11.0, 1.0, 0.5, 0.01, 105));
  args.debug = true;
  curveset DAc = indexed("DA", data / "DA");

  EXPECT_EQ(DAc.allmass, (std::vector<double>{0.24, 0.5, 0.9, 0.95}));
  EXPECT_EQ(DAc.bigindex.entries, 108 + 118 + 103);
  ASSERT_EQ(DAc.curves.size(), 4u);
  EXPECT_TRUE(DAc.curves.at(0.9).points.empty());
  EXPECT_EQ(DAc.curves.at(0.9).index.entries, 0);
  EXPECT_EQ(DAc.curves.at(0.95).points.size(), 118u);
  EXPECT_EQ(DAc.curves.at(0.95).index.entries, 118);
  // Positions restart at 0 in each curve index; the running number does not.
  EXPECT_EQ(nearest(DAc.curves.at(0.95).index, 0.0, 12.0)->first, 0);
  EXPECT_EQ(nearest(DAc.bigindex, 0.0, 12.0), (std::pair<int64_t, double>{108, 0.95}));
  EXPECT_EQ(nearest(DAc.bigindex, 0.5, 11.5), (std::pair<int64_t, double>{108 + 118, 0.5}));

  std::vector<std::string> trace = lines(data / "bigindexDA.trace");
  ASSERT_EQ(trace.size(), 108u + 118u + 103u);
  EXPECT_EQ(trace[0], "bigid 0 x 0.000000 y 10.000000 mass 0.240000");
  EXPECT_EQ(trace[107], "bigid 107 x 1.070000 y 11.070000 mass 0.240000");
  EXPECT_EQ(trace[108], "bigid 108 x 0.000000 y 12.000000 mass 0.950000");
  EXPECT_EQ(trace[226], "bigid 226 x 0.500000 y 11.500000 mass 0.500000");
  EXPECT_FALSE(fs::exists(data / "bigindexDA.trace.tmp"));

  // Without debug the trace file is there and empty.
  args.debug = false;
  curveset DBc = indexed("DB", data / "DA");
  EXPECT_EQ(testkit::readfile(data / "bigindexDB.trace"), "");
  // A worker's indexing writes no trace file.
  fs::remove(data / "bigindexDB.trace");
  curveset worker = indexed("DB", data / "DA", false);
  EXPECT_FALSE(fs::exists(data / "bigindexDB.trace"));
  EXPECT_EQ(worker.bigindex.entries, DBc.bigindex.entries);
}

TEST_F(install, duplicatemasses) {
  writecurve(data / "DA" / "08DA.dat", linecurve(10.0, 1.0, 0.0, 0.01, 110));
  writecurve(data / "DA" / "sub" / "08DA.dat", linecurve(11.0, 1.0, 0.0, 0.01, 120));
  curveset DAc = indexed("DA", data / "DA");
  EXPECT_EQ(DAc.allmass, (std::vector<double>{0.8, 0.8}));
  EXPECT_EQ(DAc.bigindex.entries, 108 + 118);
  ASSERT_EQ(DAc.curves.size(), 1u);
  EXPECT_EQ(DAc.curves.at(0.8).points.front().y, 11.0);  // the file read last
  EXPECT_EQ(nearest(DAc.bigindex, 0.0, 10.0), (std::pair<int64_t, double>{0, 0.8}));
}

TEST_F(install, curvesetwarnings) {
  const std::string twice = "warning: mass 0.8 found twice in DA: " +
                            (data / "DA" / "08DA.dat").string() + " and " +
                            (data / "DA" / "backup" / "08DA.dat").string();
  const std::string otherclass =
      "warning: curve file " + (data / "DA" / "06DB.dat").string() + " is not named as a DA curve";
  const std::string fewpoints = "warning: curve file " + (data / "DA" / "09DA.dat").string() +
                                " keeps fewer than three points (0)";
  const std::string uppercase = "warning: curve file " + (data / "DA" / "07DA.DAT").string() +
                                " is not read: its name ends in \".DAT\", not \".dat\"";
  const std::string mixedcase = "warning: curve file " + (data / "DA" / "sub" / "07DA.Dat").string() +
                                " is not read: its name ends in \".Dat\", not \".dat\"";
  struct row {
    std::vector<std::string> files;  // below data/DA
    std::vector<std::string> warnings;
  };
  for (const row& r : std::vector<row>{
           {{"06DA.dat", "08DA.dat"}, {}},
           {{"08DA.dat", "backup/08DA.dat"}, {twice}},
           {{"06DB.dat", "08DA.dat"}, {otherclass}},
           {{"09DA.dat", "08DA.dat"}, {fewpoints}},
           {{"07DA.DAT", "sub/07DA.Dat", "08DA.dat"}, {uppercase, mixedcase}},
       }) {
    fs::remove_all(data / "DA");
    size_t before = messages().size();
    for (const std::string& name : r.files) {
      if (name == "09DA.dat") writecurve(data / "DA" / name, shortcurve);
      else writecurve(data / "DA" / name, linecurve(10.0, 1.0, 0.0, 0.01, 110));
    }
    indexed("DA", data / "DA");
    std::vector<std::string> warnings, lines = messages();
    for (size_t k = before; k < lines.size(); ++k)
      if (lines[k].starts_with("warning: ")) warnings.push_back(lines[k]);
    EXPECT_EQ(warnings, r.warnings) << r.files[0];
  }
  // Short straight curves, reddest at the end and no kink: the cut rule
  // keeps 0, 3, 1 and 3 points of 35, 36, 53 and 54.
  for (auto [count, kept] : {std::pair{35, 0}, {36, 3}, {53, 1}, {54, 3}}) {
    fs::remove_all(data / "DA");
    std::vector<point> points;
    for (int k = 0; k < count; ++k) points.push_back({0.01 * k, 10.0 + 0.01 * k, 20000.0 - k});
    writecurve(data / "DA" / "06DA.dat", points);
    size_t before = messages().size();
    curveset DAc = indexed("DA", data / "DA");
    EXPECT_EQ(DAc.curves.at(0.6).points.size(), static_cast<size_t>(kept)) << count;
    EXPECT_EQ(messages().size() > before, kept < 3) << count;
  }
}

// ---- curve distance ----------------------------------------------------------

TEST(segdist, sidesanddistances) {
  struct row {
    double x0, y0, x1, y1, x2, y2;
    bool above;
    double dist;
  };
  for (const row& r : std::vector<row>{
           {0, 1, 0, 0, 1, 0, true, 1},            // above a level line
           {0, -1, 0, 0, 1, 0, false, 1},          // below it
           {0, 1, 1, 0, 0, 0, true, 1},            // same line, other direction
           {0, 1, 0, 0, 1, 1, true, std::sqrt(0.5)},
           {1, 0, 0, 0, 1, 1, false, std::sqrt(0.5)},
           {0.5, 0.5, 0, 0, 1, 1, false, 0},       // on the line
           {1, 5, 0, 0, 0, 1, false, 1},           // vertical line: always false
           {-1, 5, 0, 3, 0, 1, false, 1},
           {5, 2, 0, 0, 1, 0, true, 2}}) {         // beyond the segment: the whole line
    auto [above, dist] = segdist(r.x0, r.y0, r.x1, r.y1, r.x2, r.y2);
    EXPECT_EQ(above, r.above) << r.x0 << " " << r.y0;
    EXPECT_NEAR(dist, r.dist, 1e-15) << r.x0 << " " << r.y0;
  }
}

TEST_F(install, getdistcases) {
  struct row {
    const char* what;
    std::vector<point> curve;  // far ends around A, N, B at positions 1, 2, 3
    double xS, yS;
    curvedist want;
  };
  auto around = [](point a, point n, point b) {
    return std::vector<point>{{-20, -20, 0}, a, n, b, {20, 40, 0}};
  };
  std::vector<point> level = around({0, 10, 3000}, {1, 10, 2000}, {2, 10, 1000});
  std::vector<point> vee = around({-1, 11, 3000}, {0, 10, 2000}, {1, 11, 1000});
  std::vector<point> cap = around({-1, 9, 3000}, {0, 10, 2000}, {1, 9, 1000});
  std::vector<point> upright = around({0, 11, 3000}, {0, 10, 2000}, {1, 11, 1000});
  for (const row& r : std::vector<row>{
           {"case 1 towards B, above", level, 1.4, 10.5, {true, 0.5, 1600}},
           {"case 1 towards A, below", level, 0.6, 9.5, {false, 0.5, 2400}},
           {"case 2 two zero cosines, equal distances choose A", level, 1, 10.5,
            {true, 0.5, 2000}},
           {"case 2 equal distances choose A", vee, 0, 10.5, {true, std::sqrt(0.125), 2250}},
           {"case 2 nearer line NB", vee, 0.1, 10.5, {true, 0.4 / std::sqrt(2.0), 1700}},
           {"case 3 behind the corner, below", vee, 0, 9.5, {false, 0.5, 2000}},
           {"case 3 behind the corner, above", cap, 0, 10.5, {true, 0.5, 2000}},
           {"zero and positive cosine: case 2", upright, 0.5, 10,
            {false, 0.5 / std::sqrt(2.0), 1750}},
           {"zero and negative cosine: case 3", upright, -0.5, 10, {false, 0.5, 2000}},
           {"on the curve point", vee, 0, 10, {false, 0, 2000}},
           {"tie between N and B: the smaller position", level, 1.5, 11, {true, 1, 1500}}}) {
    curve c = makecurve(r.curve);
    distresult result = getdist(r.xS, r.yS, c);
    ASSERT_EQ(result.why, reach::found) << r.what;
    const curvedist& got = result.dist;
    EXPECT_EQ(got.above, r.want.above) << r.what;
    EXPECT_NEAR(got.dist, r.want.dist, 1e-12) << r.what;
    EXPECT_NEAR(got.temp, r.want.temp, 1e-9) << r.what;
  }
}

TEST_F(install, getdistfailures) {
  curve c = makecurve({{-20, -20, 0}, {-1, 11, 3000}, {0, 10, 2000}, {-1, 9, 1000},
                       {-20, 40, 0}});
  // In front of both segments of a "<" bend, above one line, below the other.
  EXPECT_EQ(getdist(-0.5, 10.1, c).why, reach::aboveflag);
  // The grid build counts such points in one line; getdist logs nothing.
  EXPECT_FALSE(logged("above flag error"));
  for (auto [x, y] : {std::pair{-19.0, -19.0}, std::pair{-19.0, 41.0}})
    EXPECT_EQ(getdist(x, y, c).why, reach::endofcurve) << x << " " << y;
  curve empty = makecurve({});
  EXPECT_EQ(getdist(0, 10, empty).why, reach::endofcurve);
}

// ---- interpolation -----------------------------------------------------------

/// The two curves of the worked example.
void workedexample(curveset& data) {
  addcurve(data, 0.6, {{-0.2, 11.0, 20000}, {0.0, 12.0, 12000}, {0.2, 13.0, 8000},
                       {0.4, 14.0, 6000}});
  addcurve(data, 0.8, {{-0.2, 11.6, 22000}, {0.0, 12.6, 13000}, {0.2, 13.6, 9000},
                       {0.4, 14.6, 7000}});
}

TEST_F(install, interpolateworkedexample) {
  curveset DAc, DBc;
  workedexample(DAc);
  outcome between = interpolate(DAc, 0.05, 12.4);
  ASSERT_TRUE(between);
  EXPECT_NEAR(between->first, 0.65, 1e-12);
  EXPECT_NEAR(between->second, 11478.37, 0.005);
  EXPECT_EQ(interpolate(DAc, 0.05, 12.1), (std::pair{0.0, 0.0}));  // lighter than 0.6
  EXPECT_EQ(interpolate(DAc, 0.05, 13.0), std::nullopt);           // same side of both
  EXPECT_EQ(interpolate(DAc, 0.05, 15.0), (std::pair{0.0, 0.0}));  // end of curve
  EXPECT_EQ(interpolate(DBc, 0.05, 12.4), (std::pair{0.0, 0.0}));  // DB has no curves
}

TEST_F(install, interpolateweights) {
  // Parallel lines y = 10 + x (0.6) and y = 11 + x (0.8) on exact binary
  // steps, Teff falling by 800 per unit of colour.
  auto line = [](double b, double t) {
    std::vector<point> points;
    for (int k = 0; k <= 10; ++k) points.push_back({0.125 * k, b + 0.125 * k, t - 100.0 * k});
    return points;
  };
  curveset DAc;
  addcurve(DAc, 0.6, line(10, 12000));
  addcurve(DAc, 0.8, line(11, 8000));
  // Equally far from both lines: the means. The feet of the perpendiculars
  // are at colours 0.75 and 0.25, with Teff 11400 and 7800.
  outcome middle = interpolate(DAc, 0.5, 11.0);
  ASSERT_TRUE(middle);
  EXPECT_NEAR(middle->first, 0.7, 1e-12);
  EXPECT_NEAR(middle->second, 9600.0, 1e-6);
  // On the heavier line, between two of its points: exactly its mass.
  outcome online = interpolate(DAc, 0.5625, 11.5625);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->first, 0.8);
  EXPECT_NEAR(online->second, 7550.0, 1e-9);
  EXPECT_EQ(interpolate(DAc, 0.5, 11.8), (std::pair{0.0, 0.0}));  // heavier than the last

  // The heavier neighbour has an empty kept stretch: the zero pair.
  addcurve(DAc, 0.9, {});
  EXPECT_EQ(interpolate(DAc, 0.5, 11.8), (std::pair{0.0, 0.0}));
}

TEST_F(install, nodefarfrombothcurvesgetsnovalue) {
  // The shipped DB curves: their near-vertical hot ends have segment lines
  // that run on far past the curves, through a band at G 7.3 where a point
  // is near both lines though far from both curves.
  curveset DBc = indexed("DB", fs::path(ALBIMASS_SOURCE) / "data" / "DB", false);
  struct { double bprp, gabs; bool valued; } cases[] = {
      {1.2, 7.33, false}, {0.4, 7.33, false}, {-0.3, 7.3, false},
      {0.0, 12.0, true},  {0.3, 13.0, true},  {0.5, 14.0, true},
  };
  for (const auto& c : cases) {
    outcome value = interpolate(DBc, c.bprp, c.gabs);
    EXPECT_EQ(value && value->first != 0.0, c.valued) << c.bprp << " " << c.gabs;
  }
}

TEST_F(install, farfrombothcurvesmeansdistancesabovetwicethegap) {
  // Two straight curves from the corner O = (0, 12), at an angle p either
  // side of the colour axis: 0.6 falling, 0.8 rising, with points every
  // 0.001 from 0.1 to 2 away from O. A point S at distance 1 from O, 3
  // degrees off the axis, has the feet of its perpendiculars on the circle
  // of diameter OS, sin(2p) apart; its distances to the lines are sin(p + 3)
  // and sin(p - 3), so their sum over the gap is cos(3) / cos(p). Beyond
  // twice the gap the point is far from both curves and gets no value.
  const double off = 3.0 * M_PI / 180.0;
  struct { double degrees, ratio; bool valued; } cases[] = {
      {45.0, 1.412, true}, {58.3, 1.900, true}, {61.6, 2.100, false}, {70.0, 2.920, false},
  };
  for (const auto& c : cases) {
    const double p = c.degrees * M_PI / 180.0;
    auto wing = [&](double sign) {
      std::vector<point> points;
      for (int k = 100; k <= 2000; ++k) {
        double t = 0.001 * k;
        points.push_back({t * std::cos(p), 12.0 + sign * t * std::sin(p), 20000.0 - 5000.0 * t});
      }
      return points;
    };
    curveset DAc;
    addcurve(DAc, 0.6, wing(-1.0));
    addcurve(DAc, 0.8, wing(1.0));
    double d1 = std::sin(p + off), d2 = std::sin(p - off);
    ASSERT_NEAR((d1 + d2) / std::sin(2.0 * p), c.ratio, 1e-3) << c.degrees;  // the table
    outcome value = interpolate(DAc, std::cos(off), 12.0 + std::sin(off));
    EXPECT_EQ(value.has_value(), c.valued) << c.degrees << " degrees, ratio " << c.ratio;
    if (value && c.valued) {
      EXPECT_NEAR(value->first, 0.6 + 0.2 * d1 / (d1 + d2), 1e-9) << c.degrees;
      // Teff at the feet, cos(p + 3) and cos(p - 3) along the curves.
      double t1 = 20000.0 - 5000.0 * std::cos(p + off), t2 = 20000.0 - 5000.0 * std::cos(p - off);
      EXPECT_NEAR(value->second, t1 + (t2 - t1) * d1 / (d1 + d2), 1e-6) << c.degrees;
    }
  }
}

TEST_F(install, closecurvesenclosethepointbetweenthem) {
  // Three parallel lines y = b + 2x, 0.1 mag apart in G: 0.50 and 0.55 with
  // a point every 0.5 in colour, 0.60 with one every 0.05. A point between
  // the two sparse lines lies nearest to a point of the dense one, two
  // curves away; the two curves around it give its value all the same.
  auto line = [](double b, double step, double teff) {
    std::vector<point> points;
    for (double x = -1.0; x <= 1.5 + 1e-9; x += step)
      points.push_back({x, b + 2.0 * x, teff - 1000.0 * x});
    return points;
  };
  struct {
    double gabs, teff;
    std::optional<double> mass;  // no value for nullopt, 0.0 for the zero pair
  } cases[] = {
      {10.55, 10000.0, 0.525},          // halfway between 0.50 and 0.55
      {10.52, 10000.0, 0.51},           // a fifth of the way from 0.50
      {10.40, 10000.0, std::nullopt},   // beyond the lightest line too
      {10.55, 50000.0, std::nullopt},   // as hot as the curves' blue ends
  };
  for (const auto& c : cases) {
    curveset DAc;
    addcurve(DAc, 0.5, line(10.0, 0.5, c.teff));
    addcurve(DAc, 0.55, line(10.1, 0.5, c.teff));
    addcurve(DAc, 0.6, line(10.2, 0.05, c.teff));
    ASSERT_EQ(nearest(DAc.bigindex, 0.25, c.gabs)->second, 0.6);
    outcome value = interpolate(DAc, 0.25, c.gabs);
    ASSERT_EQ(value.has_value(), c.mass.has_value()) << c.gabs << " " << c.teff;
    if (!c.mass) continue;
    EXPECT_NEAR(value->first, *c.mass, 1e-12) << c.gabs;
    EXPECT_NEAR(value->second, c.teff - 250.0, 1e-6) << c.gabs;
  }
}

// ---- grid building -----------------------------------------------------------

/// Two parallel line curves per class, kept for colours 0 to 1.47: the
/// lighter on y = 10 + 2x, the heavier on y = 11 + 2x.
void parallelcurves(const fs::path& data) {
  writecurve(data / "DA" / "06DA.dat", linecurve(10.0, 2.0, 0.0, 0.01, 150));
  writecurve(data / "DA" / "08DA.dat", linecurve(11.0, 2.0, 0.0, 0.01, 150));
  writecurve(data / "DB" / "10DB.dat", linecurve(10.0, 2.0, 0.0, 0.01, 150));
  writecurve(data / "DB" / "12DB.dat", linecurve(11.0, 2.0, 0.0, 0.01, 150));
}

/// The outcome on the parallel lines, worked out without the R-trees: the
/// nearest kept point by brute force decides curve and ends, the distance
/// is the perpendicular one and Teff the line's Teff at the foot of the
/// perpendicular. No value for a node too close to a tie or to a line.
std::optional<std::pair<double, double>> expected(double x0, double y0, double m1, double m2) {
  const double b[2] = {10.0, 11.0};
  const int kept = 148;
  auto nearestpoint = [&](int c) {
    std::vector<std::pair<double, int>> d;
    for (int k = 0; k < kept; ++k) {
      double x = k * 0.01, y = b[c] + 2.0 * x;
      d.emplace_back(std::hypot(x - x0, y - y0), k);
    }
    std::sort(d.begin(), d.end());
    return std::pair{d[0], d[1]};
  };
  auto [n0, s0] = nearestpoint(0);
  auto [n1, s1] = nearestpoint(1);
  if (std::fabs(n0.first - n1.first) < 1e-9) return std::nullopt;
  int c = n0.first < n1.first ? 0 : 1;
  auto end = [&](std::pair<std::pair<double, int>, std::pair<double, int>> n) {
    if (std::fabs(n.first.first - n.second.first) < 1e-9) return -1;  // a tie
    return n.first.second == 0 || n.first.second == kept - 1 ? 1 : 0;
  };
  auto side = [&](int curve) { return y0 - (b[curve] + 2.0 * x0); };
  if (std::fabs(side(0)) < 1e-9 || std::fabs(side(1)) < 1e-9) return std::nullopt;
  int e1 = end(c == 0 ? std::pair{n0, s0} : std::pair{n1, s1});
  if (e1 < 0) return std::nullopt;
  if (e1 == 1) return std::pair{0.0, 0.0};
  bool above1 = side(c) > 0;
  if (above1 == (c == 1)) return std::pair{0.0, 0.0};  // outside the pair
  int other = 1 - c;
  int e2 = end(other == 0 ? std::pair{n0, s0} : std::pair{n1, s1});
  if (e2 < 0) return std::nullopt;
  if (e2 == 1) return std::pair{0.0, 0.0};
  auto dist = [&](int curve) { return std::fabs(side(curve)) / std::sqrt(5.0); };
  auto teff = [&](int curve) { return 20000.0 - 5000.0 * (x0 + 2.0 * (y0 - b[curve])) / 5.0; };
  double mass1 = c == 0 ? m1 : m2, mass2 = c == 0 ? m2 : m1;
  double d1 = dist(c), d2 = dist(other);
  return std::pair{mass1 + d1 * (mass2 - mass1) / (d1 + d2),
                   teff(c) + d1 * (teff(other) - teff(c)) / (d1 + d2)};
}

/// Compares a grid file with `expected` node by node; returns the number
/// of value nodes checked.
int checkagainst(const std::vector<std::string>& file, int n, double m1, double m2) {
  rectclass rect{0.0, 147 * 0.01, 10.0, 11.0 + 2.0 * (147 * 0.01)};
  EXPECT_EQ(file.size(), static_cast<size_t>(4 + n * n));
  std::string head;
  for (int i = 0; i < 4 && i < static_cast<int>(file.size()); ++i) head += file[i] + "\n";
  EXPECT_EQ(head, recttext(rect));
  double dx = (rect.xmax - rect.xmin) / n, dy = (rect.ymax - rect.ymin) / n;
  int values = 0;
  for (int k = 0; k < n * n && 4 + k < static_cast<int>(file.size()); ++k) {
    double x = rect.xmin + (k / n) * dx, y = rect.ymin + (k % n) * dy;
    std::optional<std::pair<double, double>> want = expected(x, y, m1, m2);
    if (!want) continue;
    const std::string& line = file[4 + k];
    size_t semi = line.find(';');
    double mass = *readnumber(line.substr(0, semi)), teff = *readnumber(line.substr(semi + 1));
    EXPECT_NEAR(mass, want->first, 1e-6) << "node " << k << " at " << x << " " << y;
    EXPECT_NEAR(teff, want->second, 1e-5) << "node " << k << " at " << x << " " << y;
    values += want->first != 0.0;
  }
  return values;
}

TEST_F(install, forcedbuildmatchesindependentvalues) {
  parallelcurves(data);
  args.force = true;
  args.grid = 20;
  opengrids();
  EXPECT_GT(checkagainst(lines(data / "DA.grid"), 20, 0.6, 0.8), 40);
  EXPECT_GT(checkagainst(lines(data / "DB.grid"), 20, 1.0, 1.2), 40);
  std::vector<std::string> log = messages();
  auto ready = std::count_if(log.begin(), log.end(), [](const std::string& line) {
    return line.starts_with("subprocess ready at time ");
  });
#ifdef ALBIMASS_PACKAGED
  EXPECT_EQ(std::count(log.begin(), log.end(), "single process grid computing... quite long :("),
            2);
  EXPECT_EQ(ready, 0);
#else
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(std::count(log.begin(), log.end(), "launching " + std::to_string(cpus) +
                                                   " subprocesses..."),
            2);
  EXPECT_EQ(ready, 2 * cpus);
#endif
  // The loaded values are those of the files, and the steps follow them.
  ASSERT_EQ(DA.grid.size(), 400u);
  EXPECT_EQ(DA.rect.xmax, 147 * 0.01);
  EXPECT_EQ(DA.dx, DA.rect.xmax / 20);
  std::vector<std::string> file = lines(data / "DA.grid");
  for (size_t k = 0; k < DA.grid.size(); ++k)
    ASSERT_EQ(fixedtext(DA.grid[k].first, 6) + ";" + fixedtext(DA.grid[k].second, 6),
              file[4 + k]);
}

TEST_F(install, sameresultonanynumberofworkers) {
  parallelcurves(data);
  // More nodes than one thread makes the lines of at once.
  args.grid = 150;
  args.debug = true;
  // One worker evaluates the nodes in this thread on the class's own trees;
  // three share them out on copies. Files and values must not differ.
  buildgrid(DA, runplan(1), *testlog);
  std::string one = testkit::readfile(data / "DA.grid");
  std::string onedebug = testkit::readfile(data / "DA.debug");
  std::vector<std::pair<double, double>> onevalues = DA.grid;
  DA = dataclass("DA", data / "DA");
  buildgrid(DA, runplan(3), *testlog);
  EXPECT_EQ(testkit::readfile(data / "DA.grid"), one);
  EXPECT_EQ(testkit::readfile(data / "DA.debug"), onedebug);
  EXPECT_EQ(DA.grid, onevalues);
#ifndef ALBIMASS_PACKAGED
  EXPECT_TRUE(logged("launching 1 subprocesses..."));
  EXPECT_TRUE(logged("launching 3 subprocesses..."));
#endif
  EXPECT_TRUE(logged("building DA geom index"));
  EXPECT_TRUE(logged("building DA grid index"));
  // The record keeps the values of its file, zeros for no value.
  ASSERT_EQ(DA.grid.size(), 22500u);
  EXPECT_EQ(DA.rect.ymin, 10.0);
}

TEST_F(install, bothclassesbuildasoneafteranother) {
  parallelcurves(data);
  // A warning while DB is indexed, which with several workers happens
  // while DA builds: its line still comes in DB's place.
  writecurve(data / "DB" / "14DA.dat", linecurve(12.0, 2.0, 0.0, 0.01, 150));
  args.grid = 30;
  args.debug = true;
  const char* files[] = {"DA.grid", "DB.grid", "DA.debug", "DB.debug", "bigindexDA.trace",
                         "bigindexDB.trace"};
  auto build = [&](unsigned workers) {
    std::ofstream(logfile, std::ios::trunc).flush();
    DA = dataclass("DA", data / "DA");
    DB = dataclass("DB", data / "DB");
    buildgrids({&DA, &DB}, runplan(workers), *testlog);
    std::vector<std::string> out;
    for (const char* name : files) out.push_back(testkit::readfile(data / name));
    // The log without what differs by the worker count.
    for (const std::string& line : messages())
      if (!line.starts_with("subprocess ready") && !line.starts_with("launching "))
        out.push_back(line);
    return out;
  };
  std::vector<std::string> one = build(1);
  std::vector<std::string> four = build(4);
  EXPECT_EQ(four, one);
  std::vector<std::string> order(four.begin() + std::size(files), four.end());
  std::vector<std::string> want{
      "building DA geom index", "building DA grid index", "building DB geom index",
      "warning: curve file " + (data / "DB" / "14DA.dat").string() + " is not named as a DB curve",
      "building DB grid index"};
  EXPECT_EQ(order, want);
  // The records hold the values as the files' loader reads them.
  for (dataclass* c : {&DA, &DB}) {
    std::string why;
    auto loaded = loadgrid(c->name, data, 30, why);
    ASSERT_TRUE(loaded) << why;
    EXPECT_EQ(c->grid, loaded->nodes) << c->name;
  }
}

TEST_F(install, afailedclassstopstheclassesafterit) {
  parallelcurves(data);
  for (const char* name : {"DB.grid", "DB.debug", "bigindexDB.trace"})
    testkit::writefile(data / name, std::string("earlier ") + name + "\n");
  testkit::writefile(data / "DA" / "07DA.dat", "h\n9000 2 3 4 5 6 7 8\n1 2 3\n");
  // DB is indexed meanwhile on several workers; nothing of it shows.
  EXPECT_THROW(buildgrids({&DA, &DB}, runplan(4), *testlog), std::runtime_error);
  for (const char* name : {"DB.grid", "DB.debug", "bigindexDB.trace"})
    EXPECT_EQ(testkit::readfile(data / name), std::string("earlier ") + name + "\n");
  EXPECT_FALSE(logged("building DB geom index"));
  for (const auto& entry : fs::directory_iterator(data))
    EXPECT_EQ(entry.path().filename().string().find(".albimass."), std::string::npos)
        << entry.path();
}

TEST_F(install, gridgeometryandfileformats) {
  // One curve whose kept stretch spans exactly (0, 3) x (10, 13).
  writecurve(data / "DA" / "06DA.dat", linecurve(10.0, 1.0, 0.0, 1.0 / 64, 195));
  args.grid = 3;
  args.debug = true;
  buildgrid(DA, runplan(), *testlog);
  std::vector<std::string> grid = lines(data / "DA.grid");
  std::vector<std::string> debug = lines(data / "DA.debug");
  ASSERT_EQ(grid.size(), 13u);
  ASSERT_EQ(debug.size(), 13u);
  std::vector<std::string> rect{"0.0", "3.0", "10.0", "13.0"};
  EXPECT_EQ(std::vector<std::string>(grid.begin(), grid.begin() + 4), rect);
  EXPECT_EQ(std::vector<std::string>(debug.begin(), debug.begin() + 4), rect);
  // A single curve: every node is outside or at an end, the zero pair.
  for (int k = 0; k < 9; ++k) EXPECT_EQ(grid[4 + k], "0.000000;0.000000");
  EXPECT_EQ(debug[4], "i 0 j 0 x 0.0 y 10.0 mass 0.0 temp 0.0");
  EXPECT_EQ(debug[5], "i 0 j 1 x 0.0 y 11.0 mass 0.0 temp 0.0");
  EXPECT_EQ(debug[7], "i 1 j 0 x 1.0 y 10.0 mass 0.0 temp 0.0");
  EXPECT_EQ(debug[9], "i 1 j 2 x 1.0 y 12.0 mass 0.0 temp 0.0");
  EXPECT_EQ(debug[12], "i 2 j 2 x 2.0 y 12.0 mass 0.0 temp 0.0");
  EXPECT_EQ(DA.dx, 1.0);
  EXPECT_EQ(DA.dy, 1.0);

  // Size 1: one node at the lower corner; without debug only the rectangle.
  DA = dataclass("DA", data / "DA");
  args.grid = 1;
  args.debug = false;
  buildgrid(DA, runplan(), *testlog);
  EXPECT_EQ(testkit::readfile(data / "DA.grid"), "0.0\n3.0\n10.0\n13.0\n0.000000;0.000000\n");
  EXPECT_EQ(testkit::readfile(data / "DA.debug"), "0.0\n3.0\n10.0\n13.0\n");
  EXPECT_EQ(testkit::readfile(data / "bigindexDA.trace"), "");
  for (const auto& entry : fs::directory_iterator(data))
    EXPECT_FALSE(entry.path().extension() == ".tmp" ||
                 entry.path().filename().string().find(".albimass.") != std::string::npos)
        << entry.path();
}

TEST_F(install, debuglinesshownovalueasnone) {
  // Curves that cross: between 0.6 and 0.8 right of the crossing a node is
  // on the same side of both, which has no value.
  writecurve(data / "DA" / "06DA.dat", linecurve(10.0, 2.0, 0.0, 0.01, 150));
  writecurve(data / "DA" / "08DA.dat", linecurve(10.5, 1.0, 0.0, 0.01, 150));
  writecurve(data / "DA" / "10DA.dat", linecurve(14.0, 2.0, 0.0, 0.01, 150));
  args.grid = 30;
  args.debug = true;
  buildgrid(DA, runplan(), *testlog);
  std::vector<std::string> grid = lines(data / "DA.grid");
  std::vector<std::string> debug = lines(data / "DA.debug");
  ASSERT_EQ(grid.size(), 904u);
  ASSERT_EQ(debug.size(), 904u);
  int none = 0, zero = 0, value = 0;
  for (int k = 0; k < 900; ++k) {
    const std::string& line = debug[4 + k];
    std::string prefix = "i " + std::to_string(k / 30) + " j " + std::to_string(k % 30) + " x ";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    size_t m = line.find(" mass "), t = line.find(" temp ");
    std::string mass = line.substr(m + 6, t - m - 6), temp = line.substr(t + 6);
    if (mass == "None") {
      EXPECT_EQ(temp, "None");
      EXPECT_EQ(grid[4 + k], "0.000000;0.000000");
      ++none;
    } else if (mass == "0.0") {
      EXPECT_EQ(temp, "0.0");
      EXPECT_EQ(grid[4 + k], "0.000000;0.000000");
      ++zero;
    } else {
      EXPECT_EQ(fixedtext(*readnumber(mass), 6) + ";" + fixedtext(*readnumber(temp), 6),
                grid[4 + k]);
      ++value;
    }
  }
  EXPECT_GT(none, 0);
  EXPECT_GT(zero, 0);
  EXPECT_GT(value, 0);
}

TEST_F(install, failedbuildleavesearlierfiles) {
  auto earlier = [&] {
    for (const char* name : {"DA.grid", "DA.debug", "bigindexDA.trace"})
      testkit::writefile(data / name, std::string("earlier ") + name + "\n");
  };
  auto unchanged = [&](std::vector<const char*> names) {
    for (const char* name : names)
      EXPECT_EQ(testkit::readfile(data / name), std::string("earlier ") + name + "\n");
    for (const auto& entry : fs::directory_iterator(data))
      EXPECT_FALSE(entry.path().extension() == ".tmp" ||
                 entry.path().filename().string().find(".albimass.") != std::string::npos)
        << entry.path();
  };
  auto failure = [&] {
    DA = dataclass("DA", data / "DA");
    DB = dataclass("DB", data / "DB");
    try {
      buildgrid(DA, runplan(), *testlog);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  parallelcurves(data);
  earlier();

  // A malformed curve file of the class being built.
  testkit::writefile(data / "DA" / "07DA.dat", "h\n9000 2 3 4 5 6 7 8\n1 2 3\n");
  std::string what = failure();
  EXPECT_NE(what.find("07DA.dat"), std::string::npos) << what;
  EXPECT_NE(what.find("line 3"), std::string::npos) << what;
  unchanged({"DA.grid", "DA.debug", "bigindexDA.trace"});

  fs::remove(data / "DA" / "07DA.dat");
  // A broken file of the other class plays no part in this build (workers
  // copy the indexes of the class being built); it stops that class's own
  // build, and its earlier grid stays.
  testkit::writefile(data / "DB" / "11DB.dat", "h\n9000 2 3 4 5 6 7 8\n\n");
  testkit::writefile(data / "DB.grid", "earlier DB.grid\n");
  EXPECT_EQ(failure(), "no failure");
  try {
    buildgrid(DB, runplan(), *testlog);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("11DB.dat"), std::string::npos) << e.what();
  }
  EXPECT_EQ(testkit::readfile(data / "DB.grid"), "earlier DB.grid\n");
  fs::remove(data / "DB" / "11DB.dat");
  earlier();

  // A class without any kept curve point refuses to build.
  for (const char* name : {"06DA.dat", "08DA.dat"}) writecurve(data / "DA" / name, shortcurve);
  what = failure();
  EXPECT_NE(what.find((data / "DA").string()), std::string::npos) << what;
  EXPECT_TRUE(logged("no kept curve point in " + (data / "DA").string() +
                     ", cannot build DA.grid"));
}

// ---- grid files at start -----------------------------------------------------

TEST_F(install, startloadsgoodgrids) {
  rectclass rect{1e-05, 1.5, 10.0, 15.0};
  testkit::writegrid(data / "DA.grid", rect, 3, [](int i, int j) {
    return std::pair{0.5 + 0.1 * i, 12345.6789014 + j};
  });
  testkit::writegrid(data / "DB.grid", rect, 3, [](int, int) { return std::pair{0.0, 0.0}; });
  args.grid = 3;
  opengrids();
  EXPECT_FALSE(logged("computing new index files"));
  EXPECT_TRUE(logged("loading both index from files"));
  EXPECT_EQ(DA.rect.xmin, 1e-05);
  EXPECT_EQ(DA.dx, (1.5 - 1e-05) / 3);
  EXPECT_EQ(DA.dy, 5.0 / 3);
  ASSERT_EQ(DA.grid.size(), 9u);
  EXPECT_EQ(DA.grid[5], (std::pair{0.6, 12347.678901}));  // rounded to six decimals
  EXPECT_EQ(DB.grid[8], (std::pair{0.0, 0.0}));
}

TEST_F(install, gridwithoutavaluedcellwarns) {
  parallelcurves(data);
  const std::string warning =
      "warning: DA.grid has no cell with four valued nodes, every DA result will be 0.0";
  for (auto [n, warns] : {std::pair{1, true}, {2, true}, {20, false}}) {
    testkit::writefile(logfile, "");
    DA = dataclass("DA", data / "DA");
    DB = dataclass("DB", data / "DB");
    args.grid = n;
    args.force = true;
    opengrids();
    EXPECT_EQ(logged(warning), warns) << n;
  }
  // A loaded grid whose only valued nodes are not corners of one cell.
  testkit::writefile(logfile, "");
  testkit::writegrid(data / "DA.grid", {0, 1, 10, 11}, 3, [](int i, int j) {
    return (i + j) % 2 ? std::pair{0.5, 10000.0} : std::pair{0.0, 0.0};
  });
  testkit::writegrid(data / "DB.grid", {0, 1, 10, 11}, 3,
                     [](int, int) { return std::pair{0.5, 10000.0}; });
  args.grid = 3;
  args.force = false;
  opengrids();
  EXPECT_TRUE(logged(warning));
  EXPECT_FALSE(logged("computing new index files"));
}

TEST_F(install, startrebuildsmissingorunusablegrids) {
  parallelcurves(data);
  std::string nodes;
  for (int k = 0; k < 9; ++k) nodes += "0.5;10000.0\n";
  std::string good = recttext({0, 1, 10, 11}) + nodes;
  struct row {
    const char* what;
    std::string da;           // DA.grid text
    bool withdb;              // DB.grid present (a good one)
    bool force;
    std::vector<std::string> said;
  };
  for (const row& r : std::vector<row>{
           {"DB missing", good, false, false, {"computing new index files"}},
           {"forced", good, true, true,
            {"forced reindexing option", "computing new index files"}},
           {"other size", recttext({0, 1, 10, 11}) + "0.5;1.0\n", true, false,
            {"DA.grid does not match grid size 3, rebuilding", "computing new index files"}},
           {"malformed line", good + "0.5;x\n", true, false,
            {"DA.grid is damaged, rebuilding", "computing new index files"}},
           {"cut short", good.substr(0, good.size() - 3), true, false,
            {"DA.grid is damaged, rebuilding", "computing new index files"}},
           {"three values", recttext({0, 1, 10, 11}) + "1;2;3\n", true, false,
            {"DA.grid is damaged, rebuilding", "computing new index files"}},
           {"no rectangle", "0.5\n", true, false,
            {"DA.grid is damaged, rebuilding", "computing new index files"}},
           {"nan bound", "nan\n1\n10\n11\n" + nodes, true, false,
            {"DA.grid is damaged, rebuilding", "computing new index files"}},
           {"infinite bound", "0\n1\n-inf\n11\n" + nodes, true, false,
            {"DA.grid is damaged, rebuilding", "computing new index files"}},
           {"reversed", "1\n0\n10\n11\n" + nodes, true, false,
            {"DA.grid is damaged, rebuilding", "computing new index files"}},
           {"empty", "0\n1\n10\n10\n" + nodes, true, false,
            {"DA.grid is damaged, rebuilding", "computing new index files"}},
           {"nan node", recttext({0, 1, 10, 11}) + nodes.substr(12) + "nan;10000.0\n", true,
            false, {"DA.grid is damaged, rebuilding", "computing new index files"}},
           {"infinite node", recttext({0, 1, 10, 11}) + nodes.substr(12) + "0.5;inf\n", true,
            false, {"DA.grid is damaged, rebuilding", "computing new index files"}},
           {"negative node", recttext({0, 1, 10, 11}) + nodes.substr(12) + "0.5;-10000.0\n",
            true, false, {"DA.grid is damaged, rebuilding", "computing new index files"}}}) {
    SCOPED_TRACE(r.what);
    testkit::writefile(logfile, "");
    fs::remove(data / "DB.grid");
    testkit::writefile(data / "DA.grid", r.da);
    if (r.withdb) testkit::writefile(data / "DB.grid", good);
    DA = dataclass("DA", data / "DA");
    DB = dataclass("DB", data / "DB");
    args.grid = 3;
    args.force = r.force;
    opengrids();
    std::vector<std::string> log = messages();
    // The model line first, then why the grids are built.
    ASSERT_GE(log.size(), r.said.size() + 1);
    EXPECT_TRUE(log[0].starts_with("model of ")) << log[0];
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.begin() + 1 + r.said.size()), r.said);
    auto at = [&](const std::string& line) { return std::find(log.begin(), log.end(), line); };
    EXPECT_LT(at("building DA geom index"), at("building DB geom index"));
    EXPECT_NE(at("building DB grid index"), log.end());
    EXPECT_EQ(lines(data / "DA.grid").size(), 13u);
    EXPECT_EQ(DA.grid.size(), 9u);
    EXPECT_EQ(DB.grid.size(), 9u);
    EXPECT_EQ(DB.rect.xmax, 147 * 0.01);
  }
}

TEST_F(install, otherdatadirectory) {
  // Grid, debug and trace files go to the data directory; the curves still
  // come from the class directories of the installation.
  parallelcurves(data);
  fs::path other = dir.path / "other";
  fs::create_directories(other);
  args.data = other.string();
  args.grid = 4;
  opengrids();
  for (const char* name : {"DA.grid", "DB.grid", "DA.debug", "DB.debug", "bigindexDA.trace",
                           "bigindexDB.trace"}) {
    EXPECT_TRUE(fs::is_regular_file(other / name)) << name;
    EXPECT_FALSE(fs::exists(data / name)) << name;
  }
  EXPECT_EQ(DB.grid.size(), 16u);
}

TEST_F(install, loadgridtakesonlywholegridsofthesizeasked) {
  std::string why;
  EXPECT_FALSE(loadgrid("DA", data, 1, why));
  EXPECT_EQ(why, "DA.grid is damaged, rebuilding");
  testkit::writefile(data / "DA.grid", "0\n1\n2\n3\n4;5\nbroken\n");
  EXPECT_FALSE(loadgrid("DA", data, 1, why));
  EXPECT_EQ(why, "DA.grid is damaged, rebuilding");
  testkit::writefile(data / "DA.grid", "0\n1\n2\n3\n4;5\n");
  EXPECT_FALSE(loadgrid("DA", data, 2, why));
  EXPECT_EQ(why, "DA.grid does not match grid size 2, rebuilding");
  auto one = loadgrid("DA", data, 1, why);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->nodes, (std::vector<std::pair<double, double>>{{4, 5}}));
}

}  // namespace
