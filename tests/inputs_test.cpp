// Hostile inputs on the real executable, on the command line and uploaded:
// table cells that hold line ends stay in their row, and inputs made to
// take the memory (a header that claims more than the file holds, a line
// that never ends, elements nested millions deep, one huge XML token) are
// refused with a message, under a bound of virtual memory and with a peak
// of resident memory far below what they would have taken. Last, an
// unsigned 64-bit FITS column above 2^63 reads as its digits.
#include "testutil.hpp"
#include "webfixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fitsio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace albimass::testkit;
namespace fs = std::filesystem;

namespace {

// The sanitizers reserve terabytes of address space: no bound on it then,
// and no bound on the peak, which they inflate.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

constexpr rlim_t addressbound = rlim_t(1) << 30;  // virtual memory of a command-line run
constexpr long peakbound = 128 * 1024;            // KiB of resident memory, at most
constexpr rlim_t writebound = rlim_t(64) << 20;   // bytes a run may write to a file

struct boundedresult {
  int status = -1;
  std::string err;
  long peak = 0;  // KiB, the child's maximum resident set
};

/// Runs `argv` with standard input from `input`, its output and error into
/// files of `io`, under the bounds above; gives the status, the error
/// stream and the peak.
boundedresult boundedrun(const std::vector<std::string>& argv, const std::string& input,
                         const fs::path& io) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string out = (io / "out").string(), err = (io / "err").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit as{addressbound, addressbound}, fsize{writebound, writebound}, cpu{60, 60};
    if (!sanitized) ::setrlimit(RLIMIT_AS, &as);
    ::setrlimit(RLIMIT_FSIZE, &fsize);
    ::setrlimit(RLIMIT_CPU, &cpu);  // an input that runs away in time ends too
    int in = ::open(input.c_str(), O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  boundedresult r;
  int status = 0;
  rusage use{};
  ::wait4(pid, &status, 0, &use);
  r.status = exitstatus(status);
  r.err = readfile(err);
  r.peak = use.ru_maxrss;
  return r;
}

// ---- inputs, made by hand ---------------------------------------------------

/// A FITS header block of 80-character cards closed by END.
std::string fitsblock(const std::vector<std::string>& cards) {
  std::string text;
  for (const std::string& c : cards) text += c + std::string(80 - c.size(), ' ');
  text += "END" + std::string(77, ' ');
  text.resize((text.size() + 2879) / 2880 * 2880, ' ');
  return text;
}

std::string number(long long n) {
  std::string text = std::to_string(n);
  return std::string(20 - text.size(), ' ') + text;
}

/// A binary table of `rows` rows: name (text of `width`), bprp, gabs and
/// prob (float64), whose data holds `bytes` bytes, whatever the rows claim.
std::string claimfits(long long width, long long rows, size_t bytes) {
  std::string primary =
      fitsblock({"SIMPLE  =                    T", "BITPIX  =                    8",
                 "NAXIS   =                    0", "EXTEND  =                    T"});
  std::string table =
      fitsblock({"XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                 "NAXIS   =                    2", "NAXIS1  = " + number(width + 24),
                 "NAXIS2  = " + number(rows), "PCOUNT  =                    0",
                 "GCOUNT  =                    1", "TFIELDS =                    4",
                 "TTYPE1  = 'name    '", "TFORM1  = '" + std::to_string(width) + "A'",
                 "TTYPE2  = 'bprp    '", "TFORM2  = 'D       '", "TTYPE3  = 'gabs    '",
                 "TFORM3  = 'D       '", "TTYPE4  = 'prob    '", "TFORM4  = 'D       '"});
  std::string data(bytes, '\0');
  return primary + table + data;
}

/// A gzip stream of one line of `size` bytes of "7", without a line end.
void gzipline(const fs::path& file, size_t size) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_raw(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_pathname(entry, "line");
  archive_write_header(a, entry);
  std::string block(1 << 20, '7');
  for (size_t done = 0; done < size; done += block.size())
    archive_write_data(a, block.data(), std::min(block.size(), size - done));
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
}

std::string votable(const std::string& before, const std::string& fields, const std::string& rows) {
  return "<?xml version=\"1.0\"?>\n<VOTABLE version=\"1.4\">" + before + "\n<RESOURCE><TABLE>\n" +
         fields + "\n<DATA><TABLEDATA>\n" + rows +
         "</TABLEDATA></DATA></TABLE></RESOURCE></VOTABLE>\n";
}

const std::string threefields =
    "<FIELD name=\"bprp\" datatype=\"double\"/><FIELD name=\"gabs\" datatype=\"double\"/>"
    "<FIELD name=\"prob\" datatype=\"double\"/>";

/// A table of four columns and two rows: id (text), bprp, gabs, prob;
/// `ids` the text of the ids, `idname` the name of the first column.
void textfits(const std::string& file, const std::string& idname, const char* ids[2]) {
  fitsfile* f = nullptr;
  int status = 0;
  std::string name = "!" + file;
  fits_create_file(&f, name.c_str(), &status);
  fits_create_img(f, 8, 0, nullptr, &status);
  std::string first = idname;
  char* names[] = {first.data(), const_cast<char*>("bprp"), const_cast<char*>("gabs"),
                   const_cast<char*>("prob")};
  char* forms[] = {const_cast<char*>("12A"), const_cast<char*>("D"), const_cast<char*>("D"),
                   const_cast<char*>("D")};
  fits_create_tbl(f, BINARY_TBL, 0, 4, names, forms, nullptr, "STARS", &status);
  double bprp[] = {0.1, 0.2}, gabs[] = {12.0, 13.0}, prob[] = {0.9, 0.2};
  fits_write_col(f, TSTRING, 1, 1, 1, 2, const_cast<char**>(ids), &status);
  fits_write_col(f, TDOUBLE, 2, 1, 1, 2, bprp, &status);
  fits_write_col(f, TDOUBLE, 3, 1, 1, 2, gabs, &status);
  fits_write_col(f, TDOUBLE, 4, 1, 1, 2, prob, &status);
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);
}

/// Replaces the one `from` in the file by `to`, of the same size (to put
/// bytes in a header card that cfitsio would not write).
void patch(const std::string& file, const std::string& from, const std::string& to) {
  std::string text = readfile(file);
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, from.size(), to);
  writefile(file, text);
}

struct inputs : ::testing::Test {
  installation inst;
  void SetUp() override { makeinstall(inst); }
  std::string path(const std::string& name) { return (inst.dir.path / name).string(); }
  runresult run(std::vector<std::string> words) {
    words.insert(words.begin(), inst.exe.string());
    return runprogram(words, {}, {"BROWSER=true"});
  }
};

}  // namespace

// ---- cells that stay in their row --------------------------------------------

TEST_F(inputs, lineendsinacellortitlestayinitsrow) {
  const char* lf[] = {"a\nb", "c"};
  const char* cr[] = {"a\rb", "c\r\n"};
  const char* plain[] = {"a", "c"};
  struct row {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* firstline;  // of the results
    const char* secondline;
  };
  const row rows[] = {
      {"fits cell lf", [&](const std::string& f) { textfits(f, "id", lf); }, "id;bprp;gabs;prob;",
       "a\\nb;0.1;12.0;0.9;"},
      {"fits cell cr", [&](const std::string& f) { textfits(f, "id", cr); }, "id;bprp;gabs;prob;",
       "a\\rb;0.1;12.0;0.9;"},
      {"fits title lf",
       [&](const std::string& f) {
         textfits(f, "naQme", plain);
         patch(f, "naQme", "na\nme");
       },
       "na\\nme;bprp;gabs;prob;", "a;0.1;12.0;0.9;"},
      {"votable cell lf",
       [](const std::string& f) {
         writefile(f,
                   votable("", "<FIELD name=\"id\"/>" + threefields,
                           "<TR><TD>a&#10;0.5;11;0.1</TD><TD>0.1</TD><TD>12</TD><TD>0.9</TD></TR>\n"
                           "<TR><TD>c</TD><TD>0.2</TD><TD>13</TD><TD>0.2</TD></TR>\n"));
       },
       "id;bprp;gabs;prob;", "\"a\\n0.5;11;0.1\";0.1;12;0.9;"},
      {"votable cell cr",
       [](const std::string& f) {
         writefile(f, votable("", "<FIELD name=\"id\"/>" + threefields,
                              "<TR><TD>a&#13;b</TD><TD>0.1</TD><TD>12</TD><TD>0.9</TD></TR>\n"
                              "<TR><TD>c</TD><TD>0.2</TD><TD>13</TD><TD>0.2</TD></TR>\n"));
       },
       "id;bprp;gabs;prob;", "a\\rb;0.1;12;0.9;"},
      {"votable name lf",
       [](const std::string& f) {
         writefile(f, votable("", "<FIELD name=\"na&#10;me\"/>" + threefields,
                              "<TR><TD>a</TD><TD>0.1</TD><TD>12</TD><TD>0.9</TD></TR>\n"
                              "<TR><TD>c</TD><TD>0.2</TD><TD>13</TD><TD>0.2</TD></TR>\n"));
       },
       "na\\nme;bprp;gabs;prob;", "a;0.1;12;0.9;"},
  };
  for (const row& r : rows) {
    std::string file = path("table");
    r.make(file);
    runresult result = run({"-e", "-g", "5", file});
    ASSERT_EQ(result.status, 0) << r.name << "\n" << result.err;
    std::vector<std::string> lines;
    for (size_t at = 0; at < result.out.size();) {
      size_t end = result.out.find('\n', at);
      lines.push_back(result.out.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << r.name << "\n" << result.out;
    EXPECT_TRUE(lines[0].starts_with(r.firstline)) << r.name << ": " << lines[0];
    EXPECT_TRUE(lines[1].starts_with(r.secondline)) << r.name << ": " << lines[1];
    EXPECT_EQ(result.out.find('\r'), std::string::npos) << r.name;
    std::vector<std::string> said = logmessages(result.err);
    EXPECT_NE(std::find(said.begin(), said.end(), "input lines: 2 read, 2 written, 0 dropped"),
              said.end())
        << r.name << "\n" << result.err;
  }
}

// ---- inputs that cannot take the memory ---------------------------------------

TEST_F(inputs, boundedmemoryonthecommandline) {
  struct row {
    const char* name;
    std::function<void(const std::string&)> make;  // the input file
    bool fromstdin;                                // read /dev/zero from standard input instead
    int status;
    const char* message;  // in the last log line
  };
  const row rows[] = {
      {"plain", [](const std::string& f) { writefile(f, "bprp;gabs;prob\n0.1;12;0.9\n"); }, false,
       0, "input lines: 1 read"},
      {"fits 1000000A", [](const std::string& f) { writefile(f, claimfits(1000000, 4096, 2880)); },
       false, 1, "the table claims 4096 rows of 1000024 bytes"},
      {"fits 2000000000A",
       [](const std::string& f) { writefile(f, claimfits(2000000000, 4096, 2880)); }, false, 1,
       "the table claims 4096 rows of 2000000024 bytes"},
      {"fits rows of no bytes",
       [](const std::string& f) {
         std::vector<std::string> cards = {
             "XTENSION= 'BINTABLE'",           "BITPIX  =                    8",
             "NAXIS   =                    2", "NAXIS1  =                    0",
             "NAXIS2  = " + number(1LL << 40), "PCOUNT  =                    0",
             "GCOUNT  =                    1", "TFIELDS =                    3"};
         for (const char* name : {"bprp", "gabs", "prob"}) {
           std::string k = std::to_string(cards.size() / 2 - 3);
           cards.push_back("TTYPE" + k + "  = '" + name + "    '");
           cards.push_back("TFORM" + k + "  = '0A      '");
         }
         writefile(f, claimfits(1, 0, 0).substr(0, 2880) + fitsblock(cards));
       },
       false, 1, "the table claims 1099511627776 rows of no bytes"},
      {"fits wider than a line",
       [](const std::string& f) { writefile(f, claimfits(2000000, 1, 2000024)); }, false, 1,
       "the table's rows are up to 2000128 characters as text"},
      {"gzip of one long line", [](const std::string& f) { gzipline(f, 256 << 20); }, false, 1,
       "input line 1: longer than 1048576 bytes"},
      {"stdin of zeros", nullptr, true, 1, "input line 1: longer than 1048576 bytes"},
      {"nested votable",
       [](const std::string& f) {
         std::ofstream out(f, std::ios::binary);
         out << "<?xml version=\"1.0\"?>\n<VOTABLE><RESOURCE><TABLE>";
         std::string opens;
         for (int k = 0; k < 100000; ++k) opens += "<a>";
         for (int k = 0; k < 20; ++k) out << opens;
       },
       false, 1, "elements nested deeper than 256 at line 2"},
      {"votable comment",
       [](const std::string& f) {
         writefile(f, votable("<!--" + std::string(8 << 20, 'c') + "-->", threefields,
                              "<TR><TD>0.1</TD><TD>12</TD><TD>0.9</TD></TR>\n"));
       },
       false, 1, "more than 1048576 bytes in one token"},
      {"votable attribute",
       [](const std::string& f) {
         writefile(f, votable("<INFO value=\"" + std::string(8 << 20, 'v') + "\"/>", threefields,
                              "<TR><TD>0.1</TD><TD>12</TD><TD>0.9</TD></TR>\n"));
       },
       false, 1, "more than 1048576 bytes in one token"},
      {"votable cell",
       [](const std::string& f) {
         writefile(f, votable("", threefields,
                              "<TR><TD>0.1</TD><TD>12</TD><TD>" + std::string(4 << 20, '9') +
                                  "</TD></TR>\n"));
       },
       false, 1, "a TD cell longer than 1048576 bytes at line 6"},
  };
  tempdir io;
  for (const row& r : rows) {
    std::vector<std::string> argv = {inst.exe.string(), "-e", "--header", "-g", "5", "-o",
                                     path("out.csv")};
    if (!r.fromstdin) {
      r.make(path("input"));
      argv.push_back(path("input"));
    }
    boundedresult result = boundedrun(argv, r.fromstdin ? "/dev/zero" : "/dev/null", io.path);
    EXPECT_EQ(result.status, r.status) << r.name << "\n" << result.err;
    std::vector<std::string> lines = logmessages(result.err);
    ASSERT_FALSE(lines.empty()) << r.name;
    // The message, then at most the count of results with a value.
    std::string last = lines.back().starts_with("results with a value") && lines.size() > 1
                           ? lines[lines.size() - 2]
                           : lines.back();
    EXPECT_NE(last.find(r.message), std::string::npos) << r.name << ": " << last;
    if (!sanitized) {
      EXPECT_LT(result.peak, peakbound) << r.name;
    }
    fs::remove(path("input"));
  }
}

TEST_F(inputs, alonglinedeepintheinputisnamedonmanyprocessors) {
  // Past the first pieces of the loop on every processor: the failure names
  // the line by its place in the input, and nothing after it is written.
  std::string text = "bprp;gabs;prob\n";
  for (int k = 0; k < 30000; ++k) text += "0.1;12;0.9\n";
  text += "0.1;12;" + std::string(3 << 20, '9') + "\n0.2;13;0.5\n";
  writefile(path("in.csv"), text);
  tempdir io;
  boundedresult result = boundedrun(
      {inst.exe.string(), "-e", "--header", "-g", "5", "-o", path("out.csv"), path("in.csv")},
      "/dev/null", io.path);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(logmessages(result.err).back(),
            "input line 30002: longer than 1048576 bytes, the longest line that is read");
  std::string out = readfile(path("out.csv"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 30001);
  if (!sanitized) {
    EXPECT_LT(result.peak, peakbound);
  }
}

// ---- unsigned 64-bit FITS columns ---------------------------------------------

TEST_F(inputs, unsigned64bitcolumnreadsasitsdigits) {
  fitsfile* f = nullptr;
  int status = 0;
  std::string name = "!" + path("ids.fits");
  fits_create_file(&f, name.c_str(), &status);
  fits_create_img(f, 8, 0, nullptr, &status);
  char* names[] = {const_cast<char*>("id"), const_cast<char*>("bprp"), const_cast<char*>("gabs"),
                   const_cast<char*>("prob")};
  char* forms[] = {const_cast<char*>("1W"), const_cast<char*>("D"), const_cast<char*>("D"),
                   const_cast<char*>("D")};
  fits_create_tbl(f, BINARY_TBL, 0, 4, names, forms, nullptr, "STARS", &status);
  unsigned long long ids[] = {18446744073709551615ULL, 9223372036854775808ULL, 7};
  double bprp[] = {0.1, 0.2, 0.3}, gabs[] = {12.0, 13.0, 12.5}, prob[] = {0.9, 0.2, 0.5};
  fits_write_col(f, TULONGLONG, 1, 1, 1, 3, ids, &status);
  fits_write_col(f, TDOUBLE, 2, 1, 1, 3, bprp, &status);
  fits_write_col(f, TDOUBLE, 3, 1, 1, 3, gabs, &status);
  fits_write_col(f, TDOUBLE, 4, 1, 1, 3, prob, &status);
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);
  runresult r = run({"-e", "-g", "5", path("ids.fits")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> ids_read;
  for (size_t at = r.out.find('\n') + 1; at < r.out.size(); at = r.out.find('\n', at) + 1)
    ids_read.push_back(r.out.substr(at, r.out.find(';', at) - at));
  EXPECT_EQ(ids_read,
            (std::vector<std::string>{"18446744073709551615", "9223372036854775808", "7"}));
  std::vector<std::string> lines = logmessages(r.err);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "input is a FITS table: extension 1, 3 rows, 4 columns (unsigned 64-bit "
                      "integers, read as their digits: id)"),
            lines.end())
      << r.err;
}

// ---- the same, uploaded -------------------------------------------------------

namespace albimass::webtest {

TEST_F(webfixture, hostileuploadsstaybounded) {
  wrapper = {"/bin/bash", "-c", "ulimit -v 2097152; ulimit -f 65536; exec \"$@\"", "albimass"};
  if (sanitized) wrapper = {"/bin/bash", "-c", "ulimit -f 65536; exec \"$@\"", "albimass"};
  start();
  const char* lf[] = {"a\nb", "c"};
  testkit::tempdir made;
  std::string table = (made.path / "t.fits").string();
  textfits(table, "naQme", lf);
  patch(table, "naQme", "na\nme");
  // One row per row, the text escaped, as on the command line.
  httplib::Result res = client().Post("/upload", form(testkit::readfile(table)));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << message();
  EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 3) << res->body;
  EXPECT_TRUE(res->body.starts_with("na\\nme;bprp;gabs;prob;")) << res->body;
  EXPECT_NE(res->body.find("\na\\nb;0.1;12.0;0.9;"), std::string::npos) << res->body;

  gzipline(made.path / "line.gz", 256 << 20);
  std::string nested = "<?xml version=\"1.0\"?>\n<VOTABLE><RESOURCE><TABLE>";
  for (int k = 0; k < 2000000; ++k) nested += "<a>";
  struct row {
    const char* name;
    std::string file;
    std::string message;  // in the start page's message or the log
  };
  const row rows[] = {
      {"fits 1000000A", claimfits(1000000, 4096, 2880), "the table claims 4096 rows"},
      {"gzip of one long line", testkit::readfile(made.path / "line.gz"),
       "input line 1: longer than 1048576 bytes"},
      {"nested votable", nested, "cannot read the VOTable"},
  };
  for (const row& r : rows) {
    res = client().Post("/upload", form(r.file));
    ASSERT_TRUE(res) << r.name;
    // A bad line is told on the start page as a failure, and named in the log.
    std::string shown = message() + "\n" + testkit::readfile(logfile);
    EXPECT_NE(shown.find(r.message), std::string::npos) << r.name << ": " << shown;
  }
  std::string status = testkit::readfile("/proc/" + std::to_string(server.pid) + "/status");
  size_t at = status.find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  long peak = std::stol(status.substr(at + 6));
  if (!sanitized) {
    EXPECT_LT(peak, peakbound);
  }
}

}  // namespace albimass::webtest
