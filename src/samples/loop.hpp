// Sample processing: the CSV sample reader, the grid lookup, the result
// writer and the sample loop that ties them together.
#pragma once

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "samples/sample.hpp"
#include "model/installation.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace albimass {

/// The longest line the reader takes, without its line end: a longer one
/// is refused, naming the line, so that a line that never ends (a file of
/// zeros, one decompressed line of gigabytes) cannot take the memory. The
/// table decoders hold a cell, and the text of a row, to it too.
constexpr size_t longestline = 1 << 20;

/// Column positions resolved from the settings and the header line.
struct columns {
  std::optional<size_t> bprp;
  std::optional<size_t> gabs;
  std::optional<size_t> prob;
  std::optional<size_t> parallax;  // with --parallax: gabs is apparent G
  std::optional<size_t> ebv;       // with --ebv: E(B-V)
};

struct dustgrids;       // samples/dust.hpp
struct extinctionslice;  // model/extinction.hpp

/// Result columns made for many samples at once, in place of the lookup's
/// (mass, Teff): the names the header line gets and, for samples in input
/// order, their lines (each its text, its results and its line end, with
/// the run's separator and decimal mark); `write` returns how many of them
/// have a value (a mass).
struct batchresults {
  std::string names;  // put after the header line's text, the run's separator before each
  std::function<long long(const std::vector<sample>& batch, std::string& out)> write;
};

/// The two classes a sample is looked up in, and the size of their grids.
struct lookupgrids {
  const dataclass& DA;
  const dataclass& DB;
  int n = 0;  // nodes along each axis
  const dustgrids* dust = nullptr;  // with --ebv
  const batchresults* batch = nullptr;  // with --quantities: the samples' results
};

/// What one pass of the sample loop works with, all lent by its caller.
struct looprun {
  const settings& rules;     // marks, columns, filters, output and format
  const inputstream& input;
  const lookupgrids& grids;
  const logstream& log;
  std::string* headerline = nullptr;  // receives the header line's text, when one is read
};

/// What a reader counts of the data lines it reads. The counts of pieces
/// of an input add up to those of the whole.
struct linecounts {
  long long lines = 0;    // data lines read
  long long dropped = 0;  // data lines without both coordinates or outside a filter,
                          // and comment lines
  long long noparallax = 0;  // of the dropped: those without a positive parallax
  long long strange = 0;     // samples delivered with |gabs| outside 0-20
  long long badprobs = 0;      // samples with a probability outside [0, 1] (not NaN)
  long long firstbadprob = 0;  // the line number of the first of them
  long long badebvs = 0;       // samples with a negative E(B-V): no value
  long long firstbadebv = 0;   // the line number of the first of them

  /// Adds the counts of the lines that follow these: the first bad
  /// probability and E(B-V) stay the first.
  linecounts& operator+=(const linecounts& later) {
    lines += later.lines;
    dropped += later.dropped;
    noparallax += later.noparallax;
    strange += later.strange;
    if (badprobs == 0 && later.badprobs) firstbadprob = later.firstbadprob;
    badprobs += later.badprobs;
    if (badebvs == 0 && later.badebvs) firstbadebv = later.firstbadebv;
    badebvs += later.badebvs;
    return *this;
  }
};

/// The lazy sequence of samples over an input. Nothing is read until the
/// first request; then `header()` (when the settings ask for a header line)
/// resolves the columns and gives the header text, and `next()` gives one
/// sample at a time.
struct samplereader {
  const inputstream* input = nullptr;
  const settings* given = nullptr;  // the marks, columns and filters it reads by
  bool checkonly = false;         // every line is only checked to parse: next() gives
                                  // each, with its text alone, unfiltered
  std::vector<char> buffer;
  size_t begin = 0;
  size_t end = 0;
  bool eof = false;
  bool started = false;
  bool firstread = true;  // a byte-order mark can only stand before it
  long long lineno = 0;   // lines read so far, the header line included
  linecounts counts;      // of the data lines read
  long long bytesread = 0;
  bool cutshort = false;  // the buffer (a piece of the input) ends inside a line longer
                          // than longestline: reaching its end is a failure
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

  /// Checks the marks and, when no header line was read, that every column
  /// is a position; done by the first next() unless done before. Throws
  /// ColumnsException as header() does.
  void checkcolumns();

  /// One line, line end kept. Throws InputException naming the line when it
  /// is longer than `longestline`.
  bool readline(std::string& line);
  /// Where the line end that starts with the "\r" at `begin` stops: after
  /// the "\n" that closes a run of carriage returns ("\r\n", "\r\r\n", as
  /// a file converted twice has), else after that one "\r". Reads on while
  /// the run reaches the end of what was read; throws InputException when
  /// it grows longer than a line may be.
  size_t crlfend();
  void fill();                       // the next piece of input into the buffer
  void refill();                     // fill(), the first one without a byte-order mark
};

/// Splits `line` at `sep` into at most `count` fields (fewer when the line
/// has fewer). A field that opens with a double quote, after blanks, runs
/// to its closing quote, so a separator inside it splits nothing.
void splitfields(std::string_view line, const std::string& sep, size_t count,
                 std::vector<std::string_view>& fields);

/// A field without the blanks around it and then without the double
/// quotes around it (and the blanks inside them): ` "0.5" ` gives 0.5.
std::string_view unquoted(std::string_view text);

/// The detail of a missing column: the fields that the header line split
/// into and, where one fits, what to do (the separator that would split it,
/// --header, what the input looks like, a byte-order mark, a name that
/// differs only in case).
std::string columnsdetail(std::string_view header, const std::string& name, bool isstdin,
                          const settings& rules);

/// Replaces every `from` by `to` in `text` (exact text, left to right, as
/// Python's str.replace does). A change of length builds the result in
/// `scratch` and swaps it in, so both buffers keep their capacity.
void replaceall(std::string& text, const std::string& from, const std::string& to,
                std::string& scratch);

/// A reader with the marks, columns and filters of `rules`, which must
/// outlive it; its input is still to be set.
samplereader readsample(const settings& rules);

/// Appends (mass, Teff) from the grid of `data`, `n` nodes along each axis,
/// by bilinear interpolation of the four nodes around the sample; (0.0,
/// 0.0) outside. With `dust` (--ebv; the class then holds its six
/// quantities per node) the sample is dereddened first by its E(B-V), with
/// the coefficients at its own Teff and log g; a sample without an E(B-V)
/// then gets (0.0, 0.0), and so does one with a negative E(B-V), which no
/// line of sight has. Returns `s`.
sample& addmass(sample& s, const dataclass& data, int n,
                const extinctionslice* dust = nullptr);

/// Gives a sample its pair from the class its probability chooses (DA above
/// 0.5, else DB), or both pairs in no-prob mode; a sample without a
/// probability, or with one outside [0, 1] (NaN, inf, 5, -1), gets (0.0, 0.0).
void lookupsample(sample& s, const settings& rules, const lookupgrids& grids);

/// Whether a looked-up sample has a value: a mass in its class, or in
/// no-prob mode in either.
inline bool hasvalue(const sample& s) {
  return s.pairs[0] != 0.0 || (s.appended == 4 && s.pairs[2] != 0.0);
}

/// Text reused line after line while results are composed.
struct linescratch {
  std::string composed;  // one line before a separator or decimal mark of
  std::string scratch;   // another kind is put in
};

/// Appends one sample's result to `out` in the format the settings select.
void formatsample(std::string& out, linescratch& work, const sample& s, const settings& rules);

/// A buffered results destination: standard output or a file it owns.
struct outputsink {
  int fd = 1;           // the descriptor written: 1, or that of `file`
  filehandle file;      // the output file, when one was opened
  std::string name;     // as the log names it: the file or "<stdout>"
  bool broken = false;  // a write met a closed pipe
  std::string buffer;
  linescratch work;
  long long buffered = 0;     // results in `buffer`
  long long headerlines = 0;  // 1 while `buffer` starts with the header line
  size_t recordsize = 0;      // bytes of one binary result; 0 for lines of text
  long long delivered = 0;    // results that went out whole
  outputsink() = default;
  outputsink(const outputsink&) = delete;
  outputsink& operator=(const outputsink&) = delete;
  ~outputsink();
  /// Writes out the buffer; false (and `broken`) when the reader has gone.
  /// Throws OutputException ("cannot write results to <name>: <reason>") on
  /// any other error.
  bool flush();
  /// Writes out the buffer, then `data`, which holds `records` results, as
  /// flush() does; `delivered` counts the results that went out whole, also
  /// when the reader goes midway.
  bool send(std::string_view data, long long records);
};

/// Opens the output of the settings (created or emptied) or standard output.
void opensink(outputsink& sink, const settings& rules);

/// Appends one sample's result to the sink in the format the settings select.
/// Returns false when the destination's reader has gone (broken pipe).
bool writesample(outputsink& sink, const sample& s, const settings& rules);

}  // namespace albimass
