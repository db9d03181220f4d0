// A small table-driven command-line parser with the conventions of Python's
// argparse: unambiguous long-option prefixes, negative numbers as values,
// bundled short flags, --opt=value, last value wins, a generated help text.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace albimass {

/// What an option takes.
enum class valuekind { flag, text, integer, real };

/// One row of an option table.
struct optionspec {
  char shortname = 0;    // 'o' for -o; 0 when there is none
  std::string longname;  // "output" for --output
  std::string metavar;   // placeholder in the help: "FILE"; empty for flags
  std::string help;
  valuekind kind = valuekind::flag;
};

/// Thrown for a usage error; what() is the text after "PROG: error: ".
struct usageerror : std::runtime_error { using runtime_error::runtime_error; };

/// One option as given on the command line, in order.
struct givenoption {
  std::string longname;  // the option's long name; "help" for -h/--help
  std::string value;     // empty for flags
};

/// The result of a parse: options in command-line order, and positionals.
struct parsedline {
  std::vector<givenoption> options;
  std::vector<std::string> positionals;
};

/// Parses words (without the program name) against the table; -h/--help is
/// added in front of the table. Values of integer and real options are
/// checked. Throws usageerror with argparse's wording, for example
/// "ambiguous option: --max could match --max-bprp, --max-gabs",
/// "argument -g/--grid: invalid int value: 'abc'",
/// "unrecognized arguments: b.csv" (more positionals than maxpositionals).
parsedline parseoptions(const std::vector<optionspec>& table,
                        const std::vector<std::string>& words, size_t maxpositionals);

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
