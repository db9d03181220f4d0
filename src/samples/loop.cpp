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
#include "samples/dust.hpp"

#include "base/magnitudes.hpp"
#include "base/numbers.hpp"
#include "model/nodegrid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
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

/// Where a quoted field that opens at `open` ends: just after its closing
/// quote ("" inside it is a quote); npos when it does not close.
size_t quoteend(std::string_view line, size_t open) {
  for (size_t at = open + 1; at < line.size(); ++at) {
    if (line[at] != '"') continue;
    if (at + 1 < line.size() && line[at + 1] == '"') {
      ++at;
      continue;
    }
    return at + 1;
  }
  return std::string_view::npos;
}

}  // namespace

void splitfields(std::string_view line, const std::string& sep, size_t count,
                 std::vector<std::string_view>& fields) {
  fields.clear();
  // A field that opens with a quote (after blanks) runs to its closing
  // quote, separators inside it included; a quote that does not close, or
  // one inside a field, is text. Lines without quotes never look.
  bool quotes = !line.empty() && sep.find('"') == std::string::npos &&
                std::memchr(line.data(), '"', line.size()) != nullptr;
  size_t start = 0;
  while (fields.size() < count) {
    size_t from = start;
    if (quotes) {
      size_t open = start;
      while (open < line.size() && line[open] == ' ') ++open;
      if (open < line.size() && line[open] == '"') {
        size_t close = quoteend(line, open);
        if (close != std::string_view::npos) from = close;
      }
    }
    size_t at = sep.size() == 1 ? line.find(sep[0], from) : line.find(sep, from);
    if (at == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return;
    }
    fields.push_back(line.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string_view unquoted(std::string_view text) {
  text = trimblanks(text);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = trimblanks(text.substr(1, text.size() - 2));
  return text;
}

namespace {

/// How a hint names a setting: the option on the command line, the form's
/// field in an upload.
std::string optionword(const settings& rules, const std::string& name) {
  if (rules.exec) return "--" + name;
  return "the " + name + (name == "header" || name == "no-prob" ? " box" : " field");
}

/// The hint for a text that the separator does not split: the first
/// common separator it holds, as the option would be written.
std::string separatorhint(std::string_view text, const settings& rules) {
  struct { char mark; const char* option; } common[] = {
      {',', ","}, {';', "';'"}, {'\t', "'\\t'"}, {'|', "'|'"}};
  for (const auto& c : common)
    if (rules.separator != std::string(1, c.mark) && text.find(c.mark) != std::string_view::npos)
      return "; try " + optionword(rules, "separator") + " " + c.option;
  return "";
}

/// What to try when a line has too few fields: a line that holds none of
/// the separator but another common one.
std::string fewfieldshint(const std::vector<std::string_view>& fields, const settings& rules) {
  if (fields.size() != 1) return "";
  return separatorhint(fields[0], rules);
}

/// The text of one chosen column.
std::string_view fieldtext(const std::vector<std::string_view>& fields, size_t position,
                           const std::string& name, long long lineno, const settings& rules) {
  if (position >= fields.size()) {
    throw InputException("input line " + std::to_string(lineno) + ": too few fields for " +
                         logtext(name) + " (column " + std::to_string(position) + ")" +
                         fewfieldshint(fields, rules));
  }
  return fields[position];
}

/// What the user may do about a field that does not read as a number.
std::string numberhint(std::string_view text, const std::string& name, const settings& rules) {
  std::string_view inner = unquoted(text);
  if (rules.decimal == "." && inner.find(',') != std::string_view::npos) {
    std::string dotted(inner);
    std::replace(dotted.begin(), dotted.end(), ',', '.');
    if (readnumber(dotted)) return "; try " + optionword(rules, "decimal") + " ,";
  }
  // A whole line in one field: the separator is another.
  if (std::string hint = separatorhint(inner, rules); !hint.empty()) return hint;
  if (name == "prob") {
    return "; is this the probability column? name it with " + optionword(rules, "prob") +
           ", or give " + optionword(rules, "no-prob");
  }
  return "; is this the " + name + " column? name it with " + optionword(rules, name);
}

[[noreturn]] void notanumber(std::string_view text, const std::string& name, size_t position,
                             long long lineno, const settings& rules) {
  throw InputException("input line " + std::to_string(lineno) + ": " + logtext(name) + " field '" +
                       logtext(text) + "' is not a number (column " + std::to_string(position) +
                       ")" + numberhint(text, name, rules));
}

/// The value of one chosen column: no value for an empty field, or one of
/// blanks or an empty quote; a quoted number is read without its quotes.
std::optional<double> fieldvalue(const std::vector<std::string_view>& fields, size_t position,
                                 const std::string& name, long long lineno,
                                 const settings& rules) {
  std::string_view text = fieldtext(fields, position, name, lineno, rules);
  if (text.empty()) return std::nullopt;
  if (std::optional<double> value = quicknumber(text)) return value;
  std::string_view inner = unquoted(text);
  if (inner.empty()) return std::nullopt;
  if (inner.size() != text.size())
    if (std::optional<double> value = readnumber(inner)) return value;
  notanumber(text, name, position, lineno, rules);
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

namespace {

/// The refusal of the line after `lineno`, which is longer than a line may be.
InputException toolong(long long lineno) {
  return InputException("input line " + std::to_string(lineno + 1) + ": longer than " +
                        std::to_string(longestline) + " bytes, the longest line that is read");
}

}  // namespace

bool samplereader::readline(std::string& line) {
  line.clear();
  auto take = [&](const char* from, size_t size) {
    if (line.size() + size > longestline) throw toolong(lineno);
    line.append(from, size);
  };
  for (;;) {
    // A read that held only the mark gives no text.
    while (begin == end && !eof) refill();
    if (begin == end) {
      if (cutshort) throw toolong(lineno);
      if (line.empty()) return false;
      ++lineno;
      return true;
    }
    const char* b = buffer.data() + begin;
    size_t avail = end - begin;
    // A line ends at "\n", at carriage returns and the "\n" after them, or
    // at a lone "\r" (see crlfend).
    const char* nl = static_cast<const char*>(std::memchr(b, '\n', avail));
    size_t scan = nl ? static_cast<size_t>(nl - b) : avail;
    const char* cr = static_cast<const char*>(std::memchr(b, '\r', scan));
    if (cr) {
      size_t len = static_cast<size_t>(cr - b);
      take(b, len);
      begin += len;
      size_t past = crlfend();
      line.append(buffer.data() + begin, past - begin);
      begin = past;
      ++lineno;
      return true;
    }
    if (nl) {
      take(b, scan);
      line += '\n';
      begin += scan + 1;
      ++lineno;
      return true;
    }
    take(b, avail);
    begin = end;
  }
}

namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

bool iscomment(std::string_view line) { return !line.empty() && line.front() == '#'; }

/// The place of `name` among the header names: the first equal one, else
/// (a header of blanks around the separators, or of quoted names) the first
/// equal once its blanks and quotes are set aside.
std::optional<size_t> findname(const std::vector<std::string_view>& names,
                               const std::string& name) {
  for (size_t k = 0; k < names.size(); ++k)
    if (names[k] == name) return k;
  for (size_t k = 0; k < names.size(); ++k)
    if (unquoted(names[k]) == name) return k;
  return std::nullopt;
}

bool sameletters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

/// What the input looks like when it is not CSV text, from its first bytes.
std::optional<std::string> binarykind(std::string_view start) {
  if (start.starts_with("\x1f\x8b")) return "gzip-compressed data";
  if (start.starts_with("BZh")) return "bzip2-compressed data";
  if (start.starts_with("\xFD" "7zXZ")) return "xz-compressed data";
  if (start.starts_with("SIMPLE  =")) return "a FITS file";
  if (start.starts_with("<?xml") || start.starts_with("<VOTABLE")) return "XML (a VOTable?)";
  return std::nullopt;
}

}  // namespace

std::string columnsdetail(std::string_view header, const std::string& name, bool isstdin,
                          const settings& rules) {
  std::vector<std::string_view> names;
  splitfields(header, rules.separator, SIZE_MAX, names);
  std::string shown;
  for (size_t k = 0; k < names.size() && k < 12; ++k)
    shown += (k ? ", '" : "'") + logtext(names[k]) + "'";
  if (names.size() > 12) shown += ", ...";
  std::string detail = "the header line split at '" + logtext(rules.separator) + "' into " +
                       std::to_string(names.size()) +
                       (names.size() == 1 ? " field: " : " fields: ") + shown;
  // The fields of compressed or binary data are only its bytes escaped: the hint alone.
  if (std::optional<std::string> kind = binarykind(header)) {
    detail = "the input looks like " + *kind;
    if (isstdin) detail += ": name the file as the input file instead of standard input";
    return detail;
  }
  if (!names.empty() && names[0].starts_with(bom)) {
    return detail + "; the first field starts with a byte-order mark, which standard input "
                    "keeps: name the file as the input file (then it is removed), or remove "
                    "it (sed '1s/^\\xEF\\xBB\\xBF//')";
  }
  // A Gaia archive table read with the form's own column fields: its box
  // names them all (the web tool's form only; the command line is as it was).
  if (!rules.exec && !rules.gaia &&
      (header.find("phot_g_mean_mag") != std::string_view::npos ||
       header.find("bp_rp") != std::string_view::npos))
    return detail + "; this looks like a Gaia archive table: tick the Gaia box";
  if (names.size() == 1) {
    std::string hint = separatorhint(header, rules);
    if (!hint.empty()) return detail + hint;
  }
  for (std::string_view n : names)
    if (sameletters(unquoted(n), name)) return detail + "; did you mean '" + logtext(n) + "'?";
  if (!names.empty() && std::all_of(names.begin(), names.end(), [](std::string_view n) {
        return unquoted(n).empty() || readnumber(unquoted(n)).has_value();
      }))
    return detail + "; this looks like a data line: without " + optionword(rules, "header") +
           ", name the columns by number";
  if (name == rules.prob && !rules.prob.empty()) {
    detail += "; name the probability column with " + optionword(rules, "prob") + ", or give " +
              optionword(rules, "no-prob");
  }
  return detail;
}

size_t samplereader::crlfend() {
  for (;;) {
    size_t past = begin;
    while (past < end && buffer[past] == '\r') ++past;
    if (past < end) return buffer[past] == '\n' ? past + 1 : begin + 1;
    if (eof && cutshort) throw toolong(lineno);
    if (eof) return begin + 1;
    // The run reaches the end of what was read: keep it and read on behind it.
    size_t kept = end - begin;
    if (kept > longestline) throw toolong(lineno);
    std::memmove(buffer.data(), buffer.data() + begin, kept);
    if (buffer.size() < kept + readsize) buffer.resize(kept + readsize);
    begin = 0;
    size_t n = readsome(*input, buffer.data() + kept, buffer.size() - kept);
    end = kept + n;
    bytesread += static_cast<long long>(n);
    if (n == 0) eof = true;
  }
}

std::string samplereader::header() {
  const settings& rules = *given;
  started = true;
  checkseparators(rules);
  std::string text;
  for (;;) {
    readline(text);
    striplineend(text);
    std::vector<std::string_view> names;
    splitfields(text, rules.separator, SIZE_MAX, names);
    // The columns the header line must hold, in the order they are resolved.
    std::vector<std::pair<std::optional<size_t> columns::*, const std::string*>> wanted = {
        {&columns::bprp, &rules.bprp}, {&columns::gabs, &rules.gabs}};
    if (!rules.no_prob) wanted.emplace_back(&columns::prob, &rules.prob);
    if (!rules.parallax.empty()) wanted.emplace_back(&columns::parallax, &rules.parallax);
    if (!rules.ebv.empty()) wanted.emplace_back(&columns::ebv, &rules.ebv);
    columns found = cols;
    const std::string* missing = nullptr;
    for (auto [member, name] : wanted) {
      // A number other than 0 is a position whatever the header holds.
      std::optional<size_t>& at = found.*member;
      if (at && *at != 0) continue;
      at = findname(names, *name);
      if (!at) {
        missing = name;
        break;
      }
    }
    // Comment lines before the header (an ECSV header block) are passed
    // over, unless they hold the columns.
    if (missing && iscomment(text) && (begin < end || !eof)) continue;
    if (missing) {
      throw ColumnsException(logtext(*missing) + " : no such column",
                             columnsdetail(text, *missing, input && input->isstdin, rules));
    }
    cols = found;
    return text;
  }
}

void samplereader::checkcolumns() {
  if (started) return;
  const settings& rules = *given;
  started = true;
  checkseparators(rules);
  // Without a header line only column numbers can be used.
  const std::string hint = "no header line is read, so columns are numbers counted from 0: give " +
                           optionword(rules, "header") + ", or name the column by its number";
  if (!cols.bprp) throw ColumnsException(logtext(rules.bprp) + " : no such column", hint);
  if (!cols.gabs) throw ColumnsException(logtext(rules.gabs) + " : no such column", hint);
  if (!rules.no_prob && !cols.prob)
    throw ColumnsException(logtext(rules.prob) + " : no such column", hint);
  if (!rules.parallax.empty() && !cols.parallax)
    throw ColumnsException(logtext(rules.parallax) + " : no such column", hint);
  if (!rules.ebv.empty() && !cols.ebv)
    throw ColumnsException(logtext(rules.ebv) + " : no such column", hint);
}

namespace {

/// A dropped line as --keep-rows writes it: its text, no values, the reason.
bool keptrow(sample& s, const char* reason) {
  s.dropped = reason;
  s.prob.reset();
  s.ebv.reset();
  s.pairs = {};
  s.appended = 0;
  return true;
}

}  // namespace

bool samplereader::next(sample& s) {
  checkcolumns();
  const settings& rules = *given;
  std::string& line = s.text;
  for (;;) {
    if (!readline(line)) return false;
    ++counts.lines;
    if (rules.decimal != ".") replaceall(line, rules.decimal, ".", scratch);
    striplineend(line);
    size_t count = std::max(*cols.bprp, *cols.gabs);
    if (!rules.no_prob) count = std::max(count, *cols.prob);
    if (cols.parallax) count = std::max(count, *cols.parallax);
    if (cols.ebv) count = std::max(count, *cols.ebv);
    splitfields(line, rules.separator, count + 1, fields);
    std::optional<double> bprp, gabs, parallax;
    try {
      bprp = fieldvalue(fields, *cols.bprp, "bprp", lineno, rules);
      gabs = fieldvalue(fields, *cols.gabs, "gabs", lineno, rules);
      s.prob.reset();
      if (!rules.no_prob) s.prob = fieldvalue(fields, *cols.prob, "prob", lineno, rules);
      if (cols.parallax) parallax = fieldvalue(fields, *cols.parallax, "parallax", lineno, rules);
      s.ebv.reset();
      if (cols.ebv) s.ebv = fieldvalue(fields, *cols.ebv, "ebv", lineno, rules);
    } catch (const InputException&) {
      // A comment line that does not read is passed over.
      bool comment = iscomment(line);
      if (!comment && !(rules.keeprows && !checkonly)) throw;
      ++counts.dropped;
      if (rules.keeprows && !checkonly) return keptrow(s, comment ? "comment" : "bad line");
      continue;
    }
    if (checkonly) return true;
    s.dropped = nullptr;
    if (!bprp || !gabs || *bprp == 0.0 || *gabs == 0.0) {
      ++counts.dropped;
      if (rules.keeprows) return keptrow(s, "no colour");
      continue;
    }
    if (cols.parallax) {
      if (!parallax || !(*parallax > 0.0)) {
        ++counts.dropped;
        ++counts.noparallax;
        if (rules.keeprows) return keptrow(s, "no parallax");
        continue;
      }
      gabs = absoluteg(*gabs, *parallax);
    }
    // NaN fails every comparison, so it fails every filter that applies.
    if (!passes(*bprp, rules.max_bprp, true) || !passes(*bprp, rules.min_bprp, false) ||
        !passes(*gabs, rules.max_gabs, false) || !passes(*gabs, rules.min_gabs, true)) {
      ++counts.dropped;
      if (rules.keeprows) return keptrow(s, "filtered");
      continue;
    }
    if (!(std::fabs(*gabs) <= 20.0)) ++counts.strange;
    if (s.prob && !isprobability(*s.prob) && !std::isnan(*s.prob) && counts.badprobs++ == 0)
      counts.firstbadprob = lineno;
    if (s.ebv && *s.ebv < 0.0 && counts.badebvs++ == 0) counts.firstbadebv = lineno;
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
  if (!rules.parallax.empty()) reader.cols.parallax = position(rules.parallax);
  if (!rules.ebv.empty()) reader.cols.ebv = position(rules.ebv);
  return reader;
}

// ---- grid lookup --------------------------------------------------------------

namespace {

// The position of a sample of class `data` dereddened by its E(B-V), its
// Teff from the class's grid and its log g from the class's six quantities
// (over the same nodes). A sample without an E(B-V), or with a negative
// one, has no position: NaN.
std::pair<double, double> dereddenedsample(const sample& s, const dataclass& data,
                                           const extinctionslice& dust, int n) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (!s.ebv || !(*s.ebv >= 0.0)) return {nan, nan};
  double ebv = *s.ebv;
  auto look = [&](double x, double y) {
    double teff = gridlookup(data.rect, data.dx, data.dy, data.grid, n, x, y).second;
    double logg = cellookup<3>(data.rect, data.dx, data.dy, data.nodes, n, x, y)[2];
    return std::array<double, 2>{teff, std::isnan(logg) ? 0.0 : logg};
  };
  return dereddenwith(look, dust, s.bprp, s.gabs, ebv);
}

}  // namespace

sample& addmass(sample& s, const dataclass& data, int n, const extinctionslice* dust) {
  double x = s.bprp, y = s.gabs;
  if (dust) std::tie(x, y) = dereddenedsample(s, data, *dust, n);
  auto [mass, temp] = gridlookup(data.rect, data.dx, data.dy, data.grid, n, x, y);
  if (s.appended + 2 <= static_cast<int>(s.pairs.size())) {
    s.pairs[static_cast<size_t>(s.appended)] = mass;
    s.pairs[static_cast<size_t>(s.appended) + 1] = temp;
    s.appended += 2;
  }
  return s;
}

void lookupsample(sample& s, const settings& rules, const lookupgrids& grids) {
  if (s.dropped) return;
  sampleclass chosen = s.prob ? classof(*s.prob) : sampleclass::none;
  const extinctionslice* dust = grids.dust ? &grids.dust->slice : nullptr;
  if (rules.no_prob) {
    addmass(addmass(s, grids.DA, grids.n, dust), grids.DB, grids.n, dust);
  } else if (chosen == sampleclass::DA) {
    addmass(s, grids.DA, grids.n, dust);
  } else if (chosen == sampleclass::DB) {
    addmass(s, grids.DB, grids.n, dust);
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

bool outputsink::send(std::string_view data, long long records) {
  struct part {
    std::string_view text;
    long long records;
    long long header;
  };
  for (const part& piece : {part{buffer, buffered, headerlines}, part{data, records, 0}}) {
    if (broken) break;
    size_t sent = 0;
    writeresult result = writeall(fd, piece.text, &sent);
    if (sent == piece.text.size()) {
      delivered += piece.records;
    } else {
      // Cut midway: only the results whose last byte went out count.
      std::string_view out = piece.text.substr(0, sent);
      long long whole = recordsize ? static_cast<long long>(sent / recordsize)
                                   : static_cast<long long>(std::count(out.begin(), out.end(), '\n'));
      delivered += std::max(0LL, whole - (recordsize ? 0 : piece.header));
    }
    if (result == writeresult::failed) {
      int error = errno;
      throw OutputException("cannot write results to " + name + ": " + std::strerror(error), error);
    }
    broken = result == writeresult::brokenpipe;
  }
  buffer.clear();
  buffered = headerlines = 0;
  return !broken;
}

bool outputsink::flush() { return send({}, 0); }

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
  sink.recordsize = rules.format == "bin" ? 8 : 0;
}

void formatsample(std::string& out, linescratch& work, const sample& s, const settings& rules) {
  if (s.dropped) {
    // Empty results and the reason, in the columns of the others.
    bool plain = rules.separator == ";" && rules.decimal == ".";
    std::string& line = plain ? out : work.composed;
    if (!plain) line.clear();
    line += s.text;
    line += rules.no_prob ? ";;;;;" : ";;;";
    line += s.dropped;
    line += '\n';
    if (!plain) {
      replaceall(work.composed, ";", rules.separator, work.scratch);
      replaceall(work.composed, ".", rules.decimal, work.scratch);
      out += work.composed;
    }
    return;
  }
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
    auto none = [](double v) { return v == 0.0; };  // the lookup's "no value"
    combined m = combine(s.pairs[0], s.pairs[2], none, 0.0);
    combined t = combine(s.pairs[1], s.pairs[3], none, 0.0);
    for (double v : {m.value, t.value, m.spread, t.spread}) {
      line += ';';
      if (!(rules.nulls && v == 0.0)) appendnumber(line, v);
    }
  } else {
    for (double v : {mass, temp}) {
      line += ';';
      if (!(rules.nulls && v == 0.0)) appendnumber(line, v);
    }
  }
  if (rules.keeprows) line += ';';  // no reason: a sample
  line += '\n';
  if (!plain) {
    replaceall(work.composed, ";", rules.separator, work.scratch);
    replaceall(work.composed, ".", rules.decimal, work.scratch);
    out += work.composed;
  }
}

bool writesample(outputsink& sink, const sample& s, const settings& rules) {
  formatsample(sink.buffer, sink.work, s, rules);
  ++sink.buffered;
  if (sink.buffer.size() >= flushsize) return sink.flush();
  return !sink.broken;
}

}  // namespace albimass
