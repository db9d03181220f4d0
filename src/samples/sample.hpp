// One sample of the input and the failures of reading and writing samples.
#pragma once

#include <array>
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
  std::array<double, 4> pairs{};
  int appended = 0;  // values appended so far (2 or 4)
  bool operator==(const sample&) const = default;
};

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
