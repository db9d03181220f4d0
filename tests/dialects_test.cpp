// The reader on the inputs astronomers have: Gaia's apparent G with a
// parallax, quoted fields, blanks around separators, comment lines; and the
// messages that say what to do when an input does not read.
#include "cli/commandline.hpp"
#include "samples/loop.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace albimass;

namespace {

// Feeds small texts through a temporary file into the reader and checks the samples, counters or
// error text that come out. A test sets args first, because open() builds the reader from them,
// and then drains the input with readall() or turns a failure into a string with failure(). The
// reader points at the fixture's own inputfile, so a second open() changes the input under an
// earlier reader. Two tests need no file: one checks how command-line words become settings, the
// other how a line splits into fields.
struct dialects : ::testing::Test {
  testkit::settingslog run;
  // GoogleTest builds a new fixture for each TEST_F, so changes made here do not leak into other
  // tests, but they do last through the loops within one test.
  settings args;  // the reader's settings
  inputstream inputfile;
  // With exec on, hints name command-line options such as --decimal; badlinesaywhattodo turns it
  // off to get the wording for the form.
  void SetUp() override { args.exec = true; }

  samplereader open(const std::string& text, bool stripbom = true) {
    testkit::writefile(run.dir.path / "in.csv", text);
    inputfile = openinput((run.dir.path / "in.csv").string(), stripbom);
    // The bytes still come from in.csv; only the flag changes, and only after opening, so no test
    // has to redirect the real standard input.
    if (!stripbom) inputfile.isstdin = true;  // read as standard input is
    samplereader reader = readsample(args);
    // The reader keeps a bare pointer, which is why inputfile is a member: a local would be gone
    // once open() returns.
    reader.input = &inputfile;
    return reader;
  }
  std::vector<sample> readall(samplereader& reader) {
    // The header line has to be taken before the first next(), or it would be read as data.
    if (args.header) reader.header();
    std::vector<sample> out;
    sample s;
    while (reader.next(s)) out.push_back(s);
    return out;
  }
  std::vector<sample> readall(const std::string& text) {
    samplereader reader = open(text);
    return readall(reader);
  }
  /// The missing column's message and detail, or the line's failure.
  std::string failure(const std::string& text, bool stripbom = true) {
    // Opening stays outside the try, so an exception from it fails the test itself instead of
    // being compared as a reader message.
    samplereader reader = open(text, stripbom);
    try {
      readall(reader);
    } catch (const ColumnsException& e) {
      // Joining both parts lets one string comparison check the message and its advice.
      return std::string(e.what()) + " | " + e.detail;
    } catch (const InputException& e) {
      return e.what();
    }
    return "";
  }
};

}  // namespace

// With the parallax in milliarcseconds, absolute G is G + 5 log10(parallax / 100): 15 with 1000
// gives 20, and 15 with 10 gives 10.
TEST_F(dialects, parallaxmakesabsoluteg) {
  args.header = true;
  args.parallax = "plx";
  args.gabs = "G";
  samplereader reader = open(
      "bprp;G;plx;prob\n"
      "0.1;15;100;0.9\n"     // at 10 pc: G itself
      "0.2;15;1000;0.9\n"    // 1 pc: 5 magnitudes fainter
      "0.3;15;10;0.9\n"      // 100 pc: 5 magnitudes brighter
      "0.4;15;0;0.9\n"       // no parallax: dropped
      "0.5;15;-1.5;0.9\n"
      "0.6;15;;0.9\n"
      "0.7;15;nan;0.9\n"
      "0.8;;10;0.9\n");      // no G: dropped, but not for its parallax
  std::vector<sample> samples = readall(reader);
  ASSERT_EQ(samples.size(), 3u);
  // These compare exactly, without a tolerance; the parallaxes are powers of ten, so each
  // correction is a whole number of magnitudes.
  EXPECT_EQ(samples[0].gabs, 15.0);
  EXPECT_EQ(samples[1].gabs, 20.0);
  EXPECT_EQ(samples[2].gabs, 10.0);
  EXPECT_EQ(samples[2].text, "0.3;15;10;0.9");  // the line as it came
  // Eight rows go in and three come out. The zero, negative, empty and nan parallaxes make up
  // noparallax; the row with an empty G adds to dropped alone.
  EXPECT_EQ(reader.counts.dropped, 5);
  EXPECT_EQ(reader.counts.noparallax, 4);
  // The kept value of 20.0 lies on the upper edge and is not counted.
  EXPECT_EQ(reader.counts.strange, 0);
}

// Both rows have an apparent G of 15, so a limit applied before the conversion would treat them
// alike. Converted, they are 10 and 15, and only the second passes the limit of 12.
TEST_F(dialects, filtersseeabsoluteg) {
  args.header = true;
  args.parallax = "plx";
  args.max_gabs = 12.0;  // keeps the fainter stars
  std::vector<sample> samples = readall("bprp;gabs;plx;prob\n0.1;15;10;0.9\n0.1;15;100;0.9\n");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].gabs, 15.0);
}

// Explicit options win over the preset whether they stand before or after --gaia, so the preset
// may fill in only what the user left unset.
TEST_F(dialects, gaiapresetkeepswhatisgiven) {
  struct { std::vector<std::string> words; std::string separator, bprp, gabs, parallax; } cases[] = {
      {{"x", "--gaia"}, ",", "bp_rp", "phot_g_mean_mag", "parallax"},
      {{"x", "--gaia", "--separator", ";"}, ";", "bp_rp", "phot_g_mean_mag", "parallax"},
      {{"x", "--separator", ";", "--gaia"}, ";", "bp_rp", "phot_g_mean_mag", "parallax"},
      {{"x", "--gabs", "G", "--gaia", "--parallax", "plx"}, ",", "bp_rp", "G", "plx"},
      {{"x"}, ";", "bprp", "gabs", ""},
  };
  for (const auto& c : cases) {
    settings s = parseargs(c.words, "/usr/share/albimass").run;
    EXPECT_EQ(s.separator, c.separator) << c.words.size();
    EXPECT_EQ(s.bprp, c.bprp);
    EXPECT_EQ(s.gabs, c.gabs);
    EXPECT_EQ(s.parallax, c.parallax);
    // This holds because each case with more than one word includes --gaia; a case with other
    // options alone would need its own expected value.
    EXPECT_EQ(s.header, c.words.size() > 1);
    EXPECT_EQ(s.prob, "prob");  // the probability column is always --prob's
  }
}

TEST_F(dialects, quotesblanksandcomments) {
  struct { const char* name; bool header; const char* text; double bprp, gabs; } cases[] = {
      {"quoted names", true, "\"bprp\";\"gabs\";\"prob\"\n0.25;12.5;0.9\n", 0.25, 12.5},
      {"blanks around the separators", true, "bprp ; gabs ; prob\n 0.25 ; 12.5 ; 0.9\n", 0.25,
       12.5},
      {"quoted numbers", true, "bprp;gabs;prob\n\"0.25\";\" 12.5\";\"0.9\"\n", 0.25, 12.5},
      {"a quoted separator before the columns", true,
       "id;bprp;gabs;prob\n\"a;b\"\"c\";0.25;12.5;0.9\n", 0.25, 12.5},
      {"an ECSV header block", true,
       "# %ECSV 1.0\n# ---\n# datatype:\n# - {name: bprp, datatype: float64}\n"
       "bprp;gabs;prob\n0.25;12.5;0.9\n", 0.25, 12.5},
      {"a comment line among the data", true, "bprp;gabs;prob\n# cut here\n0.25;12.5;0.9\n", 0.25,
       12.5},
      {"comment lines without a header", false, "# by position\n0.25;12.5;0.9\n", 0.25, 12.5},
      // What read before reads as before: a quote that does not close is
      // text, and a "#" line that holds the columns is the header.
      {"a quote that does not close", true, "id;bprp;gabs;prob\n5\" disk;0.25;12.5;0.9\n", 0.25,
       12.5},
      {"a # header that names the columns", true, "#bprp;gabs;prob\n0.25;12.5;0.9\n", 0.25, 12.5},
  };
  for (const auto& c : cases) {
    args.header = c.header;
    // Without a header, columns are given as position numbers counted from 0. All three are set
    // again for each case, since args is shared by the whole loop.
    args.bprp = c.header ? "bprp" : "0";
    args.gabs = c.header ? "gabs" : "1";
    args.prob = c.header ? "prob" : "2";
    // The "#" is part of the first column's name here, and asking for that name is what makes the
    // line a header. The case is picked by its name text, which must match the table.
    if (std::string(c.name) == "a # header that names the columns") args.bprp = "#bprp";
    std::vector<sample> samples = readall(c.text);
    ASSERT_EQ(samples.size(), 1u) << c.name;
    EXPECT_EQ(samples[0].bprp, c.bprp) << c.name;
    EXPECT_EQ(samples[0].gabs, c.gabs) << c.name;
    EXPECT_EQ(samples[0].prob, 0.9) << c.name;
  }
}

// Quotes and blanks stay in the pieces. A quote protects separators only when it opens the field,
// after blanks at most, and is closed later; a doubled quote inside does not close it. An empty
// line gives one empty field, not none.
TEST_F(dialects, splitsquotedfields) {
  // Reused for each case, so the comparisons also show that splitfields replaces the old contents.
  std::vector<std::string_view> fields;
  struct { const char* line; std::vector<std::string_view> parts; } cases[] = {
      {"a;b;c", {"a", "b", "c"}},
      {"\"a;b\";c", {"\"a;b\"", "c"}},
      {" \"a;\"\";b\" ;c", {" \"a;\"\";b\" ", "c"}},
      {"x\"a;b\";c", {"x\"a", "b\"", "c"}},  // a quote inside a field is text
      {"\"a;b;c", {"\"a", "b", "c"}},         // one that does not close too
      {"", {""}},
  };
  for (const auto& c : cases) {
    splitfields(c.line, ";", SIZE_MAX, fields);
    EXPECT_EQ(fields, c.parts) << c.line;
  }
}

TEST_F(dialects, missingcolumnsaywhattodo) {
  args.header = true;
  // The text is a std::string because the compressed case holds a zero byte, where a plain C
  // string would end.
  struct { const char* name; std::string text; std::string expected; } cases[] = {
      {"another separator", "bp_rp,gabs,prob\n",
       "bprp : no such column | the header line split at ';' into 1 field: 'bp_rp,gabs,prob'; try "
       "--separator ,"},
      {"tabs", "bprp\tgabs\tprob\n",
       "bprp : no such column | the header line split at ';' into 1 field: 'bprp\\tgabs\\tprob'; "
       "try --separator '\\t'"},
      {"a name in other letters", "BPRP;gabs;prob\n",
       "bprp : no such column | the header line split at ';' into 3 fields: 'BPRP', 'gabs', "
       "'prob'; did you mean 'BPRP'?"},
      {"a data line", "0.1;12;0.9\n",
       "bprp : no such column | the header line split at ';' into 3 fields: '0.1', '12', '0.9'; "
       "this looks like a data line: without --header, name the columns by number"},
      {"no probability column", "bprp;gabs\n",
       "prob : no such column | the header line split at ';' into 2 fields: 'bprp', 'gabs'; name "
       "the probability column with --prob, or give --no-prob"},
      {"compressed", std::string("\x1f\x8b\x08\x00", 4) + "\n",
       "bprp : no such column | the input looks like gzip-compressed data"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.expected) << c.name;

  // Standard input keeps a byte-order mark: the message says so, and what to do.
  std::string bom = failure("\xEF\xBB\xBF" "bprp;gabs;prob\n0.1;12;0.9\n", false);
  // The mark sticks to the first name, so bprp is not found. Only key phrases are checked here,
  // not the full wording.
  EXPECT_TRUE(bom.starts_with("bprp : no such column | ")) << bom;
  EXPECT_NE(bom.find("byte-order mark"), std::string::npos) << bom;
  EXPECT_NE(bom.find("name the file as the input file"), std::string::npos) << bom;
  // Without a header line, names cannot be found.
  args.header = false;
  EXPECT_EQ(failure("0.1;12;0.9\n"),
            "bprp : no such column | no header line is read, so columns are numbers counted from "
            "0: give --header, or name the column by its number");
}

TEST_F(dialects, badlinesaywhattodo) {
  args.header = true;
  struct { const char* name; const char* line; const char* expected; } cases[] = {
      {"decimal comma", "0,3167;12;0.9",
       "input line 2: bprp field '0,3167' is not a number (column 0); try --decimal ,"},
      {"text in the probability column", "0.3;12;DA",
       "input line 2: prob field 'DA' is not a number (column 2); is this the probability "
       "column? name it with --prob, or give --no-prob"},
      {"another separator", "0.3,12,0.9",
       "input line 2: bprp field '0.3,12,0.9' is not a number (column 0); try --separator ,"},
      {"too few fields", "0.3;12",
       "input line 2: too few fields for prob (column 2)"},
      {"a field of another separator", "0.3;12,0.9",
       "input line 2: gabs field '12,0.9' is not a number (column 1); try --separator ,"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(std::string("bprp;gabs;prob\n") + c.line + "\n"), c.expected) << c.name;
  // In an upload the hint names the form's fields.
  args.exec = false;
  EXPECT_EQ(failure("bprp;gabs;prob\n0,3;12;0.9\n"),
            "input line 2: bprp field '0,3' is not a number (column 0); try the decimal field ,");
}

// The values 20.5 and -21 are counted as strange but still returned, so this counter warns without
// dropping rows.
TEST_F(dialects, countsmagnitudesoutsidezerototwenty) {
  args.header = true;
  samplereader reader = open("bprp;gabs;prob\n0.1;19.9;0.9\n0.1;20.5;0.9\n0.1;-21;0.1\n0.1;12;0.1\n");
  EXPECT_EQ(readall(reader).size(), 4u);
  EXPECT_EQ(reader.counts.strange, 2);
}
