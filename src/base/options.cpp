// The command-line parser: words against an option table, with the habits
// users know from Python's argparse, and the help generated from the table.
//
// Parsing runs in argparse's two passes. First every word is classified as an
// option ('O'), a plain word ('A') or the "--" that ends options ('-'); an
// ambiguous prefix fails here, before anything else. Then the words are
// consumed left to right: an option takes its value from its own word or
// from the next plain word only, so a value that looks like an option counts
// as missing, while a word that reads as a negative number is plain. Unknown
// options and extra plain words are collected and reported together at the
// end; the help option ends the parse where it stands.
#include "base/options.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/numbers.hpp"

namespace albimass {

namespace {

constexpr int maxhelpposition = 24;
constexpr int indentstep = 2;

/// The table with the help option in front.
std::vector<optionspec> withhelp(const std::vector<optionspec>& table) {
  std::vector<optionspec> rows;
  rows.reserve(table.size() + 1);
  rows.push_back({'h', "help", "", "show this help message and exit", valuekind::flag});
  rows.insert(rows.end(), table.begin(), table.end());
  return rows;
}

/// One way of writing an option: "-o" or "--output".
struct optionstring {
  std::string text;
  size_t row = 0;
};

/// Every option string in table order, the short form of a row first.
std::vector<optionstring> optionstrings(const std::vector<optionspec>& rows) {
  std::vector<optionstring> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].shortname != 0) out.push_back({std::string("-") + rows[i].shortname, i});
    out.push_back({"--" + rows[i].longname, i});
  }
  return out;
}

const optionstring* findexact(const std::vector<optionstring>& strings, std::string_view text) {
  for (const optionstring& s : strings)
    if (s.text == text) return &s;
  return nullptr;
}

/// "-o/--output": how errors name an option.
std::string argumentname(const optionspec& row) {
  std::string name;
  if (row.shortname != 0) name = std::string("-") + row.shortname + "/";
  return name + "--" + row.longname;
}

std::string metavarof(const optionspec& row) {
  if (!row.metavar.empty()) return row.metavar;
  std::string name = row.longname;
  for (char& c : name) {
    if (c == '-') c = '_';
    else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

/// Length in characters, as the help layout counts: UTF-8 code points.
size_t textlength(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

/// Decodes one UTF-8 code point at `pos`; a byte that does not start a valid
/// sequence comes back as the lone surrogate 0xDC00 + byte, as Python reads
/// undecodable arguments.
char32_t nextcodepoint(std::string_view text, size_t& pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
  char32_t cp = c;
  bool valid = extra >= 0 && pos + extra < text.size();
  if (valid && extra > 0) {
    cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra && valid; ++k) {
      unsigned char d = static_cast<unsigned char>(text[pos + k]);
      valid = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= least[extra] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  }
  if (!valid) {
    ++pos;
    return 0xDC00 + c;
  }
  pos += static_cast<size_t>(extra) + 1;
  return cp;
}

void appendhex(std::string& out, char32_t cp, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += hexdigit(cp >> (4 * k));
}

/// A word quoted as Python's repr() quotes a string: 'abc', "it's",
/// control characters escaped.
std::string literal(std::string_view text) {
  bool single = text.find('\'') != std::string_view::npos;
  bool twice = text.find('"') != std::string_view::npos;
  char quote = single && !twice ? '"' : '\'';
  std::string out(1, quote);
  for (size_t pos = 0; pos < text.size();) {
    size_t begin = pos;
    char32_t cp = nextcodepoint(text, pos);
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) {
      out += "\\x";
      appendhex(out, cp, 2);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      out += "\\u";
      appendhex(out, cp, 4);
    } else {
      out.append(text.substr(begin, pos - begin));
    }
  }
  out += quote;
  return out;
}

/// argparse's test for a negative number, ^-\d+$|^-\d*\.\d+$, where $ also
/// matches before a final line feed.
bool isnegativenumber(std::string_view word) {
  if (word.ends_with('\n')) word.remove_suffix(1);
  if (word.size() < 2 || word[0] != '-') return false;
  std::string_view body = word.substr(1);
  size_t point = body.find('.');
  auto digits = [](std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (point == std::string_view::npos) return digits(body);
  return point + 1 < body.size() && digits(body.substr(0, point)) &&
         digits(body.substr(point + 1));
}

/// A classified option word: the row it names (none for an unknown option),
/// the option string it matched, and a value attached in the same word.
struct optionword {
  std::optional<size_t> row;
  std::string text;
  std::optional<std::string> attached;
};

/// Classifies one word; no value when it is a plain word. Throws on an
/// ambiguous prefix.
std::optional<optionword> classify(const std::vector<optionstring>& strings,
                                   const std::string& word) {
  if (word.empty() || word[0] != '-') return std::nullopt;
  if (const optionstring* s = findexact(strings, word)) return optionword{s->row, s->text, {}};
  if (word.size() == 1) return std::nullopt;
  size_t equals = word.find('=');
  if (equals != std::string::npos) {
    if (const optionstring* s = findexact(strings, std::string_view(word).substr(0, equals)))
      return optionword{s->row, s->text, word.substr(equals + 1)};
  }
  std::vector<optionword> matches;
  if (word[1] == '-') {
    std::string prefix = word.substr(0, equals);
    std::optional<std::string> attached;
    if (equals != std::string::npos) attached = word.substr(equals + 1);
    for (const optionstring& s : strings)
      if (s.text.starts_with(prefix)) matches.push_back({s.row, s.text, attached});
  } else {
    std::string_view shortprefix = std::string_view(word).substr(0, 2);
    for (const optionstring& s : strings) {
      if (s.text == shortprefix) matches.push_back({s.row, s.text, word.substr(2)});
      else if (s.text.starts_with(word)) matches.push_back({s.row, s.text, {}});
    }
  }
  if (matches.size() > 1) {
    std::string names;
    for (const optionword& m : matches) names += (names.empty() ? "" : ", ") + m.text;
    throw UsageException("ambiguous option: " + word + " could match " + names);
  }
  if (matches.size() == 1) return matches[0];
  if (isnegativenumber(word)) return std::nullopt;
  if (word.find(' ') != std::string::npos) return std::nullopt;
  return optionword{std::nullopt, word, {}};
}

/// The parse in progress: the words, their classes and what is taken so far.
struct parsestate {
  const std::vector<optionspec>& rows;
  const std::vector<optionstring>& strings;
  const std::vector<std::string>& words;
  std::string pattern;                           // 'O', 'A' or '-' per word
  std::vector<std::optional<optionword>> found;  // the option of each 'O' word
  size_t slotsleft = 0;                          // positionals not yet matched
  std::vector<std::string> extras;
  parsedline line;
};

[[noreturn]] void failargument(const optionspec& row, const std::string& message) {
  throw UsageException("argument " + argumentname(row) + ": " + message);
}

/// Records an option with its value, checking numbers; the help option and
/// the ending options (--version) end the parse.
void takeoption(parsestate& st, size_t row, const std::string& value) {
  const optionspec& option = st.rows[row];
  if (option.kind == valuekind::integer && !readinteger(value))
    failargument(option, "invalid int value: " + literal(value));
  if (option.kind == valuekind::real && !readnumber(value))
    failargument(option, "invalid float value: " + literal(value));
  st.line.options.push_back({option.longname, value});
  if (row == 0) st.line.help = true;
  if (row == 0 || option.ends) st.line.ended = true;
}

/// Takes the option at `start` (with the short flags bundled in its word and
/// its value); returns the index of the next word to read.
size_t consumeoption(parsestate& st, size_t start) {
  optionword opt = *st.found[start];
  if (!opt.row) {
    st.extras.push_back(st.words[start]);
    return start + 1;
  }
  struct taken {
    size_t row;
    std::string value;
  };
  std::vector<taken> bundle;
  size_t stop = start + 1;
  while (true) {
    const optionspec& option = st.rows[*opt.row];
    bool isflag = option.kind == valuekind::flag;
    if (opt.attached) {
      if (isflag && opt.text[1] != '-' && !opt.attached->empty()) {
        bundle.push_back({*opt.row, ""});
        std::string next = std::string("-") + (*opt.attached)[0];
        const optionstring* s = findexact(st.strings, next);
        if (!s) failargument(option, "ignored explicit argument " + literal(*opt.attached));
        std::string rest = opt.attached->substr(1);
        opt = {s->row, s->text, {}};
        if (!rest.empty()) opt.attached = rest;
      } else if (!isflag) {
        bundle.push_back({*opt.row, *opt.attached});
        break;
      } else {
        failargument(option, "ignored explicit argument " + literal(*opt.attached));
      }
    } else {
      if (isflag) {
        bundle.push_back({*opt.row, ""});
      } else {
        if (stop >= st.words.size() || st.pattern[stop] != 'A')
          failargument(option, "expected one argument");
        bundle.push_back({*opt.row, st.words[stop]});
        ++stop;
      }
      break;
    }
  }
  for (const taken& t : bundle) {
    takeoption(st, t.row, t.value);
    if (st.line.ended) break;
  }
  return stop;
}

/// Matches the positionals still open against the words from `start`, each
/// taking at most one plain word (and a "--" around it), greedily as
/// argparse's pattern -*A?-* does; returns the index after the match.
size_t consumepositionals(parsestate& st, size_t start) {
  for (; st.slotsleft > 0; --st.slotsleft) {
    if (start < st.pattern.size() && st.pattern[start] == '-') ++start;
    if (start < st.pattern.size() && st.pattern[start] == 'A')
      st.line.positionals.push_back(st.words[start++]);
    if (start < st.pattern.size() && st.pattern[start] == '-') ++start;
  }
  return start;
}

/// Byte offset of the first `count` characters of `text`.
size_t charsoffset(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t n = 0; pos < text.size() && n < count; ++n) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

/// A help text wrapped to `width` the way Python's textwrap does it: blanks
/// collapsed, words and single blanks laid out greedily, a word longer than
/// a whole line cut to fill the current one (after a hyphen where one fits).
/// Words are split at blanks only, never inside at a hyphen.
std::vector<std::string> wraptext(const std::string& text, size_t width) {
  std::vector<std::string> chunks;
  for (size_t pos = 0; pos < text.size();) {
    if (isblankchar(text[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < text.size() && !isblankchar(text[end])) ++end;
    if (!chunks.empty()) chunks.push_back(" ");
    chunks.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  std::reverse(chunks.begin(), chunks.end());  // the next chunk is at the back
  auto isgap = [](const std::string& chunk) { return chunk.empty() || chunk == " "; };
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::string> line;
    size_t used = 0;
    if (isgap(chunks.back()) && !lines.empty()) chunks.pop_back();
    while (!chunks.empty() && used + textlength(chunks.back()) <= width) {
      used += textlength(chunks.back());
      line.push_back(std::move(chunks.back()));
      chunks.pop_back();
    }
    if (!chunks.empty() && textlength(chunks.back()) > width) {
      std::string& chunk = chunks.back();
      size_t room = width - used;
      size_t end = charsoffset(chunk, room);
      if (textlength(chunk) > room) {
        size_t hyphen = end == 0 ? std::string::npos : chunk.rfind('-', end - 1);
        if (hyphen != std::string::npos && hyphen > 0 &&
            chunk.find_first_not_of('-') < hyphen)
          end = hyphen + 1;
      }
      line.push_back(chunk.substr(0, end));
      chunk.erase(0, end);
    }
    if (!line.empty() && isgap(line.back())) line.pop_back();
    if (!line.empty()) {
      std::string joined;
      for (const std::string& c : line) joined += c;
      lines.push_back(std::move(joined));
    }
  }
  return lines;
}

/// "[-o FILE]": an option as the usage line shows it.
std::string usagepart(const optionspec& row) {
  std::string part = row.shortname != 0 ? std::string("-") + row.shortname : "--" + row.longname;
  if (row.kind != valuekind::flag) part += " " + metavarof(row);
  return "[" + part + "]";
}

/// "-o FILE, --output FILE": an option as its help entry shows it.
std::string invocation(const optionspec& row) {
  std::string value = row.kind == valuekind::flag ? "" : " " + metavarof(row);
  std::string text;
  if (row.shortname != 0) text = std::string("-") + row.shortname + value + ", ";
  return text + "--" + row.longname + value;
}

/// Lays out usage parts on lines of `textwidth`, each line starting with
/// `indent`; with a prefix ("usage: ") the first line leaves the indent out
/// and counts the prefix instead.
std::vector<std::string> layoutparts(const std::vector<std::string>& parts,
                                     const std::string& indent,
                                     std::optional<size_t> prefixlength, long textwidth) {
  std::vector<std::string> lines;
  std::string line;
  long indentlength = static_cast<long>(indent.size());
  long used = (prefixlength ? static_cast<long>(*prefixlength) : indentlength) - 1;
  for (const std::string& part : parts) {
    long length = static_cast<long>(textlength(part));
    if (used + 1 + length > textwidth && !line.empty()) {
      lines.push_back(indent + line);
      line.clear();
      used = indentlength - 1;
    }
    line += (line.empty() ? "" : " ") + part;
    used += length + 1;
  }
  if (!line.empty()) lines.push_back(indent + line);
  if (prefixlength && !lines.empty()) lines[0].erase(0, indent.size());
  return lines;
}

std::string joinlines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

/// One help entry: the forms, then the help text in its column.
std::string helpentry(const std::string& forms, const std::string& help, size_t helpposition,
                      size_t helpwidth) {
  const size_t indent = indentstep;
  size_t formwidth = helpposition - indent - 2;
  std::string out(indent, ' ');
  out += forms;
  if (help.empty()) return out + "\n";
  size_t first = 0;
  if (textlength(forms) <= formwidth) {
    out += std::string(formwidth - textlength(forms) + 2, ' ');
  } else {
    out += "\n";
    first = helpposition;
  }
  std::vector<std::string> lines = wraptext(help, helpwidth);
  if (lines.empty()) return first == 0 ? out + "\n" : out;
  out += std::string(first, ' ') + lines[0] + "\n";
  for (size_t i = 1; i < lines.size(); ++i)
    out += std::string(helpposition, ' ') + lines[i] + "\n";
  return out;
}

/// The edits (a letter put in, left out, changed, or two neighbours
/// swapped) that make `a` into `b`.
size_t editdistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t change = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

/// The long option a word that names none was most likely meant to be
/// ("--paralax": "--parallax"): the nearest within one edit, two for a
/// name of six letters or more; none for a word that is not a long option.
std::optional<std::string> nearestoption(const std::vector<optionspec>& rows,
                                         const std::string& word) {
  if (!word.starts_with("--") || word.size() < 3) return std::nullopt;
  std::string name = word.substr(2, word.find('=') == std::string::npos ? std::string::npos
                                                                          : word.find('=') - 2);
  size_t limit = name.size() >= 6 ? 2 : 1;
  std::optional<std::string> best;
  size_t nearest = limit + 1;
  for (const optionspec& row : rows) {
    size_t d = editdistance(name, row.longname);
    if (d < nearest) {
      nearest = d;
      best = "--" + row.longname;
    }
  }
  return best;
}

/// The failure of words no option or positional takes: argparse's list of
/// them, or where one is a long option mistyped, only the mistyped ones,
/// each with the option it is near, so the input file that followed is
/// not taken for the fault.
[[noreturn]] void failextras(const std::vector<optionspec>& rows,
                             const std::vector<std::string>& extras) {
  std::string near;
  for (const std::string& word : extras) {
    if (std::optional<std::string> meant = nearestoption(rows, word))
      near += (near.empty() ? "" : ", ") + word + " (did you mean " + *meant + "?)";
  }
  if (!near.empty()) throw UsageException("unrecognized option: " + near);
  std::string list = extras[0];
  for (size_t i = 1; i < extras.size(); ++i) list += " " + extras[i];
  throw UsageException("unrecognized arguments: " + list);
}

}  // namespace

parsedline parseoptions(const std::vector<optionspec>& table,
                        const std::vector<std::string>& words, size_t maxpositionals) {
  std::vector<optionspec> rows = withhelp(table);
  std::vector<optionstring> strings = optionstrings(rows);
  parsestate st{rows, strings, words, {}, {}, maxpositionals, {}, {}};
  st.found.resize(words.size());
  std::vector<size_t> optionat;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--") {
      st.pattern += '-';
      st.pattern.append(words.size() - i - 1, 'A');
      break;
    }
    st.found[i] = classify(strings, words[i]);
    st.pattern += st.found[i] ? 'O' : 'A';
    if (st.found[i]) optionat.push_back(i);
  }

  // Plain words and options alternate: the positionals before each option
  // are matched first, words no positional takes are extras.
  size_t start = 0;
  while (!optionat.empty() && start <= optionat.back()) {
    size_t next = *std::lower_bound(optionat.begin(), optionat.end(), start);
    if (start != next) {
      size_t end = consumepositionals(st, start);
      if (end > start) {
        start = end;
        continue;
      }
      st.extras.insert(st.extras.end(), words.begin() + start, words.begin() + next);
      start = next;
    }
    start = consumeoption(st, start);
    if (st.line.ended) return st.line;
  }
  start = consumepositionals(st, start);
  for (size_t i = start; i < words.size(); ++i) st.extras.push_back(words[i]);
  if (!st.extras.empty()) failextras(rows, st.extras);
  return st.line;
}

std::string valueproblem(const optionspec& row, const std::string& value) {
  if (row.kind == valuekind::integer) {
    std::optional<long long> number = readinteger(value);
    if (!number) return "invalid int value: " + literal(value);
    if (*number < row.low || *number > row.high) {
      std::string bound;
      if (row.statebound && *number > row.high) bound = " (at most " + std::to_string(row.high) + ")";
      return "value out of range: '" + value + "'" + bound;
    }
  }
  // A bound of nan compares false with everything and drops every line.
  if (row.kind == valuekind::real && !std::isfinite(readnumber(value).value_or(0.0)))
    return "not a finite number: " + literal(value);
  return {};
}

void applyoptions(const std::vector<optionspec>& table, const parsedline& line, settings& s) {
  for (const givenoption& given : line.options) {
    auto row = std::find_if(table.begin(), table.end(), [&](const optionspec& r) {
      return r.longname == given.longname;
    });
    if (row == table.end() || !row->set) continue;  // the help option
    std::string problem = valueproblem(*row, given.value);
    if (!problem.empty()) failargument(*row, problem);
    row->set(s, given.value);
  }
}

// `width` is the terminal's width in columns; the text stays two columns
// narrower, as argparse keeps it.
std::string usagetext(const std::string& prog, const std::vector<optionspec>& table,
                      const std::string& positional, int width) {
  const std::string prefix = "usage: ";
  std::vector<optionspec> rows = withhelp(table);
  std::vector<std::string> optparts;
  for (const optionspec& row : rows) optparts.push_back(usagepart(row));
  std::vector<std::string> posparts;
  if (!positional.empty()) posparts.push_back("[" + positional + "]");

  std::string usage = prog;
  for (const auto* parts : {&optparts, &posparts})
    for (const std::string& p : *parts) usage += " " + p;
  long textwidth = static_cast<long>(width) - 2;
  if (static_cast<long>(textlength(prefix) + textlength(usage)) <= textwidth)
    return prefix + usage + "\n";

  size_t head = textlength(prefix) + textlength(prog);
  std::vector<std::string> lines;
  if (4 * static_cast<double>(head) <= 3 * static_cast<double>(textwidth)) {
    // A short program name: the options follow it, continued under the first.
    std::string indent(head + 1, ' ');
    std::vector<std::string> first = optparts;
    first.insert(first.begin(), prog);
    lines = layoutparts(first, indent, textlength(prefix), textwidth);
    for (std::string& l : layoutparts(posparts, indent, {}, textwidth)) lines.push_back(l);
  } else {
    // A long program name stands on its own line.
    std::string indent(textlength(prefix), ' ');
    std::vector<std::string> all = optparts;
    all.insert(all.end(), posparts.begin(), posparts.end());
    lines = layoutparts(all, indent, {}, textwidth);
    if (lines.size() > 1) {
      lines = layoutparts(optparts, indent, {}, textwidth);
      for (std::string& l : layoutparts(posparts, indent, {}, textwidth)) lines.push_back(l);
    }
    lines.insert(lines.begin(), prog);
  }
  return prefix + joinlines(lines) + "\n";
}

std::string helptext(const std::string& prog, const std::vector<optionspec>& table,
                     const std::string& positional, const std::string& positionalhelp,
                     int width) {
  std::vector<optionspec> rows = withhelp(table);
  long textwidth = static_cast<long>(width) - 2;
  size_t longest = positional.empty() ? 0 : textlength(positional);
  for (const optionspec& row : rows) longest = std::max(longest, textlength(invocation(row)));
  long maxposition = std::min<long>(maxhelpposition, std::max<long>(textwidth - 20, 2 * indentstep));
  size_t helpposition = std::min<size_t>(longest + indentstep + 2, maxposition);
  size_t helpwidth = static_cast<size_t>(std::max<long>(textwidth - static_cast<long>(helpposition), 11));

  std::string out = usagetext(prog, table, positional, width);
  if (!positional.empty()) {
    out += "\npositional arguments:\n";
    out += helpentry(positional, positionalhelp, helpposition, helpwidth);
  }
  out += "\noptions:\n";
  for (const optionspec& row : rows) out += helpentry(invocation(row), row.help, helpposition, helpwidth);
  return out;
}

int terminalwidth() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace albimass
