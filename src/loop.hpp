// Sample processing: the CSV sample reader, the grid lookup, the result
// writer and the sample loop that ties them together.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util.hpp"

namespace albimass {

/// Column positions resolved from the settings and the header line.
struct columns {
  std::optional<size_t> bprp;
  std::optional<size_t> gabs;
  std::optional<size_t> prob;
};

/// The lazy sequence of samples over args.inputfile. Nothing is read until
/// the first request; then `header()` (when args.header is set) resolves the
/// columns and gives the header text, and `next()` gives one sample at a time.
struct samplereader {
  inputstream* input = nullptr;
  std::vector<char> buffer;
  size_t begin = 0;
  size_t end = 0;
  bool eof = false;
  bool started = false;
  bool firstread = true;  // a byte-order mark can only stand before it
  long long lineno = 0;  // lines read so far
  columns cols;
  std::vector<std::string_view> fields;  // of the current line
  std::string scratch;                   // reused by a decimal mark of other length

  /// Resolves the columns and returns the header text. Throws
  /// ColumnsException ("<name> : no such column") for a missing column; the
  /// program's entry logs it and ends in command-line mode.
  std::string header();

  /// Reads the next sample into `s`; false at the end of the input.
  /// Throws InputException naming the line for a line with too few fields
  /// or a field that is not a number.
  bool next(sample& s);

  bool readline(std::string& line);  // one line, line end kept
  void fill();                       // the next piece of input into the buffer
};

/// A reader over args.inputfile; reads nothing yet.
samplereader readsample();

/// Appends (mass, Teff) from the grid of `data` by bilinear interpolation of
/// the four nodes around the sample; (0.0, 0.0) outside. Returns `s`.
sample& addmass(sample& s, const dataclass& data);

/// A buffered results destination: standard output or a file it owns.
struct outputsink {
  int fd = 1;            // the descriptor written: 1, or that of `file`
  filehandle file;       // the output file, when one was opened
  bool broken = false;   // a write met a closed pipe
  std::string buffer;
  std::string composed;  // one line before a separator or decimal mark of
  std::string scratch;   // another kind is put in; reused line after line
  outputsink() = default;
  outputsink(const outputsink&) = delete;
  outputsink& operator=(const outputsink&) = delete;
  ~outputsink();
  /// Writes out the buffer; false (and `broken`) when the reader has gone.
  /// Throws std::system_error ("cannot write results") on any other error.
  bool flush();
};

/// Opens args.output (created or emptied) or standard output.
void opensink(outputsink& sink);

/// Appends one sample's result to the sink in the format the settings select.
/// Returns false when the destination's reader has gone (broken pipe).
bool writesample(outputsink& sink, const sample& s);

/// One pass over the input: looks every sample up, writes its result, and
/// returns the first 20001 samples.
std::vector<sample> mainloop();

}  // namespace albimass
