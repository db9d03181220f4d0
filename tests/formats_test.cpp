// Inputs in the formats astronomers have, on the real executable: compressed
// CSV and FITS tables give the results of the same plain CSV file, byte for
// byte, on one thread and on many; standard input stays as it is.
#include <gtest/gtest.h>

#include "samples/formats.hpp"
#include "testutil.hpp"

#include <fitsio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>

#include <string>
#include <thread>
#include <vector>

using namespace albimass::testkit;

namespace {

// Googletest builds a new fixture object for each test, so SetUp gives each one an installation of
// its own and the files a test writes cannot reach the next test. The file names passed to path
// are relative to that installation's folder, which is where the tests put inputs and outputs
// alike.
struct formats : ::testing::Test {
  installation inst;
  void SetUp() override { makeinstall(inst); }
  std::string path(const std::string& name) { return (inst.dir.path / name).string(); }
  // The words come in by value, so putting the executable in front changes a copy: the tables of
  // cases that hand in their own vectors stay as they are, and several threads may call this at
  // once, since after SetUp it just reads inst. What is given as input becomes the program's
  // standard input.
  runresult run(std::vector<std::string> words, const std::string& input = {}) {
    words.insert(words.begin(), inst.exe.string());
    return runprogram(words, input, {"BROWSER=true"});
  }
};

/// Many lines of stars, more than one piece of the loop on every processor.
std::string catalogue(int lines) {
  // The text depends on the number of lines alone, so a test can call this again with the same
  // count to check that an input file was left unchanged.
  std::string text = "id;bprp;gabs;prob\n";
  for (int k = 0; k < lines; ++k) {
    // Line k = 1 reads "s1;-0.890000;10.200700;0.9". The colour runs from -0.9 to 1.39 and the
    // magnitude from 10.2 to about 15.03; both start over after 6900 lines, so rows differ by
    // their id from there on. Each third line, beginning with the first, gets the low probability
    // 0.2.
    text += "s" + std::to_string(k) + ";" + std::to_string(-0.9 + 0.01 * (k % 230)) + ";" +
            std::to_string(10.2 + 0.0007 * (k % 6900)) + ";" + (k % 3 ? "0.9" : "0.2") + "\n";
  }
  return text;
}

}  // namespace

// The run on the plain file is the reference. Its output and its last log message are compared
// with those of the same text after each tool has packed it, so the expected numbers need not be
// written down here.
TEST_F(formats, compressedreadsastheplainfile) {
  writefile(inst.dir.path / "in.csv", catalogue(60000));
  runresult plain = run({"-e", "--header", "-g", "5", path("in.csv")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The suffix is what the tool appends to the file name, needed to find its output; the logged
  // text is the message the run must print for that kind of content.
  struct { const char* tool; const char* suffix; const char* logged; } cases[] = {
      {"gzip", ".gz", "input is gzip-compressed text"},
      {"bzip2", ".bz2", "input is bzip2-compressed text"},
      {"xz", ".xz", "input is xz-compressed text"},
  };
  for (const auto& c : cases) {
    // The option -k keeps in.csv, which the next tool in the table has to pack again; -f lets the
    // tool write over an output that is already there.
    ASSERT_EQ(runprogram({std::string("/usr/bin/") + c.tool, "-k", "-f", path("in.csv")}).status, 0) << c.tool;
    // Named for what it is or not: the content decides.
    std::string packed = path("packed-") + c.tool;
    // The new name, such as packed-gzip, carries no suffix that would give the format away. The
    // gzip one is read once more after the loop.
    std::filesystem::rename(path("in.csv") + c.suffix, packed);
    runresult r = run({"-e", "--header", "-g", "5", packed});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out) << c.tool;
    std::vector<std::string> lines = logmessages(r.err);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end()) << r.err;
    // The closing message has to agree with the plain run's as well, not just the results on
    // stdout.
    EXPECT_EQ(lines.back(), logmessages(plain.err).back());
  }
  // Standard input is read as it comes: compressed bytes there are no CSV,
  // and the message says what they look like.
  std::string gz = readfile(path("packed-gzip"));
  // No file is named here, so the same bytes that were read correctly from packed-gzip now arrive
  // through standard input and must end in status 1.
  runresult r = run({"-e", "--header", "-g", "5"}, gz);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the input looks like gzip-compressed data: name the file"),
            std::string::npos)
      << r.err;
  // The hint alone, without the compressed bytes escaped before it.
  EXPECT_EQ(r.err.find("\\x1f"), std::string::npos) << r.err;
  // Neither a complaint about the separator nor a long quotation of the input may come with the
  // hint. The size limit catches binary bytes echoed in some other form than the escape looked for
  // above.
  EXPECT_EQ(r.err.find("split at"), std::string::npos) << r.err;
  EXPECT_LT(r.err.size(), 1000u) << r.err;
}

// A compressed file that breaks off must make the run fail and name the file, rather than pass for
// a shorter catalogue.
TEST_F(formats, damagedcompressedfilefails) {
  writefile(inst.dir.path / "in.csv", catalogue(2000));
  ASSERT_EQ(runprogram({"/usr/bin/gzip", "-f", path("in.csv")}).status, 0);
  std::string gz = readfile(path("in.csv.gz"));
  // The first half still begins with the gzip signature, so the file is recognised as gzip and the
  // failure has to come from unpacking, where the data stops before the end of the stream.
  writefile(inst.dir.path / "cut.gz", gz.substr(0, gz.size() / 2));
  runresult r = run({"-e", "--header", "-g", "5", path("cut.gz"), "-o", path("out.csv")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("cut.gz"), std::string::npos) << r.err;
}

namespace {

/// Writes a binary table: id (text), bprp (float64), gabs (float32), prob
/// (float64, one NaN), n (int32 with a null), flags (a vector column).
void writefits(const std::string& file, int hdus) {
  // CFITSIO calls take the running status and do nothing once it holds an error. The calls can
  // therefore follow one another unchecked, and the single test of status at the end covers them
  // all.
  fitsfile* f = nullptr;
  int status = 0;
  std::string name = "!" + file;  // replace
  fits_create_file(&f, name.c_str(), &status);
  // A FITS table cannot be the primary array, so an empty one with no axes comes first and the
  // table follows as an extension.
  fits_create_img(f, 8, 0, nullptr, &status);
  // The count leaves the primary array out: with hdus 1 the loop does not run and the table is
  // extension 1; with 2 an image becomes extension 1 and the table extension 2.
  for (int h = 1; h < hdus; ++h) {
    long size[] = {2, 2};
    fits_create_img(f, 16, 2, size, &status);  // an image before the table
  }
  // The library declares these parameters as pointers to non-const char, hence the casts on string
  // literals.
  char* names[] = {const_cast<char*>("id"), const_cast<char*>("bprp"), const_cast<char*>("gabs"),
                   const_cast<char*>("prob"), const_cast<char*>("n"), const_cast<char*>("flags")};
  // The codes are a text of 8 characters, float64, float32, float64, int32, and three int32 in one
  // cell. The last is the vector column that the reader has to leave out.
  char* forms[] = {const_cast<char*>("8A"), const_cast<char*>("D"), const_cast<char*>("E"),
                   const_cast<char*>("D"), const_cast<char*>("J"), const_cast<char*>("3J")};
  char* units[] = {const_cast<char*>(""), const_cast<char*>("mag"), const_cast<char*>("mag"),
                   const_cast<char*>(""), const_cast<char*>(""), const_cast<char*>("")};
  fits_create_tbl(f, BINARY_TBL, 0, 6, names, forms, units, "STARS", &status);
  // The first text holds the CSV separator and the third a quote, so both must be quoted when the
  // table is turned into CSV.
  const char* ids[] = {"a;b", "c", "d\"e"};
  double bprp[] = {-0.5, 0.25, 0.1};
  float gabs[] = {12.5f, 11.0f, 12.3f};
  double prob[] = {0.97, 0.1, NAN};
  int n[] = {1, -99, 3};
  int flags[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  fits_write_col(f, TSTRING, 1, 1, 1, 3, const_cast<char**>(ids), &status);
  fits_write_col(f, TDOUBLE, 2, 1, 1, 3, bprp, &status);
  fits_write_col(f, TFLOAT, 3, 1, 1, 3, gabs, &status);
  fits_write_col(f, TDOUBLE, 4, 1, 1, 3, prob, &status);
  int null = -99;
  // The keyword records -99 as the null of column 5 in the file, for whoever reads it later; the
  // next call tells the same to the library for the file it has open. The second value of n is -99
  // and so becomes a null cell.
  fits_write_key(f, TINT, "TNULL5", &null, "", &status);
  fits_set_btblnull(f, 5, null, &status);
  fits_write_colnull(f, TINT, 5, 1, 1, 3, n, &null, &status);
  fits_write_col(f, TINT, 6, 1, 1, 9, flags, &status);
  fits_close_file(f, &status);
  // An ASSERT needs a function that returns void, and it leaves this function alone: the calling
  // test goes on after a failure here.
  ASSERT_EQ(status, 0);
}

}  // namespace

// The FITS run gets no --header, as the column names come from the table itself; the CSV file it
// is compared with does need it.
TEST_F(formats, fitstablereadsbycolumnname) {
  writefits(path("stars.fits"), 1);
  runresult r = run({"-e", "-g", "5", path("stars.fits")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The table as CSV: text quoted where it holds the separator or a quote,
  // the float32 column in its own shortest digits, no value left empty.
  writefile(inst.dir.path / "same.csv",
            "id;bprp;gabs;prob;n\n\"a;b\";-0.5;12.5;0.97;1\nc;0.25;11;0.1;\n\"d\"\"e\";0.1;12.3;;3\n");
  // The expected table goes through the program too, so mass and Teff are computed the same way on
  // both sides and any difference comes from reading the FITS file. The NaN in prob and the null
  // in n stand as empty cells.
  runresult csv = run({"-e", "-g", "5", "--header", path("same.csv")});
  EXPECT_EQ(r.out, csv.out);
  // Comparing two outputs would not show a column missing from both, so the header is also pinned:
  // flags is gone and the two results follow the input's columns.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "id;bprp;gabs;prob;n;mass;Teff");
  std::vector<std::string> lines = logmessages(r.err);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "input is a FITS table: extension 1, 3 rows, 5 columns (left out, not one "
                      "value a row: flags)"),
            lines.end())
      << r.err;

  // The first table is found behind an image; --hdu names an extension.
  writefits(path("behind.fits"), 2);
  // Finding the table without help and naming it as extension 2 must lead to the same output as
  // the file where it is extension 1.
  EXPECT_EQ(run({"-e", "-g", "5", path("behind.fits")}).out, r.out);
  EXPECT_EQ(run({"-e", "-g", "5", "--hdu", "2", path("behind.fits")}).out, r.out);
  runresult image = run({"-e", "-g", "5", "--hdu", "1", path("behind.fits")});
  EXPECT_EQ(image.status, 1);
  EXPECT_EQ(logmessages(image.err).back(), path("behind.fits") + ": extension 1 is an image, not a table");
  runresult none = run({"-e", "-g", "5", "--hdu", "3", path("behind.fits")});
  // The count in the message leaves out the primary array, in line with the numbers --hdu takes:
  // here the image is 1 and the table 2, so 3 is the first number that does not exist.
  EXPECT_EQ(logmessages(none.err).back(), path("behind.fits") + ": no extension 3 (it has 2)");
}

// The format is told from the leading bytes alone, and whatever matches no signature, an empty
// input included, counts as text.
TEST(formatof, firstbytes) {
  using albimass::inputformat;
  EXPECT_EQ(albimass::formatof("\x1f\x8b\x08"), inputformat::gzip);
  EXPECT_EQ(albimass::formatof("BZh91AY"), inputformat::bzip2);
  // The literal is in two pieces because a hex escape takes in all hex digits that follow: written
  // as one, the 7 would become part of the escape.
  EXPECT_EQ(albimass::formatof("\xFD" "7zXZ"), inputformat::xz);
  EXPECT_EQ(albimass::formatof("SIMPLE  =                    T"), inputformat::fits);
  EXPECT_EQ(albimass::formatof("bprp;gabs;prob"), inputformat::text);
  // Two letters of the bzip2 signature are not enough, so a short text that happens to begin this
  // way remains text.
  EXPECT_EQ(albimass::formatof("BZ"), inputformat::text);
  EXPECT_EQ(albimass::formatof(""), inputformat::text);
}

namespace {

/// A column of a FITS table as doubles and its unit.
std::pair<std::vector<double>, std::string> fitscolumn(const std::string& file, const char* name) {
  // Reads the column by name from the first extension. The values come back as doubles whatever
  // type the file stores, which lets the caller compare them with numbers parsed from CSV.
  fitsfile* f = nullptr;
  int status = 0, column = 0, type = 0;
  long long rows = 0;
  fits_open_diskfile(&f, file.c_str(), READONLY, &status);
  // Here the library counts the primary array as 1, so 2 is the first extension, the one that
  // --hdu calls 1.
  fits_movabs_hdu(f, 2, &type, &status);
  fits_get_colnum(f, CASESEN, const_cast<char*>(name), &column, &status);
  fits_get_num_rowsll(f, &rows, &status);
  std::vector<double> values(static_cast<size_t>(rows));
  // Null cells are read as -1, so a null cannot pass for a result of 0. A value of 0 here would
  // switch the library's null check off.
  double null = -1.0;
  int anynull = 0;
  fits_read_col(f, TDOUBLE, column, 1, 1, rows, &null, values.data(), &anynull, &status);
  char key[FLEN_KEYWORD], unit[FLEN_VALUE] = {};
  std::snprintf(key, sizeof key, "TUNIT%d", column);
  // A column need not have a unit. The missing keyword is an error to the library, so it goes to a
  // status of its own: the unit stays empty and the column still counts as read.
  int keystatus = 0;
  fits_read_key(f, TSTRING, key, unit, nullptr, &keystatus);
  fits_close_file(f, &status);
  // An EXPECT is used because this function returns a value, which an ASSERT does not allow.
  EXPECT_EQ(status, 0) << name;
  return {values, unit};
}

}  // namespace

namespace {

/// The rows of a FITS file's first table; -1 when it does not read.
long long fitsrows(const std::string& file) {
  // Counts the rows without reporting a test failure, so the caller decides what -1 means.
  fitsfile* f = nullptr;
  int status = 0, type = 0;
  long long rows = -1;
  fits_open_diskfile(&f, file.c_str(), READONLY, &status);
  fits_movabs_hdu(f, 2, &type, &status);
  fits_get_num_rowsll(f, &rows, &status);
  // Closing gets a separate status, so that trouble in closing does not turn a good count into -1.
  // When the open failed there is no handle and nothing to close.
  int ignored = 0;
  if (f) fits_close_file(f, &ignored);
  return status ? -1 : rows;
}

}  // namespace

// The first part checks runs at the same time and awkward input names; the second puts leftovers
// of earlier runs beside the table and checks which of them the next run removes.
TEST_F(formats, fitsrunshavesidefilesoftheirown) {
  // The table's CSV goes to a side file of each run alone: two runs onto
  // one table each make their whole table, and an input named as a side
  // file once was is read, not emptied.
  const int lines = 30000;
  writefile(inst.dir.path / "in.csv", catalogue(lines));
  // The second input is half as long, so the two runs write different numbers of rows, and a table
  // mixed from both would match neither count.
  writefile(inst.dir.path / "other.csv", catalogue(lines / 2));
  struct row {
    std::string name;
    std::vector<std::string> inputs;  // run at once, each onto out.fits
  };
  const row rows[] = {
      {"two runs onto one table", {"in.csv", "other.csv"}},
      {"the input named as the old side file", {"out.fits.csv.part"}},
      {"the input named as the side file's name", {"out.fits.csv"}},
  };
  for (const row& r : rows) {
    // The table of the round before must go, or a run that wrote nothing could pass with the old
    // one.
    std::filesystem::remove(path("out.fits"));
    for (const std::string& input : r.inputs)
      if (input.starts_with("out.")) writefile(inst.dir.path / input, catalogue(lines));
    // The vector has its full size before a thread starts: each thread then writes to its own
    // element and nothing is moved while they run.
    std::vector<runresult> results(r.inputs.size());
    std::vector<std::thread> runs;
    for (size_t k = 0; k < r.inputs.size(); ++k)
      runs.emplace_back([&, k] {
        // The index is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference and outlives them, as they are joined before the end of
        // the round.
        results[k] = run({"-e", "--header", "-g", "5", path(r.inputs[k]), "-o", path("out.fits")});
      });
    for (std::thread& t : runs) t.join();
    // The table holds the rows that one of the runs logs as written.
    std::vector<long long> written;
    for (size_t k = 0; k < r.inputs.size(); ++k) {
      EXPECT_EQ(results[k].status, 0) << r.name << ": " << results[k].err;
      std::vector<std::string> logged = logmessages(results[k].err);
      EXPECT_NE(std::find(logged.begin(), logged.end(),
                          "results written as a FITS table to " + path("out.fits")),
                logged.end())
          << r.name << ": " << results[k].err;
      // The number after the first comma and blank of this message is taken as the rows written;
      // std::stoll stops at the first character that is not a digit.
      for (const std::string& line : logged)
        if (line.starts_with("input lines: "))
          written.push_back(std::stoll(line.substr(line.find(", ") + 2)));
    }
    // One such message per run is required, so the comparison below has a count from both when two
    // ran together.
    ASSERT_EQ(written.size(), r.inputs.size()) << r.name;
    long long held = fitsrows(path("out.fits"));
    EXPECT_GT(held, lines / 3) << r.name;
    // Which of two runs finishes last is left open: the table may hold the rows of either, but it
    // must be the whole of one.
    EXPECT_NE(std::find(written.begin(), written.end(), held), written.end()) << r.name << ": " << held;
    for (const std::string& input : r.inputs)
      EXPECT_EQ(readfile(inst.dir.path / input),
                catalogue(input == "other.csv" ? lines / 2 : lines))
          << r.name;
    // Temporary files have names that begin with a dot, so a single name of that kind shows that a
    // run left something behind.
    for (const auto& entry : std::filesystem::directory_iterator(inst.dir.path))
      EXPECT_NE(entry.path().filename().string().front(), '.') << r.name << ": " << entry.path();
    for (const std::string& input : r.inputs)
      if (input.starts_with("out.")) std::filesystem::remove(inst.dir.path / input);
  }
  // What a run that was killed left beside the table goes at the next run
  // onto it, by the rule for marked temporaries; nothing else does.
  pid_t ended = ::fork();
  // The child ends at once through _exit, which skips the exit handlers and buffered output it
  // inherited from the test. Once waitpid has collected it, its PID stands for a writer that has
  // gone.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const std::string dead = std::to_string(ended), live = std::to_string(::getpid());
  struct left {
    std::string name;
    bool removed;
  };
  // The names are made of a dot, the target's name, the program's mark, the PID of the writer and
  // six characters. The last two rows each break one condition: the writer still runs, or the
  // target is another table.
  const left leftovers[] = {
      {".out.fits.csv.albimass." + dead + ".a1B2c3", true},
      {".out.fits.albimass." + dead + ".a1B2c3", true},
      {".out.fits.csv.albimass." + live + ".a1B2c3", false},  // its writer runs
      {".other.fits.albimass." + dead + ".a1B2c3", false},    // another table's
  };
  for (const left& l : leftovers) {
    writefile(inst.dir.path / l.name, "x");
    // Two minutes back puts all the files past the age of one minute that the removal of orphans
    // asks for, so the name and the writer alone decide.
    std::filesystem::last_write_time(
        inst.dir.path / l.name, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
  }
  runresult again = run({"-e", "--header", "-g", "5", path("in.csv"), "-o", path("out.fits")});
  EXPECT_EQ(again.status, 0) << again.err;
  for (const left& l : leftovers) {
    EXPECT_EQ(std::filesystem::exists(inst.dir.path / l.name), !l.removed) << l.name;
    std::vector<std::string> logged = logmessages(again.err);
    // The log must agree with the folder in both directions: a removed file is reported, and a
    // file that was kept is not.
    EXPECT_EQ(std::find(logged.begin(), logged.end(), "removed stale temporary file " + l.name) !=
                  logged.end(),
              l.removed)
        << l.name << again.err;
  }
}

TEST_F(formats, fitsoutputholdstheresults) {
  // Three rows are enough: an ordinary star, one with an id of 19 digits, and one whose name says
  // it lies outside. The extra text column checks that input columns without a role are carried
  // along.
  writefile(inst.dir.path / "in.csv",
            "id;bprp;gabs;prob;name\n7;-0.5;12.5;0.97;a.1\n6917528997577384320;0.25;11.0;0.1;b\n"
            "9;1.4;12;0.9;outside\n");
  runresult csv = run({"-e", "--header", "-g", "5", path("in.csv")});
  runresult fits = run({"-e", "--header", "-g", "5", path("in.csv"), "-o", path("out.fits")});
  ASSERT_EQ(fits.status, 0) << fits.err;
  // No side file or temporary table stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(inst.dir.path))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  // The values of the CSV results, read back as doubles.
  std::vector<double> mass, teff;
  // The walk starts behind the header and takes the last two fields from the right, so it need not
  // know how many input columns come before them. In "7;M;T" b is 3 and a is 1, which gives M and
  // T. It counts on a newline after the last line too.
  size_t start = csv.out.find('\n') + 1;
  while (start < csv.out.size()) {
    size_t end = csv.out.find('\n', start);
    std::string line = csv.out.substr(start, end - start);
    size_t b = line.rfind(';'), a = line.rfind(';', b - 1);
    mass.push_back(std::stod(line.substr(a + 1, b - a - 1)));
    teff.push_back(std::stod(line.substr(b + 1)));
    start = end + 1;
  }
  ASSERT_EQ(mass.size(), 3u);
  // Equal columns would prove little if they were all zero, so one real mass is required.
  EXPECT_NE(mass[0], 0.0);
  auto [m, munit] = fitscolumn(path("out.fits"), "mass");
  auto [t, tunit] = fitscolumn(path("out.fits"), "Teff");
  auto [g, gunit] = fitscolumn(path("out.fits"), "gabs");
  // The doubles are compared exactly: the table has to carry the same numbers as the CSV text,
  // with no rounding of its own.
  EXPECT_EQ(m, mass);
  EXPECT_EQ(t, teff);
  EXPECT_EQ(munit, "solMass");
  EXPECT_EQ(tunit, "K");
  EXPECT_EQ(gunit, "mag");
  EXPECT_EQ(g, (std::vector<double>{12.5, 11.0, 12.0}));

  // A Gaia source_id of 19 digits stays exact: a 64-bit integer column.
  fitsfile* f = nullptr;
  // The column is read directly as 64-bit integers and not through fitscolumn. Doubles of this
  // size lie 1024 apart and the id falls between two of them, so a detour through double would
  // change its last digits.
  int status = 0, type = 0;
  fits_open_diskfile(&f, path("out.fits").c_str(), READONLY, &status);
  fits_movabs_hdu(f, 2, &type, &status);
  long long ids[3] = {};
  long long null = 0;
  int anynull = 0;
  fits_read_col(f, TLONGLONG, 1, 1, 1, 3, &null, ids, &anynull, &status);
  char name[FLEN_VALUE] = {};
  // The fifth column is still the input's own: the results are appended behind the input's
  // columns.
  fits_read_key(f, TSTRING, "TTYPE5", name, nullptr, &status);
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ids[1], 6917528997577384320LL);
  EXPECT_STREQ(name, "name");

  // --csv keeps a .fits name CSV; FITS needs a file and is not binary.
  runresult text = run({"-e", "--header", "-g", "5", "--csv", path("in.csv"), "-o", path("t.fits")});
  EXPECT_EQ(readfile(path("t.fits")), csv.out);
  // A pair of --fits and --bin has a message of its own; once --ecsv or --votable takes part in a
  // clash, the message lists all four options.
  struct { std::vector<std::string> words; const char* message; } refused[] = {
      {{"-e", "--fits"}, "cannot write FITS to stdout"},
      {{"-e", "--fits", "--bin", "-o", path("x")}, "--fits and --bin exclude each other"},
      {{"-e", "--ecsv"}, "cannot write ECSV to stdout"},
      {{"-e", "--votable"}, "cannot write a VOTable to stdout"},
      {{"-e", "--ecsv", "--votable", "-o", path("x")},
       "--fits, --ecsv, --votable and --bin exclude each other"},
      {{"-e", "--fits", "--ecsv", "-o", path("x")},
       "--fits, --ecsv, --votable and --bin exclude each other"},
      {{"-e", "--votable", "--bin", "-o", path("x")},
       "--fits, --ecsv, --votable and --bin exclude each other"},
  };
  for (const auto& c : refused) {
    runresult r = run(c.words);
    // A wrong use of the options ends with 2, while an input that cannot be read ends with 1 in
    // the other tests.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(logmessages(r.err).back(), c.message);
  }
}

TEST_F(formats, votabletabledatareadsastheplainfile) {
  // The table holds what a reader of the XML can trip over: an escaped ampersand, blanks around a
  // number, an empty cell in its short form, two FIELDs on one line, and a second table that must
  // not be read.
  writefile(inst.dir.path / "stars.vot",
            "<?xml version=\"1.0\"?>\n"
            "<VOTABLE version=\"1.4\" xmlns=\"http://www.ivoa.net/xml/VOTable/v1.3\">\n"
            "<RESOURCE><TABLE>\n"
            "<FIELD name=\"id\" datatype=\"char\" arraysize=\"*\"/>\n"
            "<FIELD name=\"bprp\" datatype=\"double\" unit=\"mag\"/>\n"
            "<FIELD name=\"gabs\" datatype=\"double\"/><FIELD name=\"prob\" datatype=\"double\"/>\n"
            "<DATA><TABLEDATA>\n"
            "<TR><TD>a;b &amp; c</TD><TD>-0.5</TD><TD>12.5</TD><TD>0.97</TD></TR>\n"
            "<TR><TD>d</TD><TD> 0.25 </TD><TD>11.0</TD><TD/></TR>\n"
            "</TABLEDATA></DATA></TABLE>\n"
            "<TABLE><FIELD name=\"other\" datatype=\"int\"/><DATA><TABLEDATA><TR><TD>1</TD></TR>"
            "</TABLEDATA></DATA></TABLE>\n"
            "</RESOURCE></VOTABLE>\n");
  writefile(inst.dir.path / "same.csv",
            "id;bprp;gabs;prob\n\"a;b & c\";-0.5;12.5;0.97\nd;0.25;11.0;\n");
  // As with FITS, the names come from the file's FIELDs and no --header is given.
  runresult vot = run({"-e", "-g", "5", path("stars.vot")});
  runresult csv = run({"-e", "-g", "5", "--header", path("same.csv")});
  ASSERT_EQ(vot.status, 0) << vot.err;
  EXPECT_EQ(vot.out, csv.out);
  std::vector<std::string> lines = logmessages(vot.err);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "input is a VOTable (its first table, TABLEDATA)"),
            lines.end());

  // A compressed VOTable reads as the VOTable.
  writefile(inst.dir.path / "packed.vot", readfile(path("stars.vot")));
  // Without -k gzip replaces the file by packed.vot.gz. Two layers then have to be recognised one
  // after the other, first the compression and then the XML inside it.
  ASSERT_EQ(runprogram({"/usr/bin/gzip", "-f", path("packed.vot")}).status, 0);
  runresult packed = run({"-e", "-g", "5", path("packed.vot.gz")});
  EXPECT_EQ(packed.out, csv.out) << packed.err;
}

namespace {

/// Bytes as base64, in lines of 76 characters as writers break them.
std::string base64(const std::string& bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t k = 0; k < bytes.size(); k += 3) {
    // The cast to unsigned char comes before the shift, as a byte of 0x80 or more would otherwise
    // be extended with its sign and spoil the bits above it.
    uint32_t v = static_cast<unsigned char>(bytes[k]) << 16;
    if (k + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[k + 1]) << 8;
    if (k + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[k + 2]);
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    // Missing bytes at the end count as zero bits and their digits become padding: the single byte
    // "a" gives v = 0x610000, digits 24 and 16, and so "YQ==".
    out += k + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
    out += k + 2 < bytes.size() ? digits[v & 63] : '=';
    // The size includes the newlines already added, so a full line takes 77 characters. Digits
    // come in fours and 76 is a multiple of four, so the condition is met at the end of each line.
    if (out.size() % 77 == 76) out += '\n';
  }
  return out;
}

/// `n` bytes of `v`, most significant first.
std::string big(uint64_t v, int n) {
  // The shifts work on the value and not on its bytes in memory, so the result does not depend on
  // the byte order of the machine: big(7, 4) gives 00 00 00 07.
  std::string out;
  for (int k = n - 1; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
  return out;
}
std::string bigdouble(double v) { return big(std::bit_cast<uint64_t>(v), 8); }
std::string bigfloat(float v) { return big(std::bit_cast<uint32_t>(v), 4); }

/// A VOTable of one table in BINARY or BINARY2 (`version`) with the given
/// stream bytes, of the FIELDs every binary test reads.
std::string binaryvotable(int version, const std::string& stream) {
  // The two serialisations differ here in the element's name alone. The null masks of BINARY2 are
  // part of the stream, so the caller has to put them in front of each row.
  std::string element = version == 2 ? "BINARY2" : "BINARY";
  // The FIELDs must keep the order and widths that binaryrow writes, since the stream has no names
  // or separators: a change to one needs the same change to the other.
  return "<?xml version=\"1.0\"?>\n<VOTABLE version=\"1.4\"><RESOURCE><TABLE>\n"
         "<FIELD name=\"source_id\" datatype=\"long\"/>\n"
         "<FIELD name=\"id\" datatype=\"char\" arraysize=\"6\"/>\n"
         "<FIELD name=\"label\" datatype=\"unicodeChar\" arraysize=\"*\"/>\n"
         "<FIELD name=\"bprp\" datatype=\"double\"/><FIELD name=\"gabs\" datatype=\"float\"/>\n"
         "<FIELD name=\"prob\" datatype=\"double\"/>\n"
         "<FIELD name=\"vec\" datatype=\"int\" arraysize=\"2\"/>\n"
         "<FIELD name=\"n\" datatype=\"int\"><VALUES null=\"-99\"/></FIELD>\n"
         "<FIELD name=\"s\" datatype=\"short\"/><FIELD name=\"u\" datatype=\"unsignedByte\"/>\n"
         "<FIELD name=\"ok\" datatype=\"boolean\"/><FIELD name=\"bit\" datatype=\"bit\"/>\n"
         "<DATA><" + element + "><STREAM encoding=\"base64\">\n" + base64(stream) +
         "\n</STREAM></" + element + "></DATA></TABLE></RESOURCE></VOTABLE>\n";
}

/// One row of the binary tables: the cells after the null mask.
std::string binaryrow(uint64_t sourceid, const std::string& id, const std::u16string& label,
                      double bprp, float gabs, double prob, int32_t n, int16_t s, uint8_t u,
                      char ok, uint8_t bit) {
  // The id may have at most six characters and is filled up with zero bytes. The label has no
  // fixed length, so its count comes first, in characters and not bytes: u"x" becomes 00 00 00 01
  // 00 78.
  std::string row = big(sourceid, 8) + id + std::string(6 - id.size(), '\0') + big(label.size(), 4);
  for (char16_t c : label) row += big(c, 2);
  // The 7 and 8 are the two elements of vec. The reader leaves that column out but still has to
  // step over its eight bytes, or the cells behind it would be read from the wrong place.
  row += bigdouble(bprp) + bigfloat(gabs) + bigdouble(prob) + big(7, 4) + big(8, 4) +
         big(static_cast<uint32_t>(n), 4) + big(static_cast<uint16_t>(s), 2) + big(u, 1) + ok +
         static_cast<char>(bit);
  return row;
}

}  // namespace

TEST_F(formats, votablebinarydecodesasitsfieldssay) {
  // The same three rows in either serialisation: a null by the VALUES null,
  // a NaN, a blank boolean; BINARY2 marks the third row's prob and label null
  // in its mask (12 fields: 2 bytes, the first field the top bit).
  std::string rows[] = {
      binaryrow(6917528997577384320ULL, "a;b", u"\u00e9t\u00e9", -0.5, 12.5f, 0.97, 1, -3, 200,
                'T', 0x80),
      binaryrow(2, "c", u"", 0.25, 11.0f, std::nan(""), -99, 7, 0, '?', 0),
      binaryrow(3, "d\"e", u"x", 0.1, 12.3f, 0.5, 3, 0, 1, 'F', 0x08)};
  std::string binary = rows[0] + rows[1] + rows[2];
  // The mask 0x2400 begins with the bits 0010 0100, which mark the third and the sixth field. The
  // bytes of the row still hold "x" and 0.5, so the output shows whether the mask wins over them.
  std::string binary2 = std::string(2, '\0') + rows[0] + std::string(2, '\0') + rows[1] +
                        big(0x2400, 2) + rows[2];  // label (field 3), prob (field 6)
  writefile(inst.dir.path / "b1.vot", binaryvotable(1, binary));
  writefile(inst.dir.path / "b2.vot", binaryvotable(2, binary2));
  // The table as CSV: the long's own digits, the float32 in its shortest
  // digits, the double as the results write numbers, UCS-2 as UTF-8, the
  // array left out, a scalar bit 1 whichever bit of its byte is set.
  const std::string csvheader = "source_id;id;label;bprp;gabs;prob;n;s;u;ok;bit\n"
                                "6917528997577384320;\"a;b\";\xc3\xa9t\xc3\xa9;-0.5;12.5;0.97;1;-3;200;T;1\n"
                                "2;c;;0.25;11;;;7;0;;0\n";
  // The first two rows are the same for both files, so just the third is spelled out: BINARY gives
  // x and 0.5, BINARY2 leaves both cells empty.
  struct { const char* file; const char* logged; std::string same; } cases[] = {
      {"b1.vot", "input is a VOTable (its first table, BINARY) (left out, not one value a row: vec)",
       csvheader + "3;\"d\"\"e\";x;0.1;12.3;0.5;3;0;1;F;1\n"},
      {"b2.vot", "input is a VOTable (its first table, BINARY2) (left out, not one value a row: vec)",
       csvheader + "3;\"d\"\"e\";;0.1;12.3;;3;0;1;F;1\n"},
  };
  for (const auto& c : cases) {
    writefile(inst.dir.path / "same.csv", c.same);
    runresult csv = run({"-e", "-g", "5", "--header", path("same.csv")});
    ASSERT_EQ(csv.status, 0) << csv.err;
    runresult r = run({"-e", "-g", "5", path(c.file)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, csv.out) << c.file;
    std::vector<std::string> lines = logmessages(r.err);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end()) << r.err;
  }
}

TEST_F(formats, votablebinarythatdoesnotreadisrefused) {
  // One good row is the starting point, and most cases spoil a single thing in it, so that the
  // message can be traced to that change.
  std::string row = binaryrow(1, "a", u"", -0.5, 12.5f, 0.97, 1, 0, 0, 'T', 0);
  std::string whole = binaryvotable(1, row);
  // The pattern must occur in the text: when find does not meet it, replace throws, and a misspelt
  // pattern fails the test instead of leaving the table intact.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // Three bytes cut from the row take away its last three cells, u, ok and bit. In the next case
  // the count 0x7FFFFFFF has no characters behind it, so the claim itself must be refused.
  struct { std::string text; std::string message; } cases[] = {
      // A row cut short at the end of its stream.
      {binaryvotable(1, row.substr(0, row.size() - 3)), "the STREAM ends inside row 1"},
      // A variable array that claims more than a row may hold.
      {binaryvotable(1, big(1, 8) + "abcdef" + big(0x7FFFFFFF, 4)),
       "the FIELD label claims 2147483647 elements in row 1, more than a row may hold"},
      {replaced(whole, "encoding=\"base64\"", "href=\"http://example.org/data.bin\""),
       "a STREAM that refers to another file, which is not read: give the table's data inline"},
      {replaced(whole, "encoding=\"base64\"", "encoding=\"gzip\""),
       "a STREAM in the encoding gzip, which is not read (base64 is)"},
      {replaced(whole, "datatype=\"short\"", "datatype=\"quad\""),
       "the FIELD s has the datatype quad, which a binary stream cannot hold"},
      {replaced(whole, "arraysize=\"6\"", "arraysize=\"six\""),
       "the FIELD id has the arraysize six, which does not read"},
      {replaced(whole, "<STREAM encoding=\"base64\">\n", "<STREAM encoding=\"base64\">\n!"),
       "the STREAM holds a character that is not base64"},
      {"<?xml version=\"1.0\"?><VOTABLE><RESOURCE><TABLE><FIELD name=\"bprp\" "
       "datatype=\"double\"/><DATA><FITS><STREAM encoding=\"base64\">AAAA</STREAM>"
       "</FITS></DATA></TABLE></RESOURCE></VOTABLE>\n",
       "a VOTable in FITS serialisation, which is not read: give its FITS file, or write it as BINARY2"},
  };
  for (const auto& c : cases) {
    writefile(inst.dir.path / "bad.vot", c.text);
    runresult r = run({"-e", "-g", "5", path("bad.vot"), "-o", path("out.csv")});
    EXPECT_EQ(r.status, 1) << c.message;
    std::string last = logmessages(r.err).back();
    // Searching backwards from position 0 can match just at the start, so this asks whether the
    // message begins with the text; what follows it is left open.
    EXPECT_EQ(last.rfind("cannot read the VOTable " + path("bad.vot") + ": " + c.message, 0), 0u)
        << last;
  }
}

TEST_F(formats, compressedfitsreadsasthetable) {
  writefits(path("stars.fits"), 1);
  runresult plain = run({"-e", "-g", "5", path("stars.fits")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Both tools work on the same table, so the original is kept for the second one and for the name
  // each adds its suffix to.
  ASSERT_EQ(runprogram({"/usr/bin/gzip", "-k", "-f", path("stars.fits")}).status, 0);
  ASSERT_EQ(runprogram({"/usr/bin/bzip2", "-k", "-f", path("stars.fits")}).status, 0);
  struct { const char* file; const char* kind; } cases[] = {{"stars.fits.gz", "gzip"},
                                                           {"stars.fits.bz2", "bzip2"}};
  for (const auto& c : cases) {
    runresult r = run({"-e", "-g", "5", path(c.file)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out) << c.file;
    std::vector<std::string> lines = logmessages(r.err);
    std::string logged = std::string("input is a ") + c.kind +
                         "-compressed FITS table: extension 1, 3 rows, 5 columns (left out, not "
                         "one value a row: flags)";
    EXPECT_NE(std::find(lines.begin(), lines.end(), logged), lines.end()) << r.err;
  }
}

TEST_F(formats, ecsvsplitsatthedelimiteritsheadernames) {
  const std::string header =
      "# %ECSV 1.0\n# ---\n# datatype:\n# - {name: id, datatype: string}\n"
      "# - {name: bprp, unit: mag, datatype: float64}\n# - {name: gabs, datatype: float64}\n"
      "# - {name: prob, datatype: float64}\n";
  // The empty probability is written as a pair of quotes because a table split at blanks needs a
  // visible mark for an empty cell. The reference uses the same spelling, so the outputs differ in
  // the separator alone.
  writefile(inst.dir.path / "same.csv", "id;bprp;gabs;prob\n\"a b\";-0.5;12.5;0.97\nc;0.25;11.0;\"\"\n");
  runresult csv = run({"-e", "-g", "5", "--header", path("same.csv")});
  ASSERT_EQ(csv.status, 0) << csv.err;
  // Exchanging all semicolons turns the reference output into the expected one. That works because
  // no cell of this table contains a semicolon.
  auto split = [](std::string text, char to) {
    for (char& c : text)
      if (c == ';') c = to;
    return text;
  };
  // The first header names no delimiter and the second names a comma, so the pair covers both the
  // default and the stated one.
  struct { std::string text; char delimiter; } cases[] = {
      // ECSV's own default: a blank.
      {header + "# schema: astropy-2.0\nid bprp gabs prob\n\"a b\" -0.5 12.5 0.97\nc 0.25 11.0 \"\"\n",
       ' '},
      {header + "# delimiter: ','\nid,bprp,gabs,prob\n\"a b\",-0.5,12.5,0.97\nc,0.25,11.0,\"\"\n", ','},
  };
  for (const auto& c : cases) {
    writefile(inst.dir.path / "in.ecsv", c.text);
    runresult r = run({"-e", "-g", "5", "--header", path("in.ecsv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, split(csv.out, c.delimiter));
    std::vector<std::string> lines = logmessages(r.err);
    std::string logged = std::string("input is ECSV: its fields split at \"") + c.delimiter +
                         "\" as its header says";
    EXPECT_NE(std::find(lines.begin(), lines.end(), logged), lines.end()) << r.err;
  }
  // A separator of the user's own holds.
  writefile(inst.dir.path / "in.ecsv",
            "# %ECSV 1.0\n# ---\nid : bprp : gabs : prob\n\"a b\" : -0.5 : 12.5 : 0.97\nc : 0.25 : "
            "11.0 : \"\"\n");
  // The header names no delimiter, so the blank would apply without the option. The given
  // separator has three characters, and the output has to be joined with it as well.
  runresult own = run({"-e", "-g", "5", "--header", "--separator", " : ", path("in.ecsv")});
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out.substr(0, own.out.find('\n')), "id : bprp : gabs : prob : mass : Teff");
}
