// The sample loop on every processor: the input cut into pieces of whole
// lines, worked on in parallel and written in input order.
#pragma once

#include "samples/loop.hpp"
#include "base/progress.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace albimass {

/// The first samples a loop returns: 20001, one more than the diagram view takes.
constexpr size_t keptlimit = 20001;

/// The default piece of input a worker takes at once.
constexpr size_t chunkbytes = 1 << 17;

/// What one pass of the sample loop gives back and counts.
struct loopresult {
  std::vector<sample> kept;  // the first keptlimit samples
  linecounts counts;         // of the data lines read (the first bad probability's
                             // line counted in the whole input)
  long long written = 0;     // samples written
  long long valued = 0;      // samples written with a value (a mass in either class)
  bool broken = false;       // a write met a closed pipe
};

/// The warnings of a pass's counts, one line each, as the end of the log
/// has them: most |G| outside 0-20, probabilities outside [0, 1], negative
/// E(B-V) values.
std::vector<std::string> loopwarnings(const loopresult& result);

/// How the input is cut and worked on.
struct chunkplan {
  size_t chunksize = chunkbytes;
  unsigned workers = 1;
  uint64_t total = 0;  // the input's size in bytes, 0 when not known
  const lookupgrids* grids = nullptr;  // the samples are looked up in; none in check mode
};

/// Runs the rest of the loop on `plan.workers` threads after the header
/// line: reads the input ahead in pieces of about `plan.chunksize` bytes cut
/// at line ends, about two pieces per worker in flight, and writes each
/// piece's results in input order, adding to `result`. Returns false, having
/// read nothing more than one piece, when the whole input fits in it: that
/// piece is then left in the reader's buffer for the one-thread loop.
/// Rethrows a worker's failure once everything before its line is written.
/// A reader in check mode has its pieces only checked: nothing is written
/// or kept.
bool chunkedloop(samplereader& reader, outputsink& sink, progressmeter& meter,
                 const chunkplan& plan, loopresult& result);

/// Whether the sample loop would read `input` to its end without a
/// failure, were `rules` its settings: every line is parsed as the loop
/// parses it, on every processor, and nothing is looked up, written or
/// logged. Reads `input` to its end; the run settings are not read, so it
/// may run beside the loop of another input.
bool inputparses(const inputstream& input, const settings& rules);

/// One pass over the input: looks every sample up, writes its result, and
/// returns the counts and the first 20001 samples. Logs "input lines: N read, N written,
/// N dropped" at the end. Throws InputException for a bad data line (every
/// line before it written, none after) and OutputException for a failed
/// write other than a broken pipe. The input is cut into pieces of about
/// `chunksize` bytes at line ends, worked on by `workers` threads (0: one
/// per processor the process may use) and written in input order. One
/// worker, or an input smaller than one piece, takes the one-thread path;
/// so does a packaged build. The output is the same byte for byte on every
/// path.
loopresult runloop(const looprun& run, size_t chunksize = chunkbytes, unsigned workers = 0);

/// The first samples of runloop().
std::vector<sample> mainloop(const looprun& run, size_t chunksize = chunkbytes,
                             unsigned workers = 0);

}  // namespace albimass
