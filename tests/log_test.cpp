// Time stamps, the log and timed sections.
#include "testutil.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <regex>

using namespace albimass;


// Checks how text is cut and escaped for the log, then the shape of the lines that the log and the
// timed sections write. The text functions run against tables of input and wanted output, with no
// log involved. The log and section tests write through a settingslog and read its file back,
// either raw or through messages(), which gives the lines without their time stamps. A timed
// section writes its closing lines when its scope ends, so the inner braces and try blocks must
// close before the messages are read.
TEST(logtext, cutandescaped) {
  std::string longtext(250, 'a');
  std::string utf8;
  for (int k = 0; k < 210; ++k) utf8 += "\u00e9";  // two bytes each
  // The limit is 200 characters, counted before escaping: 210 two-byte characters end after 400
  // bytes, and 199 letters with two line feeds keep the first line feed, which then takes two
  // characters as \n. Text of exactly 200 characters gets no dots. The length 9 is given because a
  // plain literal would end at its zero byte.
  struct { std::string text, want; } cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {std::string("nul\0bell\a", 9) + "\x1b[31m\x7f", "nul\\x00bell\\x07\\x1b[31m\\x7f"},
      {longtext, std::string(200, 'a') + "..."},
      {std::string(200, 'b'), std::string(200, 'b')},
      {utf8, utf8.substr(0, 400) + "..."},  // cut between characters
      {std::string(199, 'c') + "\n\n", std::string(199, 'c') + "\\n..."},
  };
  for (const auto& c : cases) EXPECT_EQ(logtext(c.text), c.want) << c.text.substr(0, 20);
}

TEST(escapetext, whatactsonaviewer) {
  // Each class of text a terminal or viewer acts on, and text kept as it is.
  struct { std::string text, want; } cases[] = {
      {"name\x1b]0;title\x07\nforged line", "name\\x1b]0;title\\x07\\nforged line"},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {"a\rb\tc\x7f", "a\\rb\\tc\\x7f"},
      {"c1 \xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", "c1 \\u0080 \\u0085 \\u009b \\u009f"},
      {"raw \x9b" "31m \x85 \x80", "raw \\x9b31m \\x85 \\x80"},
      {"bidi \u202a\u202b\u202c\u202d\u202e", "bidi \\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"isolates \u2066\u2067\u2068\u2069", "isolates \\u2066\\u2067\\u2068\\u2069"},
      {"marks \u200e\u200f\u061c separators \u2028\u2029",
       "marks \\u200e\\u200f\\u061c separators \\u2028\\u2029"},
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {"beyond \xf4\x90\x80\x80 \xf5\x80\x80\x80", "beyond \\xf4\\x90\\x80\\x80 \\xf5\\x80\\x80\\x80"},
      {"kept: \u00e9t\u00e9 \u4e2d\u6587 \U0001f600 \u00a0 \u2027 \u202f \\x1b",
       "kept: \u00e9t\u00e9 \u4e2d\u6587 \U0001f600 \u00a0 \u2027 \u202f \\x1b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapetext(c.text), c.want) << c.want;
    // A backslash is left alone, so a second pass finds nothing to change and text may pass
    // through the function twice on its way to the log.
    EXPECT_EQ(escapetext(escapetext(c.text)), c.want) << c.want;  // escaped once only
    // Escaped text holds no byte a terminal acts on.
    for (unsigned char b : escapetext(c.text)) EXPECT_TRUE(b >= 0x20 && b != 0x7f) << c.want;
  }
}

TEST(log, userlinesstayone) {
  // A message with a forged line and escapes is one line, its own line feed kept.
  testkit::settingslog captured;
  log(captured.log, "input is in\x1b]8;;x\x07.csv\n2026-01-01 00:00:00 forged \xc2\x9b\u202e\n");
  std::string text = testkit::readfile(captured.logfile);
  // Counted in the raw file, since a line feed that got through would make the forged stamp look
  // like an entry of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(captured.messages(),
            std::vector<std::string>{
                "input is in\\x1b]8;;x\\x07.csv\\n2026-01-01 00:00:00 forged \\u009b\\u202e"});
}

TEST(timestamp, fraction) {
  std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  // The argument is in microseconds. Only the shape of the whole part is checked, so the test
  // holds in any time zone; a fraction appears when it is not zero, padded to six digits, so 21734
  // gives .021734.
  std::string whole = timestamp(1700000000LL * 1000000);
  EXPECT_TRUE(std::regex_match(whole, shape)) << whole;
  std::string part = timestamp(1700000000LL * 1000000 + 21734);
  EXPECT_EQ(part, whole + ".021734");
}

TEST(log, lineshape) {
  testkit::settingslog captured;
  EXPECT_TRUE(log(captured.log, "hello\n"));
  std::string text = testkit::readfile(captured.logfile);
  // The fraction is optional because a stamp on a full second has none. The match covers the whole
  // file, so it also proves that one line was written.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})? hello\n)")))
      << text;
}

TEST(performance, perfoff) {
  testkit::settingslog captured;
  try {
    performance section(captured.log, "loading both index from files", 40000);
    // With perf off the section leaves its bare name and no count or duration, even when an
    // exception ends it.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(captured.messages(), std::vector<std::string>{"loading both index from files"});
}

TEST(performance, perfon) {
  testkit::settingslog captured;
  captured.log.perf = true;
  {
    performance section(captured.log, "computing samples");
    // Moving the start back makes the section look 0.3 s long without a sleep.
    section.since -= 0.3;
    section.howmany = 200;  // set inside the section, as the loop does
  }
  {
    performance section(captured.log, "building DA geom index", 0);
  }
  try {
    performance section(captured.log, "failing", 5);
    section.since -= 1.0;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  std::vector<std::string> lines = captured.messages();
  ASSERT_EQ(lines.size(), 5u + 3u + 5u);
  EXPECT_TRUE(lines[0].starts_with("starting computing samples at "));
  EXPECT_TRUE(lines[1].starts_with("done computing samples at "));
  EXPECT_TRUE(std::regex_match(lines[2],
                               std::regex(R"(---- computing samples duration = 0\.3\d{5})")))
      << lines[2];
  EXPECT_EQ(lines[3], "---- computing samples 200 items");
  // The rate is the count over the duration cut toward zero: 666 for 0.3 s
  // exactly; the clock adds a little to the 0.3 s set above.
  double duration = std::stod(lines[2].substr(lines[2].rfind(' ') + 1));
  // The printed duration is rounded to six decimals, so the true one lies within 5e-7 of it, and
  // the rate must lie between the counts for those two ends.
  long low = static_cast<long>(200 / (duration + 5e-7));
  long high = static_cast<long>(200 / (duration - 5e-7));
  long rate = std::stol(lines[4].substr(lines[4].rfind(' ') + 1));
  EXPECT_TRUE(lines[4].starts_with("---- computing samples rate = ")) << lines[4];
  EXPECT_TRUE(rate >= low && rate <= high && rate <= 666) << lines[4];
  EXPECT_TRUE(lines[7].starts_with("---- building DA geom index duration = "));
  EXPECT_EQ(lines[11], "---- failing 5 items");
  EXPECT_TRUE(lines[12].starts_with("---- failing rate = ")) << lines[12];
}
