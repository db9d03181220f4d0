// Curve model and grid index: R-tree ties, curve discovery and cleaning,
// the big index and trace file, curve distance, interpolation between
// curves, and grid building, checking and loading on private installations.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "testutil.hpp"
#include "util.hpp"

using namespace albimass;
namespace fs = std::filesystem;

namespace {

// ---- fixtures ----------------------------------------------------------------

/// A private installation with empty class directories, the log in a file,
/// and the process-wide records pointing at it; all reset afterwards.
struct install : ::testing::Test {
  testkit::tempdir dir;
  fs::path data = dir.path / "data";
  fs::path logfile = dir.path / "log";

  void SetUp() override {
    fs::create_directories(data / "DA");
    fs::create_directories(data / "DB");
    args = settings();
    topdir = dir.path;
    args.data = data.string();
    args.log.fd = ::open(logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    args.log.name = logfile.string();
    DA = dataclass("DA", data / "DA");
    DB = dataclass("DB", data / "DB");
  }
  void TearDown() override {
    args = settings();
    topdir.clear();
    DA = dataclass();
    DB = dataclass();
  }
  std::vector<std::string> messages() const {
    return testkit::logmessages(testkit::readfile(logfile));
  }
  bool logged(const std::string& line) const {
    std::vector<std::string> all = messages();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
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
const std::vector<point> shortcurve = {{0.0, 10.0, 1}, {0.1, 10.5, 2}, {0.2, 11.0, 3},
                                       {0.25, 11.5, 4}, {0.3, 12.0, 5}, {0.35, 12.5, 6},
                                       {0.4, 13.0, 7}, {0.3, 13.5, 8}};

/// A curve made directly, without files: points and their index.
curve makecurve(const std::vector<point>& points) {
  curve c;
  c.points = points;
  for (size_t i = 0; i < points.size(); ++i)
    insertpoint(c.index, static_cast<int64_t>(i), points[i].x, points[i].y);
  return c;
}

/// Adds a curve to a class as indexcurves would.
void addcurve(dataclass& data, double mass, const std::vector<point>& points) {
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

// ---- curve files -------------------------------------------------------------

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
  try {
    curvemass("data/DA/abDA.dat");
    FAIL() << "a name without a mass must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("abDA.dat"), std::string::npos) << e.what();
  }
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
    std::vector<point> points{{0.0, 10.0, 0}};
    for (int i = 0; i < 250; ++i) {
      double slope = std::find(steep.begin(), steep.end(), i) != steep.end() ? 2.0 : 1.0;
      point p = points.back();
      points.push_back({p.x + 0.01, p.y + 0.01 * slope, 0});
    }
    points.push_back({1.0, 20.0, 0});
    points.push_back({0.5, 21.0, 0});
    return points;
  };
  EXPECT_EQ(cuts(longcurve({31, 181, 211})), (std::pair{250L, 181L}));
  EXPECT_EQ(cuts(longcurve({31})), (std::pair{250L, 249L}));

  // Ratios at the threshold on exact slopes: 6/5 is no kink, 6.25/5 is.
  // Points 0-3 before the reddest point 4: flags 0 and 1, window of three.
  auto bend = [](double rise1, double rise2) {
    return std::vector<point>{{0, 0, 0},          {1, 5, 0},
                              {2, 5 + rise1, 0},  {3, 5 + rise1 + rise2, 0},
                              {4, 30, 0},         {3.5, 31, 0}};
  };
  EXPECT_EQ(cuts(bend(6, 6)), (std::pair{4L, -95L}));
  EXPECT_EQ(cuts(bend(6.25, 6.25)), (std::pair{4L, -97L}));
  EXPECT_EQ(cuts(bend(5, 6.25)), (std::pair{4L, -96L}));
  // A level segment (zero slope as divisor) and a vertical one are no kink.
  EXPECT_EQ(cuts({{0, 0, 0}, {1, 0, 0}, {2, 5, 0}, {2, 8, 0}, {4, 30, 0}, {3, 31, 0}}),
            (std::pair{4L, -95L}));
  // The greatest colour twice: cut1 at the first; at the last point.
  EXPECT_EQ(cuts({{0, 0, 0}, {2, 1, 0}, {1, 2, 0}, {2, 3, 0}}).first, 1);
  EXPECT_EQ(cuts({{0, 0, 0}, {1, 1, 0}, {2, 2, 0}}).first, 2);
}

TEST_F(install, malformedcurvefiles) {
  struct row {
    const char* text;
    const char* where;
  };
  for (const row& r : std::vector<row>{
           {"h\n1 2 3 4 5 6 7 8\n1 2 3 4 5 6 7\n", "line 3"},
           {"h\n1 2 3 4 5 6 7 8\n\n1 2 3 4 5 6 7 8\n", "line 3"},
           {"h\n1 2 3 4 5 6 7 8\n1 2 3 4 5 x 7 8\n", "line 3"},
           {"h\n1 2 3 4 5 6 7 1,5\n", "line 2"},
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
  indexcurves(DA);

  EXPECT_EQ(DA.allmass, (std::vector<double>{0.24, 0.5, 0.9, 0.95}));
  EXPECT_EQ(DA.bigindex.entries, 108 + 118 + 103);
  ASSERT_EQ(DA.curves.size(), 4u);
  EXPECT_TRUE(DA.curves.at(0.9).points.empty());
  EXPECT_EQ(DA.curves.at(0.9).index.entries, 0);
  EXPECT_EQ(DA.curves.at(0.95).points.size(), 118u);
  EXPECT_EQ(DA.curves.at(0.95).index.entries, 118);
  // Positions restart at 0 in each curve index; the running number does not.
  EXPECT_EQ(nearest(DA.curves.at(0.95).index, 0.0, 12.0)->first, 0);
  EXPECT_EQ(nearest(DA.bigindex, 0.0, 12.0), (std::pair<int64_t, double>{108, 0.95}));
  EXPECT_EQ(nearest(DA.bigindex, 0.5, 11.5), (std::pair<int64_t, double>{108 + 118, 0.5}));

  std::vector<std::string> trace = lines(data / "bigindexDA.trace");
  ASSERT_EQ(trace.size(), 108u + 118u + 103u);
  EXPECT_EQ(trace[0], "bigid 0 x 0.000000 y 10.000000 mass 0.240000");
  EXPECT_EQ(trace[107], "bigid 107 x 1.070000 y 11.070000 mass 0.240000");
  EXPECT_EQ(trace[108], "bigid 108 x 0.000000 y 12.000000 mass 0.950000");
  EXPECT_EQ(trace[226], "bigid 226 x 0.500000 y 11.500000 mass 0.500000");
  EXPECT_FALSE(fs::exists(data / "bigindexDA.trace.tmp"));

  // Without debug the trace file is there and empty.
  args.debug = false;
  DB = dataclass("DB", data / "DA");
  indexcurves(DB);
  EXPECT_EQ(testkit::readfile(data / "bigindexDB.trace"), "");
  // A worker's indexing writes no trace file.
  fs::remove(data / "bigindexDB.trace");
  dataclass worker("DB", data / "DA");
  indexcurves(worker, false);
  EXPECT_FALSE(fs::exists(data / "bigindexDB.trace"));
  EXPECT_EQ(worker.bigindex.entries, DB.bigindex.entries);
}

TEST_F(install, duplicatemasses) {
  writecurve(data / "DA" / "08DA.dat", linecurve(10.0, 1.0, 0.0, 0.01, 110));
  writecurve(data / "DA" / "sub" / "08DA.dat", linecurve(11.0, 1.0, 0.0, 0.01, 120));
  indexcurves(DA);
  EXPECT_EQ(DA.allmass, (std::vector<double>{0.8, 0.8}));
  EXPECT_EQ(DA.bigindex.entries, 108 + 118);
  ASSERT_EQ(DA.curves.size(), 1u);
  EXPECT_EQ(DA.curves.at(0.8).points.front().y, 11.0);  // the file read last
  EXPECT_EQ(nearest(DA.bigindex, 0.0, 10.0), (std::pair<int64_t, double>{0, 0.8}));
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
    curvedist got = getdist(r.xS, r.yS, c);
    EXPECT_EQ(got.above, r.want.above) << r.what;
    EXPECT_NEAR(got.dist, r.want.dist, 1e-12) << r.what;
    EXPECT_NEAR(got.temp, r.want.temp, 1e-9) << r.what;
  }
}

TEST_F(install, getdistfailures) {
  curve c = makecurve({{-20, -20, 0}, {-1, 11, 3000}, {0, 10, 2000}, {-1, 9, 1000},
                       {-20, 40, 0}});
  // In front of both segments of a "<" bend, above one line, below the other.
  EXPECT_THROW(getdist(-0.5, 10.1, c), AboveFlagException);
  EXPECT_TRUE(logged("above flag error x -0.500000 y 10.100000"));
  for (auto [x, y] : {std::pair{-19.0, -19.0}, std::pair{-19.0, 41.0}}) {
    try {
      getdist(x, y, c);
      ADD_FAILURE() << "no end of curve at " << x << " " << y;
    } catch (const EndOfCurveException& e) {
      EXPECT_STREQ(e.what(), "nearest point is end of curve");
    }
  }
  curve empty = makecurve({});
  EXPECT_THROW(getdist(0, 10, empty), EndOfCurveException);
}

// ---- interpolation -----------------------------------------------------------

/// The two curves of the worked example.
void workedexample(dataclass& data) {
  addcurve(data, 0.6, {{-0.2, 11.0, 20000}, {0.0, 12.0, 12000}, {0.2, 13.0, 8000},
                       {0.4, 14.0, 6000}});
  addcurve(data, 0.8, {{-0.2, 11.6, 22000}, {0.0, 12.6, 13000}, {0.2, 13.6, 9000},
                       {0.4, 14.6, 7000}});
}

TEST_F(install, interpolateworkedexample) {
  workedexample(DA);
  outcome between = interpolate(0.05, 12.4, true);
  ASSERT_TRUE(between);
  EXPECT_NEAR(between->first, 0.65, 1e-12);
  EXPECT_NEAR(between->second, 11478.37, 0.005);
  EXPECT_EQ(interpolate(0.05, 12.1, true), (std::pair{0.0, 0.0}));  // lighter than 0.6
  EXPECT_EQ(interpolate(0.05, 13.0, true), std::nullopt);           // same side of both
  EXPECT_EQ(interpolate(0.05, 15.0, true), (std::pair{0.0, 0.0}));  // end of curve
  EXPECT_EQ(interpolate(0.05, 12.4, false), (std::pair{0.0, 0.0}));  // DB has no curves
}

TEST_F(install, interpolateweights) {
  // Parallel lines y = 10 + x (0.6) and y = 11 + x (0.8) on exact binary
  // steps, Teff falling by 800 per unit of colour.
  auto line = [](double b, double t) {
    std::vector<point> points;
    for (int k = 0; k <= 10; ++k) points.push_back({0.125 * k, b + 0.125 * k, t - 100.0 * k});
    return points;
  };
  addcurve(DA, 0.6, line(10, 12000));
  addcurve(DA, 0.8, line(11, 8000));
  // Equally far from both lines: the means. The feet of the perpendiculars
  // are at colours 0.75 and 0.25, with Teff 11400 and 7800.
  outcome middle = interpolate(DA, 0.5, 11.0);
  ASSERT_TRUE(middle);
  EXPECT_NEAR(middle->first, 0.7, 1e-12);
  EXPECT_NEAR(middle->second, 9600.0, 1e-6);
  // On the heavier line, between two of its points: exactly its mass.
  outcome online = interpolate(DA, 0.5625, 11.5625);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->first, 0.8);
  EXPECT_NEAR(online->second, 7550.0, 1e-9);
  EXPECT_EQ(interpolate(DA, 0.5, 11.8), (std::pair{0.0, 0.0}));  // heavier than the last

  // The heavier neighbour has an empty kept stretch: the zero pair.
  addcurve(DA, 0.9, {});
  EXPECT_EQ(interpolate(DA, 0.5, 11.8), (std::pair{0.0, 0.0}));
}

}  // namespace
