// Time stamps, the log and timed sections.
#include "testutil.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

using namespace albimass;


// Checks the exact text that the log helpers produce: escaped and shortened messages, time stamps,
// and the lines of a timed section. The log tests write through a settingslog and read its file
// back. Each performance object sits in a block of its own, so that its closing lines are written
// before the file is read.
TEST(logtext, cutandescaped) {
  std::string longtext(250, 'a');
  std::string utf8;
  for (int k = 0; k < 210; ++k) utf8 += "\u00e9";  // two bytes each
  // The limit of 200 counts characters of the input, not bytes or escaped output: 210 two-byte
  // characters are cut at byte 400, and in the last case the first newline is the 200th character
  // although it is written as two.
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

TEST(timestamp, fraction) {
  std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  std::string whole = timestamp(1700000000LL * 1000000);
  EXPECT_TRUE(std::regex_match(whole, shape)) << whole;
  // 21734 microseconds need a leading zero to fill six digits. Comparing with the whole second
  // keeps the test independent of the time zone.
  std::string part = timestamp(1700000000LL * 1000000 + 21734);
  EXPECT_EQ(part, whole + ".021734");
}

TEST(log, lineshape) {
  testkit::settingslog captured;
  EXPECT_TRUE(log(captured.log, "hello\n"));
  std::string text = testkit::readfile(captured.logfile);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})? hello\n)")))
      << text;
}

TEST(performance, perfoff) {
  testkit::settingslog captured;
  try {
    // Neither the count nor the exception may add a line while perf is off.
    performance section(captured.log, "loading both index from files", 40000);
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
    // Moving the start back makes the section look 0.3 s long without sleeping.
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
  // The duration is printed to six decimals, so the real one lies within 5e-7 of it. A printed
  // 0.300012 gives 666 for both bounds.
  long low = static_cast<long>(200 / (duration + 5e-7));
  long high = static_cast<long>(200 / (duration - 5e-7));
  long rate = std::stol(lines[4].substr(lines[4].rfind(' ') + 1));
  EXPECT_TRUE(lines[4].starts_with("---- computing samples rate = ")) << lines[4];
  EXPECT_TRUE(rate >= low && rate <= high && rate <= 666) << lines[4];
  EXPECT_TRUE(lines[7].starts_with("---- building DA geom index duration = "));
  EXPECT_EQ(lines[11], "---- failing 5 items");
  EXPECT_TRUE(lines[12].starts_with("---- failing rate = ")) << lines[12];
}
