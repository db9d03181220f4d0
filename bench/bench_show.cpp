// Diagram drawing speed: both figures with a 200 x 200 grid, 30 curves of
// 300 points and 20,000 samples. Reports the time to build the figures, to
// open both windows (off-screen unless a display is set), to export the DA
// page and its size, and the time until the page is drawn in headless
// Chromium, in a fresh browser and once more with plotly.js cached.
//
//   bench_show [samples]
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "show/show.hpp"

#ifdef ALBIMASS_QT
#include <QApplication>
#endif

using namespace albimass;
namespace fs = std::filesystem;

namespace {

// The clock is read before the text is made, so the formatting is not part of the reported time.
std::string millis(std::chrono::steady_clock::time_point start) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return fixedtext(s * 1e3, 1) + " ms";
}

// No line end is added, because several calls may build one line. The flush puts the text out
// before a child process started by std::system writes its own.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The name carries the mass in hundredths: c = 2 gives 0.27 and the file 027DA.dat. Masses lie
// 0.035 apart, so the rounded numbers never collide.
void writecurves(const fs::path& dir, const std::string& name, double shift) {
  fs::create_directories(dir);
  for (int c = 0; c < 30; ++c) {
    double mass = 0.2 + 0.035 * c;
    char file[32];
    std::snprintf(file, sizeof file, "%03d%s.dat", static_cast<int>(std::lround(mass * 100)),
                  name.c_str());
    std::ofstream out(dir / file);
    out << "Teff logg age Mbol x G BP RP\n";
    for (int k = 0; k < 300; ++k) {
      double t = k / 299.0;
      // Colour rises up to t = 0.95, where x is 1.305, then turns back to 1.2 at t = 1, so each
      // curve has a hook at its cool end.
      double x = -0.5 + 1.9 * t - (t > 0.95 ? 4.0 * (t - 0.95) : 0.0);
      double g = 9.5 + shift + 0.15 * c + 5.5 * t + 0.3 * t * t;
      // BP is written as x + 0.5 and RP as 0.5, so that BP - RP gives x back.
      out << fixedtext(30000.0 * (1 - t) + 3500.0 * t, 1) << " 8 1 0 0 " << fixedtext(g, 5)
          << " " << fixedtext(x + 0.5, 5) << " 0.5\n";
    }
  }
}

// Fills the grid directly with made-up nodes, so no grid build is needed. With n = 200 the steps
// are 0.011 in colour and 0.035 in magnitude.
void setclass(dataclass& d, int n) {
  d.rect = rectclass{-0.6, 1.6, 9.5, 16.5};
  d.dx = (d.rect.xmax - d.rect.xmin) / n;
  d.dy = (d.rect.ymax - d.rect.ymin) / n;
  d.grid.clear();
  // Node (i, j) lands at index i * n + j. For n = 200, nodes with i + j up to 66 get mass 0.0,
  // which leaves one corner without a mass.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      d.grid.emplace_back(i + j > n / 3 ? 0.5 + 0.002 * i : 0.0, 5000.0 + 100.0 * j);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  fs::path work = fs::temp_directory_path() / ("albimass-bench-show-" + std::to_string(getpid()));
  writecurves(work / "DA", "DA", 0.0);
  writecurves(work / "DB", "DB", 0.3);
  const int grid = 200;
  dataclass DA("DA", work / "DA");
  dataclass DB("DB", work / "DB");
  setclass(DA, grid);
  setclass(DB, grid);
  classdiagrams views(DA, DB, grid);

  // The fixed seed gives the same samples on every run, so timings can be compared.
  std::mt19937 random(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<sample> samples(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) {
    sample& s = samples[static_cast<size_t>(k)];
    // One t drives colour, magnitude, mass and Teff, which keeps the samples in a band: t = 0.5
    // gives colour 0.4, magnitude 12.75 within 0.4, mass 0.7 and Teff 17000.
    double t = unit(random);
    s.bprp = -0.4 + 1.6 * t;
    s.gabs = 10.5 + 4.5 * t + 0.8 * (unit(random) - 0.5);
    s.prob = unit(random) < 0.85 ? 0.99 : 0.01;
    s.text = fixedtext(s.bprp, 4) + ";" + fixedtext(s.gabs, 4) + ";" + fixedtext(*s.prob, 2) +
             ";Gaia DR3 " + std::to_string(4000000000000000000LL + k);
    s.pairs = {0.4 + 0.6 * t, 30000.0 - 26000.0 * t, 0.0, 0.0};
    s.appended = 2;
  }

  // The layers go into a figure set of their own, apart from the one in views, and the clock
  // restarts before each. The first time also includes making the figure.
  auto start = std::chrono::steady_clock::now();
  figureset layers;
  newfigure(layers, "layers", 12.0, 12.0);
  showgrid(layers, DA, grid);
  say("  grid layer: " + millis(start));
  start = std::chrono::steady_clock::now();
  showcurves(layers, DA);
  say(", curve layer: " + millis(start));
  start = std::chrono::steady_clock::now();
  showsamples(layers, samples, views.DA);
  say(", sample layer: " + millis(start) + "\n");

  start = std::chrono::steady_clock::now();
  showwindows(samples, views);
  say("figures built (both, " + std::to_string(count) + " samples): " + millis(start) + "\n");

  start = std::chrono::steady_clock::now();
  std::string page = exportfigure(views, views.DA);
  std::string took = millis(start);
  say("DA page export: " + took + ", " + fixedtext(page.size() / 1e6, 2) + " MB\n");

#ifdef ALBIMASS_QT
  if (windowsbuilt()) {
    // Qt reads this variable when its application object is created, so it must be set before the
    // windows open. The final 0 keeps a platform the user has already chosen.
    if (!std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    start = std::chrono::steady_clock::now();
    showwindows(samples, views);
    logstream quiet;
    quiet.fd = -1;
    windowset windows(views.figures);
    if (openwindows(windows, quiet)) {
      // Pending paint events are handled here; without this the time could stop before anything is
      // painted.
      QApplication::processEvents();
      say("windows open (drawing + windows + first paint): " + millis(start) + "\n");
      closewindows(windows);
    }
  }
#endif

  fs::create_directories(work / "page");
  // The temporary stream closes at the end of the statement, so the page is completely written
  // before the browser loads it.
  std::ofstream(work / "figure.html") << page;
  fs::path plotly = fs::path(ALBIMASS_BUILD) / "data/plotly.min.js";
  std::error_code ec;
  fs::copy_file(plotly, work / "page" / "plotly.min.js", ec);
  fs::copy_file(fs::path(ALBIMASS_BUILD) / "data/icon.png", work / "page" / "icon.png", ec);
  // The shell run by std::system expands the chromium path. The two macros must be string
  // literals, since they are joined to their neighbours at compile time.
  std::string command = "node " ALBIMASS_SOURCE "/tests/fixtures/show/loadpage.js " +
                        work.string() + " figure.html " ALBIMASS_SOURCE "/node_modules " +
                        "$(command -v chromium) reload";
  if (!ec && std::system("command -v chromium >/dev/null && command -v node >/dev/null") == 0) {
    say("chromium (readyms: first load until drawn; reloadms: again): ");
    if (std::system(command.c_str()) != 0) say("chromium run failed\n");
  } else {
    say("chromium or node not found: page not timed in a browser\n");
  }
  // Any value of BENCH_KEEP, even an empty one, keeps the folder. With ec, a failed removal does
  // not throw and end a finished run with an error.
  if (!std::getenv("BENCH_KEEP")) fs::remove_all(work, ec);
  else say("kept " + work.string() + "\n");
  return 0;
}
