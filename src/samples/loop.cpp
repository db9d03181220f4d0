// Sample processing: read CSV samples, look each up in the precomputed grid
// of its class, and write the results as they come.
//
// Speed is the point of the grids, so this path allocates nothing per line:
// the reader splits lines in place inside a large read buffer, the lookup is
// four array reads and two weighted sums, and the writer appends to one
// output buffer that goes out in large writes. Memory stays bounded by the
// 20001 kept samples, whatever the size of the input. The loop that drives
// these pieces, on one thread or many, is in chunks.cpp.
#include "samples/loop.hpp"

#include "base/numbers.hpp"
#include "model/nodegrid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

namespace albimass {

namespace {

constexpr size_t readsize = 1 << 20;
constexpr size_t flushsize = 1 << 16;

void striplineend(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

/// Splits `line` at `sep` into at most `count` fields; fewer when the line
/// has fewer.
void splitfields(std::string_view line, const std::string& sep, size_t count,
                 std::vector<std::string_view>& fields) {
  fields.clear();
  size_t start = 0;
  while (fields.size() < count) {
    size_t at = sep.size() == 1 ? line.find(sep[0], start) : line.find(sep, start);
    if (at == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return;
    }
    fields.push_back(line.substr(start, at - start));
    start = at + sep.size();
  }
}

/// The text of one chosen column.
std::string_view fieldtext(const std::vector<std::string_view>& fields, size_t position,
                           const std::string& name, long long lineno) {
  if (position >= fields.size()) {
    throw InputException("input line " + std::to_string(lineno) + ": too few fields for " +
                         logtext(name) + " (column " + std::to_string(position) + ")");
  }
  return fields[position];
}

[[noreturn]] void notanumber(std::string_view text, const std::string& name, long long lineno) {
  throw InputException("input line " + std::to_string(lineno) + ": " + logtext(name) + " field '" +
                       logtext(text) + "' is not a number");
}

/// The value of one chosen column: no value for an empty field.
std::optional<double> fieldvalue(const std::vector<std::string_view>& fields, size_t position,
                                 const std::string& name, long long lineno) {
  std::string_view text = fieldtext(fields, position, name, lineno);
  if (text.empty()) return std::nullopt;
  std::optional<double> value = quicknumber(text);
  if (!value) notanumber(text, name, lineno);
  return value;
}

/// Throws as fieldvalue() does, without working out the value.
void checkfield(const std::vector<std::string_view>& fields, size_t position,
                const std::string& name, long long lineno) {
  std::string_view text = fieldtext(fields, position, name, lineno);
  if (!text.empty() && !quicknumber(text).has_value()) notanumber(text, name, lineno);
}

bool passes(double value, const std::optional<double>& bound, bool below) {
  if (!bound || *bound == 0.0) return true;
  return below ? value < *bound : value > *bound;
}

// The start checks refuse an empty mark from the command line; this catches
// one that a web upload brought.
void checkseparators(const settings& rules) {
  if (std::optional<std::string> mark = emptymark(rules))
    throw std::runtime_error("empty " + *mark);
}

void putfloat(std::string& out, double value) {
  uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(value));
  out += static_cast<char>(bits >> 24);
  out += static_cast<char>(bits >> 16);
  out += static_cast<char>(bits >> 8);
  out += static_cast<char>(bits);
}

}  // namespace

void replaceall(std::string& text, const std::string& from, const std::string& to,
                std::string& scratch) {
  if (from.empty() || from == to) return;
  size_t pos = text.find(from);
  if (pos == std::string::npos) return;
  if (from.size() == 1 && to.size() == 1) {
    for (; pos < text.size(); ++pos)
      if (text[pos] == from[0]) text[pos] = to[0];
    return;
  }
  scratch.clear();
  size_t last = 0;
  while (pos != std::string::npos) {
    scratch.append(text, last, pos - last);
    scratch += to;
    last = pos + from.size();
    pos = text.find(from, last);
  }
  scratch.append(text, last, std::string::npos);
  text.swap(scratch);
}

// ---- reader -----------------------------------------------------------------

void samplereader::fill() {
  if (buffer.size() < readsize) buffer.resize(readsize);
  size_t n = readsome(*input, buffer.data(), buffer.size());
  begin = 0;
  end = n;
  bytesread += static_cast<long long>(n);
  if (n == 0) eof = true;
}

void samplereader::refill() {
  fill();
  // A pipe may hand the mark over in pieces: read on while it can still be one.
  while (firstread && input->stripbom && !eof && end < 3 &&
         std::memcmp(buffer.data(), "\xEF\xBB\xBF", end) == 0) {
    size_t n = readsome(*input, buffer.data() + end, buffer.size() - end);
    end += n;
    bytesread += static_cast<long long>(n);
    if (n == 0) eof = true;
  }
  if (firstread && input->stripbom && end >= 3 &&
      std::memcmp(buffer.data(), "\xEF\xBB\xBF", 3) == 0)
    begin = 3;
  firstread = false;
}

bool samplereader::readline(std::string& line) {
  line.clear();
  for (;;) {
    // A read that held only the mark gives no text.
    while (begin == end && !eof) refill();
    if (begin == end) {
      if (line.empty()) return false;
      ++lineno;
      return true;
    }
    const char* b = buffer.data() + begin;
    size_t avail = end - begin;
    // A line ends at "\n", "\r\n" or a lone "\r"; a "\r" that closes the
    // buffer waits for the next read to tell which.
    const char* nl = static_cast<const char*>(std::memchr(b, '\n', avail));
    size_t scan = nl ? static_cast<size_t>(nl - b) : avail;
    const char* cr = static_cast<const char*>(std::memchr(b, '\r', scan));
    if (cr) {
      size_t len = static_cast<size_t>(cr - b) + 1;
      line.append(b, len);
      begin += len;
      if (begin == end && !eof) fill();  // the "\n" of a "\r\n" may come next
      if (begin < end && buffer[begin] == '\n') {
        line += '\n';
        ++begin;
      }
      ++lineno;
      return true;
    }
    if (nl) {
      size_t len = scan + 1;
      line.append(b, len);
      begin += len;
      ++lineno;
      return true;
    }
    line.append(b, avail);
    begin = end;
  }
}

std::string samplereader::header() {
  const settings& rules = *given;
  started = true;
  checkseparators(rules);
  std::string text;
  readline(text);
  striplineend(text);
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(rules.separator, start);
    names.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + rules.separator.size();
  }
  auto lookup = [&](std::optional<size_t>& position, const std::string& name) {
    if (position && *position != 0) return;
    for (size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) {
        position = k;
        return;
      }
    }
    throw ColumnsException(logtext(name) + " : no such column");
  };
  lookup(cols.bprp, rules.bprp);
  lookup(cols.gabs, rules.gabs);
  if (!rules.no_prob) lookup(cols.prob, rules.prob);
  return text;
}

void samplereader::checkcolumns() {
  if (started) return;
  const settings& rules = *given;
  started = true;
  checkseparators(rules);
  // Without a header line only column numbers can be used.
  if (!cols.bprp) throw ColumnsException(logtext(rules.bprp) + " : no such column");
  if (!cols.gabs) throw ColumnsException(logtext(rules.gabs) + " : no such column");
  if (!rules.no_prob && !cols.prob)
    throw ColumnsException(logtext(rules.prob) + " : no such column");
}

bool samplereader::next(sample& s) {
  checkcolumns();
  const settings& rules = *given;
  std::string& line = s.text;
  for (;;) {
    if (!readline(line)) return false;
    ++lines;
    if (rules.decimal != ".") replaceall(line, rules.decimal, ".", scratch);
    striplineend(line);
    size_t count = std::max(*cols.bprp, *cols.gabs);
    if (!rules.no_prob) count = std::max(count, *cols.prob);
    splitfields(line, rules.separator, count + 1, fields);
    if (checkonly) {
      checkfield(fields, *cols.bprp, "bprp", lineno);
      checkfield(fields, *cols.gabs, "gabs", lineno);
      if (!rules.no_prob) checkfield(fields, *cols.prob, "prob", lineno);
      return true;
    }
    std::optional<double> bprp = fieldvalue(fields, *cols.bprp, "bprp", lineno);
    std::optional<double> gabs = fieldvalue(fields, *cols.gabs, "gabs", lineno);
    s.prob.reset();
    if (!rules.no_prob) s.prob = fieldvalue(fields, *cols.prob, "prob", lineno);
    if (!bprp || !gabs || *bprp == 0.0 || *gabs == 0.0) {
      ++dropped;
      continue;
    }
    // NaN fails every comparison, so it fails every filter that applies.
    if (!passes(*bprp, rules.max_bprp, true) || !passes(*bprp, rules.min_bprp, false) ||
        !passes(*gabs, rules.max_gabs, false) || !passes(*gabs, rules.min_gabs, true)) {
      ++dropped;
      continue;
    }
    s.bprp = *bprp;
    s.gabs = *gabs;
    s.pairs = {};
    s.appended = 0;
    return true;
  }
}

samplereader readsample(const settings& rules) {
  samplereader reader;
  reader.given = &rules;
  auto position = [](const std::string& text) -> std::optional<size_t> {
    if (!isdigits(text)) return std::nullopt;
    std::optional<long long> n = readinteger(text);
    if (!n) return std::nullopt;
    return static_cast<size_t>(*n);
  };
  reader.cols.bprp = position(rules.bprp);
  reader.cols.gabs = position(rules.gabs);
  if (!rules.no_prob) reader.cols.prob = position(rules.prob);
  return reader;
}

// ---- grid lookup --------------------------------------------------------------

sample& addmass(sample& s, const dataclass& data, int n) {
  auto [mass, temp] = gridlookup(data.rect, data.dx, data.dy, data.grid, n, s.bprp, s.gabs);
  if (s.appended + 2 <= static_cast<int>(s.pairs.size())) {
    s.pairs[static_cast<size_t>(s.appended)] = mass;
    s.pairs[static_cast<size_t>(s.appended) + 1] = temp;
    s.appended += 2;
  }
  return s;
}

void lookupsample(sample& s, const settings& rules, const lookupgrids& grids) {
  if (rules.no_prob) {
    addmass(addmass(s, grids.DA, grids.n), grids.DB, grids.n);
  } else if (s.prob && *s.prob > 0.5) {
    addmass(s, grids.DA, grids.n);
  } else if (s.prob && !std::isnan(*s.prob)) {
    addmass(s, grids.DB, grids.n);
  } else {
    // No probability, no class: the sample is written without a value.
    s.pairs[0] = s.pairs[1] = 0.0;
    s.appended = 2;
  }
}

// ---- writer -------------------------------------------------------------------

outputsink::~outputsink() {
  try {
    flush();
  } catch (...) {
    // The loop flushes on its normal way out; here a failure can only be dropped.
  }
}

bool outputsink::send(std::string_view data) {
  for (std::string_view piece : {std::string_view(buffer), data}) {
    if (broken) break;
    writeresult result = writeall(fd, piece);
    if (result == writeresult::failed) {
      int error = errno;
      throw OutputException("cannot write results to " + name + ": " + std::strerror(error), error);
    }
    broken = result == writeresult::brokenpipe;
  }
  buffer.clear();
  return !broken;
}

bool outputsink::flush() { return send({}); }

void opensink(outputsink& sink, const settings& rules) {
  if (rules.output && !rules.output->empty()) {
    sink.file = openfile(*rules.output, O_WRONLY | O_CREAT | O_TRUNC);
    sink.fd = sink.file.fd;
    sink.name = *rules.output;
  } else {
    sink.fd = 1;
    sink.name = "<stdout>";
  }
  sink.buffer.reserve(flushsize + 4096);
}

void formatsample(std::string& out, linescratch& work, const sample& s, const settings& rules) {
  if (s.appended < 2) return;
  double mass = s.pairs[static_cast<size_t>(s.appended) - 2];
  double temp = s.pairs[static_cast<size_t>(s.appended) - 1];
  if (rules.format == "bin") {
    putfloat(out, mass);
    putfloat(out, temp);
    return;
  }
  bool plain = rules.separator == ";" && rules.decimal == ".";
  if (!plain) work.composed.clear();
  std::string& line = plain ? out : work.composed;
  line += s.text;
  if (rules.no_prob && s.appended >= 4) {
    double mDA = s.pairs[0], TDA = s.pairs[1], mDB = s.pairs[2], TDB = s.pairs[3];
    double m = mDA != 0.0 && mDB != 0.0 ? (mDA + mDB) / 2 : (mDA != 0.0 ? mDA : mDB);
    double t = TDA != 0.0 && TDB != 0.0 ? (TDA + TDB) / 2 : (TDA != 0.0 ? TDA : TDB);
    double merr = mDA != 0.0 && mDB != 0.0 ? (std::fabs(mDA - mDB) / 2) / mDA : 0.0;
    double terr = TDA != 0.0 && TDB != 0.0 ? (std::fabs(TDA - TDB) / 2) / TDA : 0.0;
    for (double v : {m, t, merr, terr}) {
      line += ';';
      appendnumber(line, v);
    }
  } else {
    line += ';';
    appendnumber(line, mass);
    line += ';';
    appendnumber(line, temp);
  }
  line += '\n';
  if (!plain) {
    replaceall(work.composed, ";", rules.separator, work.scratch);
    replaceall(work.composed, ".", rules.decimal, work.scratch);
    out += work.composed;
  }
}

bool writesample(outputsink& sink, const sample& s, const settings& rules) {
  formatsample(sink.buffer, sink.work, s, rules);
  if (sink.buffer.size() >= flushsize) return sink.flush();
  return !sink.broken;
}

}  // namespace albimass
