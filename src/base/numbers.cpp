// Number text and number reading, the same on every machine and in every
// locale.
//
// Number text is the shortest decimal that reads back as the same double,
// shaped like the repr of a double in Python (15.0, 1e-05), so grid and
// result files are exact and stable across machines.
#include "base/numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace albimass {

std::string_view trimblanks(std::string_view text) {
  while (!text.empty() && isblankchar(text.front())) text.remove_prefix(1);
  while (!text.empty() && isblankchar(text.back())) text.remove_suffix(1);
  return text;
}

// ---- number text ----------------------------------------------------------

void appendnumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char text[64];
  double mag = std::fabs(value);
  if (value == 0.0 || (mag >= 1e-4 && mag < 1e16)) {
    auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    out.append(text, end);
    if (std::find(text, end, '.') == end) out += ".0";
    return;
  }
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  out.append(text, end);
}

std::string numbertext(double value) {
  std::string out;
  appendnumber(out, value);
  return out;
}

std::string fixedtext(double value, int decimals) {
  char text[400];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed,
                                 decimals);
  if (ec != std::errc()) return numbertext(value);
  return std::string(text, end);
}

// ---- reading numbers --------------------------------------------------------

std::optional<double> readnumber(std::string_view text) {
  text = trimblanks(text);
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  if (body.find('(') != std::string_view::npos) return std::nullopt;  // no "nan(...)"
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small zero, as a correctly rounded read gives.
    size_t e = body.find_first_of("eE");
    bool tiny = e != std::string_view::npos ? body.substr(e + 1).starts_with('-')
                                            : body.find_first_of("123456789") > body.find('.');
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<long long> readinteger(std::string_view text) {
  text = trimblanks(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- character classes ------------------------------------------------------

bool isdigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace albimass
