// A small table-driven command-line parser with the conventions of Python's
// argparse: unambiguous long-option prefixes, negative numbers as values,
// bundled short flags, --opt=value, last value wins, a generated help text.
#pragma once

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

namespace albimass {

struct settings;

/// Writes an option's value (empty for a flag) into the settings.
using optionsetter = void (*)(settings& s, const std::string& value);

/// What an option takes.
enum class valuekind { flag, text, integer, real };

/// One row of an option table.
struct optionspec {
  char shortname = 0;    // 'o' for -o; 0 when there is none
  std::string longname;  // "output" for --output
  std::string metavar;   // placeholder in the help: "FILE"; empty for flags
  std::string help;
  valuekind kind = valuekind::flag;
  optionsetter set = nullptr;  // none for a row that only shapes the help
  /// Puts the option back to its default, for a form whose empty field or
  /// unchecked box means "not given" (the web tool); none where the setter
  /// with an empty value does that (a text option).
  optionsetter clear = nullptr;
  long long low = LLONG_MIN;   // the range of an integer option's value
  long long high = LLONG_MAX;
  bool statebound = false;     // a value above `high` is refused naming the bound
  bool ends = false;           // ends the parse where it stands, as the help option does
};

/// Thrown for a usage error; what() is the text after "PROG: error: ".
struct UsageException : std::runtime_error { using runtime_error::runtime_error; };

/// One option as given on the command line, in order.
struct givenoption {
  std::string longname;  // the option's long name; "help" for -h/--help
  std::string value;     // empty for flags
};

/// The result of a parse: options in command-line order, and positionals.
struct parsedline {
  std::vector<givenoption> options;
  std::vector<std::string> positionals;
  bool help = false;   // -h/--help was given; the parse stopped there
  bool ended = false;  // the help or another ending option stopped the parse
};

/// Parses words (without the program name) against the table; -h/--help is
/// added in front of the table. Values of integer and real options are
/// checked. Throws UsageException with argparse's wording, for example
/// "ambiguous option: --max could match --max-bprp, --max-gabs",
/// "argument -g/--grid: invalid int value: 'abc'",
/// "unrecognized arguments: b.csv" (more positionals than maxpositionals),
/// or for a long option mistyped "unrecognized option: --paralax (did you
/// mean --parallax?)".
parsedline parseoptions(const std::vector<optionspec>& table,
                        const std::vector<std::string>& words, size_t maxpositionals);

/// What is wrong with `value` as the value of `row` once it is given, as
/// applyoptions() says it after "argument NAME: ": "value out of range:
/// '-2'", "value out of range: '20000' (at most 10000)", "not a finite
/// number: 'nan'", and "invalid int value: '2.0'" for a whole number that
/// does not read (as the parse says it); empty when the value is right.
std::string valueproblem(const optionspec& row, const std::string& value);

/// Writes the given options into `s` in command-line order through the
/// setters of their rows, after checking the range of integer values and
/// that real values are finite. Throws UsageException "argument --tcpport:
/// value out of range: '70000'", "argument -g/--grid: value out of range:
/// '20000' (at most 10000)" (rows with statebound), "argument --max-bprp:
/// not a finite number: 'nan'".
void applyoptions(const std::vector<optionspec>& table, const parsedline& line, settings& s);

/// The usage lines ("usage: prog [-h] ... [inputfile]\n") wrapped to width.
std::string usagetext(const std::string& prog, const std::vector<optionspec>& table,
                      const std::string& positional, int width);

/// The whole help: usage, positional arguments, options, wrapped to width.
std::string helptext(const std::string& prog, const std::vector<optionspec>& table,
                     const std::string& positional, const std::string& positionalhelp,
                     int width);

/// The terminal's width in columns (asked of standard output), 80 when
/// standard output is not a terminal.
int terminalwidth();

}  // namespace albimass
