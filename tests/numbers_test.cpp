// Number text, number reading and the shared character classes.
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/numbers.hpp"

using namespace albimass;

TEST(numbertext, knownanswers) {
  // The shortest digits that read back to the same double, always with a point or an exponent.
  // Plain notation runs from 0.0001 to below 1e16: 1e15 is written out, while 1e16 and 9.5e-05
  // take an exponent.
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
  // A fixed seed, so a failure comes back with the same values.
  std::mt19937_64 rng(12345);
  for (int k = 0; k < 200000; ++k) {
    uint64_t bits = rng();
    double v;
    // Random bits rather than random numbers reach every exponent, including subnormals. memcpy
    // reinterprets them without breaking the aliasing rules.
    std::memcpy(&v, &bits, sizeof v);
    // Infinities are left out, and a NaN would fail the comparison below because it does not equal
    // itself.
    if (!std::isfinite(v)) continue;
    std::optional<double> back = readnumber(numbertext(v));
    ASSERT_TRUE(back) << numbertext(v);
    ASSERT_EQ(*back, v) << numbertext(v);
  }
}

TEST(readnumber, accepts) {
  // Too large a number is read as infinity and too small a one as zero; neither is an error.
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
  // NaN is checked apart from the table, where the EXPECT_EQ would fail even on a correct result.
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
  // The last text exceeds 64 bits and must be refused, not clamped or wrapped.
  for (const char* text : {"", "+-1", "-+1", "1.0", "abc", "99999999999999999999"})
    EXPECT_FALSE(readinteger(text)) << text;
}

TEST(fixedtext, rounding) {
  EXPECT_EQ(fixedtext(0.5, 6), "0.500000");
  EXPECT_EQ(fixedtext(-0.51, 6), "-0.510000");
  EXPECT_EQ(fixedtext(11478.3725490196, 6), "11478.372549");
  EXPECT_EQ(fixedtext(0.0000005, 6), "0.000000");  // 5e-7 lies just below the half
  EXPECT_EQ(fixedtext(1.2345, 3), "1.234");         // binary 1.2345 is below the half
  // 2.5 is exact in binary, so this is a true tie, and it goes to the even digit.
  EXPECT_EQ(fixedtext(2.5, 0), "2");
}

TEST(quicknumber, sameasthegeneralreader) {
  // Plain decimals take the fast path, up to 15 digits; everything else
  // falls through to readnumber. Either way the double must be the same.
  const char* texts[] = {
      "0",   "-0",  "+0.0", "12.5", "-0.1234", ".5", "5.", "0.1", "0.3",
      "123456789012345",  "12345678901234.5", "-0.00000000000001",
      // more digits than the fast path takes
      "0.000000000000001", "1234567890123456", "0.1234567890123456", "9007199254740993",
      "1e3", "-2.5E-3", " 1.5", "1.5 ", "inf", "-nan", "1e400",
  };
  for (const char* text : texts) {
    std::optional<double> fast = quicknumber(text);
    std::optional<double> general = readnumber(text);
    ASSERT_EQ(fast.has_value(), general.has_value()) << text;
    // general is read without a check, so each text in the list above has to be one that
    // readnumber accepts.
    if (std::isnan(*general)) {
      EXPECT_TRUE(std::isnan(*fast)) << text;
      continue;
    }
    EXPECT_EQ(*fast, *general) << text;
    // EXPECT_EQ takes -0.0 and 0.0 as equal; only the sign bit tells whether "-0" kept its minus.
    EXPECT_EQ(std::signbit(*fast), std::signbit(*general)) << text;
  }
  for (const char* text : {"", "-", "+", ".", "-.", "1.2.3", "1,5", "--1", "+-1", "1-", "0x10"})
    EXPECT_FALSE(quicknumber(text)) << text;
}

TEST(quicknumber, randomdecimalsweep) {
  std::mt19937_64 rng(271828);
  for (int k = 0; k < 100000; ++k) {
    // From 1 to 15 digits, the range of the fast path.
    int digits = 1 + static_cast<int>(rng() % 15);
    std::string text = rng() % 2 ? "-" : "";
    // The point may stand before any digit or be absent: with 3 digits, 0 gives ".123" and 3 gives
    // "123", as d never reaches 3.
    int point = static_cast<int>(rng() % static_cast<uint64_t>(digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point) text += '.';
      text += static_cast<char>('0' + rng() % 10);
    }
    std::optional<double> fast = quicknumber(text);
    ASSERT_TRUE(fast) << text;
    ASSERT_EQ(*fast, *readnumber(text)) << text;
  }
}

TEST(characterclasses, blanksandhexdigits) {
  for (char c : {' ', '\t', '\n', '\r', '\v', '\f'}) EXPECT_TRUE(isblankchar(c)) << int(c);
  // Some locales or other languages count \x1c or \xa0 as blanks; here they are not.
  for (char c : {'a', '0', '\0', '\x1c', '\xa0', '_'}) EXPECT_FALSE(isblankchar(c)) << int(c);
  EXPECT_EQ(hexdigit(0), '0');
  EXPECT_EQ(hexdigit(9), '9');
  EXPECT_EQ(hexdigit(10), 'a');
  EXPECT_EQ(hexdigit(15), 'f');
  EXPECT_EQ(hexdigit(0x3c), 'c');  // only the low four bits count
  EXPECT_TRUE(isdigits("0123456789"));
  // An empty text is not a number, and bytes outside ASCII are not digits.
  for (const char* text : {"", "1a", "-1", " 1", "1.0", "\xd9\xa1"}) EXPECT_FALSE(isdigits(text)) << text;
}
