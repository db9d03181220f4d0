// Tests of the diagrams: the Teff colour scale, what each layer holds, the
// hover line and its repeats through real Qt windows, the interactive page
// in a headless browser and the windows of the program under Xvfb.
#include "show/show.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#ifdef ALBIMASS_QT
#define QTEST_QPA_MOUSE_HANDLING
#include <QtTest/QTest>
#include <qcustomplot.h>
#endif

using namespace albimass;
namespace fs = std::filesystem;

namespace {

const fs::path fixtures = fs::path(ALBIMASS_SOURCE) / "tests" / "fixtures" / "show";

sample makesample(std::string text, double bprp, double gabs, std::optional<double> prob,
                  double mass, double teff) {
  sample s;
  s.text = std::move(text);
  s.bprp = bprp;
  s.gabs = gabs;
  s.prob = prob;
  s.pairs = {mass, teff, 0.0, 0.0};
  s.appended = 2;
  return s;
}

/// A curve file line whose point is (x, y) with Teff t.
std::string curveline(double x, double y, double t) {
  return fixedtext(t, 1) + " 8.0 1.0 0.0 0.0 " + numbertext(y) + " " + numbertext(x) + " 0.0\n";
}

/// DA and DB over the rectangle (-1, 2) x (10, 13) with a 3 x 3 grid (steps
/// of 1); DA's node (1, 1) has no mass. DA's one curve is the short curve of
/// 8 points whose cut2 is -94; DB's is the fixture track.
struct diagrams : ::testing::Test {
  testkit::tempdir dir;
  fs::path classdir;
  dataclass DA, DB;
  classdiagrams views{DA, DB, 3};

  void SetUp() override {
    classdir = dir.path;
    fs::create_directories(classdir / "DA");
    fs::create_directories(classdir / "DB");
    const double shortcurve[][2] = {{0.0, 10.0}, {0.1, 10.5}, {0.2, 11.0}, {0.25, 11.5},
                                    {0.3, 12.0}, {0.35, 12.5}, {0.4, 13.0}, {0.3, 13.5}};
    std::string text = "Teff logg age Mbol col4 G BP RP\n";
    for (const auto& p : shortcurve) text += curveline(p[0], p[1], 9000.0);
    testkit::writefile(classdir / "DA" / "050DA.dat", text);
    fs::copy_file(fixtures / "DB" / "070DB.dat", classdir / "DB" / "070DB.dat");
    DA = dataclass("DA", classdir / "DA");
    DB = dataclass("DB", classdir / "DB");
    for (dataclass* d : {&DA, &DB}) {
      d->rect = rectclass{-1.0, 2.0, 10.0, 13.0};
      d->dx = 1.0;
      d->dy = 1.0;
      for (int k = 0; k < 9; ++k) d->grid.emplace_back(k == 4 ? 0.0 : 0.5 + 0.01 * k, 10000.0);
    }
  }
};

}  // namespace

// ---- colour scale ----------------------------------------------------------

TEST(tempcolor, bands) {
  struct band {
    double temp;
    const char* color;
  };
  const band cases[] = {
      {-5.0, "#000000"},    {0.0, "#000000"},      {1.0, "#00007f"},
      {4000.0, "#00007f"},  {4000.1, "#00007f"},   {4015.625, "#000080"},
      {5000.0, "#0000bf"},  {6000.0, "#0000ff"},   {7000.0, "#8000ff"},
      {8000.0, "#ff00ff"},  {9000.0, "#ff0080"},   {10000.0, "#ff0000"},
      {15000.0, "#ff8000"}, {20000.0, "#ffff00"},  {99999.0, "#ffff00"},
      {99999.5, "#000000"}, {1e9, "#000000"},      {std::nan(""), "#000000"},
  };
  for (const band& c : cases) EXPECT_EQ(tempcolor(c.temp), c.color) << c.temp;
}

// No star takes the colour of the stretches left out of the interpolation:
// every Teff colour lies far from it (at least a third of the range in one
// channel).
TEST(tempcolor, noneisleftoutcolor) {
  const colorvalue leftout = 0x009e73;
  for (double t = 0.0; t <= 100000.0; t += 10.0) {
    colorvalue c = parsecolor(tempcolor(t));
    int far = 0;
    for (int shift : {16, 8, 0})
      far = std::max(far, std::abs(int(c >> shift & 255) - int(leftout >> shift & 255)));
    EXPECT_GE(far, 85) << t;
  }
}

// ---- layers ----------------------------------------------------------------

// The stars' scale spans their own Teff, 1st to 99th percentile: hot
// stars are no longer one colour above a fixed 20 kK end.
TEST(teffscale, spansthedata) {
  struct rangecase {
    std::vector<double> teffs;
    double min, max;
  };
  std::vector<double> hundredone;  // 5000, 5100, ..., 15000
  for (int k = 0; k <= 100; ++k) hundredone.push_back(5000.0 + 100.0 * k);
  std::reverse(hundredone.begin(), hundredone.end());
  std::vector<double> hot = {60000.0, 30000.0, 45000.0, NAN};  // 30000 + 0.03 * 15000 ...
  const rangecase cases[] = {
      {hundredone, 5100.0, 14900.0},
      {hot, 30300.0, 59700.0},
      {{15000.0}, 14999.0, 15001.0},
      {{}, 4000.0, 20000.0},
  };
  for (const rangecase& c : cases) {
    colorbar bar = teffscale(c.teffs);
    EXPECT_NEAR(bar.min, c.min, 1e-9) << c.teffs.size();
    EXPECT_NEAR(bar.max, c.max, 1e-9) << c.teffs.size();
    ASSERT_EQ(bar.stops.size(), 65u);
    EXPECT_EQ(bar.stops.front(), std::make_pair(bar.min, colorvalue{0x00007f}));
    EXPECT_NEAR(bar.stops.back().first, bar.max, 1e-9);
    EXPECT_EQ(bar.stops.back().second, 0xffff00u);
    EXPECT_NE(bar.title.find("1st\u201399th percentile"), std::string::npos);
  }
  // Hot stars get distinct colours across their range, clamped beyond it.
  colorbar bar = teffscale(hot);
  EXPECT_EQ(scalecolor(bar, 30000.0), 0x00007fu);
  EXPECT_EQ(scalecolor(bar, 60000.0), 0xffff00u);
  EXPECT_EQ(scalecolor(bar, 45000.0), palettecolor(0.5));
  EXPECT_NE(scalecolor(bar, 40000.0), scalecolor(bar, 50000.0));
}

// The figure's colour bar is the scale of the valued stars it draws.
TEST_F(diagrams, colourbarofthestarsdrawn) {
  std::vector<sample> samples;
  for (int k = 0; k <= 100; ++k)
    samples.push_back(makesample("s", 0.1, 11.0, 0.9, 0.6, 20000.0 + 400.0 * k));
  samples.push_back(makesample("novalue", 0.1, 11.0, 0.9, 0.0, 1000000.0));
  samples.push_back(makesample("db", 0.1, 11.0, 0.1, 0.6, 3000.0));
  showwindows(samples, views);
  const figure& da = figureof(views.figures, views.DA.figure);
  ASSERT_TRUE(da.scale);
  EXPECT_NEAR(da.scale->min, 20400.0, 1e-6);
  EXPECT_NEAR(da.scale->max, 59600.0, 1e-6);
  const auto& points = std::get<scatterlayer>(da.layers[views.DA.scatter]);
  EXPECT_EQ(points.colors[0], 0x00007fu);
  EXPECT_EQ(points.colors[50], palettecolor(0.5));
  EXPECT_EQ(points.colors[100], 0xffff00u);
  EXPECT_EQ(points.colors[101], 0x000000u);
  const figure& db = figureof(views.figures, views.DB.figure);
  ASSERT_TRUE(db.scale);
  EXPECT_EQ(db.scale->min, 2999.0);
  EXPECT_EQ(db.scale->max, 3001.0);
}

TEST(atteff, interpolatesfromthehottestpoint) {
  const std::vector<point> curve = {{0.0, 8.0, 20000.0}, {0.2, 10.0, 30000.0},
                                    {0.4, 12.0, 10000.0}, {0.6, 14.0, 5000.0}};
  struct teffcase {
    size_t hottest;
    double teff, x, y;
  };
  const teffcase cases[] = {
      {1, 20000.0, 0.3, 11.0},   // forward first, though point 0 is also at 20000
      {1, 7500.0, 0.5, 13.0},
      {1, 30000.0, 0.2, 10.0},
      {1, 25000.0, 0.25, 10.5},
      {1, 40000.0, 0.2, 10.0},   // never reached: the hottest point
  };
  for (const teffcase& c : cases) {
    point at = atteff(curve, c.hottest, c.teff);
    EXPECT_NEAR(at.x, c.x, 1e-12) << c.teff;
    EXPECT_NEAR(at.y, c.y, 1e-12) << c.teff;
  }
  // A curve listed from cool to hot is searched backward.
  const std::vector<point> reversed(curve.rbegin(), curve.rend());
  EXPECT_NEAR(atteff(reversed, 2, 7500.0).y, 13.0, 1e-12);
}

// The hot-end labels of the shipped DA curves read in mass order down the
// diagram, and the shown ones never overlap (the thinning keeps that).
TEST(curvelabels, hotendsinmassorder) {
  dataclass da("DA", fs::path(ALBIMASS_SOURCE) / "data" / "DA");
  figureset figures;
  newfigure(figures, "DA", 12.0, 12.0);
  showcurves(figures, da);
  const figure& fig = figureof(figures, currentfigure(figures));
  std::vector<std::pair<double, double>> hot;  // mass, G
  for (const textlabel& label : fig.labels)
    if (!label.after) hot.emplace_back(std::stod(label.text), label.y);
  ASSERT_GT(hot.size(), 20u);
  EXPECT_TRUE(std::is_sorted(hot.begin(), hot.end()));
  for (size_t k = 1; k < hot.size(); ++k)
    EXPECT_GT(hot[k].second, hot[k - 1].second) << hot[k].first;
}

TEST_F(diagrams, layersofbothfigures) {
  std::vector<sample> samples = {
      makesample("hot", 0.1, 11.0, 0.97, 0.6, 15000.0),
      makesample("half", 0.2, 11.5, 0.5, 0.7, 9000.0),
      makesample("justda", 0.3, 12.0, 0.5000001, 0.0, 15000.0),
      makesample("justdb", 0.4, 12.5, 0.4999999, 0.9, 7000.0),
      makesample("cool", 0.5, 13.0, 0.1, 1.0, 5000.0),
  };
  showwindows(samples, views);
  EXPECT_EQ(currentfigure(views.figures), views.DB.figure);

  figure& da = figureof(views.figures, views.DA.figure);
  EXPECT_EQ(da.label, "DA");
  EXPECT_EQ(da.width, 12.0);
  EXPECT_EQ(da.height, 12.0);
  EXPECT_TRUE(da.yinverted);
  EXPECT_EQ(da.xlabel, "BP\u2212RP (mag)");
  EXPECT_EQ(da.ylabel, "absolute G (mag)");
  ASSERT_EQ(da.layers.size(), 5u);  // grid, three curve stretches, samples
  // The star count: the samples drawn in each figure, and those of mass 0.0.
  EXPECT_EQ(da.subtitle, "2 stars, 1 without a value");
  EXPECT_EQ(figureof(views.figures, views.DB.figure).subtitle, "2 stars");
  // A legend entry for every layer kind and for stars without a value.
  ASSERT_EQ(da.legend.size(), 5u);
  EXPECT_EQ(da.legend[0].color, parsecolor("0.6"));
  EXPECT_FALSE(da.legend[0].line);
  EXPECT_TRUE(da.legend[1].line);
  EXPECT_EQ(da.legend[2].color, 0x009e73u);
  EXPECT_EQ(da.legend[4].text, "star without a value (mass 0.0)");
  EXPECT_EQ(da.legend[4].color, 0x000000u);
  // The one curve (0.5) labelled left of its hot end and right of its
  // reddest point (cut1 = 6: the point (0.4, 13.0)).
  ASSERT_EQ(da.labels.size(), 2u);
  EXPECT_EQ(da.labels[0].text, "0.50");
  EXPECT_FALSE(da.labels[0].after);
  EXPECT_EQ(da.labels[1].text, "0.50");
  EXPECT_TRUE(da.labels[1].after);
  EXPECT_EQ(da.labels[1].x, 0.4);
  EXPECT_EQ(da.labels[1].y, 13.0);

  // The node of zero mass (i = 1, j = 1) is left out; node (1, 0) lies at
  // colour 0.0 and is drawn there.
  const auto& nodes = std::get<scatterlayer>(da.layers[0]);
  EXPECT_EQ(nodes.x, (std::vector<double>{-1, -1, -1, 0, 0, 1, 1, 1}));
  EXPECT_EQ(nodes.y, (std::vector<double>{10, 11, 12, 10, 12, 10, 11, 12}));
  EXPECT_EQ(nodes.area, 0.5625);
  EXPECT_EQ(nodes.colors, (std::vector<colorvalue>{0xcccccc}));

  // The short curve: cut1 = 6, cut2 = -94, so the bend is points 0 to 5.
  struct stretchcase {
    size_t layer, points;
    colorvalue color;
    double markersize;
  };
  for (const stretchcase& c : {stretchcase{1, 8, 0x000000, 1.5}, stretchcase{2, 6, 0x009e73, 3.0},
                               stretchcase{3, 2, 0x009e73, 1.5}}) {
    const auto& line = std::get<linelayer>(da.layers[c.layer]);
    EXPECT_EQ(line.x.size(), c.points) << c.layer;
    EXPECT_EQ(line.color, c.color) << c.layer;
    EXPECT_EQ(line.width, 0.5);
    EXPECT_EQ(line.marker, markershape::circle);
    EXPECT_EQ(line.markersize, c.markersize) << c.layer;
  }
  EXPECT_EQ(std::get<linelayer>(da.layers[3]).x, (std::vector<double>{0.4, 0.3}));

  // 0.5 is drawn in neither figure; a zero mass is black whatever its Teff.
  EXPECT_EQ(views.DA.scatter, 4);
  const auto& dapoints = std::get<scatterlayer>(da.layers[4]);
  EXPECT_EQ(dapoints.x, (std::vector<double>{0.1, 0.3}));
  // One valued star: the middle of the palette (12000 K's colour).
  EXPECT_EQ(dapoints.colors, (std::vector<colorvalue>{0xff3300, 0x000000}));
  EXPECT_EQ(dapoints.area, 18.0);
  const auto& dbpoints = std::get<scatterlayer>(figureof(views.figures, views.DB.figure).layers[views.DB.scatter]);
  EXPECT_EQ(dbpoints.x, (std::vector<double>{0.4, 0.5}));
  // 7000 and 5000 K lie beyond the 1st and 99th percentiles: the palette's ends.
  EXPECT_EQ(dbpoints.colors, (std::vector<colorvalue>{0xffff00, 0x00007f}));

  EXPECT_EQ(views.DA.grafic.entries, 2);
  ASSERT_EQ(views.DA.drawn.size(), 2u);
  EXPECT_EQ(views.DA.drawn[1].text, "justda");
  EXPECT_EQ(nearest(views.DB.grafic, 0.49, 13.0)->first, 1);

  // A second drawing replaces both figures and the sample indexes.
  int olddb = views.DB.figure;
  showwindows(samples, views);
  EXPECT_FALSE(hasfigure(views.figures, olddb));
  EXPECT_EQ(figurehandles(views.figures), (std::vector<int>{views.DA.figure, views.DB.figure}));
  EXPECT_EQ(views.DB.grafic.entries, 2);
}

TEST_F(diagrams, eachdrawingownsitsfigures) {
  std::vector<sample> samples = {makesample("hot", 0.1, 11.0, 0.97, 0.6, 15000.0)};
  classdiagrams other(DA, DB, 3);
  showwindows(samples, views);
  showwindows(samples, other);
  // The second drawing releases nothing of the first, and hands out its
  // own handles.
  EXPECT_EQ(figurehandles(views.figures), (std::vector<int>{0, 1}));
  EXPECT_EQ(figurehandles(other.figures), (std::vector<int>{0, 1}));
  EXPECT_EQ(exportfigure(views, views.DA), exportfigure(other, other.DA));
  // Without windows no marker is ever under the pointer.
  motionevent event;
  event.figure = views.DA.figure;
  event.area = views.DA.figure;
  EXPECT_FALSE(hittest(views.figures, views.DA.figure, views.DA.scatter, event));
}

TEST_F(diagrams, noprobsamplesinbothfigures) {
  sample s = makesample("both", 0.3, 12.0, std::nullopt, 0.6, 15000.0);
  s.pairs[2] = 0.0;  // no DB value
  s.pairs[3] = 7000.0;
  s.appended = 4;
  sample classless = makesample("none", 0.4, 12.0, std::nullopt, 0.0, 0.0);
  showwindows({s, classless}, views);
  const auto& da = std::get<scatterlayer>(figureof(views.figures, views.DA.figure).layers[views.DA.scatter]);
  const auto& db = std::get<scatterlayer>(figureof(views.figures, views.DB.figure).layers[views.DB.scatter]);
  EXPECT_EQ(da.colors, (std::vector<colorvalue>{0xff3300}));
  EXPECT_EQ(db.colors, (std::vector<colorvalue>{0x000000}));
  EXPECT_TRUE(hoverline(0.3, 12.0, DB, s).ends_with("   mass 0.000   Teff 7000.00\n"));
}

TEST(hovertext, namesthecolumns) {
  sample s = makesample("4295806720;0,3167;\"DA star\";0.9\n", 0.3167, 12.0, 0.9, 0.579, 8330.7);
  struct tipcase {
    const char* what;
    samplefields fields;
    const char* tip;
  };
  const tipcase cases[] = {
      {"header names, quotes taken off", fieldsof("source_id;bp_rp;\"name\";pwd", ";"),
       "mass 0.579 M\u2609   Teff 8331 K\nG 12.000   BP\u2212RP 0.317\n"
       "source_id  4295806720\nbp_rp  0,3167\nname  DA star\npwd  0.9"},
      {"no header line: positions", fieldsof("", ";"),
       "mass 0.579 M\u2609   Teff 8331 K\nG 12.000   BP\u2212RP 0.317\n"
       "column 0  4295806720\ncolumn 1  0,3167\ncolumn 2  DA star\ncolumn 3  0.9"},
      {"fewer names than fields", fieldsof("id;x", ";"),
       "mass 0.579 M\u2609   Teff 8331 K\nG 12.000   BP\u2212RP 0.317\n"
       "id  4295806720\nx  0,3167\ncolumn 2  DA star\ncolumn 3  0.9"},
  };
  for (const tipcase& c : cases) EXPECT_EQ(tiptext(s, c.fields, 0.579, 8330.7), c.tip) << c.what;
  EXPECT_TRUE(tiptext(s, fieldsof("id", ";"), 0.0, 0.0)
                  .starts_with("no value (mass 0.0)\nG 12.000   BP\u2212RP 0.317\nid  4295806720\n"));
  // Long fields and wide lines are cut, so a tip stays a readable size.
  sample wide = makesample(std::string(100, 'x') + std::string(30, ';'), 0.1, 12.0, 0.9, 0.5, 9e3);
  std::string tip = tiptext(wide, fieldsof("", ";"), 0.5, 9000.0);
  EXPECT_NE(tip.find("\ncolumn 0  " + std::string(maxfieldtext, 'x') + "\u2026\n"), std::string::npos) << tip;
  EXPECT_TRUE(tip.ends_with("\n(" + std::to_string(31 - maxtipfields) + " more columns)")) << tip;
}

TEST_F(diagrams, failures) {
  views.n = 4;  // the grid holds 9 nodes, not 16
  EXPECT_THROW(showwindows({}, views), std::runtime_error);
  views.n = 3;
  testkit::writefile(classdir / "DA" / "090DA.dat", "header\n1 2 3\n");
  EXPECT_THROW(showwindows({}, views), std::runtime_error);
}

// ---- hover -------------------------------------------------------------------

TEST_F(diagrams, hoverline) {
  sample s = makesample("a", 0.12, 11.0, 0.9, 0.6, 10000.0);
  struct hovercase {
    double x, y;
    const char* line;
  };
  // DA's rectangle starts at (-1, 10) with steps of 1.
  const hovercase cases[] = {
      {1.5, 12.3456, "coords 1.500 12.346   grid 2 2   0.12   mass 0.600   Teff 10000.00\n"},
      {2.5, 13.5, "coords 2.500 13.500   grid 4 4   0.12   mass 0.600   Teff 10000.00\n"},
      {-2.2, 9.6, "coords -2.200 9.600   grid -1 0   0.12   mass 0.600   Teff 10000.00\n"},
      {-3.5, 7.5, "coords -3.500 7.500   grid -2 -2   0.12   mass 0.600   Teff 10000.00\n"},
  };
  for (const hovercase& c : cases) EXPECT_EQ(hoverline(c.x, c.y, DA, s), c.line);
}

#ifdef ALBIMASS_QT
namespace {

QPoint pixelof(QCustomPlot* plot, double x, double y) {
  return QPoint(static_cast<int>(std::lround(plot->xAxis->coordToPixel(x))),
                static_cast<int>(std::lround(plot->yAxis->coordToPixel(y))));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST_F(diagrams, hoverthroughwindows) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  sample a = makesample("a", 0.2, 11.0, 0.9, 0.6, 15000.0);
  sample b = makesample("b", 0.8, 12.5, 0.9, 0.8, 6000.0);
  sample c = makesample("c", 0.5, 11.5, 0.1, 0.7, 20000.0);
  showwindows({a, b, c}, views);
  logstream quiet;
  quiet.fd = -1;
  windowset windows(views.figures);
  ASSERT_TRUE(openwindows(windows, quiet));
  QCustomPlot* da = plotwidget(windows, views.DA.figure);
  QCustomPlot* db = plotwidget(windows, views.DB.figure);
  ASSERT_TRUE(da && db);
  da->replot();
  db->replot();
  EXPECT_EQ(da->windowTitle(), "DA");

  testing::internal::CaptureStdout();
  QTest::mouseMove(da, pixelof(da, 0.2, 11.0));  // DB is current: nothing
  QTest::mouseMove(db, pixelof(db, 0.5, 11.5));  // c
  QTest::mouseMove(db, pixelof(db, 0.5, 11.5) + QPoint(1, 1));
  QTest::mouseClick(da, Qt::LeftButton, {}, pixelof(da, -0.9, 10.2));  // DA becomes current
  QTest::mouseMove(db, pixelof(db, 0.5, 11.5) + QPoint(2, 0));        // inactive window
  QTest::mouseMove(da, pixelof(da, 0.2, 11.0));                       // a
  QTest::mouseMove(da, pixelof(da, 1.0, 12.9));  // off every marker, b the nearest
  QTest::mouseMove(da, pixelof(da, 0.2, 11.0) + QPoint(0, 1));
  QTest::mouseMove(da, pixelof(da, 0.8, 12.5));  // b
  QTest::mouseMove(da, QPoint(2, 2));            // outside the plotting area
  QTest::mouseMove(da, pixelof(da, 0.2, 11.0));  // a again
  std::vector<std::string> out = lines(testing::internal::GetCapturedStdout());
  closewindows(windows);

  ASSERT_EQ(out.size(), 4u);
  const char* tails[] = {"   0.5   mass 0.700   Teff 20000.00", "   0.2   mass 0.600   Teff 15000.00",
                         "   0.8   mass 0.800   Teff 6000.00", "   0.2   mass 0.600   Teff 15000.00"};
  for (size_t k = 0; k < out.size(); ++k) {
    EXPECT_EQ(out[k].rfind("coords ", 0), 0u) << out[k];
    EXPECT_NE(out[k].find("   grid "), std::string::npos) << out[k];
    EXPECT_TRUE(out[k].ends_with(tails[k])) << out[k];
  }
  EXPECT_EQ(views.lastone, a);
}

namespace {

/// The window's hover text: the one text item placed in pixels (the curve
/// labels are placed in data coordinates).
QCPItemText* tipof(QCustomPlot* plot) {
  for (int k = 0; k < plot->itemCount(); ++k) {
    auto* text = dynamic_cast<QCPItemText*>(plot->item(k));
    if (text && text->position->type() == QCPItemPosition::ptAbsolute) return text;
  }
  return nullptr;
}

}  // namespace

namespace {

/// The saved image of a window, as PNG or as PDF rendered by Ghostscript at
/// 144 dpi; a null image when it cannot be read.
QImage savedimage(const fs::path& file) {
  if (file.extension() == ".png") return QImage(QString::fromStdString(file.string()));
  fs::path png = file;
  png.replace_extension(".pdf.png");
  std::string command = "ulimit -f 20000; gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r144 -o '" +
                        png.string() + "' '" + file.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return QImage(QString::fromStdString(png.string()));
}

/// Whether `pixel` is `color` laid over white with some coverage.
bool blendof(QRgb pixel, colorvalue color) {
  const int c[3] = {int(color >> 16 & 255), int(color >> 8 & 255), int(color & 255)};
  const int p[3] = {qRed(pixel), qGreen(pixel), qBlue(pixel)};
  double dot = 0, norm = 0;
  for (int j = 0; j < 3; ++j) {
    dot += (255 - c[j]) * (255 - p[j]);
    norm += (255 - c[j]) * (255 - c[j]);
  }
  double a = dot / std::max(1.0, norm);
  for (int j = 0; j < 3; ++j)
    if (std::abs((255 - p[j]) - a * (255 - c[j])) > 40) return false;
  return a > 0.35;
}

}  // namespace

// A saved window holds the figure's layers: under the points of each layer
// the image shows its colour or that of a layer drawn over it, and the
// stars and nodes their own colours.
TEST_F(diagrams, savedwindowholdsthefigure) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  sample a = makesample("a", 0.2, 11.0, 0.9, 0.6, 15000.0);
  sample b = makesample("b", 0.8, 12.5, 0.9, 0.8, 6000.0);
  sample c = makesample("c", -0.5, 11.5, 0.9, 0.7, 20000.0);
  showwindows({a, b, c}, views);
  logstream quiet;
  quiet.fd = -1;
  windowset windows(views.figures);
  ASSERT_TRUE(openwindows(windows, quiet));
  QCustomPlot* da = plotwidget(windows, views.DA.figure);
  ASSERT_TRUE(da);
  da->replot();
  const figure& fig = figureof(views.figures, views.DA.figure);
  EXPECT_NE(savewindow(windows, views.DA.figure, dir.path / "da.svg"), "");
  EXPECT_NE(savewindow(windows, views.DB.figure + 100, dir.path / "none.png"), "");
  for (const char* name : {"da.png", "da.pdf"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(savewindow(windows, views.DA.figure, dir.path / name), "");
    QImage image = savedimage(dir.path / name);
    ASSERT_FALSE(image.isNull());
    const double scale = double(image.width()) / da->width();
    EXPECT_NEAR(scale, 2.0, 0.05);
    bool lines = false;
    for (size_t k = 0; k < fig.layers.size(); ++k) {
      const auto* s = std::get_if<scatterlayer>(&fig.layers[k]);
      const auto* l = std::get_if<linelayer>(&fig.layers[k]);
      lines = lines || l;
      const std::vector<double>& xs = s ? s->x : l->x;
      const std::vector<double>& ys = s ? s->y : l->y;
      int visible = 0, shown = 0, own = 0;
      for (size_t i = 0; i < xs.size(); ++i) {
        QPoint at = pixelof(da, xs[i], ys[i]);
        if (!da->axisRect()->rect().adjusted(3, 3, -3, -3).contains(at)) continue;
        // The mass labels start at the curves' end points and may cover them.
        auto labelled = [&](const textlabel& t) { return t.x == xs[i] && t.y == ys[i]; };
        if (std::any_of(fig.labels.begin(), fig.labels.end(), labelled)) continue;
        ++visible;
        QRgb pixel = image.pixel(int(at.x() * scale), int(at.y() * scale));
        colorvalue mine = s ? s->colors[s->colors.size() == 1 ? 0 : i] : l->color;
        own += blendof(pixel, mine);
        bool covered = false;
        for (size_t later = k + 1; later < fig.layers.size(); ++later)
          if (const auto* o = std::get_if<linelayer>(&fig.layers[later])) covered = covered || blendof(pixel, o->color);
        shown += blendof(pixel, mine) || covered;
      }
      EXPECT_GT(visible, 0) << "layer " << k;
      EXPECT_GE(shown, 0.6 * visible) << "layer " << k;
      if (s) {
        EXPECT_GE(own, 0.6 * visible) << "layer " << k;
      }
    }
    EXPECT_TRUE(lines);
  }
  closewindows(windows);
}

TEST_F(diagrams, windowexplainsitself) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  views.fields = fieldsof("id;colour", ";");
  // b is the rightmost and lowest marker: its text must turn inwards.
  sample a = makesample("a;0.2", 0.2, 11.0, 0.9, 0.6, 15000.0);
  sample b = makesample("b;0.8", 0.8, 12.9, 0.9, 0.8, 6000.0);
  showwindows({a, b}, views);
  logstream quiet;
  quiet.fd = -1;
  windowset windows(views.figures);
  ASSERT_TRUE(openwindows(windows, quiet));
  QCustomPlot* da = plotwidget(windows, views.DA.figure);
  ASSERT_TRUE(da);
  da->replot();
  // The legend holds the figure's five entries, not its layers.
  EXPECT_TRUE(da->legend->visible());
  ASSERT_EQ(da->legend->itemCount(), 5);
  auto* last = dynamic_cast<QCPPlottableLegendItem*>(da->legend->item(4));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->plottable()->name().toStdString(), "star without a value (mass 0.0)");
  EXPECT_EQ(da->xAxis->label().toStdString(), "BP\u2212RP (mag)");
  EXPECT_EQ(da->yAxis->label().toStdString(), "absolute G (mag)");

  QCPItemText* tip = tipof(da);
  ASSERT_TRUE(tip);
  EXPECT_FALSE(tip->visible());
  // Qt drops a move to where the pointer already is, and windows of another
  // set may have stood at this place: start from an empty spot.
  QTest::mouseMove(da, pixelof(da, -0.9, 10.2));
  EXPECT_FALSE(tip->visible());
  for (const sample* s : {&a, &b}) {
    QTest::mouseMove(da, pixelof(da, s->bprp, s->gabs));
    da->replot();
    ASSERT_TRUE(tip->visible()) << s->text;
    EXPECT_TRUE(tip->text().toStdString().starts_with(
        s == &a ? "mass 0.600 M\u2609   Teff 15000 K\nG 11.000   BP\u2212RP 0.200\nid  a\ncolour  0.2"
                : "mass 0.800 M\u2609   Teff 6000 K\nG 12.900   BP\u2212RP 0.800\nid  b\ncolour  0.8"))
        << tip->text().toStdString();
    QRectF box(tip->topLeft->pixelPosition(), tip->bottomRight->pixelPosition());
    QRectF area = da->axisRect()->rect();
    EXPECT_TRUE(area.contains(box)) << s->text << ": tip " << box.x() << "," << box.y() << " "
                                    << box.width() << "x" << box.height();
  }
  da->savePng(QString::fromStdString((fs::path(ALBIMASS_BUILD) / "show-tip.png").string()));
  QTest::mouseMove(da, pixelof(da, -0.9, 10.2));  // over no marker
  EXPECT_FALSE(tip->visible());
  closewindows(windows);
}
#else
TEST_F(diagrams, hoverthroughwindows) {
  GTEST_SKIP() << "built without the window back end: hover is not driven through windows";
}
#endif

// ---- the page in a browser ---------------------------------------------------

namespace {

std::optional<std::string> onpath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace

TEST_F(diagrams, pageinbrowser) {
  std::optional<std::string> chromium = onpath("chromium");
  std::optional<std::string> node = onpath("node");
  const fs::path modules = fs::path(ALBIMASS_SOURCE) / "node_modules";
  const fs::path plotly = fs::path(ALBIMASS_BUILD) / "data" / "plotly.min.js";  // as installed
  if (!chromium || !node || !fs::exists(plotly) || !fs::exists(modules / "playwright-core"))
    GTEST_SKIP() << "chromium, node or the npm packages are missing: the page is not checked "
                    "in a browser (scripts/setup installs them)";
  fs::copy_file(fixtures / "DA" / "060DA.dat", classdir / "DA" / "060DA.dat");
  std::vector<sample> samples = {
      makesample("</script><b>bold</b> & x;0.2", 0.2, 11.0, 0.9, 0.6, 15000.0),
      makesample("b;0.8", 0.8, 12.5, 0.9, 0.0, 6000.0),
      makesample("c;0.5", 0.5, 11.5, 0.1, 0.7, 20000.0),
  };
  views.fields = fieldsof("name;bp_rp", ";");
  showwindows(samples, views);
  std::string page = exportfigure(views, views.DA);
  EXPECT_NE(page.find("<script defer src=\"page/plotly.min.js\"></script>"), std::string::npos);
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  EXPECT_NE(page.find("<link rel=\"icon\" type=\"image/png\" href=\"page/icon.png\">"),
            std::string::npos);

  fs::path site = dir.path / "site";
  fs::create_directories(site / "page");
  testkit::writefile(site / "figure.html", page);
  fs::copy_file(plotly, site / "page" / "plotly.min.js");
  fs::copy_file(fs::path(ALBIMASS_SOURCE) / "data" / "icon.png", site / "page" / "icon.png");
  // At one and at two device pixels to the CSS pixel.
  for (const char* scale : {"scale=1", "scale=2"}) {
    SCOPED_TRACE(scale);
    testkit::runresult run = testkit::runprogram(
        {*node, (fixtures / "loadpage.js").string(), site.string(), "figure.html", modules.string(),
         *chromium, scale});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"errors\":[]"), std::string::npos) << run.out;
    // Grid nodes; the two curves merged by style (whole curves, bends, turned-back
    // ends); the samples with a hover text each.
    EXPECT_NE(run.out.find("\"layers\":[{\"kind\":\"points\",\"points\":8,\"tips\":0},"
                           "{\"kind\":\"line\",\"points\":22,\"tips\":0},"
                           "{\"kind\":\"line\",\"points\":17,\"tips\":0},"
                           "{\"kind\":\"line\",\"points\":5,\"tips\":0},"
                           "{\"kind\":\"points\",\"points\":2,\"tips\":2}]"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\"reversed\":true,\"framed\":true,\"colorbar\":1,"), std::string::npos)
        << run.out;
    // The canvas holds each sample's colour where plotly's axes put it, also
    // after a zoom that leaves the second sample outside; the hover text shows
    // as plain text, markup and all.
    EXPECT_NE(run.out.find("\"painted\":[\"#ff3300\",\"#000000\"]"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"hovered\":{\"text\":\"mass 0.600 M\u2609   Teff 15000 K\\n"
                           "G 11.000   BP\u2212RP 0.200\\nname  </script><b>bold</b> & x\\n"
                           "bp_rp  0.2\",\"elements\":0},"
                           "\"away\":null"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\"inside\":[true,true]"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"zoomed\":[\"#ff3300\",\"none\"],\"zoomedtip\":\"mass 0.600 M\u2609   Teff 15000 K\\nG 11.000"),
              std::string::npos)
        << run.out;
    // The legend, the star count under the title, both curves' labels, and
    // the links to the other figure and the start page.
    EXPECT_NE(run.out.find("\"legend\":[\"grid node with a mass\",\"model curve, labelled "
                           "with its mass (M\u2609)\",\"stretch left out of the interpolation\","
                           "\"star, coloured by its Teff\",\"star without a value (mass 0.0)\"],"
                           "\"title\":\"DA2 stars, 1 without a value\""),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\"links\":[\"DA diagram\",\"DB diagram\",\"start page\"]"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\"labels\":"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\"labels\":0,"), std::string::npos) << run.out;
  }
}

// ---- the program's windows ---------------------------------------------------

#ifdef ALBIMASS_X11
namespace {

/// A private installation with the shipped curves and sample file; the
/// program builds its grids at the first start.
void shippedinstall(testkit::installation& inst) {
  testkit::makeinstall(inst, false);
  for (const char* name : {"DA", "DB"})
    fs::copy(fs::path(ALBIMASS_SOURCE) / "data" / name, inst.data / name,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace
#endif

TEST(windows, nodisplay) {
  testkit::installation inst;
  testkit::makeinstall(inst);  // hand-made 5 x 5 grids: nothing to build
  testkit::runresult run = testkit::runprogram(
      {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
       inst.exe.string(), "-e", "-s", "-g", "5", "--header"},
      "bprp;gabs;prob\n0.1;12.0;0.9\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\n0.1;12.0;0.9;"), std::string::npos) << run.out;
  std::vector<std::string> log = testkit::logmessages(run.err);
  ASSERT_FALSE(log.empty());
#ifdef ALBIMASS_QT
  EXPECT_EQ(log.back(), "no display for the diagram windows: set DISPLAY or QT_QPA_PLATFORM");
#else
  EXPECT_EQ(log.back(), "diagram windows are not available in this build");
#endif
}

#ifdef ALBIMASS_X11
// Xlib's macros (None, Status, True, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

/// Starts a program on `display` (and no other display platform) with both
/// output streams in `output`.
int spawn(const std::vector<std::string>& argv, const std::string& display,
          const fs::path& output) {
  std::vector<std::string> env =
      testkit::environmentwithout({"DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"});
  env.push_back("DISPLAY=" + display);
  testkit::writefile(output, "");
  return testkit::startprogram(argv, env, "/dev/null", output.string(), output.string(), true);
}

/// The viewable top-level windows with one of `names` as their title.
std::vector<Window> titledwindows(Display* display, const std::vector<std::string>& names) {
  std::vector<Window> found;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
  for (unsigned int k = 0; k < count; ++k) {
    XWindowAttributes attributes;
    char* title = nullptr;
    if (!XGetWindowAttributes(display, children[k], &attributes) ||
        attributes.map_state != IsViewable || !XFetchName(display, children[k], &title) || !title)
      continue;
    if (std::find(names.begin(), names.end(), title) != names.end()) found.push_back(children[k]);
    XFree(title);
  }
  if (children) XFree(children);
  return found;
}

/// Asks a window to close, as a window manager does when the user clicks its
/// close button.
void closewindow(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace

TEST(windows, programunderxvfb) {
  std::optional<std::string> xvfb = onpath("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed: the program's windows are not checked";
  testkit::tempdir work;
  // A display number that no other server holds.
  int number = 100 + ::getpid() % 500;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
         fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
    ++number;
  const std::string display = ":" + std::to_string(number);
  testkit::childprocess server(spawn(
      {*xvfb, display, "-screen", "0", "2400x1200x24", "-nolisten", "tcp"}, display,
      work.path / "xvfb.log"));
  Display* x = nullptr;
  for (int tries = 0; tries < 100 && !x; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    x = XOpenDisplay(display.c_str());
  }
  ASSERT_NE(x, nullptr) << "Xvfb did not start on " << display;

  testkit::installation inst;
  shippedinstall(inst);
  testkit::childprocess program(spawn({inst.exe.string(), "-e", "-s", "--header", "-o",
                                       (work.path / "out.csv").string(),
                                       (inst.data / "samples.csv").string()},
                                      display, work.path / "program.log"));
  std::vector<Window> windows;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (windows.size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    windows = titledwindows(x, {"DA", "DB"});
  }
  ASSERT_EQ(windows.size(), 2u) << testkit::readfile(work.path / "program.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let both paint

  if (std::optional<std::string> import = onpath("import")) {
    fs::path shot = fs::path(ALBIMASS_BUILD) / "show-windows.png";
    testkit::runresult saved =
        testkit::runprogram({*import, "-display", display, "-window", "root", shot.string()});
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_GT(fs::file_size(shot), 10000u);
  }
  for (Window w : windows) closewindow(x, w);
  std::optional<int> status = program.wait(30);
  XCloseDisplay(x);
  ASSERT_TRUE(status) << "the program did not end when its windows were closed";
  EXPECT_EQ(*status, 0) << testkit::readfile(work.path / "program.log");
}
#endif
