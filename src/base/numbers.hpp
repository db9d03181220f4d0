// Numbers as text and text as numbers, and the few character classes the
// readers share. Depends on nothing else of the program, so every unit,
// the option parser included, can use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace albimass {

// ---- number text ----------------------------------------------------------

/// Shortest round-trip text: 0.0, 15.0, -0.51, 0.6499999999999999, 1e-05,
/// 2.5e+16, 1e+16.
std::string numbertext(double value);

/// Appends numbertext(value) to `out` without a temporary string.
void appendnumber(std::string& out, double value);

/// Fixed-point text with `decimals` decimals, correctly rounded and
/// independent of the locale (the "%.6f" of the system's files).
std::string fixedtext(double value, int decimals);

// ---- reading numbers --------------------------------------------------------

/// Reads a decimal number: optional sign, digits, ".", exponent, blanks
/// around it, and the words inf, infinity and nan in any case. No value
/// when the text is not a number.
std::optional<double> readnumber(std::string_view text);

/// readnumber with a fast path for plain decimals of at most 15 digits
/// ("-0.1234", "12.5"), which gives the very same double; the sample reader
/// calls it once per field, so it is defined here, where it can be inlined.
inline std::optional<double> quicknumber(std::string_view text) {
  static constexpr double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = text.data();
  const char* end = p + text.size();
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  uint64_t mantissa = 0;
  int digits = 0;
  int decimals = 0;
  bool point = false;
  for (; p < end; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') {
      mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
      ++digits;
      decimals += point;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (p != end || digits == 0 || digits > 15) return readnumber(text);
  // At most 15 digits: an exact integer divided by an exact power of ten,
  // one correctly rounded division, the same double as the general reader.
  double value = static_cast<double>(mantissa);
  if (decimals > 0) value /= powers[decimals];
  return negative ? -value : value;
}

/// Reads a whole number with optional blanks and sign; no value otherwise.
std::optional<long long> readinteger(std::string_view text);

// ---- character classes ------------------------------------------------------

/// True for the blanks of C's isspace in the "C" locale: space, \t, \n,
/// \r, \v and \f.
constexpr bool isblankchar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/// The lower-case hexadecimal digit of the low four bits of `value`:
/// hexdigit(10) == 'a'.
constexpr char hexdigit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

/// `text` without the blanks (isblankchar) at its start and end.
std::string_view trimblanks(std::string_view text);

/// True for a non-empty text of the digits 0 to 9 only (a column number).
bool isdigits(std::string_view text);

}  // namespace albimass
