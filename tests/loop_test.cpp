// The sample reader, the grid lookup, the result writer and the sample loop.
#include "base/numbers.hpp"
#include "samples/chunks.hpp"
#include "samples/loop.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <random>
#include <thread>

using namespace albimass;

namespace {

/// Fresh settings, a temporary folder and a captured log for each test.
struct loopfixture : ::testing::Test {
  testkit::settingslog run;
  // A reference into `run`, which must therefore be declared before it.
  testkit::tempdir& dir = run.dir;
  settings args;  // the loop's settings
  // Kept in the fixture because a samplereader holds a pointer to it and the stream must outlive
  // the reader.
  inputstream inputfile;
  dataclass DA, DB;
  void SetUp() override { args.exec = true; }

  // Writes the text to in.csv and opens it in place of the former stream, so one test can call
  // this for several inputs.
  void input(const std::string& text, bool stripbom = true) {
    testkit::writefile(dir.path / "in.csv", text);
    inputfile = openinput((dir.path / "in.csv").string(), stripbom);
  }
  /// The sample loop over `inputfile` with the fixture's settings and classes.
  std::vector<sample> mainloop() {
    // Built at the time of the call, so a test must set args.grid, DA and DB before it runs the
    // loop.
    lookupgrids grids{DA, DB, args.grid};
    // The qualified name is needed: the bare one would find this member itself.
    return albimass::mainloop({args, inputfile, grids, run.log});
  }
  /// Every item the reader gives: the header text (when read) and the samples.
  std::pair<std::string, std::vector<sample>> readall(const std::string& text) {
    input(text);
    // The settings are taken here, so a test changes them before readall. The reader needs its
    // input before header() or next(), and the header line must be taken before the first sample.
    samplereader reader = readsample(args);
    reader.input = &inputfile;
    std::string head;
    if (args.header) head = reader.header();
    std::vector<sample> out;
    // One sample serves all calls, so next() must also clear what the line before left, such as a
    // probability that is now empty.
    sample s;
    while (reader.next(s)) out.push_back(s);
    return {head, out};
  }
  std::vector<std::string> messages() const { return run.messages(); }
};

/// A 3 x 3 grid over (0.5, 3.5) x (10, 13): mass = 0.5 + 0.1 i, Teff = 10000 + 1000 j.
dataclass makeclass(const std::string& name, double massbase) {
  dataclass data(name, "");
  // The order is xmin, xmax, ymin, ymax.
  data.rect = {0.5, 3.5, 10.0, 13.0};
  data.dx = 1.0;
  data.dy = 1.0;
  // j runs fastest, so node (i, j) is grid[3 * i + j] and lies at (0.5 + i, 10 + j). Node (1, 1)
  // is grid[4], at (1.5, 11).
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) data.grid.push_back({massbase + 0.1 * i, 10000.0 + 1000.0 * j});
  return data;
}

sample at(double bprp, double gabs) {
  sample s;
  s.bprp = bprp;
  s.gabs = gabs;
  return s;
}

}  // namespace

// ---- reader -----------------------------------------------------------------

using reader = loopfixture;

TEST_F(reader, headercolumns) {
  args.header = true;
  // The columns stand in another order than bprp, gabs, prob, so the values come out right only if
  // they are found by name. The "\r\n" must not end up in the header or the sample text.
  auto [head, samples] = readall("x;gabs;bprp;prob\r\n0.1;12.5;0.2;0.9\n");
  EXPECT_EQ(head, "x;gabs;bprp;prob");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].text, "0.1;12.5;0.2;0.9");
  EXPECT_EQ(samples[0].bprp, 0.2);
  EXPECT_EQ(samples[0].gabs, 12.5);
  EXPECT_EQ(samples[0].prob, 0.9);
}

TEST_F(reader, columnfailures) {
  // The settings 2, 0 and 1 of the first case work as positions in positionsandnoheader but fail
  // once a header line is read. Names must match in case, and empty input has no columns at all.
  struct { const char* bprp; const char* gabs; const char* prob; const char* text; const char* message; } cases[] = {
      {"2", "0", "1", "a;b;c\n", "0 : no such column"},
      {"bprp", "gabs", "prob", "bprp;x;prob\n", "gabs : no such column"},
      {"bprp", "gabs", "prob", "", "bprp : no such column"},
      {"bprp", "gabs", "Prob", "bprp;gabs;prob\n", "Prob : no such column"},
  };
  for (const auto& c : cases) {
    args.header = true;
    args.bprp = c.bprp;
    args.gabs = c.gabs;
    args.prob = c.prob;
    try {
      readall(c.text);
      ADD_FAILURE() << c.message;
    } catch (const ColumnsException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(reader, positionsandnoheader) {
  // Positions count from 0, so bprp is the third field, 0.25.
  args.bprp = "2";
  args.gabs = "0";
  args.prob = "1";
  auto [head, samples] = readall("12.5;0.9;0.25\n");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].bprp, 0.25);
  EXPECT_EQ(samples[0].gabs, 12.5);
  // A name is no position without a header line.
  args.bprp = "bprp";
  EXPECT_THROW(readall("1;2;3\n"), ColumnsException);
}

TEST_F(reader, decimalmark) {
  args.decimal = ",";
  args.bprp = "0"; args.gabs = "1"; args.prob = "2";
  // The mark is replaced in the whole line, even in a field that is no number: "a,b" becomes
  // "a.b". The writer turns the points back when it puts the text out.
  auto [head, samples] = readall("1,25;12,5;0,9;a,b\n");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].text, "1.25;12.5;0.9;a.b");
  EXPECT_EQ(samples[0].bprp, 1.25);
  EXPECT_EQ(samples[0].gabs, 12.5);
  EXPECT_EQ(samples[0].prob, 0.9);
}

TEST_F(reader, emptyandzerofields) {
  args.header = true;
  // A zero or empty bprp or gabs drops the line, which removes the first five. A probability of
  // zero and an empty one are both kept but stay distinct, since the loop treats them differently.
  // Blanks after a number are accepted and stay in the text.
  auto [head, samples] = readall(
      "bprp;gabs;prob\n0;12;1\n0.0;12;1\n;12;1\n0.1;0;1\n0.1;;1\n0.1;12;0\n0.2;12;\n0.3;12;1  \n");
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].prob, 0.0);
  EXPECT_FALSE(samples[1].prob);
  EXPECT_EQ(samples[2].text, "0.3;12;1  ");
}

TEST_F(reader, lineends) {
  args.header = true;
  // "\r", "\r\n" and the end of the input each close a line here. The pair must count as one end,
  // or an empty line would appear between the samples.
  auto [head, samples] = readall("bprp;gabs;prob\r0.1;12;1\r\n0.2;13;1\r0.3;14;1");
  EXPECT_EQ(head, "bprp;gabs;prob");
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[1].text, "0.2;13;1");
  EXPECT_EQ(samples[2].gabs, 14.0);
}

TEST_F(reader, byteordermark) {
  args.header = true;
  // The literal is split because a hex escape takes all hex digits that follow, and the b of
  // "bprp" is one.
  auto [head, samples] = readall("\xEF\xBB\xBF" "bprp;gabs;prob\n0.1;12;1\n");
  EXPECT_EQ(head, "bprp;gabs;prob");
  // Uploads keep the mark, so it belongs to the first name.
  input("\xEF\xBB\xBF" "bprp;gabs;prob\n", false);
  samplereader r = readsample(args);
  r.input = &inputfile;
  EXPECT_THROW(r.header(), ColumnsException);
}

TEST_F(reader, filters) {
  args.bprp = "0"; args.gabs = "1"; args.prob = "2";
  // max_gabs is a lower limit on the number: a line stays when gabs is above 10 and bprp above
  // 0.1. Both limits are strict, so 10 and 0.1 themselves are dropped, and so is nan.
  args.max_gabs = 10.0;
  args.min_bprp = 0.1;
  args.max_bprp = 0.0;  // no bound
  auto [head, samples] = readall("0.2;11;1\n0.2;9;1\n0.2;10;1\n0.1;11;1\n0.05;11;1\n5;12;1\nnan;12;1\n");
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].text, "0.2;11;1");
  EXPECT_EQ(samples[1].text, "5;12;1");
  args.max_gabs.reset();
  args.min_bprp.reset();
  // The other two limits work the opposite way: gabs must be below 12 and bprp below 1, again
  // strictly, so 0.9;11.9 stays and 0.5;12 goes.
  args.min_gabs = 12.0;
  args.max_bprp = 1.0;
  auto [h2, s2] = readall("0.5;11;1\n0.5;12;1\n1;11;1\n0.9;11.9;1\n");
  ASSERT_EQ(s2.size(), 2u);
  EXPECT_EQ(s2[1].text, "0.9;11.9;1");
}

TEST_F(reader, badlines) {
  args.header = true;
  try {
    readall("bprp;gabs;prob\n0.1;12;1\n0.1;12\n");
    ADD_FAILURE();
  } catch (const InputException& e) {
    EXPECT_NE(std::string(e.what()).find("input line 3"), std::string::npos) << e.what();
  }
  try {
    readall("bprp;gabs;prob\n0.1;x12;1\n");
    ADD_FAILURE();
  } catch (const InputException& e) {
    EXPECT_NE(std::string(e.what()).find("input line 2: gabs field 'x12'"), std::string::npos)
        << e.what();
  }
  // Input text in a message is cut and its control characters escaped.
  try {
    // The separator inside the escape sequence ends the field, so the message shows just the part
    // before it and the long run of x belongs to the next field.
    readall("bprp;gabs;prob\n0.1;\x1b]0;" + std::string(300, 'x') + ";1\n");
    ADD_FAILURE();
  } catch (const InputException& e) {
    EXPECT_EQ(std::string(e.what()),
              "input line 2: gabs field '\\x1b]0' is not a number (column 1); "
              "is this the gabs column? name it with --gabs");
  }
  try {
    // The tab and 199 letters make up the 200 characters kept; the cut comes before escaping, so
    // the tab's two-character form does not shorten the rest.
    readall("bprp;gabs;prob\n0.1;\t" + std::string(300, 'x') + ";1\n");
    ADD_FAILURE();
  } catch (const InputException& e) {
    EXPECT_EQ(std::string(e.what()), "input line 2: gabs field '\\t" + std::string(199, 'x') +
                                         "...' is not a number (column 1); is this the gabs "
                                         "column? name it with --gabs");
  }
  // The line feed lies past the first 200 characters and is cut away with the last 100 letters.
  args.gabs = std::string(300, 'g') + "\n";
  try {
    readall("bprp;gabs;prob\n0.1;12;1\n");
    ADD_FAILURE();
  } catch (const ColumnsException& e) {
    EXPECT_EQ(std::string(e.what()), std::string(200, 'g') + "... : no such column");
  }
  args.gabs = "gabs";
  // An empty line is one empty field: skipped when every position is 0.
  args.header = false;
  args.bprp = "0"; args.gabs = "0"; args.prob = "0";
  EXPECT_TRUE(readall("\n0.1\n").second.size() == 1);
  // No-prob mode never reads the probability field.
  args.no_prob = true;
  // Position 5 is past the end of the two-field line, which would fail if the field were looked
  // up.
  args.bprp = "0"; args.gabs = "1"; args.prob = "5";
  EXPECT_EQ(readall("0.1;12\n").second.size(), 1u);
}

// ---- lookup -----------------------------------------------------------------

TEST(addmass, cells) {
  dataclass data = makeclass("DA", 0.5);
  // Values are interpolated between nodes: (2.0, 11.25) is 1.5 steps along x and 1.25 along y,
  // giving 0.5 + 0.15 and 10000 + 1250. A point needs a further node on both axes, so with n = 3
  // the cell index may be 0 or 1; x = 3.0 falls in cell 2 and gets zeros.
  struct { double x, y, mass, temp; } cases[] = {
      {0.5, 10.0, 0.5, 10000.0},        // at (xmin, ymin)
      {1.5, 11.0, 0.6, 11000.0},        // on node (1, 1)
      {2.0, 11.25, 0.65, 11250.0},      // inside
      {0.5 - 1e-9, 11.0, 0.0, 0.0},     // just left of the grid
      {3.0, 11.0, 0.0, 0.0},            // last strip before xmax
      {1.5, 12.0, 0.0, 0.0},            // j = n - 1
      {7.0, 11.0, 0.0, 0.0},
      {0.0, 11.0, 0.0, 0.0},            // a zero colour is no value
      {NAN, 11.0, 0.0, 0.0},
      {INFINITY, 11.0, 0.0, 0.0},
      {1.0, -INFINITY, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    sample s = at(c.x, c.y);
    addmass(s, data, 3);
    // A point without a value still appends its pair, as zeros, so the positions of later pairs do
    // not shift.
    ASSERT_EQ(s.appended, 2);
    EXPECT_NEAR(s.pairs[0], c.mass, 1e-12) << c.x << " " << c.y;
    EXPECT_NEAR(s.pairs[1], c.temp, 1e-9) << c.x << " " << c.y;
  }
}

TEST(addmass, zeronodes) {
  dataclass data = makeclass("DA", 0.5);
  data.grid[4].first = 0.0;  // node (1, 1): mass missing, Teff kept
  // The point is in the middle of the cell with nodes 0, 1, 3 and 4. A missing mass at one corner
  // makes the mass 0, where averaging the zero in would give a believable 0.4. Teff is judged on
  // its own and stays 10500.
  sample s = at(1.0, 10.5);
  addmass(s, data, 3);
  EXPECT_EQ(s.pairs[0], 0.0);
  EXPECT_NEAR(s.pairs[1], 10500.0, 1e-9);
  data.grid[4] = {0.0, 0.0};
  sample t = at(1.0, 10.5);
  addmass(t, data, 3);
  EXPECT_EQ(t.pairs[0], 0.0);
  EXPECT_EQ(t.pairs[1], 0.0);
}

TEST(addmass, chained) {
  dataclass da = makeclass("DA", 0.5), db = makeclass("DB", 1.0);
  sample s = at(1.5, 11.0);
  // The inner call runs first, so the DA pair takes places 0 and 1 and the DB pair 2 and 3.
  addmass(addmass(s, da, 3), db, 3);
  EXPECT_EQ(s.appended, 4);
  EXPECT_NEAR(s.pairs[0], 0.6, 1e-12);
  EXPECT_NEAR(s.pairs[2], 1.1, 1e-12);
  EXPECT_NEAR(s.pairs[3], 11000.0, 1e-9);
}

// ---- writer -----------------------------------------------------------------

using writer = loopfixture;

TEST_F(writer, csvlines) {
  auto line = [this](const char* text, std::array<double, 4> pairs, int appended) {
    sample s;
    s.text = text;
    s.pairs = pairs;
    s.appended = appended;
    outputsink sink;
    // There is no descriptor to write to; the result is read from the buffer.
    sink.fd = -1;
    writesample(sink, s, args);
    std::string out = sink.buffer;
    // Emptied after the copy is taken, so the sink ends with nothing left to send.
    sink.buffer.clear();
    return out;
  };
  EXPECT_EQ(line("a;1.5", {0.5, 10000.0}, 2), "a;1.5;0.5;10000.0\n");
  args.no_prob = true;
  // With two pairs the line holds their means, then the distance of each mean from the first
  // pair's value, divided by that value: |0.75 - 0.5| / 0.5 = 0.5 and |15000 - 20000| / 20000 =
  // 0.25.
  EXPECT_EQ(line("t", {0.5, 20000.0, 1.0, 10000.0}, 4), "t;0.75;15000.0;0.5;0.25\n");
  // A pair of zeros means no value, so the other pair is used alone and both errors are 0.0.
  EXPECT_EQ(line("t", {0.0, 0.0, 0.6, 12000.0}, 4), "t;0.6;12000.0;0.0;0.0\n");
  EXPECT_EQ(line("t", {0.0, 0.0, 0.0, 0.0}, 4), "t;0.0;0.0;0.0;0.0\n");
  // Numbers are written with the digits needed to read back the same double, so the rounding of
  // the mean shows.
  EXPECT_EQ(line("t", {0.6, 1.0, 0.7, 1.0}, 4), "t;0.6499999999999999;1.0;0.08333333333333331;0.0\n");
  args.decimal = ",";
  EXPECT_EQ(line("1.25;12.5;0.9", {0.5, 20000.0, 1.0, 10000.0}, 4),
            "1,25;12,5;0,9;0,75;15000,0;0,5;0,25\n");
  args.no_prob = false;
  args.decimal = ".";
  args.separator = "\t";
  // The sample text has ";" between its fields, and the writer puts the chosen separator in their
  // place.
  EXPECT_EQ(line("x;y.z", {0.5, 10000.0}, 2), "x\ty.z\t0.5\t10000.0\n");
}

TEST_F(writer, binarybytes) {
  args.format = "bin";
  sample s;
  s.pairs = {0.5, 10000.0};
  s.appended = 2;
  outputsink sink;
  sink.fd = -1;
  writesample(sink, s, args);
  // A result is two big-endian 32-bit floats, without the sample text. The length 8 is given
  // because the bytes include zeros.
  EXPECT_EQ(sink.buffer, std::string("\x3F\x00\x00\x00\x46\x1C\x40\x00", 8));
  sink.buffer.clear();
  // To the nearest float, which lies above 0.1 and 0.6: not toward zero.
  s.pairs = {0.1, 0.6};
  writesample(sink, s, args);
  EXPECT_EQ(sink.buffer, std::string("\x3D\xCC\xCC\xCD\x3F\x19\x99\x9A", 8));
  sink.buffer.clear();
}

TEST_F(writer, deliveredcountswhatwentout) {
  // A small pipe whose reader goes before it reads a byte: only the results
  // whose last byte went in are delivered. How much goes in depends on the
  // kernel's pipe pages; the reader counts it before it goes.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string line(31, 'l');  // 32 bytes with its line feed
  const std::string header(15, 'h');
  struct row {
    const char* name;
    bool bin;
    bool header;
    int buffered;  // results in the buffer, then in the piece sent after it
    int sent;
  };
  const row rows[] = {
      {"lines", false, false, 200, 0},
      {"a header first", false, true, 200, 0},
      {"the buffer, then a piece", false, false, 100, 100},
      {"a header, then a piece", false, true, 100, 100},
      {"a short buffer and a long piece", false, true, 3, 300},
      {"all fits", false, true, 10, 20},
      {"binary records", true, false, 1000, 0},
      {"binary records in the piece", true, false, 3, 1000},
  };
  for (const row& r : rows) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The pipe is made small so that the larger cases fill it and block the writer.
    ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    outputsink sink;
    sink.fd = fds[1];
    // A record size of 0 goes with text, where line feeds mark the results; binary results have no
    // such mark and are counted by size.
    sink.recordsize = r.bin ? 8 : 0;
    auto results = [&](int count) {
      std::string text;
      for (int k = 0; k < count; ++k) text += r.bin ? std::string(8, 'b') : line + "\n";
      return text;
    };
    if (r.header) {
      sink.buffer = header + "\n";
      // Tells the sink that the first line feed ends a header and not a result.
      sink.headerlines = 1;
    }
    sink.buffer += results(r.buffered);
    sink.buffered = r.buffered;
    int inpipe = -1;
    // The delay lets send() fill the pipe and block. The thread then counts the bytes waiting and
    // closes the read end, which makes the blocked write fail; SIGPIPE is ignored, so that failure
    // comes back as an error and does not end the process.
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::ioctl(fds[0], FIONREAD, &inpipe);
      ::close(fds[0]);
    });
    std::string piece = results(r.sent);
    bool whole = sink.send(piece, r.sent);
    reader.join();
    long long total = r.buffered + r.sent;
    // Whole division drops a result that went in only in part. The header takes 16 bytes, and
    // max() covers a pipe that did not even get all of those.
    long long went = r.bin ? inpipe / 8 : std::max(0, inpipe - (r.header ? 16 : 0)) / 32;
    EXPECT_EQ(sink.delivered, std::min(went, total)) << r.name << ", " << inpipe << " bytes";
    EXPECT_EQ(whole, went >= total) << r.name;
    // That case needs 16 + 30 * 32 = 976 bytes, well under 4096.
    EXPECT_EQ(whole, r.name == std::string("all fits")) << r.name;
    // Taken from the sink before the descriptor is closed, so the sink cannot use a closed number.
    sink.fd = -1;
    ::close(fds[1]);
  }
}

// ---- the loop -----------------------------------------------------------------

using mainloopt = loopfixture;

TEST_F(mainloopt, classchoiceandheader) {
  args.grid = 3;
  DA = makeclass("DA", 0.5);
  DB = makeclass("DB", 1.0);
  args.header = true;
  args.output = (dir.path / "out.csv").string();
  // All four lines share one point, so the result shows the class chosen: 0.9 takes DA (0.6),
  // while 0.5 and 0 take DB (1.1). An empty probability gives no class, so the line is kept with
  // zeros.
  input("bprp;gabs;prob\n1.5;11;0.9\n1.5;11;0.5\n1.5;11;0\n1.5;11;\n");
  std::vector<sample> kept = mainloop();
  EXPECT_EQ(kept.size(), 4u);
  EXPECT_EQ(testkit::readfile(dir.path / "out.csv"),
            "bprp;gabs;prob;mass;Teff\n"
            "1.5;11;0.9;0.6;11000.0\n"
            "1.5;11;0.5;1.1;11000.0\n"
            "1.5;11;0;1.1;11000.0\n"
            "1.5;11;;0.0;0.0\n");
  args.separator = "\t";
  args.no_prob = true;
  // A header without samples still produces a header line. The prob column may be absent in
  // no-prob mode, and the two error columns are added.
  input("a\tb\n");
  args.bprp = "a";
  args.gabs = "b";
  mainloop();
  EXPECT_EQ(testkit::readfile(dir.path / "out.csv"), "a\tb\tmass\tTeff\tmasserr\tTefferr\n");
}

TEST_F(mainloopt, columnfailureemptiesoutput) {
  args.header = true;
  args.output = (dir.path / "out.csv").string();
  // Old content shows that the output is emptied even though the columns fail: a failed run must
  // not leave earlier results that look like its own.
  testkit::writefile(dir.path / "out.csv", "old results\n");
  input("bprp;x;prob\n1;2;3\n");
  EXPECT_THROW(mainloop(), ColumnsException);
  EXPECT_EQ(testkit::readfile(dir.path / "out.csv"), "");
}

TEST_F(mainloopt, keptsamples) {
  args.grid = 3;
  DA = makeclass("DA", 0.5);
  DB = makeclass("DB", 1.0);
  args.bprp = "0"; args.gabs = "1"; args.prob = "2";
  args.format = "bin";
  args.output = (dir.path / "out.bin").string();
  // The loop returns at most 20001 samples, the first ones, yet writes all of them. The two totals
  // lie on either side of that limit, and the file size, 8 bytes a result, proves that nothing was
  // left out of the output.
  for (int total : {20001, 20002}) {
    std::string text;
    for (int k = 0; k < total; ++k) text += "1;11;1;" + std::to_string(k) + "\n";
    input(text);
    std::vector<sample> kept = mainloop();
    EXPECT_EQ(kept.size(), 20001u);
    EXPECT_EQ(kept.back().text, "1;11;1;20000");
    EXPECT_EQ(std::filesystem::file_size(dir.path / "out.bin"), 8u * total);
  }
}

TEST_F(mainloopt, brokenpipe) {
  std::signal(SIGPIPE, SIG_IGN);
  args.grid = 3;
  DA = makeclass("DA", 0.5);
  DB = makeclass("DB", 1.0);
  args.bprp = "0"; args.gabs = "1"; args.prob = "2";
  std::string text;
  for (int k = 0; k < 50000; ++k) text += "1;11;1;" + std::to_string(k) + "\n";
  input(text);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Standard output is swapped for a pipe whose read end is already closed, since no output file
  // is set. It is restored before the checks, so that their messages can be seen.
  int saved = ::dup(1);
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  std::vector<sample> kept = mainloop();
  ::dup2(saved, 1);
  ::close(saved);
  // The loop stops soon after the failed write; reading all 50000 lines would have filled the kept
  // samples to their limit.
  EXPECT_LT(kept.size(), 20001u);
  std::vector<std::string> lines = messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "exiting with Broken Pipe"), lines.end());
}

TEST_F(reader, numbersasthegeneralreader) {
  // The reader's fast path for plain decimals must give the very same doubles.
  std::mt19937_64 rng(7);
  std::string text;
  std::vector<std::string> values;
  for (int k = 0; k < 20000; ++k) {
    int digits = 1 + static_cast<int>(rng() % 18);
    std::string v = (rng() % 2) ? "-" : "";
    for (int d = 0; d < digits; ++d) v += static_cast<char>('0' + rng() % 10);
    // The point goes 0 to digits - 1 places from the end, so a digit stays before it: "-123" with
    // 2 becomes "-1.23", and with 0 "-123.".
    v.insert(v.size() - static_cast<size_t>(rng() % static_cast<uint64_t>(digits)), ".");
    // A value of zero would be skipped by the reader and upset the count below, so a 1 is added to
    // make it nonzero.
    if (v.find_first_of("123456789") == std::string::npos) v += "1";
    values.push_back(v);
    text += v + ";" + v + ";0.5\n";
  }
  args.bprp = "0"; args.gabs = "1"; args.prob = "2";
  auto [head, samples] = readall(text);
  ASSERT_EQ(samples.size(), values.size());
  for (size_t k = 0; k < values.size(); ++k)
    ASSERT_EQ(samples[k].bprp, *readnumber(values[k])) << values[k];
}

TEST_F(reader, crlfacrossreads) {
  // The "\r" closes the first read of the buffer and its "\n" opens the next.
  args.bprp = "0"; args.gabs = "1"; args.prob = "2";
  std::string first = "0.1;12;1;";
  // Pads the line to 2^20 - 1 bytes, which makes the "\r" the last byte of the first 2^20. Taking
  // the "\n" after it as a second line end would add an empty line.
  first += std::string((1u << 20) - 1 - first.size(), 'x');
  auto [head, samples] = readall(first + "\r\n0.2;13;1\r\n");
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].text.size(), first.size());
  EXPECT_EQ(samples[1].text, "0.2;13;1");
}
