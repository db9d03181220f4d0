// Number text, number reading, time stamps, the log and timed sections.
#include "testutil.hpp"
#include "util.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <regex>

using namespace albimass;

TEST(numbertext, knownanswers) {
  struct { double value; const char* text; } cases[] = {
      {0.0, "0.0"},          {-0.0, "-0.0"},         {15.0, "15.0"},
      {-0.51, "-0.51"},      {(0.6 + 0.7) / 2, "0.6499999999999999"},
      {1e-05, "1e-05"},      {2.5e16, "2.5e+16"},    {1e16, "1e+16"},
      {15000.0, "15000.0"},  {0.0001, "0.0001"},     {9.5e-05, "9.5e-05"},
      {1e15, "1000000000000000.0"}, {123456789012345678.0, "1.2345678901234568e+17"},
      {-1.5e-10, "-1.5e-10"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbertext(c.value), c.text) << c.text;
}

TEST(numbertext, roundtripsweep) {
  std::mt19937_64 rng(12345);
  for (int k = 0; k < 200000; ++k) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::optional<double> back = readnumber(numbertext(v));
    ASSERT_TRUE(back) << numbertext(v);
    ASSERT_EQ(*back, v) << numbertext(v);
  }
}

TEST(readnumber, accepts) {
  struct { const char* text; double value; } cases[] = {
      {"1.5", 1.5}, {" 1.5 ", 1.5}, {"\t-0.5", -0.5}, {"+2", 2.0}, {"1e3", 1000.0},
      {".5", 0.5},  {"5.", 5.0},    {"1E-2", 0.01},  {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL},
      {"1e-400", 0.0}, {"inf", HUGE_VAL}, {"-Infinity", -HUGE_VAL}, {"0", 0.0},
  };
  for (const auto& c : cases) {
    std::optional<double> v = readnumber(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  ASSERT_TRUE(readnumber("nan"));
  EXPECT_TRUE(std::isnan(*readnumber("NaN")));
}

TEST(readnumber, refuses) {
  for (const char* text : {"", " ", "abc", "1,5", "0x10", "1.2.3", "--1", "+-1", "1e", "e5", "nan(abc)"})
    EXPECT_FALSE(readnumber(text)) << text;
}

TEST(readinteger, forms) {
  EXPECT_EQ(readinteger(" 42 "), 42);
  EXPECT_EQ(readinteger("+7"), 7);
  EXPECT_EQ(readinteger("-7"), -7);
  for (const char* text : {"", "+-1", "-+1", "1.0", "abc", "99999999999999999999"})
    EXPECT_FALSE(readinteger(text)) << text;
}

TEST(fixedtext, rounding) {
  EXPECT_EQ(fixedtext(0.5, 6), "0.500000");
  EXPECT_EQ(fixedtext(-0.51, 6), "-0.510000");
  EXPECT_EQ(fixedtext(11478.3725490196, 6), "11478.372549");
  EXPECT_EQ(fixedtext(0.0000005, 6), "0.000000");  // 5e-7 lies just below the half
  EXPECT_EQ(fixedtext(1.2345, 3), "1.234");         // binary 1.2345 is below the half
  EXPECT_EQ(fixedtext(2.5, 0), "2");
}

TEST(timestamp, fraction) {
  std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  std::string whole = timestamp(1700000000LL * 1000000);
  EXPECT_TRUE(std::regex_match(whole, shape)) << whole;
  std::string part = timestamp(1700000000LL * 1000000 + 21734);
  EXPECT_EQ(part, whole + ".021734");
}

TEST(log, lineshape) {
  testkit::settingslog captured;
  EXPECT_TRUE(log("hello\n"));
  std::string text = testkit::readfile(captured.logfile);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})? hello\n)")))
      << text;
}

TEST(performance, perfoff) {
  testkit::settingslog captured;
  args.perf = false;
  try {
    performance section("loading both index from files", 40000);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(captured.messages(), std::vector<std::string>{"loading both index from files"});
}

TEST(performance, perfon) {
  testkit::settingslog captured;
  args.perf = true;
  {
    performance section("computing samples");
    section.since -= 0.3;
    section.howmany = 200;  // set inside the section, as the loop does
  }
  {
    performance section("building DA geom index", 0);
  }
  try {
    performance section("failing", 5);
    section.since -= 1.0;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  args.perf = false;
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
  long low = static_cast<long>(200 / (duration + 5e-7));
  long high = static_cast<long>(200 / (duration - 5e-7));
  long rate = std::stol(lines[4].substr(lines[4].rfind(' ') + 1));
  EXPECT_TRUE(lines[4].starts_with("---- computing samples rate = ")) << lines[4];
  EXPECT_TRUE(rate >= low && rate <= high && rate <= 666) << lines[4];
  EXPECT_TRUE(lines[7].starts_with("---- building DA geom index duration = "));
  EXPECT_EQ(lines[11], "---- failing 5 items");
  EXPECT_TRUE(lines[12].starts_with("---- failing rate = ")) << lines[12];
}
