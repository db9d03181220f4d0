// The sample loop, on every processor, in the ordered-pool shape of parallel
// compressors: the main thread reads the input in pieces that end at a line
// end, a pool of workers parses, looks up and formats whole pieces into
// their own buffers, and a writer thread sends the buffers out strictly in
// input order. At most about two pieces per worker are in flight, so memory
// stays flat whatever the size of the input. An input smaller than one
// piece, one processor or a packaged build take the one-thread loop, which
// reads line by line.
//
// Reading and writing are the only serial work, each on a thread of its
// own. What needs a piece's place in the order is done again by the writer
// from the piece's text, when its turn comes: a failed piece is read again
// from its first line number, so its failure names the same line as the
// one-thread loop would (the results before that line are written, and
// nothing after), and the first samples to keep are parsed again from the
// pieces that hold them, cheaper than keeping every worker's samples until
// their place is known.
#include "samples/chunks.hpp"

#include <sched.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace albimass {

namespace {

constexpr size_t minread = 1 << 16;
constexpr size_t batchsize = 4096;  // samples of the one-thread loop given batch results at once

// A packaged build runs the loop in one thread, as it builds the grids;
// both paths always compile.
#ifdef ALBIMASS_PACKAGED
constexpr bool packaged = true;
#else
constexpr bool packaged = false;
#endif

// One piece of whole lines and what became of it.
struct chunk {
  std::vector<char> text;
  size_t used = 0;  // bytes of text that belong to the piece
  std::string out;  // its results, ready to write
  linecounts counts;  // its first bad probability's line counted within the piece
  long long written = 0;
  long long valued = 0;        // results with a value
  bool cutshort = false;       // it ends inside a line longer than a line may be
  std::exception_ptr failure;  // the reader's failure at a line of the piece
  uint64_t readto = 0;         // input bytes read when the piece was filled
  bool done = false;           // guarded by the pool's lock
};

// The end of the first line that ends at or after byte `from` of the `n`
// bytes read so far, or 0 when none does yet: carriage returns closing
// what was read may be the start of a "\r\n" or "\r\r\n" (the reader's
// line ends).
size_t cutpoint(const char* p, size_t n, size_t from) {
  for (size_t at = from; at < n; ++at) {
    if (p[at] == '\n') return at + 1;
    if (p[at] == '\r') {
      size_t past = at;
      while (past < n && p[past] == '\r') ++past;
      if (past == n) return 0;
      return p[past] == '\n' ? past + 1 : at + 1;
    }
  }
  return 0;
}

// The input after the header line, handed out in pieces of whole lines.
struct chunksource {
  samplereader& reader;
  std::vector<char> carry;  // the start of a line that the last piece cut off
  bool eof = false;         // the input has ended (the carry may still hold lines)

  explicit chunksource(samplereader& r) : reader(r) {
    // The first read of a headerless input still has to drop a byte-order mark.
    if (reader.firstread && !reader.eof) reader.refill();
    carry.assign(reader.buffer.begin() + static_cast<long>(reader.begin),
                 reader.buffer.begin() + static_cast<long>(reader.end));
    reader.begin = reader.end;
    eof = reader.eof;
  }

  bool done() const { return eof && carry.empty(); }

  // Fills `c` with at least `size` bytes of whole lines, or with the rest of
  // the input; false when nothing was left.
  bool next(chunk& c, size_t size) {
    if (c.text.size() < size) c.text.resize(size);
    // Results are longer than their lines: room for most pieces at once.
    c.out.reserve(3 * size);
    c.cutshort = false;
    size_t used = carry.size();
    if (c.text.size() < used) c.text.resize(used + size);
    if (used > 0) std::memcpy(c.text.data(), carry.data(), used);
    carry.clear();
    size_t cut = 0;
    size_t scanned = size - 1;  // bytes before it hold no line end that can close the piece
    for (;;) {
      if (used >= size) {
        if ((cut = cutpoint(c.text.data(), used, scanned)) > 0) break;
        scanned = std::max(scanned, used - 1);
        // The last line is longer than a line may be (with room for a run
        // of line ends): the piece ends inside it, its reader refuses it,
        // and nothing more is read.
        if (used - (size - 1) > 2 * longestline) {
          c.cutshort = true;
          cut = used;
          eof = true;
          break;
        }
      }
      if (eof) {
        cut = used;
        break;
      }
      // Up to the piece's size, then on in small reads to the next line end.
      size_t want = used < size ? size - used : minread;
      if (c.text.size() < used + want) c.text.resize(std::max(c.text.size() * 2, used + want));
      size_t n = readsome(*reader.input, c.text.data() + used, want);
      if (n == 0) eof = true;
      used += n;
      reader.bytesread += static_cast<long long>(n);
    }
    carry.assign(c.text.data() + cut, c.text.data() + used);
    c.used = cut;
    return cut > 0;
  }
};

// A reader over the lines of one piece, with the columns, settings and mode
// of `like`, the input's; nothing more is read from the input.
samplereader piecereader(chunk& c, const samplereader& like) {
  samplereader r;
  r.given = like.given;
  r.checkonly = like.checkonly;
  r.buffer.swap(c.text);
  r.end = c.used;
  r.eof = true;
  r.cutshort = c.cutshort;
  r.started = true;  // the columns were checked before the first piece
  r.firstread = false;
  r.cols = like.cols;
  return r;
}

// A worker's job: every line of the piece parsed, looked up and formatted
// (or only checked).
void workchunk(chunk& c, const samplereader& like, const lookupgrids* grids) {
  samplereader r = piecereader(c, like);
  const batchresults* batch = grids ? grids->batch : nullptr;
  std::vector<sample> held;  // with batch results: the piece's samples
  try {
    linescratch work;
    sample s;
    while (r.next(s)) {
      ++c.written;
      if (r.checkonly) continue;
      if (batch) {
        held.push_back(std::move(s));
        continue;
      }
      lookupsample(s, *like.given, *grids);
      c.valued += hasvalue(s);
      formatsample(c.out, work, s, *like.given);
    }
  } catch (...) {
    c.failure = std::current_exception();
  }
  // The samples before a failed line are written, as line by line.
  if (batch && !held.empty()) {
    try {
      c.valued += batch->write(held, c.out);
    } catch (...) {
      c.failure = std::current_exception();
    }
  }
  c.counts = r.counts;
  r.buffer.swap(c.text);
}

// Reads a failed piece again from its first line, `firstline` lines into
// the input, so that the failure names the line by its number in the input.
[[noreturn]] void rethrowat(chunk& c, const samplereader& like, long long firstline) {
  samplereader r = piecereader(c, like);
  r.lineno = firstline;
  try {
    sample s;
    while (r.next(s)) {
    }
  } catch (const InputException&) {
    r.buffer.swap(c.text);
    throw;
  }
  r.buffer.swap(c.text);
  std::rethrow_exception(c.failure);
}

// The first samples of a written piece, parsed again, up to the kept limit.
void keepfrom(chunk& c, const samplereader& like, const lookupgrids& grids,
              std::vector<sample>& kept) {
  samplereader r = piecereader(c, like);
  sample s;
  for (long long k = 0; k < c.written && kept.size() < keptlimit && r.next(s); ++k) {
    if (s.dropped) continue;  // a line without a sample, written for --keep-rows
    lookupsample(s, *like.given, grids);
    kept.push_back(s);
  }
  r.buffer.swap(c.text);
}

// The threads of the chunked loop and what they share: workers take pieces
// from `todo`, the writer takes finished pieces from the front of `inorder`
// and hands them back through `spare`, the main thread fills and queues
// them. Stopped and joined at scope end.
struct workpool {
  std::mutex lock;
  std::condition_variable wake;      // workers: a piece was queued, or the pool stops
  std::condition_variable finished;  // the writer: a piece is done, or the input has ended
  std::condition_variable room;      // the main thread: a piece was written, or the pool stops
  std::deque<chunk*> todo;           // waiting for a worker
  std::deque<chunk*> inorder;        // queued and not yet written, in input order
  std::vector<chunk*> spare;         // written, to be filled again
  bool stop = false;                 // a failure, a broken pipe or the end
  bool ended = false;                // the last piece has been queued
  std::vector<std::jthread> threads;
  std::jthread writer;

  workpool(unsigned workers, const samplereader& like, const lookupgrids* grids) {
    try {
      for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([this, &like, grids] { work(like, grids); });
    } catch (...) {
      halt();
      throw;
    }
  }
  ~workpool() { halt(); }
  workpool(const workpool&) = delete;
  workpool& operator=(const workpool&) = delete;

  void halt() {
    halting();
    if (writer.joinable()) writer.join();
    threads.clear();  // joins
  }
  void halting() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
    }
    wake.notify_all();
    finished.notify_all();
    room.notify_all();
  }
  void work(const samplereader& like, const lookupgrids* grids) {
    for (;;) {
      chunk* c;
      {
        std::unique_lock<std::mutex> hold(lock);
        wake.wait(hold, [&] { return stop || !todo.empty(); });
        if (stop) return;
        c = todo.front();
        todo.pop_front();
      }
      workchunk(*c, like, grids);
      {
        std::lock_guard<std::mutex> hold(lock);
        c->done = true;
      }
      finished.notify_one();
    }
  }
  void submit(chunk* c) {
    {
      std::lock_guard<std::mutex> hold(lock);
      todo.push_back(c);
      inorder.push_back(c);
    }
    wake.notify_one();
  }
  void finish() {
    {
      std::lock_guard<std::mutex> hold(lock);
      ended = true;
    }
    finished.notify_one();
  }
  // The next piece to write, once it is done; null at the end or a stop.
  chunk* nextdone() {
    std::unique_lock<std::mutex> hold(lock);
    finished.wait(hold, [&] {
      return stop || (!inorder.empty() && inorder.front()->done) || (ended && inorder.empty());
    });
    return stop || inorder.empty() ? nullptr : inorder.front();
  }
  void written(chunk* c) {
    {
      std::lock_guard<std::mutex> hold(lock);
      inorder.pop_front();
      spare.push_back(c);
    }
    room.notify_one();
  }
  // A written piece to fill again, or null for a new one while fewer than
  // `limit` exist (`made`); no value when the pool stops.
  std::optional<chunk*> emptypiece(size_t made, size_t limit) {
    std::unique_lock<std::mutex> hold(lock);
    room.wait(hold, [&] { return stop || !spare.empty() || made < limit; });
    if (stop) return std::nullopt;
    if (spare.empty()) return nullptr;
    chunk* c = spare.back();
    spare.pop_back();
    return c;
  }
};

}  // namespace

bool chunkedloop(samplereader& reader, outputsink& sink, progressmeter& meter,
                 const chunkplan& plan, loopresult& result) {
  const size_t size = std::max<size_t>(plan.chunksize, 1);  // cutpoint looks from size - 1
  chunksource source(reader);
  std::vector<std::unique_ptr<chunk>> pieces;  // every piece, owned here; outlives the pool
  auto fill = [&](chunk& c) {
    c.out.clear();
    c.failure = nullptr;
    c.done = false;
    c.written = c.valued = 0;
    c.counts = {};
    bool any = source.next(c, size);
    c.readto = static_cast<uint64_t>(reader.bytesread);
    return any;
  };

  pieces.push_back(std::make_unique<chunk>());
  chunk* first = pieces.back().get();
  if (!fill(*first) || source.done()) {
    // One piece holds everything: the one-thread loop takes it from here.
    reader.buffer.swap(first->text);
    reader.begin = 0;
    reader.end = first->used;
    reader.cutshort = first->cutshort;
    reader.eof = true;
    reader.firstread = false;
    return false;
  }
  samplereader like;  // the rules of every piece's reader; outlives the pool
  like.given = reader.given;
  like.checkonly = reader.checkonly;
  like.cols = reader.cols;
  const size_t limit = 2 * static_cast<size_t>(plan.workers);
  const long long headerlines = reader.lineno;
  std::exception_ptr failure;  // the writer's
  workpool pool(plan.workers, like, plan.grids);
  // The writer: pieces out in input order, the kept samples, the counts and
  // the progress line; it alone touches the sink, `result` and `meter`.
  pool.writer = std::jthread([&] {
    try {
      long long lineno = headerlines;
      while (chunk* head = pool.nextdone()) {
        bool sent = like.checkonly || sink.send(head->out, head->written);
        linecounts piece = head->counts;
        piece.firstbadprob += lineno;
        piece.firstbadebv += lineno;
        if (!sent) piece.badprobs = piece.badebvs = 0;  // no warning of a piece that did not go out
        result.counts += piece;
        result.written += head->written;
        result.valued += head->valued;
        if (!sent) {
          result.broken = true;
          break;
        }
        if (!like.checkonly && result.kept.size() < keptlimit)
          keepfrom(*head, like, *plan.grids, result.kept);
        if (head->failure) rethrowat(*head, like, lineno);
        lineno += head->counts.lines;
        if (meter.due())
          meter.draw(progresshead(head->readto, plan.total), result.written,
                     plan.total ? static_cast<double>(head->readto) / plan.total : 0.0);
        pool.written(head);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    pool.halting();
  });
  pool.submit(first);
  while (!source.done()) {
    std::optional<chunk*> piece = pool.emptypiece(pieces.size(), limit);
    if (!piece) break;
    chunk* c = *piece;
    if (!c) {
      pieces.push_back(std::make_unique<chunk>());
      c = pieces.back().get();
    }
    if (!fill(*c)) break;
    pool.submit(c);
  }
  pool.finish();
  pool.writer.join();  // it writes what is queued, then stops the workers
  pool.halt();
  if (failure) std::rethrow_exception(failure);
  return true;
}

bool inputparses(const inputstream& input, const settings& rules) {
  try {
    samplereader reader = readsample(rules);
    reader.input = &input;
    reader.checkonly = true;
    if (rules.header) reader.header();
    reader.checkcolumns();
    outputsink none;  // nothing is sent to it
    logstream nolog;  // an inactive meter writes nothing
    progressmeter meter(nolog, "rows", false);
    loopresult result;
    unsigned workers = usableprocessors();
    chunkplan plan{chunkbytes, workers, 0, nullptr};
    if (packaged || workers < 2 || !chunkedloop(reader, none, meter, plan, result)) {
      sample s;
      while (reader.next(s)) {
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

loopresult runloop(const looprun& run, size_t chunksize, unsigned workers) {
  const settings& rules = run.rules;
  performance section(run.log, "computing samples");
  if (run.input.isstdin) log(run.log, "input from standard input\n");
  outputsink sink;
  opensink(sink, rules);
  samplereader reader = readsample(rules);
  reader.input = &run.input;
  bool text = rules.format != "bin";
  const batchresults* batch = run.grids.batch;
  if (rules.header) {
    std::string names = batch                ? batch->names
                        : rules.no_prob ? ";mass;Teff;masserr;Tefferr"
                                        : ";mass;Teff";
    if (rules.keeprows) names += ";reason";
    replaceall(names, ";", rules.separator, sink.work.scratch);
    std::string head = reader.header();
    if (run.headerline) *run.headerline = head;
    if (text) {
      sink.buffer += head;
      sink.buffer += names;
      sink.buffer += '\n';
      sink.headerlines = 1;
    }
  }
  reader.checkcolumns();
  // Results shown on the same terminal would be torn by the redraws.
  progressmeter meter(run.log, "rows", rules.exec && !(sink.fd == 1 && ::isatty(1) == 1));
  uint64_t total = inputsize(run.input);
  loopresult result;
  if (workers == 0) workers = usableprocessors();
  bool done = !packaged && workers > 1 &&
              chunkedloop(reader, sink, meter, {chunksize, workers, total, &run.grids}, result);
  if (!done) {
    sample s;
    std::vector<sample> held;  // with batch results: samples not yet written
    auto writeheld = [&] {
      std::string out;
      result.valued += batch->write(held, out);
      long long records = static_cast<long long>(held.size());
      held.clear();
      return sink.send(out, records);
    };
    while (true) {
      try {
        if (!reader.next(s)) break;
      } catch (...) {
        // The samples before a failed line are written, as without a batch.
        if (batch && !held.empty()) writeheld();
        throw;
      }
      ++result.written;
      if (result.kept.size() < keptlimit && !s.dropped) {
        sample looked = s;
        lookupsample(looked, rules, run.grids);
        result.kept.push_back(std::move(looked));
      }
      if (batch) {
        held.push_back(std::move(s));
        if (held.size() >= batchsize && !writeheld()) {
          result.broken = true;
          break;
        }
        continue;
      }
      lookupsample(s, rules, run.grids);
      result.valued += hasvalue(s);
      if (!writesample(sink, s, rules)) {
        result.broken = true;
        break;
      }
      if ((result.written & 4095) == 0 && meter.due())
        meter.draw(progresshead(static_cast<uint64_t>(reader.bytesread), total), result.written,
                   total ? static_cast<double>(reader.bytesread) / total : 0.0);
    }
    if (batch && !result.broken && !held.empty() && !writeheld()) result.broken = true;
    if (!result.broken && !sink.flush()) result.broken = true;
    result.counts += reader.counts;
  }
  meter.erase();
  // What a reader that went away did not take is not counted as written.
  result.written = sink.delivered;
  if (result.broken) log(run.log, "exiting with Broken Pipe\n");
  const linecounts& seen = result.counts;
  std::string counts = "input lines: " + std::to_string(seen.lines) + " read, " +
                       std::to_string(result.written) + " written, " +
                       std::to_string(seen.dropped) + " dropped";
  if (!run.rules.parallax.empty())
    counts += " (" + std::to_string(seen.noparallax) + " without a positive parallax)";
  log(run.log, counts + "\n");
  for (const std::string& line : loopwarnings(result)) log(run.log, line + "\n");
  section.howmany = result.written;
  return result;
}

std::vector<std::string> loopwarnings(const loopresult& result) {
  std::vector<std::string> lines;
  const linecounts& seen = result.counts;
  if (2 * seen.strange > result.written)
    lines.push_back(std::to_string(seen.strange) + " of " + std::to_string(result.written) +
                    " stars have |G| outside 0-20: are these apparent magnitudes? see --parallax");
  if (seen.badprobs)
    lines.push_back("warning: " + std::to_string(seen.badprobs) +
                    (seen.badprobs == 1 ? " probability" : " probabilities") +
                    " outside [0, 1] given no class, the first on input line " +
                    std::to_string(seen.firstbadprob));
  if (seen.badebvs)
    lines.push_back("warning: " + std::to_string(seen.badebvs) +
                    (seen.badebvs == 1 ? " E(B-V) below 0" : " E(B-V) values below 0") +
                    " given no value, the first on input line " +
                    std::to_string(seen.firstbadebv));
  return lines;
}

std::vector<sample> mainloop(const looprun& run, size_t chunksize, unsigned workers) {
  return runloop(run, chunksize, workers).kept;
}

}  // namespace albimass
