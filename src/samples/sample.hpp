// One sample of the input, the rules that choose its class and combine its
// two classes' values, and the failures of reading and writing samples.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace albimass {

/// One sample: the line text, bprp, gabs, prob and the appended
/// (mass, Teff) pairs (DA first, then DB in no-prob mode).
struct sample {
  std::string text;
  double bprp = 0.0;
  double gabs = 0.0;
  std::optional<double> prob;
  std::optional<double> ebv;  // with --ebv: E(B-V), none for an empty field
  std::array<double, 4> pairs{};
  int appended = 0;  // values appended so far (2 or 4)
  /// With --keep-rows, why the line has no results: "no colour" (bprp or
  /// gabs missing or 0.0), "no parallax", "filtered", "bad line" (a field
  /// that does not read), "comment"; none for a sample.
  const char* dropped = nullptr;
  bool operator==(const sample&) const = default;
};

/// The spectral class that a probability of being DA chooses.
enum class sampleclass { DA, DB, none };

/// The probability above which a sample is DA.
inline constexpr double daabove = 0.5;

/// Whether `prob` can be a probability, 0 <= prob <= 1: false for NaN, the
/// infinities and every other value.
constexpr bool isprobability(double prob) { return prob >= 0.0 && prob <= 1.0; }

/// DA above 0.5, DB at or below it, none for a value that is no
/// probability (isprobability: NaN, inf, 5, -1).
constexpr sampleclass classof(double prob) {
  if (!isprobability(prob)) return sampleclass::none;
  return prob > daabove ? sampleclass::DA : sampleclass::DB;
}

/// Two classes' values of one quantity, combined as in no-prob mode.
struct combined {
  double value;   // the mean where both classes give one, else the one that does
  double spread;  // (|DA - DB| / 2) / DA where both give one, else `none`
};

/// Combines the DA and DB values `a` and `b`, a class giving none where
/// `missing` says so (the sample loop's 0.0, the catalogue's NaN).
template <typename test>
combined combine(double a, double b, test missing, double none) {
  bool both = !missing(a) && !missing(b);
  return {both ? (a + b) / 2 : (missing(a) ? b : a), both ? (std::fabs(a - b) / 2) / a : none};
}

/// Thrown when a column named in the settings is not in the header line.
/// what() is "<name> : no such column"; `detail` tells what the header line
/// held and, where one fits, what to do ("" when there is nothing to add).
struct ColumnsException : std::runtime_error {
  std::string detail;
  explicit ColumnsException(const std::string& message, std::string detail = {})
      : std::runtime_error(message), detail(std::move(detail)) {}
};
/// Thrown when a data line of the input has too few fields or a field that
/// is not a number; the message names the line.
struct InputException : std::runtime_error { using runtime_error::runtime_error; };
/// Thrown when the results cannot be written (not a broken pipe); the
/// message names the output, `error` is the errno of the failed write.
struct OutputException : std::runtime_error {
  int error = 0;
  OutputException(const std::string& message, int error)
      : std::runtime_error(message), error(error) {}
};

}  // namespace albimass
