// Tests of the cooling-track families: every reader against the published
// verification numbers of the track pack, the curves of the Bedard tracks
// against the Montreal group's own photometry of the same sequences, the
// cooling branch and the atmosphere-table rule on small fixtures, the
// composites by mass and the tracks command.

#include "families/atmosphere.hpp"
#include "base/numbers.hpp"
#include "families/families.hpp"
#include "model/curves.hpp"
#include "families/montreal.hpp"
#include "testutil.hpp"
#include "families/tracks.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using namespace albimass;
using testkit::readfile;
using testkit::runprogram;
using testkit::tempdir;
using testkit::writefile;

namespace {

// The build passes ALBIMASS_SOURCE in as a string. Namespace-scope constants in one file are
// initialised in order of definition, so this has to stay above the paths made from it.
const fs::path source = ALBIMASS_SOURCE;
// The published pack lies beside the source tree, not inside it, so a checkout can be without it.
// Tests that read from here call NEEDPACK first or check that the file exists.
const fs::path pack = source / ".." / "shared" / "models";
const fs::path shippedmodels = source / "data" / "models";

// GTEST_SKIP returns from the function it stands in, so this works only directly in a TEST body:
// inside a helper it would leave the helper and the test would run on. Checks placed above it
// still run when the pack is absent.
#define NEEDPACK()                                                                       \
  if (!fs::is_directory(pack / "cooling"))                                               \
  GTEST_SKIP() << "no published model pack at " << pack

// One row of the pack's verification table: a folder (and a file pattern
// where it holds several layouts), files, masses, rows, Teff and log g ranges.
struct verification {
  // Relative to the pack's cooling folder; it may be nested, as lpcode2022/DA is.
  std::string folder;
  // Matched against the whole file name, not a part of it. camisassa2019_one has two rows in the
  // table, told apart by this pattern, since its gaia files and its hrich/hdef files have
  // different layouts.
  std::string pattern;
  tracklayout layout;
  size_t files;
  // Distinct masses, so there can be fewer than files: bedard2020 has 46 files but 23 masses, a
  // thick and a thin envelope for each.
  std::vector<double> masses;
  // Data rows summed over the files, then the smallest and the largest count in a single file.
  size_t rows, fewest, most;
  // Extremes over all the rows of the files, not just their cooling branches, in K and in log g.
  double teffmin, teffmax, loggmin, loggmax;
};

// The numbers are fixed expectations, not derived from the files, so a reader that drops or
// doubles a row shows up in the counts. The static local is built at the first call, and later
// calls share it.
const std::vector<verification>& verifications() {
  using enum tracklayout;
  static const std::vector<verification> table{
      {"bedard2020", ".*", montreal, 46,
       {0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95,
        1, 1.05, 1.1, 1.15, 1.2, 1.25, 1.3},
       10656, 161, 268, 1462, 149627, 6.71, 9.32},
      {"fontaine2001", ".*", montreal, 53,
       {0.2, 0.3, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95, 1, 1.05,
        1.1, 1.15, 1.2, 1.25, 1.3},
       8595, 67, 301, 627, 60022, 5.81, 9.32},
      {"panei2007", ".*", panei, 15,
       {0.18687, 0.20264, 0.24948, 0.30559, 0.33327, 0.35153, 0.38444, 0.38445, 0.39855,
        0.39856, 0.41599, 0.416, 0.4481},
       7165, 295, 631, 3788, 95944, 3.50, 7.75},
      {"althaus2009_he", ".*", ubvri, 8,
       {0.22047, 0.25053, 0.30316, 0.35807, 0.40002, 0.45219, 0.51288, 0.5211},
       1514, 109, 272, 2070, 128000, 5.77, 7.89},
      {"renedo2010_z001", ".*", renedo, 11,
       {0.5249, 0.57015, 0.59316, 0.60959, 0.63229, 0.65988, 0.70511, 0.76703, 0.83731, 0.8779,
        0.93477},
       7877, 491, 923, 2501, 416708, 4.35, 8.56},
      {"renedo2010_z0001", ".*", renedo, 7,
       {0.5047, 0.55273, 0.59328, 0.62738, 0.66025, 0.69289, 0.86373},
       4247, 506, 713, 2506, 371689, 5.22, 8.45},
      {"althaus2015_z00003", ".*", lpcode26, 7,
       {0.50611, 0.52007, 0.53487, 0.53967, 0.6184, 0.68029, 0.77021},
       4724, 380, 1613, 2502, 283101, 6.38, 8.30},
      {"althaus2015_z0001", ".*", lpcode26, 9,
       {0.51976, 0.53512, 0.54839, 0.56145, 0.56765, 0.6194, 0.66588, 0.73821, 0.82623},
       26750, 1329, 4367, 2501, 330975, 3.74, 8.39},
      {"althaus2015_z0005", ".*", lpcode26, 8,
       {0.50932, 0.54164, 0.54619, 0.56634, 0.60391, 0.65406, 0.71244, 0.81197},
       16670, 902, 3329, 2501, 308416, 4.03, 8.37},
      {"althaus2017_y04", ".*", lpcode26, 17,
       {0.43366, 0.43968, 0.45015, 0.45746, 0.48942, 0.50053, 0.52801, 0.53385, 0.55837,
        0.57982, 0.58029, 0.61561, 0.62152, 0.70424, 0.71232, 0.81114, 0.83789},
       45509, 467, 10203, 2503, 331520, 1.70, 8.41},
      {"camisassa2017_db", ".*", lpcode26, 7,
       {0.51465, 0.54198, 0.58419, 0.66409, 0.7411, 0.86969, 1},
       17012, 443, 13029, 2515, 329787, 6.18, 8.67},
      {"althaus2007_one", ".*", colours, 6, {1.06, 1.1, 1.16, 1.2, 1.24, 1.28},
       971, 147, 179, 3583, 101020, 8.68, 9.29},
      {"camisassa2019_one", R"(\d{3}gaia\.dat)", lpgaia, 4, {1.1, 1.16, 1.22, 1.29},
       2413, 562, 650, 3193, 79262, 8.78, 9.42},
      {"camisassa2019_one", R"(\d{3}h(rich|def)\.dat)", lpcode17, 8,
       {1.0984, 1.15919, 1.22573, 1.2919}, 6110, 511, 1111, 3166, 537798, 8.52, 9.47},
      {"camisassa2019_one_full", ".*", lpcode26, 8, {1.0984, 1.15919, 1.22573, 1.2919},
       7242, 656, 1121, 2996, 526298, 8.52, 9.42},
      {"lpcode2022/DA", R"([\d.]+Msun\.trk)", lpcode22da, 12,
       {0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1, 1.1, 1.2, 1.3}, 885, 54, 76, 2512, 79433,
       5.98, 9.45},
      {"lpcode2022/DB", R"([\d.]+Msun\.trk)", lpcode22db, 9,
       {0.5, 0.6, 0.7, 0.8, 0.9, 1, 1.1, 1.2, 1.3}, 684, 76, 76, 2512, 79433, 7.27, 9.50},
      {"basti2010", ".*", basti, 36, {0.54, 0.55, 0.61, 0.68, 0.77, 0.87, 1, 1.1, 1.2},
       9276, 229, 403, 3153, 123623, 7.47, 9.04},
      {"lauffer2018", R"(H.*_atm-M.*\.dat)", lauffer, 32,
       {1.0124, 1.019, 1.0241, 1.0358, 1.0645, 1.0877, 1.1102, 1.125, 1.1254, 1.1309, 1.1313,
        1.1322, 1.1466, 1.151, 1.2163, 1.22, 1.2671, 1.3075},
       57185, 309, 5013, 6636, 830978, 7.13, 9.43},
  };
  return table;
}

// Reads the files of a folder whose names fit the row's pattern, all with the same layout. An
// exception from readtrack is not caught here, so one unreadable file fails the calling test.
std::vector<track> readfolder(const verification& v) {
  std::vector<track> tracks;
  std::regex pattern(v.pattern);
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::directory_iterator(pack / "cooling" / v.folder))
    if (std::regex_match(e.path().filename().string(), pattern)) files.push_back(e.path());
  // A directory iterator gives no fixed order; sorting makes the tracks come out in the same order
  // on every system.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) tracks.push_back(readtrack(f, v.layout));
  return tracks;
}

/// Rows of a Montreal Table_Mass block, as the importer reads them.
std::vector<std::vector<double>> tablerows(double mass, bool hydrogen) {
  // File names carry one decimal, so this is for tenths of a solar mass. The exact comparison with
  // 1.0 holds for the caller's 10 / 10.0, which has no rounding error.
  std::string name = mass == 1.0 ? "1.0" : fixedtext(mass, 1);
  // A file can hold one block for each class; the first of the wanted class is copied out. Without
  // one the result is empty, which the caller must check before using it.
  for (const montrealblock& b : readmontreal(pack / "montreal_2021" / "original" / ("Table_Mass_" + name)))
    if (b.hydrogen == hydrogen) return b.rows;
  return {};
}

}  // namespace

TEST(trackreaders, matchthepublishedverificationtable) {
  NEEDPACK();
  for (const verification& v : verifications()) {
    // Puts the folder and pattern into the message of any failure below, which would otherwise not
    // tell which row of the table it belongs to.
    SCOPED_TRACE(v.folder + " " + v.pattern);
    std::vector<track> tracks = readfolder(v);
    ASSERT_EQ(tracks.size(), v.files);
    std::set<double> masses;
    // The starting values lie outside the possible range, so the first track or row replaces them.
    size_t rows = 0, fewest = SIZE_MAX, most = 0;
    double teffmin = 1e99, teffmax = 0, loggmin = 99, loggmax = -99;
    for (const track& t : tracks) {
      // Masses go into a set of doubles compared for exact equality, so they are rounded to five
      // decimals first. Files of the same mass then merge into one entry.
      masses.insert(std::round(t.mass * 1e5) / 1e5);
      rows += t.rows.size();
      fewest = std::min(fewest, t.rows.size());
      most = std::max(most, t.rows.size());
      for (const trackrow& r : t.rows) {
        teffmin = std::min(teffmin, r.teff);
        teffmax = std::max(teffmax, r.teff);
        loggmin = std::min(loggmin, r.logg);
        loggmax = std::max(loggmax, r.logg);
      }
    }
    // The expected masses go through the same rounding expression; a literal such as 1.15919 could
    // otherwise differ from the computed value in its last bit.
    std::set<double> expected;
    for (double m : v.masses) expected.insert(std::round(m * 1e5) / 1e5);
    EXPECT_EQ(masses, expected);
    EXPECT_EQ(rows, v.rows);
    EXPECT_EQ(fewest, v.fewest);
    EXPECT_EQ(most, v.most);
    // Half a kelvin covers the table's rounding to whole kelvins, and the relative part grows with
    // temperature: 0.51 K is allowed at 1462 K, but 1.25 K at 149627 K.
    EXPECT_NEAR(teffmin, v.teffmin, 0.5 + 5e-6 * v.teffmin);
    EXPECT_NEAR(teffmax, v.teffmax, 0.5 + 5e-6 * v.teffmax);
    // The table gives log g to two decimals, so a correct value can be 0.005 away; the last 0.0001
    // leaves room for floating-point error.
    EXPECT_NEAR(loggmin, v.loggmin, 0.0051);
    EXPECT_NEAR(loggmax, v.loggmax, 0.0051);
  }
}

TEST(trackreaders, coolingbranchesstartatthemaximumandcool) {
  NEEDPACK();
  // Files with something before their cooling branch: leading models of
  // another mass, a pre-white-dwarf loop, a cool-to-hot order, an age from
  // the ZAMS. Mass of the branch, its first Teff and age, its row count.
  struct branchcase {
    std::string file;
    tracklayout layout;
    double mass, firstteff, firstage;
    // A lower bound, not the exact length: it catches a branch cut short without fixing where the
    // reader's choice of rows ends.
    size_t atleast;
  };
  const std::vector<branchcase> cases{
      {"camisassa2017_db/100DB.trk", tracklayout::lpcode26, 1.0, 112000, 0.0, 1000},
      {"camisassa2019_one_full/110_DB.trk", tracklayout::lpcode26, 1.0984, 319982, 0.0, 100},
      {"lpcode2022/DA/0.6Msun.trk", tracklayout::lpcode22da, 0.6, 79433, 0.0002e9, 70},
      {"althaus2015_z0001/t051976.trk", tracklayout::lpcode26, 0.51976, 121669, 0.0, 100},
      {"bedard2020/seq_060_thick.txt", tracklayout::montreal, 0.6, 98455, 0.0, 250},
      {"renedo2010_z001/wd0524_z001.trk", tracklayout::renedo, 0.5249, 119266, 0.023e6, 100},
  };
  for (const branchcase& c : cases) {
    SCOPED_TRACE(c.file);
    track t = readtrack(pack / "cooling" / c.file, c.layout);
    EXPECT_NEAR(t.mass, c.mass, 1e-4);
    std::vector<trackrow> branch = coolingbranch(t);
    // One per cent of the start temperature, so about 985 K for the 98455 K of the Bedard track.
    EXPECT_NEAR(branch.front().teff, c.firstteff, 0.01 * c.firstteff);
    // Ages are in years, so the tolerance is 20,000 years. The Renedo track, expected at 23,000,
    // may start between 3,000 and 43,000, while a branch still dated from the ZAMS would be far
    // outside.
    EXPECT_NEAR(branch.front().age, c.firstage, 0.02e6);
    EXPECT_GE(branch.size(), c.atleast);
    for (size_t i = 1; i < branch.size(); ++i) {
      // Strictly falling Teff gives one age and one magnitude for a temperature, which
      // interpolation over the branch needs. Two equal neighbours fail too, and the assertion ends
      // the test at the first bad pair.
      ASSERT_LT(branch[i].teff, branch[i - 1].teff) << i;
      // Wider than the 1e-4 for the track's own mass, because the mass in the rows may drift a
      // little along a track; leading models of another mass would still be caught.
      EXPECT_NEAR(branch[i].mass, c.mass, 2e-3);
    }
    EXPECT_GT(branch.back().age, 1e9) << "the branch reaches old ages";
  }
}

TEST(trackreaders, headersofanycountandbrokenlines) {
  tempdir dir;
  // Two header lines, a blank line, a comment, then data: only data rows count.
  fs::path good = dir.path / "m0.40000He.SDSS";
  writefile(good,
            "#f_SDSS_DR5.dat\n# Teff logg logL age u g r i z\n\n"
            "20000. 7.5 -1.0 0.1 1 2 3 4 5\n#x\n10000. 7.6 -2.0 0.5 1 2 3 4 5\n");
  track t = readtrack(good, tracklayout::panei);
  ASSERT_EQ(t.rows.size(), 2u);
  // Neither the header nor the rows give a mass, so the 0.4 can come only from the m0.40000 in the
  // file name.
  EXPECT_DOUBLE_EQ(t.mass, 0.4);
  // The second row has log L = -2, and Mbol = 4.75 - 2.5 log L gives 4.75 + 5.0 = 9.75.
  EXPECT_DOUBLE_EQ(t.rows[1].mbol, 4.75 + 5.0) << "Mbol on the 4.75 scale from log L";
  // The age column of this layout is in Gyr while a trackrow holds years, so 0.5 becomes 0.5e9.
  EXPECT_DOUBLE_EQ(t.rows[1].age, 0.5e9);
  // A data row with a field missing names its line.
  fs::path broken = dir.path / "m0.41000He.SDSS";
  writefile(broken, "# head\n20000. 7.5 -1.0 0.1 1 2 3 4 5\n10000. 7.6 -2.0 0.5 1 2 3 4\n");
  try {
    readtrack(broken, tracklayout::panei);
    // Reached only if readtrack returns. Without it a reader that accepts the short row would pass
    // the test unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("m0.41000He.SDSS:3: 8 fields, not 9"), std::string::npos)
        << e.what();
  }
  // A Montreal record cut after its first line.
  fs::path record = dir.path / "seq_060_thick.txt";
  // A Montreal model is spread over several lines, so the end of the file can fall inside one.
  // That has to be an error; dropping the unfinished model quietly would hide a truncated file.
  writefile(record, "=====\n  #Mod Teff\n 1 98454.6 7.39 1.79E+09 0.0 2.15E+35\n"
                    " 7.98 22.99 6.37 0.0 0.0\n");
  EXPECT_THROW(readtrack(record, tracklayout::montreal), std::runtime_error);
}

TEST(trackreaders, agezeroisthetemperaturemaximum) {
  tempdir dir;
  // A 17-column La Plata file: log age in Myr from an arbitrary start; the
  // Teff maximum is the second row, so the cooling age counts from there.
  fs::path file = dir.path / "110hrich.dat";
  // Builds one data row of 17 fields with zeros wherever the test has no value to give. The column
  // positions are those of lpcode17 and must move with that layout.
  auto row = [](double logl, double logteff, double logage) {
    std::string r;
    std::vector<double> f(17, 0.0);
    f[0] = logl, f[1] = logteff, f[8] = logage, f[9] = 1.1, f[13] = 8.8, f[14] = 0.006;
    // Ten decimals keep the error of the log age below the tolerances: at 1101 Myr half a unit in
    // the last place is about 0.13 years, against the 10 years allowed below.
    for (double v : f) r += fixedtext(v, 10) + " ";
    return r + "\n";
  };
  // The log ages stand for 100, 101, 201 and 1101 Myr. Teff peaks in the second row (log Teff
  // 5.1), so the first is dropped and 101 Myr is subtracted from the rest, leaving 0, 100 and 1000
  // Myr.
  writefile(file, "# a\n# b\n" + row(2.0, 5.0, 2.0) + row(1.0, 5.1, std::log10(101.0)) +
                      row(0.0, 4.5, std::log10(201.0)) + row(-1.0, 4.0, std::log10(1101.0)));
  std::vector<trackrow> branch = coolingbranch(readtrack(file, tracklayout::lpcode17));
  ASSERT_EQ(branch.size(), 3u);
  EXPECT_NEAR(branch[0].age, 0.0, 1e-3);
  EXPECT_NEAR(branch[1].age, 100e6, 1.0);
  EXPECT_NEAR(branch[2].age, 1000e6, 10.0);
}

TEST(atmospheres, tablenodescomebackandtheloggruleholds) {
  NEEDPACK();
  fs::path file = pack / "montreal_2021" / "original" / "Table_DA";
  atmosphere atm = readatmosphere(file);
  // ASSERT stops here because a table of another shape would make the node checks below
  // meaningless.
  ASSERT_EQ(atm.loggs.size(), 5u);
  ASSERT_EQ(atm.logteff.size(), 61u);
  // At a node the magnitudes are the table's own (Mbol - BC = M): 8000 K, log g 8.0.
  std::istringstream in(readfile(file));
  std::string line;
  // The two header lines are read and thrown away, so the loop starts at the first data row.
  std::getline(in, line);
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<double> v;
    // Extraction stops at the first word that is not a number, so text at the end of a row does no
    // harm and the numeric columns keep their indices.
    for (double x; f >> x;) v.push_back(x);
    // Exact comparison is fine here, since 8000 and 8.0 have exact binary values.
    if (v[0] != 8000 || v[1] != 8.0) continue;
    // The row's own Mbol, v[3], is passed in, so the correction cancels it: Mbol - (Mbol - M)
    // leaves M, the magnitude printed in the same row. What is tested is that interpolation at a
    // node returns that node.
    std::array<double, 3> m = magnitudes(atm, passband::edr3, 8000, 8.0, v[3]);
    EXPECT_NEAR(m[0], v[38], 1e-9);
    EXPECT_NEAR(m[1], v[39], 1e-9);
    EXPECT_NEAR(m[2], v[40], 1e-9);
    // The same node in the other passband set, whose G stands three columns earlier; this catches
    // a mix-up of the two sets.
    std::array<double, 3> d = magnitudes(atm, passband::dr2, 8000, 8.0, v[3]);
    EXPECT_NEAR(d[0], v[35], 1e-9);
  }
  // log g from 6.5 to 9.5 is covered, beyond it not; Teff only within the table.
  const std::vector<std::pair<std::pair<double, double>, bool>> cases{
      {{10000, 6.51}, true}, {{10000, 6.49}, false}, {{10000, 9.49}, true},
      {{10000, 9.51}, false}, {{1500, 8.0}, true},   {{1499, 8.0}, false},
      {{150000, 8.0}, true},  {{151000, 8.0}, false}};
  // The cases straddle each limit: 0.01 on either side in log g, and the end values 1500 and
  // 150000 K themselves, which count as inside.
  for (const auto& [at, inside] : cases)
    EXPECT_EQ(covers(atm, at.first, at.second), inside) << at.first << " " << at.second;
  // Past 9.0 the correction goes on as a straight line: equal steps, equal changes.
  double a = magnitudes(atm, passband::edr3, 12000, 9.1, 0)[0];
  // Mbol is 0 in these three calls, so the results are the bare corrections with their sign
  // turned. With log g in steps of 0.2, a straight line must give b - a = c - b.
  double b = magnitudes(atm, passband::edr3, 12000, 9.3, 0)[0];
  double c = magnitudes(atm, passband::edr3, 12000, 9.5, 0)[0];
  EXPECT_NEAR(b - a, c - b, 1e-12);
}

// Works on the shipped models, so most of it runs without the pack; only the last check needs a
// pack file and looks for it first. It covers the row that extends the atmosphere table with the
// 1.3 Msun sequence, then the files that must be refused as such a row.
TEST(atmospheres, thetoprowisthemassivesequence) {
  fs::path shipped = source / "data" / "models";
  fs::path sequence = shipped / "atmospheres" / "Table_Mass_1.3";
  for (bool hydrogen : {true, false}) {
    SCOPED_TRACE(hydrogen ? "DA" : "DB");
    atmosphere atm = readclassatmosphere(shipped, hydrogen);
    // The sequence's log g changes with temperature, so the top row has its own log g for each
    // Teff node, not one value for the whole row.
    ASSERT_EQ(atm.toplogg.size(), atm.logteff.size());
    const montrealblock* block = nullptr;
    // Block points into this vector, so the vector needs a name and must outlive the pointer.
    // Looping over the call's result directly would leave the pointer dangling after the loop.
    std::vector<montrealblock> blocks = readmontreal(sequence);
    for (const montrealblock& b : blocks)
      if (b.hydrogen == hydrogen) block = &b;
    ASSERT_NE(block, nullptr);
    // At the sequence's nodes the magnitudes are its own, and past its log g
    // the corrections go on as a straight line.
    for (const std::vector<double>& r : block->rows) {
      // Two nodes stand for the whole row; both temperatures are whole numbers and compare
      // exactly.
      if (r[0] != 12000 && r[0] != 25000) continue;
      // Columns here are one lower than in Table_DA: Mbol is r[2] and the EDR3 magnitudes start at
      // r[37], not at v[3] and v[38].
      std::array<double, 3> m = magnitudes(atm, passband::edr3, r[0], r[1], r[2]);
      EXPECT_NEAR(m[0], r[37], 1e-9);
      EXPECT_NEAR(m[1], r[38], 1e-9);
      EXPECT_NEAR(m[2], r[39], 1e-9);
      // Three equally spaced points above the node. For a top log g of 9.3 the step is 0.1 and
      // they lie at 9.301, 9.401 and 9.501; the 0.001 puts the first one past the top row, where
      // the straight line applies.
      double top = r[1], step = (9.5 - top) / 2;
      double a = magnitudes(atm, passband::edr3, r[0], top + 0.001, 0)[1];
      double b = magnitudes(atm, passband::edr3, r[0], top + 0.001 + step, 0)[1];
      double c = magnitudes(atm, passband::edr3, r[0], top + 0.001 + 2 * step, 0)[1];
      EXPECT_NEAR(b - a, c - b, 1e-12);
    }
    // Adding the top row does not widen the coverage: the limit stays at 9.5, as for the bare
    // table.
    EXPECT_TRUE(covers(atm, 10000, 9.5));
    EXPECT_FALSE(covers(atm, 10000, 9.51));
  }
  // A file that cannot be the top row says why.
  tempdir dir;
  std::string text = readfile(sequence);
  // Finds the title of the helium block, then goes back to the start of its line. The text before
  // that point is the hydrogen block and the text from there on the helium block, which relies on
  // hydrogen coming first in the file.
  size_t db = text.find("Pure-helium");
  db = text.rfind('\n', db) + 1;
  std::string dablock = text.substr(0, db);
  std::string dbonly = dir.path / "dbonly";
  writefile(dbonly, text.substr(db));
  // The DA block without its hottest row, its title's count one less.
  std::string shorter = dir.path / "shorter";
  // The block ends with a newline, so the search starts one character before it and finds the end
  // of the last row but one. Keeping the text up to there removes exactly the last row.
  std::string cut = dablock.substr(0, dablock.rfind('\n', dablock.size() - 2) + 1);
  // The title's count has to fall with the row. The block then agrees with itself, and the error
  // comes from the comparison with the table's 61 temperatures, not from reading the block.
  writefile(shorter, std::regex_replace(cut, std::regex("^ *61 "), "   60 "));
  const std::vector<std::tuple<fs::path, bool, std::string>> bad{
      {dbonly, true, "no pure-hydrogen block"},
      {shorter, true, "the pure-hydrogen block has 60 Teff, the table 61"},
      {shipped / "atmospheres" / "Table_DA", true, "not a block title"},
  };
  for (const auto& [file, hydrogen, message] : bad) {
    // Read afresh for each case, because addtoprow changes the atmosphere it is given and one case
    // must not affect the next.
    atmosphere atm = readatmosphere(shipped / "atmospheres" / (hydrogen ? "Table_DA" : "Table_DB"));
    try {
      addtoprow(atm, file);
      ADD_FAILURE() << file << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // A models folder without the sequence names it.
  tempdir bare;
  fs::create_directories(bare.path / "atmospheres");
  for (const std::string t : {"Table_DA", "Table_DB"})
    fs::copy_file(shipped / "atmospheres" / t, bare.path / "atmospheres" / t);
  try {
    readclassatmosphere(bare.path, true);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Table_Mass_1.3 (the Montreal photometry"),
              std::string::npos)
        << e.what();
  }
  // Rows of a lighter sequence lie inside the table: not a top row.
  if (fs::exists(pack / "montreal_2021" / "original" / "Table_Mass_1.2")) {
    atmosphere atm = readatmosphere(shipped / "atmospheres" / "Table_DA");
    EXPECT_THROW(addtoprow(atm, pack / "montreal_2021" / "original" / "Table_Mass_1.2"),
                 std::runtime_error);
  }
}

// The check of the method: the Bedard tracks through the atmosphere tables
// against the Montreal group's photometry of the same sequences.
TEST(families, bedardtracksreproducethemontrealphotometry) {
  NEEDPACK();
  for (bool hydrogen : {true, false}) {
    // The full atmosphere, top row included, as the tracks command uses it; the tight limits below
    // apply to this one.
    atmosphere atm = readclassatmosphere(pack, hydrogen);
    // The five table rows alone: the 1.3 Msun sequence then lies past them.
    atmosphere table = readatmosphere(
        pack / "montreal_2021" / "original" / (hydrogen ? "Table_DA" : "Table_DB"));
    // Maxima and sums of squares for G, BP and RP. They take in EDR3 alone and leave out nodes in
    // a file's first step; the limits in the loop are checked for DR2 as well.
    double worst[3] = {0, 0, 0};
    double worstextrapolated = 0, worstfirststep = 0;
    double squares[3] = {0, 0, 0};
    size_t nodes = 0, firststepnodes = 0;
    // Counting in whole tenths avoids the drift of adding 0.1 repeatedly, and gives both the mass
    // and the digits of the file name.
    for (int tenth = 2; tenth <= 13; ++tenth) {
      double mass = tenth / 10.0;
      // Tenth 6 gives seq_060 and tenth 13 gives seq_130; the thick envelopes are the DA tracks
      // and the thin ones the DB tracks.
      std::string name = "seq_" + std::string(tenth < 10 ? "0" : "") + std::to_string(tenth * 10) +
                         (hydrogen ? "_thick.txt" : "_thin.txt");
      track t = readtrack(pack / "cooling" / "bedard2020" / name, tracklayout::montreal);
      std::vector<trackrow> branch = coolingbranch(t);
      std::vector<std::vector<double>> rows;
      std::vector<double> teffs;
      // Keeps table nodes between 4000 and 40000 K that are no hotter than the start of the
      // branch, since the track has no model to interpolate from above that. Rows and teffs grow
      // together, so index i means the same node in both.
      for (const std::vector<double>& r : tablerows(mass, hydrogen))
        if (r[0] >= 4000 && r[0] <= 40000 && r[0] <= branch.front().teff) {
          rows.push_back(r);
          teffs.push_back(r[0]);
        }
      ASSERT_FALSE(rows.empty()) << mass;
      for (passband band : {passband::edr3, passband::dr2}) {
        // Index of the G column, with BP and RP in the next two: 37 to 39 for EDR3, 34 to 36 for
        // DR2.
        size_t g = band == passband::edr3 ? 37 : 34;
        // The comparison by index below relies on one point coming back for each requested
        // temperature, in the order of teffs.
        std::vector<modelpoint> made = trackat(t, atm, band, teffs);
        std::vector<modelpoint> extrapolated = trackat(t, table, band, teffs);
        for (size_t i = 0; i < rows.size(); ++i) {
          double d[3] = {made[i].g - rows[i][g], made[i].bp - rows[i][g + 1],
                         made[i].rp - rows[i][g + 2]};
          // The files keep a model every 250 kyr from the hottest on, and
          // the light sequences cool from 34000 to 27600 K (0.3 Msun DA) in
          // the first step. The table, made from every model, dates its own
          // nodes there (0 for those before its start of cooling), where the
          // track's Mbol, interpolated across the step, is up to 0.012 mag
          // off the table's: no correction can mend that.
          bool firststep = rows[i].back() < branch[1].age;
          // The last column of a table row is its cooling age in years, compared with the age of
          // the branch's second model. A smaller age means the node lies between the first two
          // models of the file.
          for (int k = 0; k < 3; ++k) {
            std::string where = (hydrogen ? "DA " : "DB ") + fixedtext(mass, 1) + " Msun " +
                                fixedtext(rows[i][0], 0) + " K band " + std::to_string(k);
            // Checked for both passband sets and all nodes; those in the first step get 0.015 mag
            // in place of 0.01.
            EXPECT_LT(std::fabs(d[k]), firststep ? 0.015 : 0.01) << where;
            if (firststep) {
              if (band == passband::edr3) worstfirststep = std::max(worstfirststep, std::fabs(d[k]));
              // Goes on to the next band, so a first-step node enters neither the maxima and rms
              // nor the extrapolation check.
              continue;
            }
            if (band == passband::edr3) {
              worst[k] = std::max(worst[k], std::fabs(d[k]));
              squares[k] += d[k] * d[k];
            }
            // What the straight line past the table costs at log g 9.3
            // (beyond the top row, up to 9.5, it is all there is).
            if (tenth == 13) {
              double e = (k == 0 ? extrapolated[i].g : k == 1 ? extrapolated[i].bp
                                                              : extrapolated[i].rp) -
                         rows[i][g + k];
              // Twice the limit of the full atmosphere, because at 1.3 Msun the plain table has to
              // extend its correction beyond its last log g row.
              EXPECT_LT(std::fabs(e), 0.02) << where << " extrapolated";
              if (band == passband::edr3) worstextrapolated = std::max(worstextrapolated, std::fabs(e));
            }
          }
          // The conditional picks the counter to raise. Counting in one passband set means a node
          // is counted once, which is what the rms needs: the square root of the sum over nodes.
          if (band == passband::edr3) (firststep ? firststepnodes : nodes) += 1;
        }
      }
    }
    std::string cls = hydrogen ? "DA" : "DB";
    const char* bands[3] = {"G", "BP", "RP"};
    for (int k = 0; k < 3; ++k) {
      // Goes into the test's XML report under names such as DA_G_max, so the accuracy can be
      // followed from run to run even while the limits still hold.
      RecordProperty(cls + "_" + bands[k] + "_max", fixedtext(worst[k], 4));
      RecordProperty(cls + "_" + bands[k] + "_rms", fixedtext(std::sqrt(squares[k] / nodes), 4));
      std::cout << cls << " " << bands[k] << " max " << fixedtext(worst[k], 4) << " rms "
                << fixedtext(std::sqrt(squares[k] / nodes), 4) << " over " << nodes << " nodes\n";
    }
    std::cout << cls << " " << firststepnodes << " nodes in the first step of a file: max "
              << fixedtext(worstfirststep, 4) << "\n";
    std::cout << cls << " 1.3 Msun from the table rows alone: max "
              << fixedtext(worstextrapolated, 4) << "\n";
  }
}

// The choices that cannot be parsed come before NEEDPACK, so they are tested without the pack; the
// selection of tracks needs its files.
TEST(families, compositestaketheirmassranges) {
  const std::vector<std::pair<std::string, std::string>> bad{
      {"", "no family"},
      {"bedard2020+", "no family"},
      {"nosuch", "unknown family nosuch"},
      {"bedard2020@0.5", "the first family takes no @MASS"},
      {"bedard2020+camisassa2019_one@", "not a mass after @"},
      {"bedard2020+camisassa2019_one@x", "not a mass after @"},
      {"bedard2020+camisassa2019_one@-1", "not a mass after @"},
  };
  // A wrong choice must throw invalid_argument; any other exception type escapes the catch and
  // fails the test. A trailing plus counts as a family left empty, and a mass after @ has to be a
  // positive number.
  for (const auto& [choice, message] : bad) {
    try {
      parsecomposite(choice);
      ADD_FAILURE() << choice << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos)
          << choice << ": " << e.what();
    }
  }
  NEEDPACK();
  // Gives the masses in the order selecttracks returns them, so the comparisons below test the
  // order as well as the choice. Rounding to four decimals turns 1.15919 into 1.1592.
  auto masses = [](const std::string& choice, bool hydrogen) {
    std::vector<double> out;
    for (const track& t : selecttracks(parsecomposite(choice), hydrogen, pack))
      out.push_back(std::round(t.mass * 1e4) / 1e4);
    return out;
  };
  std::vector<double> bedardto1{0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7,
                                0.75, 0.8, 0.85, 0.9, 0.95, 1.0};
  // Without a limit the second family takes over at its lightest track, 1.0984. Bedard's 1.05 lies
  // below and stays, while its 1.1 and heavier tracks give way: 17 + 1 + 4 = 22 masses.
  std::vector<double> expected = bedardto1;
  expected.push_back(1.05);
  for (double m : {1.0984, 1.1592, 1.2257, 1.2919}) expected.push_back(m);
  // With @1.1 the second family's 1.0984 track falls below the limit and is dropped, and Bedard's
  // 1.1 is not taken in its place. That leaves 17 + 1 + 3 = 21 masses, with a gap from 1.05 to
  // 1.1592.
  std::vector<double> withsplit = bedardto1;
  withsplit.push_back(1.05);
  for (double m : {1.1592, 1.2257, 1.2919}) withsplit.push_back(m);
  // From the O/Ne family's lightest track on by default; from 1.1 when told.
  EXPECT_EQ(masses("bedard2020+camisassa2019_one", true), expected);
  EXPECT_EQ(masses("bedard2020+camisassa2019_one@1.1", true), withsplit);
  EXPECT_EQ(masses("bedard2020+camisassa2019_one@1.1", false), withsplit);
  // A class no part has comes from bedard2020: DA of an H-deficient family.
  EXPECT_EQ(masses("camisassa2017_db", true).size(), 23u);
  // The DB tracks are the family's own seven; the fallback of the line above applies to the class
  // it does not have.
  EXPECT_EQ(masses("camisassa2017_db", false).size(), 7u);
}

// Where a composite's curves are of helium cores, from its lightest part:
// the part's own bound, the next part's @MASS, 0.45 when the next part
// starts at its own lightest track, and none for carbon-oxygen parts or a
// class that the lightest part lacks (taken from bedard2020).
TEST(families, heliumcoresfromthelightestpart) {
  struct row {
    const char* choice;
    double da, db;
  } rows[] = {
      {"bedard2020", 0.0, 0.0},
      {"althaus2009_he", 10.0, 0.0},
      {"althaus2009_he+bedard2020@0.45", 0.45, 0.0},
      {"panei2007+bedard2020", 0.45, 0.0},
      {"althaus2017_y04_z001", 0.46, 0.0},
      {"althaus2017_y04_z001+bedard2020@0.4", 0.4, 0.0},
      {"bedard2020+althaus2009_he@0.3", 0.0, 0.0},
      {"bedard2020+camisassa2019_one@1.1", 0.0, 0.0},
  };
  for (const row& r : rows) {
    EXPECT_EQ(heliumcoretop(r.choice, true), r.da) << r.choice;
    EXPECT_EQ(heliumcoretop(r.choice, false), r.db) << r.choice;
  }
  EXPECT_THROW(heliumcoretop("nosuchfamily", true), std::invalid_argument);
}

TEST(families, curvenamesreadbacktotheirmass) {
  const std::vector<std::pair<double, std::string>> cases{
      {0.2, "02DA.dat"},      {0.65, "065DA.dat"},     {1.0, "10DA.dat"},
      {1.3, "13DA.dat"},      {0.5249, "05249DA.dat"}, {1.0124, "10124DA.dat"},
      {0.43366, "043366DA.dat"}, {1.15919, "115919DA.dat"}};
  for (const auto& [mass, name] : cases) {
    // The name is the mass without its decimal point, with at least one decimal kept: 1.0 gives 10
    // and 0.5249 gives 05249.
    EXPECT_EQ(familycurvename(mass, "DA"), name);
    // Reading back puts the point after the first digit, so 115919 is 1.15919 and 065 is 0.65.
    // Names of differing length are therefore unambiguous, as long as masses stay below 10.
    EXPECT_NEAR(curvemass(name), mass, 1e-12) << name;
  }
}

TEST(trackscommand, writesbothclassesandtherecord) {
  NEEDPACK();
  tempdir out;
  testkit::runresult r = runprogram({ALBIMASS_MODELS_EXE, "tracks", "bedard2020", "--models",
                                     pack.string(), "--out", out.path.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string cls : {"DA", "DB"}) {
    std::vector<fs::path> files = curvefiles(out.path / cls);
    // The 46 Bedard files split evenly, with 23 thick ones for DA and 23 thin ones for DB.
    EXPECT_EQ(files.size(), 23u) << cls;
    cleancurve c = readcurve(out.path / cls / ("06" + cls + ".dat"));
    EXPECT_GT(c.points.size(), 250u);
  }
  std::string record = readfile(out.path / "family.txt");
  // One search string over three lines, so it tests their order and that nothing stands between
  // them, not just that they are present.
  EXPECT_NE(record.find("family bedard2020\npassbands edr3\nreference Bédard"), std::string::npos)
      << record;
  // The log says what the tables do not cover: the DB tracks below 3250 K.
  EXPECT_NE(r.err.find("seq_060_thin.txt: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("outside the DB atmospheres (Teff 3250-150000 K, log g 6.5-9.5) left out"),
            std::string::npos)
      << r.err;
  // DR2 gives other magnitudes for the same track.
  tempdir dr2;
  r = runprogram({ALBIMASS_MODELS_EXE, "tracks", "bedard2020", "--passbands", "dr2", "--models",
                  pack.string(), "--out", dr2.path.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Both runs use the same track, so the files can differ only through the passbands; equal text
  // would mean the option had no effect on the curves.
  EXPECT_NE(readfile(dr2.path / "DA" / "06DA.dat"), readfile(out.path / "DA" / "06DA.dat"));
  EXPECT_NE(readfile(dr2.path / "family.txt").find("passbands dr2"), std::string::npos);
}

TEST(trackscommand, brokentrackleavesthefolderasitwas) {
  NEEDPACK();
  // A private copy of the models, because the test damages one of the files and must leave the
  // pack as it is.
  tempdir models;
  fs::create_directories(models.path / "cooling" / "bedard2020");
  fs::create_directories(models.path / "atmospheres");
  for (const std::string t : {"Table_DA", "Table_DB", "Table_Mass_1.3"})
    fs::copy_file(pack / "montreal_2021" / "original" / t, models.path / "atmospheres" / t);
  for (const fs::directory_entry& e : fs::directory_iterator(pack / "cooling" / "bedard2020"))
    fs::copy_file(e.path(), models.path / "cooling" / "bedard2020" / e.path().filename());
  tempdir out;
  // The first run, on whole files, must succeed: it fills the output folder with the curves that
  // the failing run has to leave alone.
  ASSERT_EQ(runprogram({ALBIMASS_MODELS_EXE, "tracks", "bedard2020", "--models",
                        models.path.string(), "--out", out.path.string()})
                .status,
            0);
  std::string before = readfile(out.path / "DB" / "13DB.dat");
  std::string text = readfile(models.path / "cooling" / "bedard2020" / "seq_130_thin.txt");
  // Cutting the last 40 characters leaves the file ending inside its last model, as an interrupted
  // copy would.
  writefile(models.path / "cooling" / "bedard2020" / "seq_130_thin.txt",
            text.substr(0, text.size() - 40));
  testkit::runresult r = runprogram({ALBIMASS_MODELS_EXE, "tracks", "bedard2020", "--models",
                                     models.path.string(), "--out", out.path.string()});
  // Status 1 stands for bad data; errors in the command line give 2, as the next test checks.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("seq_130_thin.txt:"), std::string::npos) << r.err;
  // The curve from the damaged track still has its old text, so the failed run neither removed nor
  // rewrote it.
  EXPECT_EQ(readfile(out.path / "DB" / "13DB.dat"), before);
  // The other class is whole too, although its own tracks were readable: the failure of one DB
  // file must not leave a half-written pair of folders.
  EXPECT_EQ(curvefiles(out.path / "DA").size(), 23u);
}

TEST(trackscommand, usageerrorsexitwithstatus2) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"tracks"}, "no family given"},
      {{"tracks", "nosuch"}, "unknown family nosuch"},
      {{"tracks", "bedard2020", "--passbands", "dr3"}, "--passbands must be edr3 or dr2"},
      {{"tracks", "bedard2020", "extra"}, "unexpected argument: extra"},
      {{"tracks", "bedard2020+x@1"}, "unknown family x"},
  };
  // Needs no pack: the words alone decide these errors. In the last case the 1 after @ is a valid
  // mass, so the complaint is about the family name x.
  for (const auto& [words, message] : cases) {
    std::vector<std::string> argv{ALBIMASS_MODELS_EXE};
    argv.insert(argv.end(), words.begin(), words.end());
    testkit::runresult r = runprogram(argv);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

TEST(gridbuild, nodesinfrontofabendarecountedinoneline) {
  NEEDPACK();
  // The imported Montreal sequences have short sharp bends at their hot
  // ends; a grid of 300 puts 59 nodes in front of them. The log says so in
  // one line with the first three places, not in 59.
  testkit::installation inst;
  testkit::makeinstall(inst, false);
  std::vector<std::string> import{ALBIMASS_MODELS_EXE, "import", "--out", inst.data.string()};
  // The folder also holds the atmosphere tables, which are not sequences, so the prefix picks the
  // files to import. Their order is whatever the directory gives, and the result must not depend
  // on it.
  for (const fs::directory_entry& e : fs::directory_iterator(pack / "montreal_2021" / "original"))
    if (e.path().filename().string().starts_with("Table_Mass_")) import.push_back(e.path().string());
  ASSERT_EQ(runprogram(import).status, 0);
  fs::path input = inst.dir.path / "in.csv";
  // A single star is enough, since the message under test comes from building the grid and not
  // from the stars.
  writefile(input, "bprp;gabs;prob\n0.1;12;0.9\n");
  fs::path log = inst.dir.path / "run.log";
  // The 300 after -g is the number of nodes along one side, so the grid has 300 x 300 = 90000
  // nodes, the total named in the message below.
  testkit::runresult r = runprogram({inst.exe.string(), "-e", "--header", "-f", "-g", "300", "-l",
                                     log.string(), input.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text = readfile(log);
  size_t lines = 0;
  // Counts the occurrences of the phrase, moving on one character after each hit so that the same
  // one is not found twice. One log line per node would give 59.
  for (size_t at = text.find("above flag error"); at != std::string::npos;
       at = text.find("above flag error", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << text;
  // Node count and first place depend on the imported sequences and the grid size, so a change to
  // either means new numbers here. The text ends at the start of a second place, which shows that
  // more than one is listed.
  EXPECT_NE(text.find("above flag error at 59 of 90000 nodes, the first at x -0.011735 y "
                      "7.700829, x "),
            std::string::npos)
      << text;
}

// A composite is the grammar FAMILY[+FAMILY[@MASS]]... and nothing else:
// MASS is digits with at most one point, without sign, exponent or blanks.
TEST(families, compositesfollowthegrammaronly) {
  const std::vector<std::pair<std::string, double>> good{
      {"bedard2020+lpcode2022@1.1", 1.1},  {"bedard2020+lpcode2022@.5", 0.5},
      {"bedard2020+lpcode2022@1.", 1.0},   {"bedard2020+lpcode2022@2", 2.0},
      {"bedard2020+lpcode2022@0.525", 0.525},
  };
  for (const auto& [choice, from] : good) {
    std::vector<part> parts = parsecomposite(choice);
    ASSERT_EQ(parts.size(), 2u) << choice;
    EXPECT_EQ(parts[1].from, from) << choice;
    EXPECT_EQ(cachedfamilyname(choice, passband::edr3), choice + "-edr3-v3");
  }
  for (const std::string mass : {"\n1.1", " 1.1", "1.1 ", "\t1.1", "+1.1", "1e0", "0x1", "1..1",
                                 ".", "1.1.1", "inf", "nan", "1,1", "0", "2.5", "1.1\n"}) {
    std::string choice = "bedard2020+lpcode2022@" + mass;
    EXPECT_THROW(parsecomposite(choice), std::invalid_argument) << mass;
    EXPECT_THROW(cachedfamilyname(choice, passband::edr3), std::invalid_argument) << mass;
  }
  for (const std::string choice : {"bedard2020\n", " bedard2020", "bedard2020++lpcode2022",
                                   "bedard2020+lpcode2022@1.1+", "../bedard2020"})
    EXPECT_THROW(cachedfamilyname(choice, passband::edr3), std::invalid_argument) << choice;
}

// A new set that cannot be written whole (here every file is cut at 8 KB,
// as on a full disk) leaves the old set as it was and nothing beside it;
// a set made under umask 000 is the user's to write alone.
TEST(trackscommand, anewsetgoesinwholeornotatall) {
  NEEDPACK();
  tempdir out;
  testkit::runresult r = runprogram(
      {"/bin/sh", "-c", "umask 000; exec \"$0\" \"$@\"", ALBIMASS_MODELS_EXE, "tracks",
       "bedard2020", "--models", pack.string(), "--out", (out.path / "family").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path family = out.path / "family";
  auto modeof = [](const fs::path& p) { return fs::status(p).permissions(); };
  for (const fs::path& p : {family, family / "DA", family / "DB"})
    EXPECT_EQ(modeof(p), fs::perms::owner_all) << p;
  EXPECT_EQ(modeof(family / "family.txt"), fs::perms(0644));
  EXPECT_EQ(modeof(family / "DA" / "06DA.dat"), fs::perms(0644));
  writefile(family / "DA" / "notes.txt", "mine\n");
  auto snapshot = [&] {
    std::vector<std::pair<std::string, std::string>> files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(out.path))
      if (e.is_regular_file())
        files.emplace_back(fs::relative(e.path(), out.path).string(), readfile(e.path()));
    std::sort(files.begin(), files.end());
    return files;
  };
  auto before = snapshot();
  r = runprogram({"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 8; exec timeout 60 \"$0\" \"$@\"",
                  ALBIMASS_MODELS_EXE, "tracks", "bedard2020_thin", "--models", pack.string(),
                  "--out", family.string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(snapshot(), before) << r.err;
  // Written whole, the new set replaces the curves and keeps other files;
  // the half-made set of a maker that was killed goes.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const fs::path killed = family / (".curves.albimass." + std::to_string(gone) + ".a1B2c3");
  fs::create_directories(killed / "DA");
  writefile(killed / "DA" / "06DA.dat", "half\n");
  struct timespec old[2] = {{std::time(nullptr) - 120, 0}, {std::time(nullptr) - 120, 0}};
  ::utimensat(AT_FDCWD, killed.c_str(), old, 0);
  r = runprogram({ALBIMASS_MODELS_EXE, "tracks", "bedard2020_thin", "--models", pack.string(),
                  "--out", family.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(readfile(family / "family.txt").find("family bedard2020_thin"), std::string::npos);
  EXPECT_EQ(readfile(family / "DA" / "notes.txt"), "mine\n");
  EXPECT_EQ(curvefiles(family / "DA").size(), 23u);
  std::vector<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(family))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"DA", "DB", "family.txt"}));
}
