// The sample loop on several threads against the one-thread loop: the same
// bytes, kept samples, log lines and failures, on inputs cut into many small
// pieces.
#include "samples/chunks.hpp"
#include "samples/loop.hpp"
#include "samples/parsecheck.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <csignal>
#include <random>
#include <thread>

using namespace albimass;

namespace {

constexpr size_t smallchunk = 4096;

/// A 20 x 20 grid over (-0.5, 1.5) x (10, 15) with a hole of zero nodes.
dataclass gridclass(const std::string& name, double massbase) {
  dataclass data(name, "");
  const int n = 20;
  data.rect = {-0.5, 1.5, 10.0, 15.0};
  data.dx = 2.0 / (n - 1);
  data.dy = 5.0 / (n - 1);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      bool hole = i >= 8 && i <= 10 && j >= 3 && j <= 5;
      data.grid.push_back(hole ? std::pair{0.0, 0.0}
                               : std::pair{massbase + 0.013 * i, 9000.0 + 357.0 * j});
    }
  return data;
}

/// How the input of one case is written and read.
struct options {
  const char* name = "";
  std::string separator = ";";
  std::string decimal = ".";
  bool header = true;
  bool named = true;  // columns by name (with a header) or by position
  bool noprob = false;
  bool bin = false;
  bool tostdout = false;
  bool filters = false;
  std::vector<std::string> ends = {"\n"};  // line ends, taken in turn at random
  bool bom = false;
  bool lastend = true;  // the last line has its line end
  bool gaia = false;     // a parallax column (apparent G), quoted names that hold
                         // the separator, and comment lines
};

/// Lines of samples with the odd empty, zero, NaN and out-of-range field, a
/// few lines longer than a piece, in the marks and line ends of `o`.
std::string sampletext(const options& o, int lines, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto number = [&](double v) {
    std::string t = std::to_string(v);
    size_t at = t.find('.');
    return t.substr(0, at) + o.decimal + t.substr(at + 1);
  };
  std::string text = o.bom ? "\xEF\xBB\xBF" : "";
  if (o.gaia) text += "# a comment block\n# before the header\n";
  if (o.header) {
    text += "name" + o.separator + "bprp" + o.separator + "gabs" + o.separator + "prob" +
            (o.gaia ? o.separator + "parallax" : "") + "\n";
  }
  for (int k = 0; k < lines; ++k) {
    double r = unit(rng);
    std::string bprp = number(-0.7 + 2.4 * unit(rng));
    std::string gabs = number(9.5 + 6.0 * unit(rng));
    std::string prob = unit(rng) < 0.5 ? "0.99" : "0.1";
    if (r < 0.02) bprp = "";
    else if (r < 0.04) gabs = "0";
    else if (r < 0.06) prob = "";
    else if (r < 0.08) prob = "nan";
    else if (r < 0.082) prob = "0.5";
    else if (r < 0.09) prob = std::vector<std::string>{"inf", "5", "1e999", "-1", "-inf"}[rng() % 5];
    std::string name = "s" + std::to_string(k) + ".x";
    if (r > 0.997) name += std::string(3 * smallchunk, 'w');
    if (o.gaia) name = "\"" + name + o.separator + "\"\"q\"\"\"";
    text += name + o.separator + bprp + o.separator + gabs + o.separator + prob;
    if (o.gaia) {
      const char* parallaxes[] = {"100", "31.6", "0", "-2", "", "1000"};
      text += o.separator + parallaxes[rng() % 6];
      if (r > 0.1 && r < 0.11) text += o.ends[0] + "# comment " + std::to_string(k);
    }
    if (k + 1 < lines || o.lastend) text += o.ends[rng() % o.ends.size()];
  }
  return text;
}

/// Equal samples, a NaN probability equal to a NaN one.
bool same(const sample& a, const sample& b) {
  auto bits = [](const std::optional<double>& v) {
    return v ? std::optional<uint64_t>(std::bit_cast<uint64_t>(*v)) : std::nullopt;
  };
  return a.text == b.text && a.bprp == b.bprp && a.gabs == b.gabs && bits(a.prob) == bits(b.prob) &&
         a.pairs == b.pairs && a.appended == b.appended;
}

/// What one run of the loop leaves behind.
struct outcome {
  std::string out;
  std::vector<sample> kept;
  std::vector<std::string> log;  // without times, durations and rates
  std::string failure;
};

struct chunked : ::testing::Test {
  testkit::settingslog run;
  testkit::tempdir& dir = run.dir;
  settings args;  // the loop's settings
  inputstream inputfile;
  dataclass DA, DB;
  std::vector<sample> mainloop(size_t chunksize = chunkbytes, unsigned workers = 0) {
    lookupgrids grids{DA, DB, args.grid};
    return albimass::mainloop({args, inputfile, grids, run.log}, chunksize, workers);
  }
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    args.exec = true;
    run.log.perf = true;
    args.grid = 20;
    DA = gridclass("DA", 0.5);
    DB = gridclass("DB", 0.9);
  }
  void settle(const options& o) {
    args.separator = o.separator;
    args.decimal = o.decimal;
    args.header = o.header;
    if (o.named) {
      args.bprp = "bprp", args.gabs = "gabs", args.prob = "prob";
    } else {
      args.bprp = "1", args.gabs = "2", args.prob = "3";
    }
    args.parallax = o.gaia ? (o.named ? "parallax" : "4") : "";
    args.no_prob = o.noprob;
    args.format = o.bin ? "bin" : "csv";
    if (o.filters) {
      args.min_bprp = -0.3, args.max_bprp = 1.2, args.max_gabs = 10.0, args.min_gabs = 15.2;
    } else {
      args.min_bprp = args.max_bprp = args.max_gabs = args.min_gabs = std::nullopt;
    }
  }
  outcome loop(const std::string& text, bool tostdout, size_t chunksize, unsigned workers) {
    testkit::writefile(dir.path / "in.csv", text);
    inputfile = openinput((dir.path / "in.csv").string(), true);
    std::filesystem::path out = dir.path / "out";
    int saved = -1;
    if (tostdout) {
      args.output.reset();
      std::filesystem::remove(out);
      saved = ::dup(1);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::close(fd);
    } else {
      args.output = out.string();
    }
    size_t before = run.messages().size();
    outcome result;
    try {
      result.kept = mainloop(chunksize, workers);
    } catch (const InputException& e) {
      result.failure = e.what();
    }
    if (saved >= 0) {
      ::dup2(saved, 1);
      ::close(saved);
    }
    inputfile = inputstream();
    result.out = testkit::readfile(out);
    std::vector<std::string> lines = run.messages();
    for (size_t k = before; k < lines.size(); ++k) {
      const std::string& line = lines[k];
      if (line.find(" at ") == std::string::npos && line.find("duration") == std::string::npos &&
          line.find("rate") == std::string::npos)
        result.log.push_back(line);
    }
    return result;
  }
  // The threaded loop on small pieces must leave what the one-thread loop leaves.
  void compare(const options& o, const std::string& text) {
    settle(o);
    outcome one = loop(text, o.tostdout, smallchunk, 1);
    outcome many = loop(text, o.tostdout, smallchunk, 4);
    EXPECT_EQ(many.out, one.out) << o.name;
    EXPECT_EQ(many.failure, one.failure) << o.name;
    EXPECT_EQ(many.log, one.log) << o.name;
    ASSERT_EQ(many.kept.size(), one.kept.size()) << o.name;
    for (size_t k = 0; k < one.kept.size(); ++k)
      ASSERT_TRUE(same(many.kept[k], one.kept[k])) << o.name << k;
  }
};

}  // namespace

TEST_F(chunked, sameasonethread) {
  const options cases[] = {
      {.name = "defaults with a header"},
      {.name = "positions to standard output", .header = false, .named = false, .tostdout = true},
      {.name = "tab, decimal comma, CRLF", .separator = "\t", .decimal = ",", .ends = {"\r\n"}},
      {.name = "marks of several characters",
       .separator = "::",
       .decimal = "<>",
       .header = false,
       .named = false},
      {.name = "filters, no-prob, mixed line ends",
       .noprob = true,
       .filters = true,
       .ends = {"\n", "\r\n", "\r"}},
      {.name = "carriage returns before line feeds", .ends = {"\r\r\n", "\r\r\r\n", "\r\n"}},
      {.name = "binary after a byte-order mark", .bin = true, .bom = true},
      {.name = "byte-order mark, no header",
       .header = false,
       .named = false,
       .bom = true,
       .lastend = false},
      {.name = "no-prob binary, last line open", .noprob = true, .bin = true, .lastend = false},
      {.name = "parallax, quotes, comments", .gaia = true},
      {.name = "parallax by position, no header", .header = false, .named = false, .gaia = true},
  };
  for (const options& o : cases) {
    compare(o, sampletext(o, 6000, 11));
    if (HasFatalFailure()) return;
  }
  // The first 20001 samples are kept, however many pieces hold them.
  options many = {.name = "more samples than are kept", .header = false, .named = false};
  std::string text = sampletext(many, 22000, 3);
  compare(many, text);
  settle(many);
  EXPECT_EQ(loop(text, false, smallchunk, 4).kept.size(), 20001u);
}

TEST_F(chunked, badlineatpieceedges) {
  // Lines of 32 bytes, 128 to a piece of 4096: lines 128 and 129 end and
  // open a piece (plus one line for the header).
  const std::string good = "nnnnnnnnnnnnnnn;0.25;11.50;0.99\n";
  const std::string bad = "nnnnnnnnnnnnnnn;0.25;xx.xx;0.99\n";
  ASSERT_EQ(good.size(), 32u);
  const int lines = 1000;
  for (bool header : {false, true}) {
    options o = {.name = "bad line", .header = header, .named = false};
    for (int badat : {1, 2, 127, 128, 129, 256, 257, 640, lines - 1, lines}) {
      std::string text = header ? "a;b;c;d\n" : "";
      for (int k = 1; k <= lines; ++k) text += k == badat ? bad : good;
      compare(o, text);
      settle(o);
      outcome many = loop(text, false, smallchunk, 4);
      int lineno = badat + (header ? 1 : 0);
      EXPECT_EQ(many.failure,
                "input line " + std::to_string(lineno) +
                    ": gabs field 'xx.xx' is not a number (column 2); is this the gabs column? "
                    "name it with --gabs");
      // Every line before it is written, none after.
      size_t head = header ? std::string("a;b;c;d;mass;Teff\n").size() : 0;
      EXPECT_EQ(std::count(many.out.begin() + static_cast<long>(head), many.out.end(), '\n'),
                badat - 1);
    }
  }
}

TEST_F(chunked, carriagereturnrunsatpieceedges) {
  // Lines of 32 bytes ending in runs of carriage returns before the line
  // feed, 128 to a piece: a bad line is named by the number an editor
  // shows, on one thread and on pieces, wherever the runs fall.
  for (const std::string end : {"\r\r\n", "\r\r\r\n", "\r\r\r\r\r\n"}) {
    const std::string body = std::string(17 - end.size(), 'n') + ";0.25;";
    const std::string good = body + "11.5;0.99" + end;
    const std::string bad = body + "xx.x;0.99" + end;
    ASSERT_EQ(good.size(), 32u);
    options o = {.name = "runs", .header = true, .named = false};
    for (int badat : {1, 2, 127, 128, 129, 256, 500}) {
      std::string text = "a;b;c;d" + end;
      for (int k = 1; k <= 600; ++k) text += k == badat ? bad : good;
      compare(o, text);
      settle(o);
      outcome many = loop(text, false, smallchunk, 4);
      EXPECT_TRUE(many.failure.starts_with("input line " + std::to_string(badat + 1) +
                                           ": gabs field 'xx.x' is not a number"))
          << end.size() << ": " << many.failure;
    }
  }
  // A run that no line feed closes ends a line at each carriage return.
  options o = {.name = "lone runs", .header = false, .named = false};
  settle(o);
  for (unsigned workers : {1u, 4u}) {
    outcome r = loop("a;0.2;12;0.9\r\r\r\nb;0.2;12;0.9\r\rc;0.2;12;0.9\n", false, 8, workers);
    EXPECT_TRUE(r.failure.starts_with("input line 3: too few fields for bprp (column 1)"))
        << workers << ": " << r.failure;
  }
}

TEST_F(chunked, probabilitiesoutsidezeroone) {
  // Each kind of value that is not a probability gets no class, like NaN,
  // and the run ends with one warning naming how many and the first line;
  // the same on one thread and on pieces, the first in a late piece.
  args.header = true;
  args.bprp = "1", args.gabs = "2", args.prob = "3";
  const std::string good = "nnnnnnnnnnnnnnnn;1.20;14.0;0.99\n";
  ASSERT_EQ(good.size(), 32u);
  for (const std::string bad : {"inf", "-inf", "5", "1e999", "-1", "1.0000001", "-1e-300",
                                "infinity", "1e308"}) {
    std::string text = "a;b;c;d\n";
    for (int k = 1; k <= 1000; ++k)
      text += k == 700 || k == 900 ? "nnnnnnnnnnnnnnnn;1.20;14.0;" + bad + "\n" : good;
    text += "z;1.20;14.0;nan\nz;1.20;14.0;0\nz;1.20;14.0;1\nz;1.20;14.0;-0\n";
    outcome one = loop(text, false, smallchunk, 1);
    outcome many = loop(text, false, smallchunk, 4);
    EXPECT_EQ(many.out, one.out) << bad;
    EXPECT_EQ(many.log, one.log) << bad;
    std::vector<std::string> rows;
    for (size_t at = 0, next; (next = one.out.find('\n', at)) != std::string::npos; at = next + 1)
      rows.push_back(one.out.substr(at, next - at));
    ASSERT_EQ(rows.size(), 1005u) << bad;
    EXPECT_TRUE(rows[700].ends_with(";" + bad + ";0.0;0.0")) << rows[700];
    EXPECT_TRUE(rows[900].ends_with(";" + bad + ";0.0;0.0")) << rows[900];
    EXPECT_FALSE(rows[699].ends_with(";0.0;0.0")) << rows[699];
    EXPECT_TRUE(rows[1001].ends_with(";nan;0.0;0.0")) << rows[1001];
    for (size_t k : {1002u, 1003u, 1004u}) EXPECT_FALSE(rows[k].ends_with(";0.0;0.0")) << rows[k];
    const std::string warning =
        "warning: 2 probabilities outside [0, 1] given no class, the first on input line 701";
    EXPECT_EQ(std::count(one.log.begin(), one.log.end(), warning), 1) << bad;
  }
  outcome none = loop("a;b;c;d\nn;1.2;14;0.99\nn;1.2;14;nan\n", false, smallchunk, 4);
  for (const std::string& line : none.log) EXPECT_FALSE(line.starts_with("warning")) << line;
}

TEST_F(chunked, countsandnoclass) {
  // Dropped lines: empty and zero coordinates, and a filter. A NaN
  // probability, like an empty one, chooses no class.
  args.header = true;
  args.max_bprp = 1.0;
  args.grid = 20;
  for (unsigned workers : {1u, 4u}) {
    outcome r =
        loop("bprp;gabs;prob\n0.2;12;nan\n;12;0.9\n0.2;0;0.9\n1.1;12;0.9\n0.2;12;\n0.2;12;0.9\n",
             false, 16, workers);
    EXPECT_EQ(r.out, "bprp;gabs;prob;mass;Teff\n"
                     "0.2;12;nan;0.0;0.0\n"
                     "0.2;12;;0.0;0.0\n"
                     "0.2;12;0.9;0.58645;11713.2\n")
        << workers;
    EXPECT_NE(std::find(r.log.begin(), r.log.end(), "input lines: 6 read, 3 written, 3 dropped"),
              r.log.end())
        << workers;
  }
}

TEST_F(chunked, parsecheckagreeswiththeloop) {
  // The check must fail exactly where the loop fails, read from a whole
  // file or from one that grows by pieces of any size while it is read.
  const std::string good = "nnnnnnnnnnnnnnn;0.25;11.50;0.99\n";  // 4096 to a piece
  auto lines = [&](int count, int badat, const std::string& bad) {
    std::string text = "name;bprp;gabs;prob\n";
    for (int k = 1; k <= count; ++k) text += k == badat ? bad : good;
    return text;
  };
  struct row {
    const char* name;
    options o;
    std::string text;
  };
  const options plain = {.name = "plain"};
  const row rows[] = {
      {"good, mixed line ends", plain, sampletext({.ends = {"\n", "\r\n", "\r"}}, 9000, 5)},
      {"good, tab and comma",
       {.separator = "\t", .decimal = ","},
       sampletext({.separator = "\t", .decimal = ","}, 9000, 6)},
      {"good, marks of several characters, byte-order mark",
       {.separator = "::", .decimal = "<>", .header = false, .named = false},
       sampletext({.separator = "::", .decimal = "<>", .header = false, .bom = true}, 9000, 7)},
      {"good, positions, no-prob, open last line",
       {.header = false, .named = false, .noprob = true},
       sampletext({.header = false, .lastend = false}, 9000, 8)},
      {"bad number closing the first piece", plain, lines(9000, 4095, "n;0.25;1x.50;0.99\n")},
      {"bad number opening the second piece", plain, lines(9000, 4097, "n;0.25;1x.50;0.99\n")},
      {"short last line", plain, lines(9000, 9000, "n;0.25\n")},
      {"bad probability, no-prob off", plain, lines(9000, 100, "n;0.25;11.5;yes\n")},
      {"bad probability, no-prob on", {.noprob = true}, lines(9000, 100, "n;0.25;11.5;yes\n")},
      {"missing column", plain, "name;bprp;prob\n" + good},
      {"byte-order mark before a named column", plain, "\xEF\xBB\xBF" + sampletext({}, 10, 9)},
      {"empty separator", {.separator = ""}, lines(10, 0, "")},
  };
  for (const row& r : rows) {
    settle(r.o);
    bool parses = true;
    std::string failure;
    try {
      failure = loop(r.text, false, smallchunk, 1).failure;
      parses = failure.empty();
    } catch (const std::exception& e) {  // a column or a mark, before any line
      failure = e.what();
      parses = false;
    }
    inputfile = inputstream();
    testkit::writefile(dir.path / "in.csv", r.text);
    inputstream file = openinput((dir.path / "in.csv").string(), true);
    EXPECT_EQ(inputparses(file, args), parses) << r.name << ": " << failure;
    for (size_t piece : {size_t(5), size_t(4099), size_t(1) << 20}) {
      settings rules;
      rules.separator = args.separator;
      rules.decimal = args.decimal;
      rules.header = args.header;
      rules.bprp = args.bprp;
      rules.gabs = args.gabs;
      rules.prob = args.prob;
      rules.no_prob = args.no_prob;
      std::filesystem::path growing = dir.path / "growing.csv";
      filehandle writer = openfile(growing, O_WRONLY | O_CREAT | O_TRUNC);
      std::unique_ptr<parsecheck> check = startparsecheck(std::move(rules), growing);
      for (size_t at = 0; at < r.text.size(); at += piece) {
        ASSERT_EQ(writeall(writer.fd, std::string_view(r.text).substr(at, piece)),
                  writeresult::ok);
        check->grew();
      }
      EXPECT_EQ(check->finish(), parses) << r.name << " in pieces of " << piece;
    }
  }
}

TEST_F(chunked, writefailure) {
  // A full disk is a failure naming the output, never a short file.
  options o = {.name = "full"};
  settle(o);
  std::string text = sampletext(o, 3000, 5);
  testkit::writefile(dir.path / "in.csv", text);
  for (unsigned workers : {1u, 4u}) {
    inputfile = openinput((dir.path / "in.csv").string(), true);
    args.output = "/dev/full";
    try {
      mainloop(smallchunk, workers);
      ADD_FAILURE() << "no failure with " << workers << " workers";
    } catch (const OutputException& e) {
      EXPECT_STREQ(e.what(), "cannot write results to /dev/full: No space left on device");
    }
  }
}

TEST_F(chunked, brokenpipewithslowreader) {
  options o = {.name = "pipe", .header = false, .named = false};
  settle(o);
  testkit::writefile(dir.path / "in.csv", sampletext(o, 30000, 9));
  inputfile = openinput((dir.path / "in.csv").string(), true);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The reader takes a little, slowly, and goes away.
  std::thread reader([fd = fds[0]] {
    char piece[4096];
    for (int k = 0; k < 8; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (::read(fd, piece, sizeof piece) <= 0) break;
    }
    ::close(fd);
  });
  int saved = ::dup(1);
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  std::vector<sample> kept = mainloop(smallchunk, 4);
  ::dup2(saved, 1);
  ::close(saved);
  reader.join();
  EXPECT_LT(kept.size(), 20001u);
  EXPECT_TRUE(run.logged("exiting with Broken Pipe"));
}

TEST_F(chunked, byteordermarkinpiecesonapipe) {
  // A mark that arrives a byte at a time is still dropped before the pieces are cut.
  options o = {.name = "mark on a pipe", .header = false, .named = false};
  settle(o);
  std::string text = sampletext(o, 3000, 13);
  outcome file = loop(text, false, smallchunk, 4);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1], &text] {
    for (const char* part : {"\xEF", "\xBB", "\xBF"}) {
      (void)!::write(fd, part, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  inputfile = inputstream();
  inputfile.fd = fds[0];
  inputfile.stripbom = true;
  args.output = (dir.path / "piped").string();
  std::vector<sample> kept = mainloop(smallchunk, 4);
  writer.join();
  ::close(fds[0]);
  inputfile = inputstream();
  EXPECT_EQ(testkit::readfile(dir.path / "piped"), file.out);
  EXPECT_EQ(kept.size(), file.kept.size());
}
