// Fuzz target: the option parser on words of the fuzzer's choosing.
//
// Input: one byte for the help text's width, then the words, separated by
// NUL bytes. Beyond not crashing, a successful parse must survive a round
// trip: the options written back in their plainest form ("--name=value",
// "--flag", then "--" and the positional) parse to the same result, and the
// run settings built from the same words agree with it, last value winning.
#include <string>
#include <vector>

#include "fuzzkit.hpp"
#include "base/options.hpp"
#include "cli/commandline.hpp"

using namespace albimass;

namespace {

bool isflag(const std::string& longname) {
  if (longname == "help") return true;
  for (const optionspec& row : optiontable())
    if (row.longname == longname) return row.kind == valuekind::flag;
  fuzzkit::fail("parsed an option that is not in the table: " + longname);
}

std::vector<std::string> plainform(const parsedline& line) {
  std::vector<std::string> words;
  for (const givenoption& o : line.options)
    words.push_back(isflag(o.longname) ? "--" + o.longname : "--" + o.longname + "=" + o.value);
  words.push_back("--");
  words.insert(words.end(), line.positionals.begin(), line.positionals.end());
  return words;
}

bool same(const parsedline& a, const parsedline& b) {
  if (a.options.size() != b.options.size() || a.positionals != b.positionals) return false;
  for (size_t k = 0; k < a.options.size(); ++k)
    if (a.options[k].longname != b.options[k].longname || a.options[k].value != b.options[k].value)
      return false;
  return true;
}

/// The last value given for an option, if any.
const std::string* lastvalue(const parsedline& line, const std::string& longname) {
  const std::string* value = nullptr;
  for (const givenoption& o : line.options)
    if (o.longname == longname) value = &o.value;
  return value;
}

/// Settings from the same words, for lines that open no file: no log
/// file (it would be created) and no input file (a FIFO would block).
void checksettings(const std::vector<std::string>& words, const parsedline& line) {
  if (lastvalue(line, "log") || !line.positionals.empty()) return;
  std::vector<std::string> withprogram{"albimass"};
  withprogram.insert(withprogram.end(), words.begin(), words.end());
  settings s;
  try {
    s = parseargs(withprogram, "/nonexistent").run;
  } catch (const UsageException&) {
    // Only a whole number out of its option's range, or a bound that is not
    // finite, fails after the parse.
    bool ranged = false;
    for (const char* name : {"tcpport", "grid", "max-bprp", "min-bprp", "max-gabs", "min-gabs"})
      ranged = ranged || lastvalue(line, name);
    fuzzkit::check(ranged, "parseargs failed where parseoptions did not");
    return;
  }
  struct textoption {
    const char* name;
    const std::string& field;
  };
  const textoption texts[] = {{"bprp", s.bprp},         {"gabs", s.gabs},
                              {"prob", s.prob},         {"data", s.data},
                              {"separator", s.separator}, {"decimal", s.decimal}};
  for (const textoption& t : texts)
    if (const std::string* v = lastvalue(line, t.name))
      fuzzkit::check(*v == t.field, std::string("last value of --") + t.name + " lost");
  if (const std::string* v = lastvalue(line, "output"))
    fuzzkit::check(s.output && *s.output == *v, "last value of --output lost");
  fuzzkit::check(s.header == (lastvalue(line, "header") != nullptr), "--header flag");
  fuzzkit::check(s.no_prob == (lastvalue(line, "no-prob") != nullptr), "--no-prob flag");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::bytes in(data, size);
  int width = in.take();
  std::vector<std::string> words;
  while (!in.rest.empty() && words.size() < 24) words.emplace_back(in.upto('\0'));

  if (!words.empty()) helptext(words[0], optiontable(), "inputfile", "input file", width);

  parsedline line;
  try {
    line = parseoptions(optiontable(), words, 1);
  } catch (const UsageException&) {
    return 0;
  }
  fuzzkit::check(line.positionals.size() <= 1, "more positionals than allowed");
  if (line.help) return 0;  // the parse stopped where help stood

  std::vector<std::string> plain = plainform(line);
  parsedline again;
  try {
    again = parseoptions(optiontable(), plain, 1);
  } catch (const UsageException& e) {
    fuzzkit::fail(std::string("the plain form of a good line fails: ") + e.what());
  }
  fuzzkit::check(same(line, again), "the plain form parses differently");
  checksettings(words, line);
  return 0;
}
