// Fuzz target: the sample reader and the result writer, through the sample
// loop, against a plain model of the line rules.
//
// Input: a flags byte (header, no-prob, byte-order mark removal, binary
// output, a range filter), the filter's bound when one is chosen, the
// separator and decimal mark choices, the column choices, the read sizes,
// then the CSV text. The text reaches the reader through a
// SOCK_SEQPACKET socket, where every read returns exactly one packet, so
// the fuzzer decides where reads split the text, deterministically.
//
// The grids are all zeros, so every computed field is 0.0 and the whole
// output can be predicted: the line text (decimal mark turned into ".",
// line end removed), the appended fields, then ";" replaced by the
// separator and "." by the decimal mark; or 8 zero bytes per sample.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzzkit.hpp"
#include "samples/chunks.hpp"
#include "samples/loop.hpp"

using namespace albimass;

namespace {

const char* const separators[] = {";", ",", "\t", " ", "::", ";;", "."};
const char* const decimals[] = {".", ",", ";", "::", "e"};

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    if (text.substr(pos, from.size()) == from) {
      out += to;
      pos += from.size();
    } else {
      out += text[pos++];
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + sep.size())
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

/// Lines without their ends: "\n", carriage returns with the "\n" after
/// them ("\r\n", "\r\r\n") or a lone "\r" end a line.
std::vector<std::string> splitlines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = text.find_first_of("\r\n", pos);
    if (at == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, at - pos));
    size_t past = at;
    while (past < text.size() && text[past] == '\r') ++past;
    pos = past < text.size() && text[past] == '\n' ? past + 1 : at + 1;
  }
  return lines;
}

enum class ending { none, columns, input };

/// What the loop must produce for the input under the current settings.
struct expectation {
  std::string output;
  std::vector<sample> kept;
  ending failure = ending::none;
};

std::optional<size_t> position(const std::string& setting) {
  if (!isdigits(setting)) return std::nullopt;
  return static_cast<size_t>(std::stoul(setting));
}

/// The range filters as a table of strict comparisons; a bound of 0 is none.
bool passesfilters(double bprp, double gabs) {
  struct filter {
    const std::optional<double>& bound;
    double value;
    bool less;  // the value must be below the bound
  };
  const filter filters[] = {{args.max_bprp, bprp, true},
                            {args.min_bprp, bprp, false},
                            {args.max_gabs, gabs, false},
                            {args.min_gabs, gabs, true}};
  for (const filter& f : filters) {
    if (!f.bound || *f.bound == 0.0) continue;
    if (f.less ? !(f.value < *f.bound) : !(f.value > *f.bound)) return false;
  }
  return true;
}

expectation model(std::string_view text, bool stripbom) {
  expectation e;
  if (stripbom && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> lines = splitlines(text);
  bool bin = args.format == "bin";
  std::optional<size_t> cols[3] = {position(args.bprp), position(args.gabs),
                                   args.no_prob ? std::nullopt : position(args.prob)};
  const std::string* names[3] = {&args.bprp, &args.gabs, &args.prob};
  int used = args.no_prob ? 2 : 3;
  size_t first = 0;
  if (args.header) {
    std::string head = lines.empty() ? "" : lines[0];
    first = 1;
    std::vector<std::string> parts = split(head, args.separator);
    for (int c = 0; c < used; ++c) {
      if (cols[c] && *cols[c] != 0) continue;
      cols[c].reset();
      for (size_t k = 0; k < parts.size() && !cols[c]; ++k)
        if (parts[k] == *names[c]) cols[c] = k;
      if (!cols[c]) return {"", {}, ending::columns};
    }
    if (!bin)
      e.output = head + replaced(args.no_prob ? ";mass;Teff;masserr;Tefferr" : ";mass;Teff", ";",
                                 args.separator) + "\n";
  } else {
    for (int c = 0; c < used; ++c)
      if (!cols[c]) return {"", {}, ending::columns};
  }
  for (size_t k = first; k < lines.size(); ++k) {
    std::string t = replaced(lines[k], args.decimal, ".");
    std::vector<std::string> fields = split(t, args.separator);
    std::optional<double> values[3];
    for (int c = 0; c < used; ++c) {
      if (*cols[c] >= fields.size()) {
        e.failure = ending::input;
        return e;
      }
      const std::string& f = fields[*cols[c]];
      if (f.empty()) continue;
      values[c] = readnumber(f);
      if (!values[c]) {
        e.failure = ending::input;
        return e;
      }
    }
    if (!values[0] || !values[1] || *values[0] == 0.0 || *values[1] == 0.0) continue;
    if (!passesfilters(*values[0], *values[1])) continue;
    sample s;
    s.text = t;
    s.bprp = *values[0];
    s.gabs = *values[1];
    s.prob = values[2];
    e.kept.push_back(s);
    if (bin) {
      e.output.append(8, '\0');
    } else {
      std::string line = t + (args.no_prob ? ";0.0;0.0;0.0;0.0" : ";0.0;0.0") + "\n";
      e.output += replaced(replaced(line, ";", args.separator), ".", args.decimal);
    }
  }
  return e;
}

bool samebits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool samesample(const sample& got, const sample& want) {
  return got.text == want.text && samebits(got.bprp, want.bprp) &&
         samebits(got.gabs, want.gabs) && got.prob.has_value() == want.prob.has_value() &&
         (!got.prob || samebits(*got.prob, *want.prob));
}

void zeroclass(dataclass& data) {
  data.rect = {0.5, 3.5, 10.0, 13.0};
  data.dx = 1.0;
  data.dy = 1.0;
  data.grid.assign(9, {0.0, 0.0});
}

/// The text as packets of the chosen sizes, the rest in one; the writing end
/// is shut, so the reader sees the end after the last packet.
int sendtext(std::string_view text, const std::vector<size_t>& sizes) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    fuzzkit::fail("socketpair");
  int buffer = 1 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  size_t pos = 0;
  for (size_t k = 0; pos < text.size(); ++k) {
    size_t n = k < sizes.size() ? std::min(sizes[k], text.size() - pos) : text.size() - pos;
    if (::send(pair[1], text.data() + pos, n, MSG_DONTWAIT) != static_cast<ssize_t>(n))
      fuzzkit::fail("cannot queue the input packets");
    pos += n;
  }
  ::close(pair[1]);
  return pair[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  fuzzkit::bytes in(data, size);
  uint8_t flags = in.take();
  args = startsettings();
  args.exec = true;
  fuzzkit::quietlog();
  args.header = flags & 1;
  args.no_prob = flags & 2;
  args.format = flags & 8 ? "bin" : "csv";
  std::optional<double>* bounds[] = {&args.max_bprp, &args.min_bprp, &args.max_gabs,
                                     &args.min_gabs};
  if (int filter = (flags >> 4) & 7; filter >= 1 && filter <= 4)
    *bounds[filter - 1] = (in.take() - 128) / 8.0;
  args.separator = separators[in.take() % std::size(separators)];
  args.decimal = decimals[in.take() % std::size(decimals)];
  uint8_t columns = in.take();
  std::string* columnsettings[3] = {&args.bprp, &args.gabs, &args.prob};
  for (int c = 0; c < 3; ++c) {
    int choice = (columns >> (2 * c)) & 3;
    if (choice > 0) *columnsettings[c] = std::to_string(choice - 1);
  }
  std::vector<size_t> sizes(in.take() % 17);
  for (size_t& n : sizes) n = 1 + in.take();
  args.output = (fuzzkit::scratch() / "out.csv").string();
  args.grid = 3;
  zeroclass(DA);
  zeroclass(DB);

  std::string_view text = in.rest;
  inputstream input;
  input.file = filehandle(sendtext(text, sizes));
  input.fd = input.file.fd;
  input.name = "fuzz";
  input.isstdin = false;
  input.stripbom = flags & 4;

  expectation want = model(text, input.stripbom);
  std::vector<sample> kept;
  ending got = ending::none;
  try {
    lookupgrids grids{DA, DB, args.grid};
    kept = mainloop({args, input, grids, args.log});
  } catch (const ColumnsException&) {
    got = ending::columns;
  } catch (const InputException&) {
    got = ending::input;
  }
  std::string output = readtext(args.output.value());
  const char* endings[] = {"normally", "with a column failure", "with a line failure"};
  fuzzkit::check(got == want.failure, std::string("the loop ended ") +
                                          endings[static_cast<int>(got)] + ", the line rules say " +
                                          endings[static_cast<int>(want.failure)]);
  fuzzkit::check(output == want.output, "results differ from the line rules:\n" + output +
                                            "\n---- expected ----\n" + want.output);
  if (got == ending::none) {
    fuzzkit::check(kept.size() == want.kept.size(), "kept sample count");
    for (size_t k = 0; k < kept.size(); ++k)
      fuzzkit::check(samesample(kept[k], want.kept[k]), "kept sample " + std::to_string(k));
  }
  args = startsettings();
  return 0;
}
