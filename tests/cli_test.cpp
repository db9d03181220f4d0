// The real executable on a private installation with hand-made grid files:
// help, usage errors, start checks, command-line runs and their outputs.
#include <gtest/gtest.h>

#include "base/datafolder.hpp"
#include "base/datafolder.hpp"
#include "base/numbers.hpp"
#include "base/version.hpp"
#include "cli/commandline.hpp"
#include "testutil.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace albimass::testkit;

namespace {

const std::string samplecsv =
    "bprp;gabs;prob;id\n"
    "-0.5;12.5;0.97;a.1\n"
    "0.25;11.0;0.1;b\n"
    "1.4;12;0.9;outside\n";

// GoogleTest builds a new fixture for each test, so a test may delete, rename or overwrite
// anything in its installation without disturbing the others. Helper paths all lie under
// `inst.dir.path`.
struct cli : ::testing::Test {
  installation inst;
  void SetUp() override { makeinstall(inst); }
  // Callers pass only the arguments, since the executable's path is put in front here.
  // `BROWSER=true` names the command `true`, so a program that honours the variable starts no real
  // browser.
  runresult run(std::vector<std::string> words, const std::string& input = {}) {
    words.insert(words.begin(), inst.exe.string());
    return runprogram(words, input, {"BROWSER=true"});
  }
  // Joins without checking or normalising: the name need not exist yet, and a form such as
  // `sub/../in.csv` reaches the program as written.
  std::string path(const std::string& name) { return (inst.dir.path / name).string(); }
  /// Runs `albimass -e` on 200,000 rows into the shell command `reader`
  /// through a pipe; its exit status and its log lines.
  std::pair<int, std::vector<std::string>> runintopipe(const std::string& reader) {
    // The rows come to about 4.3 MB, far more than a pipe holds, so the program still has output
    // to write when the reader goes away.
    std::string text = "bprp;gabs;prob;id\n";
    for (int k = 0; k < 200000; ++k) text += "-0.5;12.5;0.97;" + std::to_string(k) + "\n";
    writefile(inst.dir.path / "big.csv", text);
    // The paths go into the shell command unquoted, so they must hold no blanks or shell
    // characters.
    std::string command = inst.exe.string() + " -e --header -g 5 " + path("big.csv") + " -l " +
                          path("log") + " | " + reader;
    // Without `pipefail` bash would return the status of `reader` alone, and a failure of the
    // program on the left of the pipe would go unseen.
    runresult r = runprogram({"/bin/bash", "-c", "set -o pipefail; " + command});
    // Bash waits for the whole pipeline, so the log is complete when it is read. The log goes to a
    // file because standard output is the pipe under test.
    return {r.status, logmessages(readfile(inst.dir.path / "log"))};
  }
};

}  // namespace

TEST_F(cli, help) {
  runresult r = run({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("usage: albimass [-h] [--header] [--bprp BPRP]")) << r.out;
  // The text is matched with its blanks and line end, so a change in column width or wrapping
  // fails here too.
  EXPECT_NE(r.out.find("  -g GRID, --grid GRID  grid index size\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(cli, version) {
  // The build's version, as the option parser's version action prints it:
  // the program's name, a blank, the version; nothing is logged or opened.
  runresult r = run({"--version", "-l", (inst.dir.path / "nolog" / "log").string()});
  // The test makes no directory `nolog`, so a plain attempt to open the log there would fail; the
  // checks below expect neither an error status nor a message.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "albimass " + std::string(albimass::albimassversion) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(albimass::albimassversion.empty());
  // Only digits and dots are accepted: a version with a suffix such as `-rc1` would fail.
  EXPECT_EQ(albimass::albimassversion.find_first_not_of("0123456789."), std::string::npos);
}

// A plain `TEST`, as it needs no installation: it compares the built page with the option table
// linked into this test, so an option added to the table but absent from the page is caught.
TEST(manpage, listseveryoptionandtheversion) {
  namespace fs = std::filesystem;
  // Written at build time from the program's --help and --version.
  fs::path page = fs::path(ALBIMASS_BUILD) / "albimass.1";
  // The page is an optional product of the build, so its absence skips the test instead of failing
  // it.
  if (!fs::exists(page)) GTEST_SKIP() << "no manual page in the build (needs python3)";
  std::string text = readfile(page);
  EXPECT_TRUE(text.starts_with(".TH ALBIMASS 1 \"\" \"albimass " +
                               std::string(albimass::albimassversion) + "\""))
      << text.substr(0, 80);
  // The page writes each `-` as `\-`, so `max-bprp` has to be looked up as `max\-bprp`. No other
  // character is changed.
  auto roff = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
  };
  for (const albimass::optionspec& row : albimass::optiontable()) {
    // The table's long names carry no leading dashes, so they are added here in escaped form:
    // `grid` with the metavar `GRID` becomes `\-\-grid GRID`. The metavar itself is compared
    // unescaped.
    std::string form = "\\-\\-" + roff(row.longname);
    if (!row.metavar.empty()) form += " " + row.metavar;
    EXPECT_NE(text.find(form), std::string::npos) << row.longname;
    // The help must stand in the page as one unbroken string; a line break put inside it would
    // make the search fail.
    EXPECT_NE(text.find(roff(row.help)), std::string::npos) << row.help;
  }
  EXPECT_NE(text.find(".SH \"EXIT STATUS\""), std::string::npos);
  EXPECT_NE(text.find("XDG_CACHE_HOME"), std::string::npos);
}

TEST_F(cli, usageerrors) {
  // A null `error` leaves the wording unchecked and tests only the status and the usage text.
  // 4294967297 is 2^32 + 1, which would wrap to a valid 1 in 32 bits, so it must be refused before
  // any narrowing. The `=` form keeps `-inf` attached to its option, where its dash cannot be read
  // as the start of another one.
  struct { std::vector<std::string> words; const char* error; } cases[] = {
      {{"--max", "1"}, "albimass: error: ambiguous option: --max could match --max-bprp, --max-gabs\n"},
      {{"--grid", "abc"}, "albimass: error: argument -g/--grid: invalid int value: 'abc'\n"},
      {{"a.csv", "b.csv"}, nullptr},
      {{"missing.csv"}, nullptr},
      {{"--nosuch"}, "albimass: error: unrecognized arguments: --nosuch\n"},
      {{"--grid", "4294967297"},
       "albimass: error: argument -g/--grid: value out of range: '4294967297' (at most 10000)\n"},
      {{"--tcpport", "70000"}, "albimass: error: argument --tcpport: value out of range: '70000'\n"},
      {{"--tcpport", "+-1"}, "albimass: error: argument --tcpport: invalid int value: '+-1'\n"},
      {{"-g", "10001"},
       "albimass: error: argument -g/--grid: value out of range: '10001' (at most 10000)\n"},
      {{"--max-bprp", "nan"}, "albimass: error: argument --max-bprp: not a finite number: 'nan'\n"},
      {{"--min-gabs=-inf"}, "albimass: error: argument --min-gabs: not a finite number: '-inf'\n"},
      {{"--min-bprp", "infinity"},
       "albimass: error: argument --min-bprp: not a finite number: 'infinity'\n"},
  };
  for (const auto& c : cases) {
    runresult r = run(c.words);
    EXPECT_EQ(r.status, 2) << c.words[0];
    // Usage comes first and the error last on standard error; the text between them is not
    // compared, so the usage may grow without touching this table.
    EXPECT_TRUE(r.err.starts_with("usage: albimass [-h]")) << r.err;
    if (c.error) {
      EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
    }
    // Nothing may reach standard output, where a program reading the results would take it for
    // data.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(cli, startchecks) {
  std::filesystem::path file = inst.dir.path / "plain";
  writefile(file, "");
  struct { std::vector<std::string> words; const char* message; } cases[] = {
      {{"-e", "-d", file.string()}, "wrong data directory option"},
      {{"-e", "-d", path("nowhere")}, "wrong data directory option"},
      {{"-e", "--bin"}, "cannot write binary to stdout"},
      {{"-e", "--bin", "-o", ""}, "cannot write binary to stdout"},
      {{"-e", "-g", "0"}, "grid size must be at least 1"},
      {{"-e", "--separator="}, "separator must not be empty"},
      // One of each kind the run refuses (tests/run_test.cpp has them all).
      {{"-e", "--separator", "."}, "separator must not contain \".\""},
  };
  for (const auto& c : cases) {
    runresult r = run(c.words);
    EXPECT_EQ(r.status, 2);  // a usage error
    std::vector<std::string> lines = logmessages(r.err);
    // The reason first, and again after the help, where the eye ends.
    ASSERT_EQ(lines.size(), 6u) << r.err;
    EXPECT_EQ(lines[1], "input is <stdin>");
    EXPECT_EQ(lines[3], "error is <stderr>");
    EXPECT_EQ(lines[4], c.message);
    EXPECT_EQ(lines[5], c.message);
    EXPECT_TRUE(r.out.starts_with("usage: albimass")) << r.out;
  }
  std::filesystem::remove_all(inst.data / "DB");
  runresult r = run({"-e"});
  EXPECT_EQ(logmessages(r.err).back(), "missing directory for DA and/or DB");
  r = run({"-e", "-d", path("nowhere")});
  EXPECT_EQ(logmessages(r.err).back(), "wrong data directory option");
}

TEST_F(cli, startlines) {
  writefile(inst.dir.path / "in.csv", samplecsv);
  runresult r = run({"-e", "--header", "-g", "5", path("in.csv"), "-o", path("out.csv"),
                     "-l", path("log")});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = logmessages(readfile(inst.dir.path / "log"));
  // The four start lines must be followed by at least one more, so a run that stopped right after
  // them would not pass.
  ASSERT_GE(lines.size(), 5u);
  // The command line is logged with single blanks between the words and no quotes, in the order
  // they were given.
  EXPECT_EQ(lines[0], "starting " + inst.exe.string() + " -e --header -g 5 " + path("in.csv") +
                          " -o " + path("out.csv") + " -l " + path("log"));
  EXPECT_EQ(lines[1], "input is " + path("in.csv"));
  EXPECT_EQ(lines[2], "output is " + path("out.csv"));
  EXPECT_EQ(lines[3], "error is " + path("log"));
  // A second run appends to the same log.
  run({"-e", "--header", "-g", "5", path("in.csv"), "-o", path("out.csv"), "-l", path("log")});
  // Twice the count holds only if the second run keeps the old lines and logs as many itself. The
  // count is compared, not the text, as times may differ.
  EXPECT_EQ(logmessages(readfile(inst.dir.path / "log")).size(), 2 * lines.size());
}

TEST_F(cli, results) {
  writefile(inst.dir.path / "in.csv", samplecsv);
  runresult r = run({"-e", "--header", "-g", "5", path("in.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Input fields are copied as they stand (`12` does not become `12.0`) and the two results are
  // appended. The star outside the grids is still written, with `0.0;0.0`; it is not dropped.
  EXPECT_EQ(r.out,
            "bprp;gabs;prob;id;mass;Teff\n"
            "-0.5;12.5;0.97;a.1;0.51;10250.0\n"
            "0.25;11.0;0.1;b;1.025;20100.0\n"
            "1.4;12;0.9;outside;0.0;0.0\n");
  // The same from standard input, with the log line that says so.
  r = run({"-e", "--header", "-g", "5"}, samplecsv);
  // The first 27 characters are the header without its line end: 17 for the input's columns and 10
  // for `;mass;Teff`.
  EXPECT_EQ(r.out.substr(0, 27), "bprp;gabs;prob;id;mass;Teff");
  std::vector<std::string> lines = logmessages(r.err);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "input from standard input"), lines.end());
}

// --figure writes both diagrams with no display, beside the same results.
TEST_F(cli, figureswithoutadisplay) {
  writefile(inst.dir.path / "in.csv", samplecsv);
  runresult plain = run({"-e", "--header", "-g", "5", path("in.csv")});
  struct { const char* name; std::string_view magic; } cases[] = {
      {"fig.png", "\x89PNG\r\n\x1a\n"}, {"fig.PDF", "%PDF-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runresult r = runprogram({inst.exe.string(), "-e", "--header", "-g", "5", "--figure", path(c.name),
                              path("in.csv")},
                             {}, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    std::vector<std::string> lines = logmessages(r.err);
    std::filesystem::path named(c.name);
    for (const char* cls : {"DA", "DB"}) {
      std::string file = path(named.stem().string() + "-" + cls + named.extension().string());
      std::string line = std::string("diagram ") + cls + " saved to " + file;
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << r.err;
      std::string bytes = readfile(file);
      EXPECT_GT(bytes.size(), 1000u);
      EXPECT_TRUE(bytes.starts_with(c.magic)) << file;
    }
  }
  runresult refused = run({"-e", "--header", "-g", "5", "--figure", path("fig.svg"), path("in.csv")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(refused.err.ends_with("albimass: error: argument --figure: a figure is saved as .png or .pdf: " +
                                    path("fig.svg") + "\n")) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(path("fig-DA.svg")));
}

// The input has no probability column at all, which `--no-prob` must accept.
TEST_F(cli, noprobtabsanddecimalcomma) {
  writefile(inst.dir.path / "in.csv", "bprp\tgabs\tid\n-0,5\t12,5\ta.1\n0,25\t11,0\tb\n");
  runresult r = run({"-e", "--header", "-g", "5", "--no-prob", "--separator", "\\t",
                     "--decimal", ",", path("in.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each value is the mean of the two classes and each error is half their difference over the
  // high-probability class's value. For the first row `results` shows 0.51 and the mean is 0.76,
  // so the error is 0.25 / 0.51 = 0.4902; for Teff it is 5000 / 10250 = 0.4878. The decimal mark
  // is replaced throughout the row, so even the id `a.1` comes out as `a,1`.
  EXPECT_EQ(r.out,
            "bprp\tgabs\tid\tmass\tTeff\tmasserr\tTefferr\n"
            "-0,5\t12,5\ta,1\t0,76\t15250,0\t0,49019607843137253\t0,4878048780487805\n"
            "0,25\t11,0\tb\t0,7749999999999999\t15100,0\t0,47619047619047605\t0,49504950495049505\n");
}

// "\t" stands for a tab wherever it appears in the separator, not only as
// the whole of it.
TEST_F(cli, tabsinsidetheseparator) {
  writefile(inst.dir.path / "in.csv", "bprp\t|gabs\t|id\n-0.5\t|12.5\t|a\n");
  // The first spelling is a backslash and a `t`, as a shell passes them on; the second holds a
  // real tab. Both must give the same output.
  for (const char* separator : {"\\t|", "\t|"}) {
    runresult r = run({"-e", "--header", "-g", "5", "--no-prob", "--separator", separator,
                       path("in.csv")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "bprp\t|gabs\t|id\t|mass\t|Teff\t|masserr\t|Tefferr\n"
              "-0.5\t|12.5\t|a\t|0.76\t|15250.0\t|0.49019607843137253\t|0.4878048780487805\n")
        << separator;
  }
}

// Values whose nearest float lies above them: a conversion toward zero would
// write the float below.
TEST_F(cli, binaryroundstonearest) {
  // Mass 0.52502 is 1.05004 / 2, and its fraction scaled by 2^23 is 419765.94. Rounding to nearest
  // gives 419766, or 0x0667b6, the last three bytes of the expected mass; cutting it off would end
  // in b5. Teff behaves alike: 2218393.6 becomes 0x21d99a.
  writefile(inst.dir.path / "in.csv", "bprp;gabs;prob\n0.251;13.584;0.9\n");
  runresult r = run({"-e", "--header", "-g", "5", "--bin", "-o", path("out.bin"), path("in.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  // mass 0.52502, Teff 10358.4 in the CSV output
  EXPECT_EQ(readfile(inst.dir.path / "out.bin"), std::string("\x3f\x06\x67\xb6\x46\x21\xd9\x9a", 8));
}

TEST_F(cli, binary) {
  writefile(inst.dir.path / "in.csv", samplecsv);
  // The later of `--csv` and `--bin` wins; the second run gives them in the other order and
  // expects text.
  runresult r = run({"-e", "--header", "-g", "5", "--csv", "--bin", "-o", path("out.bin"),
                     path("in.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each row is two big-endian 32-bit floats, mass then Teff, with no header and no input columns:
  // 3 rows of 8 bytes make 24. The star outside the grids keeps its place as eight zero bytes, so
  // rows still match the input by position. The explicit length is needed because the literal
  // contains zero bytes.
  EXPECT_EQ(readfile(inst.dir.path / "out.bin"),
            std::string("\x3f\x02\x8f\x5c\x46\x20\x28\x00"
                        "\x3f\x83\x33\x33\x46\x9d\x08\x00"
                        "\x00\x00\x00\x00\x00\x00\x00\x00", 24));
  // No `-o` here: text may go to standard output, where binary is refused.
  r = run({"-e", "--header", "-g", "5", "--bin", "--csv", path("in.csv")});
  EXPECT_EQ(r.out.substr(0, 4), "bprp");
}

TEST_F(cli, badinput) {
  writefile(inst.dir.path / "in.csv", samplecsv + "0.1;x;1;c\n");
  runresult r = run({"-e", "--header", "-g", "5", path("in.csv"), "-o", path("out.csv")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(logmessages(r.err).back(), "input line 5: gabs field 'x' is not a number (column 1); "
                                       "is this the gabs column? name it with --gabs");
  // Everything before the bad line is kept.
  EXPECT_EQ(readfile(inst.dir.path / "out.csv").substr(0, 28), "bprp;gabs;prob;id;mass;Teff\n");
  // The row just before the bad one must have reached the file, so buffered output has to be
  // written out before the run fails.
  EXPECT_NE(readfile(inst.dir.path / "out.csv").find("outside;0.0;0.0\n"), std::string::npos);

  writefile(inst.dir.path / "in.csv", "bprp;x;prob\n1;2;3\n");
  r = run({"-e", "--header", "-g", "5", path("in.csv"), "-o", path("out.csv")});
  EXPECT_EQ(r.status, 1);  // a failed run is not reported as success
  std::vector<std::string> lines = logmessages(r.err);
  ASSERT_GE(lines.size(), 2u);
  // The missing column is named first, followed by how the header was split, which lets a user
  // spot a wrong separator.
  EXPECT_EQ(lines[lines.size() - 2], "gabs : no such column");
  EXPECT_EQ(lines.back(), "the header line split at ';' into 3 fields: 'bprp', 'x', 'prob'");
  // The first run left results in this file. It must now be empty: neither old rows nor a header
  // may remain after a run that could not start on its data.
  EXPECT_EQ(readfile(inst.dir.path / "out.csv"), "");
}

TEST_F(cli, afamilyisonlyaknownoneandonlywithexec) {
  writefile(inst.dir.path / "in.csv", samplecsv);
  // No models folder: no family but the shipped curves, and no folder made.
  runresult unknown = run({"-e", "--header", "-g", "5", "--family", "nosuch", path("in.csv")});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("unknown family nosuch"), std::string::npos) << unknown.err;
  EXPECT_EQ(unknown.out, "");
  EXPECT_FALSE(std::filesystem::exists(inst.data / "families"));
  // The web tool's start page chooses the family: refused with the help.
  runresult web = run({"--family", "nosuch"});
  EXPECT_EQ(web.status, 2);
  EXPECT_NE(web.err.find("--family is for -e"), std::string::npos) << web.err;
}

TEST_F(cli, otherdatadirectory) {
  std::filesystem::create_directory(inst.dir.path / "other");
  std::filesystem::rename(inst.data / "DA.grid", inst.dir.path / "other" / "DA.grid");
  std::filesystem::rename(inst.data / "DB.grid", inst.dir.path / "other" / "DB.grid");
  std::filesystem::rename(inst.data / "grids.curves", inst.dir.path / "other" / "grids.curves");
  writefile(inst.dir.path / "in.csv", samplecsv);
  runresult r = run({"-e", "--header", "-g", "5", "-d", path("other"), path("in.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("a.1;0.51;10250.0"), std::string::npos);
}

TEST_F(cli, brokenpipe) {
  // `head` leaves after 100 bytes, a few rows into the output.
  auto [status, lines] = runintopipe("head -c 100 > /dev/null");
  // With `pipefail` in force, 0 also means that the program itself ended normally: a reader that
  // goes away is no failure, and the signal of a broken pipe must not kill the run.
  EXPECT_EQ(status, 0);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "exiting with Broken Pipe"), lines.end());
}

TEST_F(cli, outputisinput) {
  std::filesystem::create_directory(inst.dir.path / "sub");
  // A symbolic link can be made before its target exists, but a hard link cannot, so `in.csv` is
  // written between the two.
  std::filesystem::create_symlink(path("in.csv"), path("link.csv"));
  writefile(inst.dir.path / "in.csv", samplecsv);
  std::filesystem::create_hard_link(path("in.csv"), path("hard.csv"));
  // Relative to the test's own working directory, which the started program inherits.
  std::string relative = std::filesystem::relative(path("in.csv"), std::filesystem::current_path());
  const std::vector<std::string> outputs = {path("in.csv"), path("sub/../in.csv"), path("link.csv"),
                                            path("hard.csv"), relative};
  for (const std::string& output : outputs) {
    runresult r = run({"-e", "--header", "-g", "5", path("in.csv"), "-o", output});
    EXPECT_EQ(r.status, 2) << output;
    EXPECT_EQ(logmessages(r.err).back(), "output file is the input file") << output;
    // The refusal must come before the output is opened for writing, as truncating it would
    // already have emptied the input.
    EXPECT_EQ(readfile(inst.dir.path / "in.csv"), samplecsv) << output;
  }
  // From standard input too, when that is the file.
  runresult r = runprogram({"/bin/sh", "-c", inst.exe.string() + " -e --header -g 5 -o " +
                                                 path("link.csv") + " < " + path("in.csv")},
                           {}, {"BROWSER=true"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(readfile(inst.dir.path / "in.csv"), samplecsv);
  // Another file, even one with the same contents, is written as before.
  writefile(inst.dir.path / "copy.csv", samplecsv);
  // Files are told apart by identity and not by content: `copy.csv` holds the same bytes but is a
  // valid output.
  r = run({"-e", "--header", "-g", "5", path("in.csv"), "-o", path("copy.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(readfile(inst.dir.path / "copy.csv").find("a.1;0.51;10250.0"), std::string::npos);
}

TEST_F(cli, outputrunsintoinput) {
  // Standard output or the log on the input, and the log on the output,
  // by every way a shell opens them; refused before anything is written.
  // Each run is bounded in time and in the bytes it may write.
  std::string text = "bprp;gabs;prob;id\n";
  // About 1.25 MB of rows. Output appended to the file being read could feed the run with its own
  // results, hence the limits on each command below.
  for (int k = 0; k < 60000; ++k) text += "-0.5;12.5;0.97;" + std::to_string(k) + "\n";
  ASSERT_GT(text.size(), 1u << 20);
  const std::string in = path("in.csv"), out = path("out.csv"), hard = path("hard.csv"),
                    link = path("link.csv");
  const std::string exe = inst.exe.string() + " -e --header -g 5 ";
  const std::string input = "output file is the input file";
  const std::string login = "log file is the input file";
  const std::string logout = "log file is the output file";
  struct row {
    std::string command;
    std::string message;
  };
  // The shell opens the input with `>>` or `1<>` because neither truncates; a plain `>` would
  // empty it before the program starts. A plain `>` appears only on `out.csv`. The rows cover the
  // output on the input, then the log on the input, then the log on the output.
  const row rows[] = {
      {exe + in + " >> " + in, input},
      {exe + in + " 1<> " + in, input},
      {exe + in + " >> " + hard, input},
      {exe + in + " >> " + link, input},
      {exe + "< " + in + " >> " + in, input},
      {exe + "- < " + in + " 1<> " + hard, input},
      {exe + in + " -o /dev/stdout >> " + in, input},
      {exe + in + " -g 0 >> " + in, input},  // a failed start check would print the help
      {exe + in + " --separator= 1<> " + in, input},
      {exe + in + " -o /dev/stdin < " + in, input},
      {exe + in + " -l " + in + " -o " + out, login},
      {exe + in + " -l " + hard + " > " + out, login},
      {exe + in + " -l /dev/stdin -o " + out + " < " + in, login},
      {exe + in + " -o " + out + " 2>> " + in, login},
      {exe + "< " + in + " -o " + out + " 2>> " + link, login},
      {exe + in + " -l " + out + " -o " + out, logout},
      {exe + in + " -l " + out + " >> " + out, logout},
      {exe + in + " -l /dev/stdout >> " + out, logout},
      {exe + in + " -o " + out + " 2>> " + out, logout},
      {exe + in + " > " + out + " 2>&1", logout},
  };
  for (const row& r : rows) {
    // Everything is rebuilt for each command, so damage done by one cannot spill into the next.
    // The links are removed first because creating one over an existing name fails, and the new
    // hard link is sure to share the file just written.
    writefile(inst.dir.path / "in.csv", text);
    std::filesystem::remove(out);
    std::filesystem::remove(hard);
    std::filesystem::remove(link);
    std::filesystem::create_hard_link(in, hard);
    std::filesystem::create_symlink(in, link);
    // Bash counts `ulimit -f` in units of 1024 bytes, so 8192 allows 8 MiB. `exec` makes the
    // status that of `timeout`, which passes on the program's own, or 124 when time runs out, and
    // so fails the check for 2.
    runresult run = runprogram(
        {"/bin/bash", "-c", "ulimit -f 8192; exec timeout 20 " + r.command}, {}, {"BROWSER=true"});
    EXPECT_EQ(run.status, 2) << r.command << "\n" << run.err;
    // Compared inside `EXPECT_TRUE` so that a failure does not print both megabyte-long texts.
    EXPECT_TRUE(readfile(inst.dir.path / "in.csv") == text) << r.command;
    std::string written = std::filesystem::exists(out) ? readfile(out) : "";
    EXPECT_EQ(written.find(";mass;Teff"), std::string::npos) << r.command;
    // The refusal is told where that writes into neither file.
    std::string told = run.err + written;
    // When standard error is itself the input, as in the `2>>` rows with `login`, the refusal has
    // nowhere to go and only the status and the untouched input are checked. When it is the output
    // file, the message is looked for there, hence `told` joins both.
    if (r.message != login || r.command.find(" 2>> ") == std::string::npos) {
      EXPECT_NE(told.find(" " + r.message + "\n"), std::string::npos) << r.command << "\n" << told;
    }
  }
  // Other files, the log on standard error, and a log beside the output run.
  writefile(inst.dir.path / "in.csv", text);
  for (const std::string& command :
       {exe + in + " >> " + out, exe + in + " -o " + out + " -l " + path("log"),
        exe + "< " + in + " > " + out + " 2> " + path("log")}) {
    std::filesystem::remove(out);
    runresult run = runprogram({"/bin/bash", "-c", "ulimit -f 8192; exec timeout 20 " + command});
    EXPECT_EQ(run.status, 0) << command << run.err;
    // The last row of the input, so the whole file was processed and not just its beginning.
    EXPECT_NE(readfile(out).find("-0.5;12.5;0.97;59999;0.51;10250.0\n"), std::string::npos);
  }
}

TEST_F(cli, usertextinthelogisescaped) {
  // File names that would forge a line, move the cursor or turn the text
  // around on a terminal or viewer, on the command line, as the input, the
  // output and the log; the log shows them escaped, one line each.
  struct row {
    // `name` holds the raw bytes used on disk, `shown` the form expected in the log.
    std::string name, shown;
  };
  const row rows[] = {
      {"a\x1b]0;pwned\x07.csv", "a\\x1b]0;pwned\\x07.csv"},
      {"b\n2026-01-01 00:00:00.000000 forged.csv", "b\\n2026-01-01 00:00:00.000000 forged.csv"},
      {"c\r\x1b[2K.csv", "c\\r\\x1b[2K.csv"},
      {"d\xc2\x9b" "31m.csv", "d\\u009b31m.csv"},
      {"e\x9b" "31m.csv", "e\\x9b31m.csv"},
      {"f\xc2\x85.csv", "f\\u0085.csv"},
      {"g\u202egnp.csv", "g\\u202egnp.csv"},
      {"h\u2066x\u2069.csv", "h\\u2066x\\u2069.csv"},
      {"\u00e9t\u00e9.csv", "\u00e9t\u00e9.csv"},
  };
  for (const row& r : rows) {
    writefile(inst.dir.path / r.name, samplecsv);
    // The prefixes `o` and `l` keep the three files apart. `this->run` is needed because the local
    // result hides the fixture's method of the same name.
    runresult run = this->run({"-e", "--header", "-g", "5", path(r.name), "-o", path("o" + r.name),
                               "-l", path("l" + r.name)});
    EXPECT_EQ(run.status, 0) << r.shown << run.err;
    std::string log = readfile(inst.dir.path / ("l" + r.name));
    std::vector<std::string> lines = logmessages(log);
    ASSERT_GE(lines.size(), 4u) << r.shown;
    EXPECT_EQ(lines[1], "input is " + path(r.shown)) << r.shown;
    EXPECT_EQ(lines[2], "output is " + path("o" + r.shown)) << r.shown;
    EXPECT_EQ(lines[3], "error is " + path("l" + r.shown)) << r.shown;
    EXPECT_NE(lines[0].find(" " + path(r.shown) + " -o "), std::string::npos) << lines[0];
    size_t count = 0;
    for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at) ++count;
    // A line end from a file name that got through would add a line, so the raw count of line ends
    // must equal the number of messages.
    EXPECT_EQ(count, lines.size()) << r.shown;
    // The bytes are read as unsigned, as those above 0x7f could be negative in a plain `char` and
    // fail the comparison even for a legitimate accented letter.
    for (unsigned char c : log) EXPECT_TRUE((c >= 0x20 && c != 0x7f && c != 0x9b) || c == '\n');
    EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos);
    // U+202E is e2 80 ae in UTF-8, none of which the byte check above rejects, so it needs a
    // search of its own.
    EXPECT_EQ(log.find("\u202e"), std::string::npos);
  }
}

TEST_F(cli, onlyorphansofthisprogramareremoved) {
  namespace fs = std::filesystem;
  // A process that has ended, and one that runs (a slow upload's server).
  pid_t gone = ::fork();
  // `_exit` ends the child at once, without running the test program's exit handlers or flushing
  // its buffers a second time. Once the parent has waited for it, its number belongs to no running
  // process.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // Must stay alive until the program has run, or its file in `kept` would count as an orphan.
  childprocess running(startprogram({"/bin/sleep", "30"}, {}, "/dev/null", "/dev/null",
                                    "/dev/null"));
  const std::string dead = std::to_string(gone), live = std::to_string(running.pid);
  // Left by stopped builds, extras builds and uploads of this program.
  const std::vector<std::string> orphans = {
      ".DA.grid.albimass." + dead + ".a1B2c3", ".bigindexDB.trace.albimass." + dead + ".Zz9Zz9",
      ".DA.extra.grid.albimass." + dead + ".x0x0x0", ".input.csv.albimass." + dead + ".q1w2e3",
      ".output.csv.albimass." + dead + ".AAAAAA", ".figure.html.albimass." + dead + ".b2b2b2"};
  // The user's files, however old or alike, and a running writer's.
  const std::vector<std::string> kept = {
      ".input.csv.backup", ".output.csv.final1", ".figure.html.draft2", "DA.grid.tmp",
      "DB.debug.tmp", ".DA.grid.a1B2c3", ".input.csv.a1B2c3", ".DA.extra.grid.XXXXXX",
      ".input.csv.albimass." + live + ".slow00", ".DA.grid.albimass." + dead + ".toolong1",
      ".DA.grid.albimass.x" + dead + ".a1B2c3", "input.csv.albimass." + dead + ".a1B2c3",
      ".input.csv.albimass." + dead + ".a1B2c", "notes.tmp"};
  // Old enough that age protects none of the names in either list; what decides is the name and
  // whether its process runs.
  const auto longago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  // The orphans have a leading dot, the program's tag, a dead process number and six final
  // characters. Names in `kept` miss one or more of these: `toolong1` has eight characters,
  // `a1B2c` five, one has an `x` before the number, another lacks the dot, and `slow00` belongs to
  // the live process.
  for (const std::vector<std::string>* names : {&orphans, &kept})
    for (const std::string& name : *names) {
      writefile(inst.data / name, "x");
      fs::last_write_time(inst.data / name, longago);
    }
  // Just written: a writer of another PID namespace may still be at it.
  writefile(inst.data / (".output.csv.albimass." + dead + ".recent"), "x");
  fs::create_directory(inst.data / (".output.csv.albimass." + dead + ".dir123"));
  // The link has a matching name but points at a user's file outside the data directory; both the
  // link and the contents of its target are checked after the run.
  fs::create_symlink(inst.dir.path / "elsewhere", inst.data / (".input.csv.albimass." + dead + ".link12"));
  writefile(inst.dir.path / "elsewhere", "the user's");
  // An ordinary run is enough to trigger the cleaning; no option asks for it.
  runresult r = run({"-e", "--header", "-g", "5"}, samplecsv);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& name : orphans) EXPECT_FALSE(fs::exists(inst.data / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(inst.data / name)) << name;
  EXPECT_TRUE(fs::exists(inst.data / (".output.csv.albimass." + dead + ".dir123")));
  EXPECT_TRUE(fs::exists(inst.data / (".output.csv.albimass." + dead + ".recent")));
  EXPECT_TRUE(fs::is_symlink(inst.data / (".input.csv.albimass." + dead + ".link12")));
  EXPECT_EQ(readfile(inst.dir.path / "elsewhere"), "the user's");
  std::vector<std::string> lines = logmessages(r.err);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "removed stale temporary file .DA.grid.albimass." + dead + ".a1B2c3"),
            1);
}

TEST_F(cli, brokenpipewithslowreader) {
  // The reader takes a little, then sits on the pipe a while before it goes.
  auto [status, lines] = runintopipe("(head -c 1000 > /dev/null; sleep 0.3)");
  EXPECT_EQ(status, 0);
  auto broken = std::find(lines.begin(), lines.end(), "exiting with Broken Pipe");
  ASSERT_NE(broken, lines.end());
  // Guards the access to the element after the match: the summary of lines must still be logged
  // once the pipe has broken.
  ASSERT_NE(broken + 1, lines.end());
  EXPECT_TRUE(broken[1].starts_with("input lines: ")) << broken[1];
}

TEST_F(cli, filesizelimit) {
  // A write beyond the file size limit fails as a full disk does, with no
  // signal trapped by a shell: one thread (a small input) and pieces.
  for (int rows : {2000, 100000}) {
    std::string text = "bprp;gabs;prob;id\n";
    for (int k = 0; k < rows; ++k) text += "-0.5;12.5;0.97;" + std::to_string(k) + "\n";
    writefile(inst.dir.path / "in.csv", text);
    runresult r = runprogram({"/bin/bash", "-c",
                              "ulimit -f 32; exec timeout 20 " + inst.exe.string() +
                                  " -e --header -g 5 " + path("in.csv") + " -o " + path("out.csv")});
    // Passing the limit raises SIGXFSZ, which ends a process by default. Status 1 with a logged
    // reason shows that the program outlived it and saw the failed write.
    EXPECT_EQ(r.status, 1) << rows;
    ASSERT_FALSE(logmessages(r.err).empty()) << rows;
    EXPECT_EQ(logmessages(r.err).back(),
              "cannot write results to " + path("out.csv") + ": File too large");
    // What was written before the failure may stay, up to the 32 KiB that `ulimit -f 32` allows.
    EXPECT_LE(std::filesystem::file_size(inst.dir.path / "out.csv"), 32u * 1024);
  }
}

TEST_F(cli, fulldisk) {
  // A write that fails for want of room: a log line naming the output and
  // status 1, on the one-thread path (a small input) and on pieces.
  for (int rows : {3, 100000}) {
    std::string text = "bprp;gabs;prob;id\n";
    for (int k = 0; k < rows; ++k) text += "-0.5;12.5;0.97;" + std::to_string(k) + "\n";
    writefile(inst.dir.path / "in.csv", text);
    // `/dev/full` can be opened like any file, but every write to it fails for want of space.
    runresult r = run({"-e", "--header", "-g", "5", path("in.csv"), "-o", "/dev/full"});
    EXPECT_EQ(r.status, 1) << rows;
    EXPECT_EQ(logmessages(r.err).back(),
              "cannot write results to /dev/full: No space left on device");
  }
}

TEST_F(cli, gaiacolumnsgivewhatabsolutegives) {
  // Apparent G with parallaxes of 10 and 100 mas is absolute G minus 5 and
  // G itself: the results must be those of the absolute magnitudes.
  writefile(inst.dir.path / "gaia.csv",
            "source_id,bp_rp,phot_g_mean_mag,parallax,pwd\n"
            "1,-0.5,17.5,10,0.97\n"
            "2,0.25,11.0,100,0.1\n"
            "3,0.25,11.0,0,0.1\n"
            "4,0.25,11.0,,0.1\n");
  writefile(inst.dir.path / "abs.csv", "bprp;gabs;prob\n-0.5;12.5;0.97\n0.25;11.0;0.1\n");
  runresult gaia = run({"-e", "-g", "5", "--gaia", "--prob", "pwd", path("gaia.csv")});
  runresult plain = run({"-e", "-g", "5", "--header", path("abs.csv")});
  ASSERT_EQ(gaia.status, 0) << gaia.err;
  ASSERT_EQ(plain.status, 0) << plain.err;
  auto results = [](const std::string& out, char separator) {
    std::vector<std::string> tails;
    size_t start = out.find('\n') + 1;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      std::string line = out.substr(start, end - start);
      size_t cut = line.rfind(separator, line.rfind(separator) - 1);
      tails.push_back(line.substr(cut + 1));
      start = end + 1;
    }
    return tails;
  };
  EXPECT_EQ(gaia.out.substr(0, gaia.out.find('\n')),
            "source_id,bp_rp,phot_g_mean_mag,parallax,pwd,mass,Teff");
  std::vector<std::string> a = results(gaia.out, ','), b = results(plain.out, ';');
  ASSERT_EQ(a.size(), 2u) << gaia.out;
  ASSERT_EQ(b.size(), 2u) << plain.out;
  for (size_t k = 0; k < a.size(); ++k) {
    std::string same = b[k];
    std::replace(same.begin(), same.end(), ';', ',');
    EXPECT_EQ(a[k], same);
    EXPECT_NE(a[k], "0.0,0.0");
  }
  // The counts, then how many results have a value.
  std::vector<std::string> said = logmessages(gaia.err), plainly = logmessages(plain.err);
  ASSERT_GE(said.size(), 2u);
  ASSERT_GE(plainly.size(), 2u);
  EXPECT_EQ(said[said.size() - 2],
            "input lines: 4 read, 2 written, 2 dropped (2 without a positive parallax)");
  EXPECT_EQ(said.back(), "results with a value: 2 of 2");
  EXPECT_EQ(plainly[plainly.size() - 2], "input lines: 2 read, 2 written, 0 dropped");
}

TEST_F(cli, apparentmagnitudesarewarnedofonce) {
  std::string text = "bprp;gabs;prob\n";
  for (int k = 0; k < 300000; ++k) text += k % 3 ? "0.1;21.5;0.9\n" : "0.1;12.5;0.9\n";
  writefile(inst.dir.path / "apparent.csv", text);
  runresult r = run({"-e", "-g", "5", "--header", path("apparent.csv"), "-o", path("out.csv")});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines = logmessages(r.err);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("|G|") != std::string::npos; }),
            1);
  // Then the count of results with a value, and why so few may have one.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "200000 of 300000 stars have |G| outside 0-20: are these "
                                     "apparent magnitudes? see --parallax");
  EXPECT_EQ(lines[lines.size() - 2], "results with a value: 100000 of 300000");
  EXPECT_TRUE(lines.back().starts_with("warning: most results have no value (100000 of 300000 "
                                       "have one); the likely reasons: apparent magnitudes"))
      << lines.back();
  // A third of them is no reason to warn.
  writefile(inst.dir.path / "fewer.csv", "bprp;gabs;prob\n0.1;21.5;0.9\n0.1;12;0.9\n0.1;13;0.9\n");
  r = run({"-e", "-g", "5", "--header", path("fewer.csv")});
  for (const std::string& line : logmessages(r.err)) EXPECT_EQ(line.find("|G|"), std::string::npos);
}

TEST_F(cli, areddenedstarcomesbackwhereitwas) {
  // A point of the shipped 0.6 Msun DA curve (10016.6 K, log g 8.000, G
  // 12.16707, BP-RP 0.13237), reddened by hand through the coefficients of
  // log g 8 and 10000 K at R_V 3.1 (A_G 2.566194, A_BP 3.057550, A_RP
  // 1.676445: line 513 of the G3 tables): dereddened, each copy gives the
  // curve's mass and Teff again; read as it is, it looks redder and fainter.
  namespace fs = std::filesystem;
  const fs::path source = fs::path(ALBIMASS_SOURCE) / "data";
  for (const char* name : {"DA", "DB", "extinction"}) {
    fs::remove_all(inst.data / name);
    fs::copy(source / name, inst.data / name, fs::copy_options::recursive);
  }
  for (const char* name : {"DA.grid", "DB.grid"}) fs::remove(inst.data / name);
  const double ag = 2.566194, ebr = 3.057550 - 1.676445;
  std::string text = "bprp;gabs;prob;E\n";
  for (double e : {0.0, 0.05, 0.1, 0.2})
    text += albimass::numbertext(0.13237 + ebr * e) + ";" +
            albimass::numbertext(12.16707 + ag * e) + ";1.0;" + albimass::numbertext(e) + "\n";
  writefile(inst.dir.path / "reddened.csv", text);
  auto values = [](const std::string& out) {
    std::vector<std::pair<double, double>> found;
    size_t start = out.find('\n') + 1;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      std::string line = out.substr(start, end - start);
      size_t teff = line.rfind(';'), mass = line.rfind(';', teff - 1);
      found.emplace_back(std::stod(line.substr(mass + 1, teff - mass - 1)),
                         std::stod(line.substr(teff + 1)));
      start = end + 1;
    }
    return found;
  };
  runresult dereddened = run({"-e", "--header", "-g", "60", "--ebv", "E", path("reddened.csv")});
  runresult plain = run({"-e", "--header", "-g", "60", path("reddened.csv")});
  ASSERT_EQ(dereddened.status, 0) << dereddened.err;
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::vector<std::pair<double, double>> back = values(dereddened.out), seen = values(plain.out);
  ASSERT_EQ(back.size(), 4u) << dereddened.out;
  ASSERT_EQ(seen.size(), 4u) << plain.out;
  for (size_t k = 0; k < back.size(); ++k) {
    EXPECT_NEAR(back[k].first, 0.6, 0.001) << "row " << k;
    EXPECT_NEAR(back[k].second, 10016.6, 10.0) << "row " << k;
  }
  for (size_t k = 1; k < seen.size(); ++k) EXPECT_LT(seen[k].second, 9500.0) << "row " << k;
}

TEST_F(cli, thedatafolderstayslockedwhilegridsarebuilt) {
  // A run that builds the grids of the shipped curves holds its data
  // folder's lock from before its first file of the build is begun until
  // the grids are loaded: while one of its files is being written (a marked
  // temporary name beside the target), no one else can take the lock.
  namespace fs = std::filesystem;
  const fs::path source = fs::path(ALBIMASS_SOURCE) / "data";
  for (const char* name : {"DA", "DB"}) {
    fs::remove_all(inst.data / name);
    fs::copy(source / name, inst.data / name, fs::copy_options::recursive);
  }
  for (const char* name : {"DA.grid", "DB.grid"}) fs::remove(inst.data / name);
  writefile(inst.dir.path / "in.csv", samplecsv);
  childprocess builder(startprogram({inst.exe.string(), "-e", "--header", "-g", "150",
                                     path("in.csv"), "-o", path("out.csv")},
                                    {"BROWSER=true"}, "/dev/null", path("stdout"), path("stderr")));
  const std::string mark = ".albimass." + std::to_string(builder.pid) + ".";
  auto building = [&] {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(inst.data, ec))
      if (e.path().filename().string().find(mark) != std::string::npos) return true;
    return false;
  };
  bool seen = false;
  for (int wait = 0; wait < 20000 && !seen && !builder.wait(0); ++wait) {
    seen = building();
    if (!seen) ::usleep(500);
  }
  ASSERT_TRUE(seen) << "no file of the build was seen being written";
  int fd = ::open((inst.data / albimass::lockname).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "no lock file while building";
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the data folder is free while it is built";
  ::close(fd);
  std::optional<int> status = builder.wait(120.0);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << readfile(inst.dir.path / "stderr");
  EXPECT_TRUE(fs::is_regular_file(inst.data / "DB.grid"));
}

// A log FIFO that nobody reads is refused at once, not waited on for ever.
TEST_F(cli, alogfifowithoutareaderisrefused) {
  std::filesystem::path fifo = inst.dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  runresult r = runprogram({"/usr/bin/timeout", "20", inst.exe.string(), "-e", "-l", fifo.string()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("argument -l/--log: can't open '" + fifo.string() + "'"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("(a FIFO that no process reads)"), std::string::npos) << r.err;
}

// A holder of the data folder's lock that never lets go is named after a
// second, and the run gives up after --wait-lock seconds.
TEST_F(cli, astoppedlockholderisnamedandthewaitends) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    albimass::folderlock held = albimass::lockfolder(inst.data);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  childprocess holder(child);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  writefile(inst.dir.path / "in.csv", samplecsv);
  runresult r = runprogram({"/usr/bin/timeout", "20", inst.exe.string(), "-e", "--header", "-g",
                            "5", "--wait-lock", "2", path("in.csv")});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string held = "held by PID " + std::to_string(child);
  EXPECT_NE(r.err.find("waiting for the data folder's lock, " + held), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("gave up waiting for the data folder's lock"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  holder.stop(SIGKILL);
  r = run({"-e", "--header", "-g", "5", "--wait-lock", "1", path("in.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("waiting for the data folder's lock"), std::string::npos) << r.err;
}

// An installed tree's state or cache folder that another account may write
// is refused before anything is written there, naming it and why.
TEST_F(cli, aforeignstatefolderisrefused) {
  namespace fs = std::filesystem;
  writefile(inst.dir.path / "installed", "");
  const fs::path cache = inst.dir.path / "xdg" / "cache";
  const fs::path state = inst.dir.path / "xdg" / "state";
  fs::create_directories(cache);
  fs::create_directories(state / "albimass" / "log");
  ASSERT_EQ(::chmod((state / "albimass" / "log").c_str(), 0777), 0);
  const std::vector<std::string> env = {"XDG_CACHE_HOME=" + cache.string(),
                                        "XDG_STATE_HOME=" + state.string()};
  runresult r = runprogram({inst.exe.string(), "-e", "-g", "5"}, samplecsv, env);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("refusing the folder " + (state / "albimass" / "log").string() +
                       ": writable by others (mode 0777), so another account may control it"),
            std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(cache / "albimass")) << "nothing built into the cache";
  ASSERT_EQ(::chmod((state / "albimass" / "log").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(cache.c_str(), 0757), 0);
  r = runprogram({inst.exe.string(), "-e", "-g", "5"}, samplecsv, env);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("refusing the folder " + cache.string() + ": writable by others"),
            std::string::npos) << r.err;
}
