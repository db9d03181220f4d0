// Tests of albimass-models: the shipped curves (the Bedard 2020 family) are
// reproducible, named for their masses, shaped like white-dwarf cooling
// tracks and close to the Montreal sequences; so are the built-in model's; the importer keeps the published nodes; the sample
// population is reproducible.

#include "model/curves.hpp"
#include "families/montreal.hpp"
#include "families/photometry.hpp"
#include "testutil.hpp"
#include "base/numbers.hpp"
#include "model/installation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace albimass;
using testkit::readfile;
using testkit::runprogram;
using testkit::tempdir;

namespace {

const fs::path source = ALBIMASS_SOURCE;
const fs::path shipped = source / "data";
const fs::path montreal = source / "tests" / "fixtures" / "montreal_2021";

/// The data lines of a curve file, in file order (hottest first).
std::vector<modelpoint> readpoints(const fs::path& file) {
  std::istringstream in(readfile(file));
  std::vector<modelpoint> points;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    modelpoint p;
    fields >> p.teff >> p.logg >> p.radius >> p.mbol >> p.age >> p.g >> p.bp >> p.rp;
    points.push_back(p);
  }
  return points;
}

/// Rows of a Montreal per-class CSV: Teff, logg, Mbol, G3, G3_BP, G3_RP, ...
std::vector<std::vector<double>> readtable(const fs::path& file) {
  std::istringstream in(readfile(file));
  std::vector<std::vector<double>> rows;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<double> row;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, ',');) row.push_back(*readnumber(f));
    rows.push_back(row);
  }
  return rows;
}

/// G and BP-RP of a curve at a Teff, linear in log Teff between its points.
std::pair<double, double> at(const std::vector<modelpoint>& curve, double teff) {
  for (size_t i = 0; i + 1 < curve.size(); ++i) {
    if (curve[i].teff >= teff && teff >= curve[i + 1].teff) {
      double t = std::log10(curve[i].teff / teff) / std::log10(curve[i].teff / curve[i + 1].teff);
      const modelpoint& a = curve[i];
      const modelpoint& b = curve[i + 1];
      return {a.g + t * (b.g - a.g), (a.bp - a.rp) + t * ((b.bp - b.rp) - (a.bp - a.rp))};
    }
  }
  ADD_FAILURE() << "Teff " << teff << " outside the curve";
  return {0, 0};
}

/// G where a branch (points in cooling order, colour monotone) reaches a
/// colour; no value outside the branch.
std::optional<double> gatcolour(const std::vector<modelpoint>& branch, double colour) {
  for (size_t i = 0; i + 1 < branch.size(); ++i) {
    double c0 = branch[i].bp - branch[i].rp, c1 = branch[i + 1].bp - branch[i + 1].rp;
    if ((c0 - colour) * (c1 - colour) <= 0 && c0 != c1)
      return branch[i].g + (colour - c0) / (c1 - c0) * (branch[i + 1].g - branch[i].g);
  }
  return std::nullopt;
}

size_t reddest(const std::vector<modelpoint>& curve) {
  return std::max_element(curve.begin(), curve.end(), [](const modelpoint& a, const modelpoint& b) {
           return a.bp - a.rp < b.bp - b.rp;
         }) - curve.begin();
}

}  // namespace

TEST(shippedcurves, trackscommandreproducescommittedfiles) {
  // The shipped curves are the Bedard 2020 family made from the shipped tracks.
  tempdir out;
  testkit::runresult r = runprogram({ALBIMASS_MODELS_EXE, "tracks", "bedard2020", "--models",
                                     (shipped / "models").string(), "--out", out.path.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string cls : {"DA", "DB"}) {
    std::vector<fs::path> made = curvefiles(out.path / cls);
    std::vector<fs::path> committed = curvefiles(shipped / cls);
    ASSERT_EQ(made.size(), committed.size()) << cls;
    ASSERT_EQ(made.size(), 23u) << cls;
    for (size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(made[i].filename(), committed[i].filename());
      EXPECT_TRUE(readfile(made[i]) == readfile(committed[i])) << committed[i] << " differs";
    }
  }
  EXPECT_EQ(readfile(out.path / "family.txt"), readfile(shipped / "family.txt"));
}

TEST(modelcurves, generateisreproducible) {
  tempdir one, two;
  for (const tempdir* out : {&one, &two})
    ASSERT_EQ(runprogram({ALBIMASS_MODELS_EXE, "generate", "--out", out->path.string()}).status, 0);
  for (const std::string cls : {"DA", "DB"}) {
    std::vector<fs::path> a = curvefiles(one.path / cls), b = curvefiles(two.path / cls);
    ASSERT_EQ(a.size(), 23u) << cls;
    ASSERT_EQ(b.size(), 23u) << cls;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].filename(), b[i].filename());
      EXPECT_TRUE(readfile(a[i]) == readfile(b[i])) << a[i] << " differs";
    }
  }
}

TEST(shippedcurves, namesreadbacktotheirmass) {
  const std::vector<std::pair<double, std::string>> known{
      {0.2, "02DA.dat"}, {0.25, "025DA.dat"}, {0.6, "06DA.dat"}, {0.65, "065DA.dat"},
      {1.0, "10DA.dat"}, {1.05, "105DA.dat"}, {1.3, "13DA.dat"}};
  for (const auto& [mass, name] : known) EXPECT_EQ(curvename(mass, "DA"), name);
  EXPECT_EQ(curvename(1.25, "DB"), "125DB.dat");
  for (const std::string cls : {"DA", "DB"}) {
    for (double mass : shippedmasses()) {
      fs::path file = shipped / cls / curvename(mass, cls);
      EXPECT_TRUE(fs::is_regular_file(file)) << file;
      EXPECT_EQ(curvemass(file), mass) << file;
    }
  }
}

// The curves of a folder look like cooling tracks: Teff falling, G fading,
// the colour reddening to the DA hook or the DB end. `modelends`: the ends
// are those of the built-in model (else those of the published tracks).
void checkshape(const fs::path& folder, bool modelends) {
  for (bool hydrogen : {true, false}) {
    std::string cls = hydrogen ? "DA" : "DB";
    for (double mass : shippedmasses()) {
      std::vector<modelpoint> curve = readpoints(folder / cls / curvename(mass, cls));
      SCOPED_TRACE(cls + " " + fixedtext(mass, 2));
      ASSERT_GE(curve.size(), 300u);
      if (modelends) {
        EXPECT_EQ(curve.front().teff, hottest(mass));
        EXPECT_EQ(curve.back().teff, coolest(hydrogen));
      } else {
        // The tracks start at 21000 K (0.2 Msun) to 150000 K and end inside
        // the atmosphere table, near its coolest Teff (the 1.3 Msun thick-H
        // track at 1625 K).
        EXPECT_GE(curve.front().teff, 21000);
        EXPECT_LE(curve.front().teff, 150000);
        EXPECT_GE(curve.back().teff, coolest(hydrogen));
        EXPECT_LE(curve.back().teff, coolest(hydrogen) * 1.1);
      }
      size_t red = reddest(curve);
      for (size_t i = 0; i + 1 < curve.size(); ++i) {
        EXPECT_LT(curve[i + 1].teff, curve[i].teff);
        EXPECT_GT(curve[i + 1].g, curve[i].g) << "G must fade as it cools, at " << curve[i].teff;
        // Reddening as it cools, up to the hook; above 40000 K the DB colour
        // hardly changes, and the hottest DB stars turn red again as log g
        // falls on the young sequences.
        if (i < red && (hydrogen || curve[i].teff <= 40000)) {
          EXPECT_GT(curve[i + 1].bp - curve[i + 1].rp, curve[i].bp - curve[i].rp);
        }
      }
      if (hydrogen) {
        // The hook: reddest near 3500 K, then blue again by 1500 K.
        EXPECT_GT(curve[red].teff, 3200);
        EXPECT_LT(curve[red].teff, 3800);
        EXPECT_GT(curve[red].bp - curve[red].rp, 1.4);
        EXPECT_LT(curve.back().bp - curve.back().rp, 0.0);
      } else {
        EXPECT_EQ(red, curve.size() - 1) << "DB curves end at their reddest";
      }
    }
  }
}

TEST(shippedcurves, shapedlikecoolingtracks) { checkshape(shipped, false); }

TEST(modelcurves, shapedlikecoolingtracks) {
  tempdir out;
  ASSERT_EQ(runprogram({ALBIMASS_MODELS_EXE, "generate", "--out", out.path.string()}).status, 0);
  checkshape(out.path, true);
}

TEST(shippedcurves, heaviercurvesarefainteratfixedcolour) {
  for (bool hydrogen : {true, false}) {
    std::string cls = hydrogen ? "DA" : "DB";
    std::vector<double> masses = shippedmasses();
    for (size_t k = 0; k + 1 < masses.size(); ++k) {
      std::vector<modelpoint> light = readpoints(shipped / cls / curvename(masses[k], cls));
      std::vector<modelpoint> heavy = readpoints(shipped / cls / curvename(masses[k + 1], cls));
      // Both branches: the hot one from 80000 K (hotter, the published DB
      // sequences touch too) down to 3600 K, short of the tip of the hook,
      // and for DA the cool one below 3300 K.
      auto part = [](const std::vector<modelpoint>& c, double hot, double cool) {
        std::vector<modelpoint> out;
        for (const modelpoint& p : c)
          if (p.teff <= hot && p.teff >= cool) out.push_back(p);
        return out;
      };
      std::vector<std::pair<std::vector<modelpoint>, std::vector<modelpoint>>> branches{
          {part(light, 80000, 3600), part(heavy, 80000, 3600)},
          {part(light, 3300, 0), part(heavy, 3300, 0)}};
      int compared = 0;
      for (const auto& [a, b] : branches) {
        for (double colour = -0.7; colour <= 1.9; colour += 0.01) {
          std::optional<double> ga = gatcolour(a, colour), gb = gatcolour(b, colour);
          if (!ga || !gb) continue;
          ++compared;
          EXPECT_GT(*gb, *ga) << cls << " " << masses[k] << " and " << masses[k + 1]
                              << " cross at BP-RP " << colour;
        }
      }
      EXPECT_GT(compared, 150) << cls << " " << masses[k];
    }
  }
}

TEST(shippedcurves, keptstretchcoversthecoolingtrack) {
  // The curve cleaning keeps the track from its hot end down to the first
  // sharp bend before the reddest point: below 4100 K for DA (the hook
  // starts at about 3500 K), to within 200 K of the DB curves' end at 3250 K.
  for (bool hydrogen : {true, false}) {
    std::string cls = hydrogen ? "DA" : "DB";
    for (double mass : shippedmasses()) {
      fs::path file = shipped / cls / curvename(mass, cls);
      cleancurve c = readcurve(file);
      auto [begin, end] = stretch(c.points.size(), 0, c.cut2);
      SCOPED_TRACE(cls + " " + fixedtext(mass, 2));
      ASSERT_GT(end, begin + 200);
      EXPECT_EQ(c.points[begin].z, readpoints(file).front().teff);
      EXPECT_LT(c.points[end - 1].z, hydrogen ? 4100.0 : 3450.0);
    }
  }
}

TEST(shippedcurves, matchmontrealtableswithin003mag) {
  double worstg = 0, worstc = 0;
  for (const std::string cls : {"DA", "DB"}) {
    for (int tenths = 4; tenths <= 10; ++tenths) {
      double mass = tenths / 10.0;
      std::string m = tenths == 10 ? "1.0" : "0." + std::to_string(tenths);
      std::vector<modelpoint> curve = readpoints(shipped / cls / curvename(mass, cls));
      for (const std::vector<double>& row :
           readtable(montreal / cls / ("Table_Mass_" + m + "_" + cls + ".csv"))) {
        if (row[0] < 5000 || row[0] > 40000) continue;
        auto [g, colour] = at(curve, row[0]);
        double dg = std::fabs(g - row[3]), dc = std::fabs(colour - (row[4] - row[5]));
        worstg = std::max(worstg, dg);
        worstc = std::max(worstc, dc);
        EXPECT_LT(dg, 0.03) << cls << " " << m << " Teff " << row[0] << " G";
        EXPECT_LT(dc, 0.03) << cls << " " << m << " Teff " << row[0] << " BP-RP";
      }
    }
  }
  RecordProperty("worst_g", fixedtext(worstg, 4));
  RecordProperty("worst_bprp", fixedtext(worstc, 4));
}

TEST(importer, keepsthepublishednodesofbothblocks) {
  fs::path table = montreal / "original" / "Table_Mass_0.6";
  tempdir out;
  for (const std::string band : {"edr3", "dr2"}) {
    testkit::runresult r = runprogram({ALBIMASS_MODELS_EXE, "import", "--passband", band,
                                       "--out", out.path.string(), table.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string cls : {"DA", "DB"}) {
      std::vector<fs::path> files = curvefiles(out.path / cls);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].filename(), "06" + cls + ".dat");
      std::vector<modelpoint> curve = readpoints(files[0]);
      EXPECT_EQ(curve.size(), 300u);
      std::map<double, modelpoint> byteff;
      for (const modelpoint& p : curve) byteff[p.teff] = p;
      // The published columns: G3 at 3..5 of the per-class CSV, G2 at 6..8.
      size_t g = band == "edr3" ? 3 : 6;
      std::vector<std::vector<double>> rows =
          readtable(montreal / cls / ("Table_Mass_0.6_" + cls + ".csv"));
      EXPECT_EQ(curve.back().teff, rows.front()[0]) << "the DB block starts at 3250 K";
      for (const std::vector<double>& row : rows) {
        ASSERT_TRUE(byteff.count(row[0])) << cls << " node " << row[0] << " lost";
        const modelpoint& p = byteff[row[0]];
        EXPECT_NEAR(p.logg, row[1], 5e-6);
        EXPECT_NEAR(p.mbol, row[2], 5e-6);
        EXPECT_NEAR(p.g, row[g], 5e-6);
        EXPECT_NEAR(p.bp, row[g + 1], 5e-6);
        EXPECT_NEAR(p.rp, row[g + 2], 5e-6);
      }
      cleancurve c = readcurve(files[0]);
      auto [begin, end] = stretch(c.points.size(), 0, c.cut2);
      EXPECT_LT(c.points[end - 1].z, cls == "DA" ? 4100.0 : 3400.0) << cls;
    }
  }
}

TEST(importer, replacesthecurvesofaclassandleavesthematonfailure) {
  fs::path table = montreal / "original" / "Table_Mass_0.6";
  tempdir out;
  ASSERT_EQ(runprogram({ALBIMASS_MODELS_EXE, "generate", "--out", out.path.string()}).status, 0);
  // A broken table: the DB block promises more rows than it has.
  std::string text = readfile(table);
  fs::path broken = out.path / "Table_Mass_0.7";
  testkit::writefile(broken, text.substr(0, text.size() - 400));
  testkit::runresult r = runprogram(
      {ALBIMASS_MODELS_EXE, "import", "--out", out.path.string(), table.string(), broken.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Table_Mass_0.7:"), std::string::npos) << r.err;
  EXPECT_EQ(curvefiles(out.path / "DA").size(), 23u) << "a failed import must change nothing";
  // A good import replaces the shipped set: mixed model sets would cross.
  r = runprogram({ALBIMASS_MODELS_EXE, "import", "--out", out.path.string(), table.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string cls : {"DA", "DB"}) {
    std::vector<fs::path> files = curvefiles(out.path / cls);
    ASSERT_EQ(files.size(), 1u) << cls;
    EXPECT_EQ(files[0].filename(), "06" + cls + ".dat");
  }
}

TEST(importer, monotonecubichasnoovershoot) {
  // A step: a plain cubic spline would swing outside [0, 1] around it.
  std::vector<double> xs{0, 1, 2, 3, 4}, ys{0, 0, 1, 1, 1};
  double last = 0;
  for (double x = 0; x <= 4; x += 0.01) {
    double y = monotonecubic(xs, ys, x);
    EXPECT_GE(y, last - 1e-15) << x;
    EXPECT_LE(y, 1.0) << x;
    last = y;
  }
  for (size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(monotonecubic(xs, ys, xs[i]), ys[i]);
  // A peak stays a peak: no value above the largest node.
  std::vector<double> peak{0, 1, 3, 1, 0};
  for (double x = 0; x <= 4; x += 0.01) EXPECT_LE(monotonecubic(xs, peak, x), 3.0);
}

TEST(samples, reproducesthecommittedpopulation) {
  tempdir out;
  fs::path file = out.path / "samples.csv";
  testkit::runresult r = runprogram({ALBIMASS_MODELS_EXE, "sample", "--out", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text = readfile(file);
  EXPECT_TRUE(text == readfile(shipped / "samples.csv"));
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "bprp;gabs;prob;id");
  int stars = 0, db = 0;
  while (std::getline(in, line)) {
    ++stars;
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, ';');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 4u) << line;
    double bprp = *readnumber(fields[0]), gabs = *readnumber(fields[1]);
    double prob = *readnumber(fields[2]);
    EXPECT_NE(bprp, 0.0) << "a zero colour would drop the line: " << line;
    EXPECT_TRUE(bprp > -0.7 && bprp < 1.3 && gabs > 7.5 && gabs < 16.5) << line;
    EXPECT_TRUE(prob <= 0.1 || prob >= 0.9) << line;
    db += prob < 0.5;
  }
  EXPECT_EQ(stars, 3000);
  EXPECT_GT(db, 300);
  EXPECT_LT(db, 600);
}

TEST(commandline, usageerrorsexitwithstatus2) {
  tempdir out;
  std::string dir = out.path.string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{}, "no command given"},
      {{"frobnicate", "--out", dir}, "unknown command: frobnicate"},
      {{"generate"}, "--out is required"},
      {{"generate", "--out"}, "--out needs a value"},
      {{"generate", "--points", "400", "--out", dir}, "unknown option for generate: --points"},
      {{"import", "--out", dir}, "no table given"},
      {{"import", "--passband", "dr3", "--out", dir, "t"}, "--passband must be edr3 or dr2"},
      {{"import", "--points", "299", "--out", dir, "t"}, "--points must be a whole number"},
      {{"sample", "--out", dir, "extra"}, "unexpected argument: extra"},
  };
  for (const auto& [words, message] : cases) {
    std::vector<std::string> argv{ALBIMASS_MODELS_EXE};
    argv.insert(argv.end(), words.begin(), words.end());
    testkit::runresult r = runprogram(argv);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_NE(r.err.find("albimass-models: " + message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: albimass-models generate"), std::string::npos);
  }
  EXPECT_TRUE(fs::is_empty(out.path)) << "a usage error writes nothing";
}

// A set that cannot be written whole (every file cut at 8 KB, as on a full
// disk) leaves the old set byte for byte and nothing beside it, for both
// commands that write curves.
TEST(modelcurves, anewsetgoesinwholeornotatall) {
  const std::string table = (montreal / "original" / "Table_Mass_0.6").string();
  const std::vector<std::vector<std::string>> commands = {{"generate"}, {"import", table}};
  for (const std::vector<std::string>& command : commands) {
    tempdir out;
    ASSERT_EQ(runprogram({ALBIMASS_MODELS_EXE, "generate", "--out", out.path.string()}).status, 0);
    testkit::writefile(out.path / "DA" / "notes.txt", "mine\n");
    auto snapshot = [&] {
      std::vector<std::pair<std::string, std::string>> files;
      for (const fs::directory_entry& e : fs::recursive_directory_iterator(out.path))
        files.emplace_back(fs::relative(e.path(), out.path).string(),
                           e.is_regular_file() ? readfile(e.path()) : "(folder)");
      std::sort(files.begin(), files.end());
      return files;
    };
    auto before = snapshot();
    std::vector<std::string> args = {"/bin/bash", "-c",
                                     "trap '' XFSZ; ulimit -f 8; exec timeout 60 \"$0\" \"$@\"",
                                     ALBIMASS_MODELS_EXE};
    args.insert(args.end(), command.begin(), command.end());
    args.insert(args.end(), {"--out", out.path.string()});
    testkit::runresult r = runprogram(args);
    EXPECT_EQ(r.status, 1) << command[0] << ": " << r.err;
    EXPECT_NE(r.err.find("albimass-models: "), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(), before) << command[0];
  }
}
