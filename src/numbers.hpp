// Numbers as text and text as numbers, and the few character classes the
// readers share. Depends on nothing else of the program, so every unit,
// the option parser included, can use it.
#pragma once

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
/// calls it once per field.
std::optional<double> quicknumber(std::string_view text);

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

/// True for a non-empty text of the digits 0 to 9 only (a column number).
bool isdigits(std::string_view text);

}  // namespace albimass
