// The option parser against the program's table: accepted forms, the exact
// usage errors, the help layout, and the settings parseargs fills from it.
#include <unistd.h>

#include <gtest/gtest.h>

#include "testutil.hpp"
#include "cli/commandline.hpp"

using namespace albimass;

namespace {

// Runs the parser alone on the program's real table, so ranges and files, which parseargs handles,
// play no part. The default of one positional matches the program's single optional inputfile;
// positionalcount passes 0 and 2 to test the limit itself.
parsedline parse(const std::vector<std::string>& words, size_t maxpositionals = 1) {
  return parseoptions(optiontable(), words, maxpositionals);
}

/// A parse as one line: "exec output=r.csv | a.csv" (flags by name, values
/// after "=", positionals after "|").
std::string summary(const parsedline& line) {
  // Built in the order the parser reported the options, so a comparison with the expected text
  // also checks order and repeats: "-g 5 --grid=7" must give "grid=5 grid=7".
  std::string out;
  for (const givenoption& o : line.options) {
    if (!out.empty()) out += ' ';
    out += o.longname;
    // The kind is not in the parsed option, so it is looked up in the table by long name. A name
    // that no row has leaves this null and is printed without a value.
    const optionspec* option = nullptr;
    for (const optionspec& row : optiontable())
      if (row.longname == o.longname) option = &row;
    // The test is on the kind and not on an empty value: "--separator=" must come out as
    // "separator=", which tells an empty value apart from a flag.
    if (option && option->kind != valuekind::flag) out += "=" + o.value;
  }
  // The bar brings its own leading space, so a line with positionals and no options starts with a
  // space: "-5" alone gives " | -5". Expected texts in the tables need that space.
  if (!line.positionals.empty()) {
    out += " |";
    for (const std::string& p : line.positionals) out += " " + p;
  }
  return out;
}

/// The usage error a parse gives, or "(parsed)".
std::string failure(const std::vector<std::string>& words, size_t maxpositionals = 1) {
  // Only UsageException is turned into text. Another exception type leaves the helper and fails
  // the calling test, so a wrong type cannot pass for a usage error.
  try {
    parse(words, maxpositionals);
  } catch (const UsageException& e) {
    return e.what();
  }
  // A marker rather than an empty string, so a line that was accepted by mistake shows up plainly
  // in the failed comparison.
  return "(parsed)";
}

// Takes the words by value because the program name is put in front: parseargs wants the full
// argument list, while parseoptions gets the words without it. The second argument is the base
// folder that the default data folder is built from, giving "/usr/share/albimass/data".
startup parsestart(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/albimass");
  return parseargs(words, "/usr/share/albimass");
}

// Keeps just the settings; the rest of the startup, with its input file and log, ends with this
// statement. Tests that look at those call parsestart and hold the result.
settings parsecommand(std::vector<std::string> words) { return parsestart(std::move(words)).run; }

// The counterpart of failure() for the whole of parseargs. It also sees the errors that come after
// the option parser: numbers out of range and files that cannot be opened.
std::string parseargsfailure(const std::vector<std::string>& words) {
  try {
    parsecommand(words);
  } catch (const UsageException& e) {
    return e.what();
  }
  return "(parsed)";
}

// Compared byte for byte, final newline included, so a new or reworded option must be changed here
// and in help60. Lines end by column 78 of 80: the --parallax text is 54 characters from column 24
// and just fits. A form that leaves no two-space gap before column 24 puts its help on the next
// line: "-d DATA, --data DATA" ends at 22 and stays, "--separator SEPARATOR" ends at 23 and does
// not.
const char* help80 =
    R"(usage: albimass [-h] [--header] [--bprp BPRP] [--gabs GABS] [--prob PROB]
                [--no-prob] [-f] [-s] [-o FILE] [-d DATA]
                [--wait-lock SECONDS] [--csv] [--bin] [--max-bprp MAX_BPRP]
                [--min-bprp MIN_BPRP] [--max-gabs MAX_GABS]
                [--min-gabs MIN_GABS] [--debug] [-l LOG] [-p] [-e] [--public]
                [--tcpport TCPPORT] [--separator SEPARATOR]
                [--decimal DECIMAL] [-g GRID] [--parallax PARALLAX] [--gaia]
                [--hdu HDU] [--fits] [--ecsv] [--votable] [--ebv EBV]
                [--rv RV] [--teff TEFF] [--logg LOGG] [--atmosphere DA|DB]
                [--quantities LIST] [--ifmr IFMR] [--lifetimes LIFETIMES]
                [--feh FEH] [--age-unit UNIT] [--nulls] [--family FAMILY]
                [--keep-rows] [--figure FILE] [--version]
                [inputfile]

positional arguments:
  inputfile             input file

options:
  -h, --help            show this help message and exit
  --header              use header line for column names
  --bprp BPRP           bprp column name in csv input file
  --gabs GABS           gabs column name in csv input file
  --prob PROB           probability column name in csv input file
  --no-prob             compute both DA and DB to find mean mass/temp
  -f, --force           force geometric indexing
  -s, --show            show results in graphical windows on screen
  -o FILE, --output FILE
                        output file
  -d DATA, --data DATA  dir for data files
  --wait-lock SECONDS   wait for the data folder's lock (default 600 s)
  --csv                 csv output
  --bin                 binary output
  --max-bprp MAX_BPRP   max bprp input filter
  --min-bprp MIN_BPRP   min bprp input filter
  --max-gabs MAX_GABS   max gabs input filter
  --min-gabs MIN_GABS   min gabs input filter
  --debug               generate debug files
  -l LOG, --log LOG     log file name
  -p, --perf            toggle performance logging
  -e, --exec            command line mode
  --public              webserver available worldwide
  --tcpport TCPPORT     webserver port
  --separator SEPARATOR
                        CSV separator
  --decimal DECIMAL     decimal separator
  -g GRID, --grid GRID  grid index size
  --parallax PARALLAX   parallax column name (mas); gabs then names apparent G
  --gaia                Gaia columns: comma separator, header, bp_rp,
                        phot_g_mean_mag, parallax
  --hdu HDU             FITS table extension number (default: the first table)
  --fits                FITS table output (also for -o NAME.fits)
  --ecsv                ECSV table output with units (also for -o NAME.ecsv)
  --votable             VOTable output with units and UCDs (also for -o
                        NAME.vot)
  --ebv EBV             E(B-V) column name: each sample dereddened first
  --rv RV               R_V of the extinction law with --ebv (2.1 to 5.1,
                        default 3.1)
  --teff TEFF           spectroscopic Teff column: the stars are read at Teff
                        and log g
  --logg LOGG           spectroscopic log g column (with --teff)
  --atmosphere DA|DB    class of every spectroscopic star (default DA)
  --quantities LIST     result columns: comma-separated names of Python's
                        estimate_table, or all
  --ifmr IFMR           initial-final mass relation of the ages (default
                        cummings2018_mist)
  --lifetimes LIFETIMES
                        progenitor lifetimes of the ages (default mist)
  --feh FEH             [Fe/H] of the progenitors (default 0)
  --age-unit UNIT       unit of the age columns: yr (default) or Gyr
  --nulls               no value is an empty result field, not 0.0
  --family FAMILY       model family of the curves (or a composite A+B@MASS),
                        made and cached at first use
  --keep-rows           a row for every input line: one without results says
                        why (reason)
  --figure FILE         save the diagrams as FILE-DA and FILE-DB (.png or
                        .pdf), with no display needed
  --version             show program's version number and exit
)";

// The same table at 60 columns, where text may reach column 58. In the usage, "[--gabs GABS]"
// would end the first line at 59, so it wraps although the terminal could hold it. The help column
// stays at 24, which leaves 34 characters for the text of an option.
const char* help60 =
    R"(usage: albimass [-h] [--header] [--bprp BPRP]
                [--gabs GABS] [--prob PROB] [--no-prob]
                [-f] [-s] [-o FILE] [-d DATA]
                [--wait-lock SECONDS] [--csv] [--bin]
                [--max-bprp MAX_BPRP]
                [--min-bprp MIN_BPRP]
                [--max-gabs MAX_GABS]
                [--min-gabs MIN_GABS] [--debug] [-l LOG]
                [-p] [-e] [--public] [--tcpport TCPPORT]
                [--separator SEPARATOR]
                [--decimal DECIMAL] [-g GRID]
                [--parallax PARALLAX] [--gaia] [--hdu HDU]
                [--fits] [--ecsv] [--votable] [--ebv EBV]
                [--rv RV] [--teff TEFF] [--logg LOGG]
                [--atmosphere DA|DB] [--quantities LIST]
                [--ifmr IFMR] [--lifetimes LIFETIMES]
                [--feh FEH] [--age-unit UNIT] [--nulls]
                [--family FAMILY] [--keep-rows]
                [--figure FILE] [--version]
                [inputfile]

positional arguments:
  inputfile             input file

options:
  -h, --help            show this help message and exit
  --header              use header line for column names
  --bprp BPRP           bprp column name in csv input file
  --gabs GABS           gabs column name in csv input file
  --prob PROB           probability column name in csv
                        input file
  --no-prob             compute both DA and DB to find
                        mean mass/temp
  -f, --force           force geometric indexing
  -s, --show            show results in graphical windows
                        on screen
  -o FILE, --output FILE
                        output file
  -d DATA, --data DATA  dir for data files
  --wait-lock SECONDS   wait for the data folder's lock
                        (default 600 s)
  --csv                 csv output
  --bin                 binary output
  --max-bprp MAX_BPRP   max bprp input filter
  --min-bprp MIN_BPRP   min bprp input filter
  --max-gabs MAX_GABS   max gabs input filter
  --min-gabs MIN_GABS   min gabs input filter
  --debug               generate debug files
  -l LOG, --log LOG     log file name
  -p, --perf            toggle performance logging
  -e, --exec            command line mode
  --public              webserver available worldwide
  --tcpport TCPPORT     webserver port
  --separator SEPARATOR
                        CSV separator
  --decimal DECIMAL     decimal separator
  -g GRID, --grid GRID  grid index size
  --parallax PARALLAX   parallax column name (mas); gabs
                        then names apparent G
  --gaia                Gaia columns: comma separator,
                        header, bp_rp, phot_g_mean_mag,
                        parallax
  --hdu HDU             FITS table extension number
                        (default: the first table)
  --fits                FITS table output (also for -o
                        NAME.fits)
  --ecsv                ECSV table output with units (also
                        for -o NAME.ecsv)
  --votable             VOTable output with units and UCDs
                        (also for -o NAME.vot)
  --ebv EBV             E(B-V) column name: each sample
                        dereddened first
  --rv RV               R_V of the extinction law with
                        --ebv (2.1 to 5.1, default 3.1)
  --teff TEFF           spectroscopic Teff column: the
                        stars are read at Teff and log g
  --logg LOGG           spectroscopic log g column (with
                        --teff)
  --atmosphere DA|DB    class of every spectroscopic star
                        (default DA)
  --quantities LIST     result columns: comma-separated
                        names of Python's estimate_table,
                        or all
  --ifmr IFMR           initial-final mass relation of the
                        ages (default cummings2018_mist)
  --lifetimes LIFETIMES
                        progenitor lifetimes of the ages
                        (default mist)
  --feh FEH             [Fe/H] of the progenitors (default
                        0)
  --age-unit UNIT       unit of the age columns: yr
                        (default) or Gyr
  --nulls               no value is an empty result field,
                        not 0.0
  --family FAMILY       model family of the curves (or a
                        composite A+B@MASS), made and
                        cached at first use
  --keep-rows           a row for every input line: one
                        without results says why (reason)
  --figure FILE         save the diagrams as FILE-DA and
                        FILE-DB (.png or .pdf), with no
                        display needed
  --version             show program's version number and
                        exit
)";

}  // namespace

// Checks which spellings are accepted and what they resolve to. Values are compared as the text
// given, so " 7 " keeps its spaces and "+1e3" its sign: the parser checks that a number reads but
// hands on the original words.
TEST(parseoptions, acceptedforms) {
  // Two rows are easy to misread. In "-e=s" the flag takes no value, so the "=" is passed over and
  // "s" is read as the next bundled flag. In "-o=r.csv" the "=" is dropped too and is not part of
  // the file name.
  struct { std::vector<std::string> words; const char* parsed; } cases[] = {
      {{}, ""},
      // unambiguous prefixes of long options
      {{"--tcp", "9000"}, "tcpport=9000"},
      {{"--sep=,"}, "separator=,"},
      {{"--no"}, "no-prob"},
      {{"--head"}, "header"},
      {{"--out=r.csv"}, "output=r.csv"},
      // values in the next word, after "=", attached to a short option
      {{"--bprp", "color"}, "bprp=color"},
      {{"--separator="}, "separator="},
      {{"-o", "r.csv"}, "output=r.csv"},
      {{"-or.csv"}, "output=r.csv"},
      {{"-o=r.csv"}, "output=r.csv"},
      {{"-g5"}, "grid=5"},
      {{"-d", "dir"}, "data=dir"},
      // bundled short flags, a bundle ending in a value option
      {{"-es"}, "exec show"},
      {{"-fsp"}, "force show perf"},
      {{"-eo", "r.csv"}, "exec output=r.csv"},
      {{"-eor.csv"}, "exec output=r.csv"},
      {{"-e=s"}, "exec show"},
      // negative numbers are values and positionals, not options
      {{"--min-bprp", "-0.5"}, "min-bprp=-0.5"},
      {{"--min-bprp=-0.5"}, "min-bprp=-0.5"},
      {{"--max-gabs", "-.5"}, "max-gabs=-.5"},
      {{"-g", "-5"}, "grid=-5"},
      {{"-5"}, " | -5"},
      // numbers as Python's int() and float() read them
      {{"--grid", " 7 "}, "grid= 7 "},
      {{"--max-bprp", "inf"}, "max-bprp=inf"},
      {{"--min-gabs", "NaN"}, "min-gabs=NaN"},
      {{"--max-bprp", "+1e3"}, "max-bprp=+1e3"},
      // the input file anywhere; "--" ends the options; "-" is a name
      {{"a.csv", "-e"}, "exec | a.csv"},
      {{"-e", "a.csv", "-s"}, "exec show | a.csv"},
      {{"--", "-e"}, " | -e"},
      {{"-e", "--", "-s"}, "exec | -s"},
      {{"-"}, " | -"},
      // repeated options are all reported, in order
      {{"-g", "5", "--grid=7"}, "grid=5 grid=7"},
      {{"-e", "--exec"}, "exec exec"},
  };
  for (const auto& c : cases) {
    std::string words;
    // The brackets show where a word begins and ends in a failure message; without them the word "
    // 7 " or an empty word could not be told from the spacing.
    for (const std::string& w : c.words) words += "[" + w + "]";
    // Caught inside the loop, so a row that is wrongly refused is reported with its message and
    // the rows after it still run.
    try {
      EXPECT_EQ(summary(parse(c.words)), c.parsed) << words;
    } catch (const UsageException& e) {
      ADD_FAILURE() << words << ": " << e.what();
    }
  }
}

// An option whose full name is also the start of another must stay reachable. Without the exact
// match going first, "--max" could never be given in such a table, since it would be ambiguous at
// all times.
TEST(parseoptions, exactmatchbeatsprefix) {
  using enum valuekind;
  // A table made for this test, because in the program's own table "--max" is no option and is
  // just an ambiguous prefix. The leading 0 means that the row has no short form.
  std::vector<optionspec> table = {{0, "max", "MAX", "", text}, {0, "max-bprp", "M", "", real}};
  // at(0) rather than [0]: if the parser returned no option, it throws and the test fails instead
  // of reading past the end.
  EXPECT_EQ(parseoptions(table, {"--max", "1"}, 0).options.at(0).longname, "max");
  // The name has to be split from its value before the comparison; "max=1" taken whole would match
  // neither row.
  EXPECT_EQ(parseoptions(table, {"--max=1"}, 0).options.at(0).longname, "max");
  EXPECT_EQ(parseoptions(table, {"--max-b", "1"}, 0).options.at(0).longname, "max-bprp");
  // Checks the message and the type together. The inner catch compares the text and throws again,
  // so that EXPECT_THROW still sees the exception; if nothing is thrown, the inner check is
  // skipped and the outer one fails.
  EXPECT_THROW(
      {
        try {
          parseoptions(table, {"--ma", "1"}, 0);
        } catch (const UsageException& e) {
          EXPECT_STREQ(e.what(), "ambiguous option: --ma could match --max, --max-bprp");
          throw;
        }
      },
      UsageException);
}

// The messages are compared whole, since their wording, the order of the names and the quoting
// follow Python's argparse, apart from the "did you mean" form. Values are quoted as Python's repr
// does: double quotes around "it's", and a tab shown as \t.
TEST(parseoptions, usageerrors) {
  // A word counts as a negative number when it is written plainly, such as "-0.5" or "-.5". "-1e5"
  // does not, so it is taken for an option and leaves --min-bprp without its value. A mistyped
  // long option gets a suggestion when a name is close enough; "--foo" is close to none and goes
  // into the plain list with the surplus files.
  struct { std::vector<std::string> words; const char* error; } cases[] = {
      // ambiguous prefixes, named in table order; -d is short, --d a prefix
      {{"--max", "1"}, "ambiguous option: --max could match --max-bprp, --max-gabs"},
      {{"--min"}, "ambiguous option: --min could match --min-bprp, --min-gabs"},
      {{"--d", "x"}, "ambiguous option: --d could match --data, --debug, --decimal"},
      {{"--he"}, "ambiguous option: --he could match --help, --header"},
      {{"--max=3"}, "ambiguous option: --max=3 could match --max-bprp, --max-gabs"},
      // unknown options and extra input files, all listed together
      {{"--foo"}, "unrecognized arguments: --foo"},
      {{"-x"}, "unrecognized arguments: -x"},
      {{"a.csv", "b.csv"}, "unrecognized arguments: b.csv"},
      {{"a.csv", "b.csv", "c.csv"}, "unrecognized arguments: b.csv c.csv"},
      {{"--foo", "a.csv", "b.csv", "--bar=1"}, "unrecognized arguments: --foo b.csv --bar=1"},
      // a long option mistyped is named with the one meant, not the words after it
      {{"--paralax", "parallax", "a.csv"},
       "unrecognized option: --paralax (did you mean --parallax?)"},
      {{"-e", "a.csv", "--hedaer"}, "unrecognized option: --hedaer (did you mean --header?)"},
      {{"--separater=,", "a.csv", "b.csv"},
       "unrecognized option: --separater=, (did you mean --separator?)"},
      {{"--paralax", "x", "--gaai", "a.csv"},
       "unrecognized option: --paralax (did you mean --parallax?), --gaai (did you mean --gaia?)"},
      // a value missing, or a word that is an option and not a negative number
      {{"--bprp"}, "argument --bprp: expected one argument"},
      {{"-o"}, "argument -o/--output: expected one argument"},
      {{"-o", "-x"}, "argument -o/--output: expected one argument"},
      {{"--output", "--", "r.csv"}, "argument -o/--output: expected one argument"},
      {{"--min-bprp", "-1e5"}, "argument --min-bprp: expected one argument"},
      {{"-eo"}, "argument -o/--output: expected one argument"},
      // numbers that do not read
      {{"--grid", "abc"}, "argument -g/--grid: invalid int value: 'abc'"},
      {{"-gabc"}, "argument -g/--grid: invalid int value: 'abc'"},
      {{"--tcpport", "1.5"}, "argument --tcpport: invalid int value: '1.5'"},
      {{"--max-bprp", "x"}, "argument --max-bprp: invalid float value: 'x'"},
      {{"--min-gabs="}, "argument --min-gabs: invalid float value: ''"},
      {{"-g", "it's"}, "argument -g/--grid: invalid int value: \"it's\""},
      {{"-g", "a\tb"}, "argument -g/--grid: invalid int value: 'a\\tb'"},
      // a value given to a flag
      {{"--header=1"}, "argument --header: ignored explicit argument '1'"},
      {{"-ex"}, "argument -e/--exec: ignored explicit argument 'x'"},
      {{"-esx"}, "argument -s/--show: ignored explicit argument 'x'"},
      {{"-e="}, "argument -e/--exec: ignored explicit argument ''"},
      // which error wins: ambiguity before all, then the first bad option
      {{"--grid", "abc", "--max", "1"}, "ambiguous option: --max could match --max-bprp, --max-gabs"},
      {{"--foo", "-g", "x"}, "argument -g/--grid: invalid int value: 'x'"},
      {{"a.csv", "b.csv", "-o"}, "argument -o/--output: expected one argument"},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const std::string& w : c.words) words += "[" + w + "]";
    // A line that parses gives "(parsed)", which equals none of the expected errors, so a row that
    // is wrongly accepted fails here as well.
    EXPECT_EQ(failure(c.words), c.error) << words;
  }
}

// Unknown options and surplus files are collected and reported at the end of the line, an end that
// help never reaches. That is why "--foo a.csv b.csv -h" parses: --foo and b.csv are dropped in
// silence and just a.csv remains. Errors raised on the spot, such as a bad number before -h, still
// win.
TEST(parseoptions, helpendstheparse) {
  // The help option ends the parse where it stands: later errors are not
  // seen, earlier ones are.
  struct { std::vector<std::string> words; const char* parsed; } cases[] = {
      {{"-h"}, "help"},
      {{"--help", "--grid", "abc"}, "help"},
      {{"--foo", "a.csv", "b.csv", "-h"}, "help | a.csv"},
      {{"-eh", "-o"}, "exec help"},
      {{"--hel"}, "help"},
      // --version ends it the same way
      {{"--version", "--grid", "abc"}, "version"},
      {{"-e", "--vers", "-o"}, "exec version"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(parse(c.words)), c.parsed) << c.words[0];
  // The number is checked when its option is met, before the parser comes to -h.
  EXPECT_EQ(failure({"--grid", "abc", "-h"}), "argument -g/--grid: invalid int value: 'abc'");
  // Help is a flag like the others: given a value it is an error and does not end the parse.
  EXPECT_EQ(failure({"--help=1"}), "argument -h/--help: ignored explicit argument '1'");
}

// Words beyond the limit become unrecognized arguments, and with a limit of 0 that includes the
// first. Positionals keep their order whether they stand before or after the options.
TEST(parseoptions, positionalcount) {
  EXPECT_EQ(failure({"a"}, 0), "unrecognized arguments: a");
  EXPECT_EQ(summary(parse({"a", "b", "-e"}, 2)), "exec | a b");
  EXPECT_EQ(summary(parse({"-e", "a", "b"}, 2)), "exec | a b");
  EXPECT_EQ(summary(parse({"-e"}, 2)), "exec");
}

// The width is passed in and not asked of the terminal, so the result does not depend on where the
// tests run.
TEST(helptext, eightycolumns) {
  EXPECT_EQ(helptext("albimass", optiontable(), "inputfile", "input file", 80), help80);
  std::string help = help80;
  // The usage text must be the head of the help text. find gives the first of the two newlines
  // that end the usage block, and the + 1 keeps that one and leaves out the blank line.
  EXPECT_EQ(usagetext("albimass", optiontable(), "inputfile", 80),
            help.substr(0, help.find("\n\n") + 1));
}

// The second case works at 40 columns, of which 38 may be filled. "usage: " takes 7 and the name
// 30, so 37 are gone before any option. The options therefore start on a new line, indented by 7
// to stand under the name, and "[--min-gabs MIN_GABS] [--debug]" then ends at exactly 38.
TEST(helptext, narrowterminals) {
  EXPECT_EQ(helptext("albimass", optiontable(), "inputfile", "input file", 60), help60);
  // A program name too long to lead the options stands on its own line.
  EXPECT_EQ(usagetext("albimass-from-a-long-path-name", optiontable(), "inputfile", 40),
            "usage: albimass-from-a-long-path-name\n"
            "       [-h] [--header] [--bprp BPRP]\n"
            "       [--gabs GABS] [--prob PROB]\n"
            "       [--no-prob] [-f] [-s] [-o FILE]\n"
            "       [-d DATA] [--wait-lock SECONDS]\n"
            "       [--csv] [--bin]\n"
            "       [--max-bprp MAX_BPRP]\n"
            "       [--min-bprp MIN_BPRP]\n"
            "       [--max-gabs MAX_GABS]\n"
            "       [--min-gabs MIN_GABS] [--debug]\n"
            "       [-l LOG] [-p] [-e] [--public]\n"
            "       [--tcpport TCPPORT]\n"
            "       [--separator SEPARATOR]\n"
            "       [--decimal DECIMAL] [-g GRID]\n"
            "       [--parallax PARALLAX] [--gaia]\n"
            "       [--hdu HDU] [--fits] [--ecsv]\n"
            "       [--votable] [--ebv EBV]\n"
            "       [--rv RV] [--teff TEFF]\n"
            "       [--logg LOGG]\n"
            "       [--atmosphere DA|DB]\n"
            "       [--quantities LIST]\n"
            "       [--ifmr IFMR]\n"
            "       [--lifetimes LIFETIMES]\n"
            "       [--feh FEH] [--age-unit UNIT]\n"
            "       [--nulls] [--family FAMILY]\n"
            "       [--keep-rows] [--figure FILE]\n"
            "       [--version]\n"
            "       [inputfile]\n");
}

TEST(helptext, shorttable) {
  // The help column follows the longest form when that is short.
  std::vector<optionspec> table = {{'v', "verbose", "", "say more", valuekind::flag}};
  // The longest form, "-v, --verbose", is 13 characters; with 2 of indent and a gap of 2 the help
  // starts at column 17 instead of 24. The table has no row for -h, so helptext and the usage line
  // add it themselves.
  EXPECT_EQ(helptext("tool", table, "file", "the file", 80),
            "usage: tool [-h] [-v] [file]\n\n"
            "positional arguments:\n"
            "  file           the file\n\n"
            "options:\n"
            "  -h, --help     show this help message and exit\n"
            "  -v, --verbose  say more\n");
  // A word longer than the column is cut to fill the line, after a hyphen
  // where one fits; no positional, no section for it.
  table[0].help = "see https://example.org/a-rather-long-hyphenated-address-here now";
  EXPECT_EQ(helptext("tool", table, "", "", 40),
            "usage: tool [-h] [-v]\n\n"
            "options:\n"
            "  -h, --help     show this help\n"
            "                 message and exit\n"
            "  -v, --verbose  see https://example.o\n"
            "                 rg/a-rather-long-\n"
            "                 hyphenated-address-\n"
            "                 here now\n");
}

// Standard output is replaced by a pipe for the length of one call, so the test gives the same
// answer when it is started from a real terminal.
TEST(terminalwidth, eightywhenstdoutisnotaterminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A copy of the old standard output, needed to put it back; once dup2 has run, descriptor 1 no
  // longer leads there.
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  // The result is kept and checked after standard output is restored. A failure reported in
  // between would be written into the pipe and lost.
  int width = terminalwidth();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  // The fallback width, the one help80 is laid out for.
  EXPECT_EQ(width, 80);
}

// Starts from an empty command line to fix the defaults, then checks how options combine. For a
// setting given more than once the last one counts, unlike in parseoptions, which reports them
// all.
TEST(parseargs, settingsfromthecommandline) {
  settings s = parsecommand({});
  EXPECT_EQ(s.format, "csv");
  EXPECT_EQ(s.grid, 200);
  EXPECT_EQ(s.tcpport, 8080);
  EXPECT_FALSE(s.min_bprp);
  EXPECT_EQ(s.data, "/usr/share/albimass/data");
  EXPECT_TRUE(parsestart({}).inputfile.isstdin);
  EXPECT_FALSE(parsestart({}).log.perf);
  EXPECT_TRUE(parsestart({"-p"}).log.perf);  // the log reports the timed sections

  // Both flags write the same format setting, so the order on the line decides between them.
  EXPECT_EQ(parsecommand({"--csv", "--bin"}).format, "bin");
  EXPECT_EQ(parsecommand({"--bin", "--csv"}).format, "csv");
  EXPECT_EQ(parsecommand({"-g", "5", "--grid=7"}).grid, 7);
  EXPECT_EQ(parsecommand({"--tcp", "9000"}).tcpport, 9000);
  // The setting keeps the two characters backslash and t as they were typed. Turning them into a
  // tab is the work of separatortext, tested at the end.
  EXPECT_EQ(parsecommand({"--sep", "\\t", "--decimal", ","}).separator, "\\t");
  EXPECT_EQ(parsecommand({"--min-bprp", "-0.5"}).min_bprp, -0.5);
  EXPECT_EQ(parsecommand({"--max-gabs=15", "--max-gabs", "14.5"}).max_gabs, 14.5);
  EXPECT_EQ(parsecommand({"-o", "a", "-o", "b"}).output, "b");

  // Repeating a flag does not switch it off again: "-pp" leaves perf on, although the help text
  // speaks of a toggle.
  settings flags = parsecommand({"-pp", "-es", "--no-prob", "--header", "--public"});
  EXPECT_TRUE(flags.perf && flags.exec && flags.show && flags.no_prob && flags.header &&
              flags.ispublic);
  EXPECT_FALSE(flags.force || flags.debug || flags.help);
  // Help does not throw and is not handled inside parseargs; it comes back as a setting for the
  // caller to act on. The bad --grid after it is not read.
  EXPECT_TRUE(parsecommand({"-e", "-h", "--grid", "abc"}).help);
}

TEST(parseargs, eachrowwritesitsownsetting) {
  // One option at a time against the defaults: a row whose setter writes
  // the wrong field shows up as a setting that did not change, or as
  // another that did.
  using check = bool (*)(const settings&);
  // The lambdas capture nothing, which lets them convert to the plain function pointers of the
  // check type. The values must differ from the defaults: port 0 against 8080 and grid -3 against
  // 200, both of which parseargs accepts.
  struct { std::vector<std::string> words; check changed; } cases[] = {
      {{"--bprp", "b"}, [](const settings& s) { return s.bprp == "b"; }},
      {{"--gabs", "g"}, [](const settings& s) { return s.gabs == "g"; }},
      {{"--prob", "p"}, [](const settings& s) { return s.prob == "p"; }},
      {{"-f"}, [](const settings& s) { return s.force; }},
      {{"--debug"}, [](const settings& s) { return s.debug; }},
      {{"-d", "/d"}, [](const settings& s) { return s.data == "/d"; }},
      {{"--max-bprp", "1.5"}, [](const settings& s) { return s.max_bprp == 1.5; }},
      {{"--min-bprp", "-1"}, [](const settings& s) { return s.min_bprp == -1.0; }},
      {{"--max-gabs", "16"}, [](const settings& s) { return s.max_gabs == 16.0; }},
      {{"--min-gabs", "9"}, [](const settings& s) { return s.min_gabs == 9.0; }},
      {{"--decimal", ","}, [](const settings& s) { return s.decimal == ","; }},
      {{"--tcpport", "0"}, [](const settings& s) { return s.tcpport == 0; }},
      {{"-g", "-3"}, [](const settings& s) { return s.grid == -3; }},
  };
  settings defaults = parsecommand({});
  // Covers the fields that the cases above set. A row added there for another field needs that
  // field here too, or the EXPECT_FALSE below fails for it.
  auto same = [&](const settings& s) {
    return s.bprp == defaults.bprp && s.gabs == defaults.gabs && s.prob == defaults.prob &&
           s.force == defaults.force && s.debug == defaults.debug && s.data == defaults.data &&
           s.max_bprp == defaults.max_bprp && s.min_bprp == defaults.min_bprp &&
           s.max_gabs == defaults.max_gabs && s.min_gabs == defaults.min_gabs &&
           s.decimal == defaults.decimal && s.tcpport == defaults.tcpport &&
           s.grid == defaults.grid;
  };
  for (const auto& c : cases) {
    settings s = parsecommand(c.words);
    EXPECT_TRUE(c.changed(s)) << c.words[0];
    // Guards the case itself: if its value were equal to the default, the check above would pass
    // even with a setter that did nothing.
    EXPECT_FALSE(same(s)) << c.words[0];
  }
  // The reverse check: exec, show and the output format lie outside the compared fields, so
  // setting them must leave all of those at their defaults.
  EXPECT_TRUE(same(parsecommand({"-e", "--csv", "-s"})));
}

// Takes the last value accepted and the first one refused: 65535 and 65536 for the port, 10000 and
// 10001 for the grid. A number that reads but is out of range has its own message, apart from
// "invalid int value".
TEST(parseargs, wholenumberranges) {
  EXPECT_EQ(parsecommand({"--tcpport", "65535"}).tcpport, 65535);
  EXPECT_EQ(parsecommand({"-g", "10000"}).grid, 10000);
  // The note "(at most 10000)" belongs to grid values above the limit; a value too low, as in the
  // last check of this test, is refused without it.
  EXPECT_EQ(parseargsfailure({"-g", "10001"}),
            "argument -g/--grid: value out of range: '10001' (at most 10000)");
  EXPECT_EQ(parseargsfailure({"--tcpport", "65536"}),
            "argument --tcpport: value out of range: '65536'");
  EXPECT_EQ(parseargsfailure({"--tcp", "-1"}), "argument --tcpport: value out of range: '-1'");
  // 2147483648 is 2^31, one more than a 32-bit int holds. It must be refused as out of range and
  // neither wrap round to a negative grid, which would be accepted, nor be called unreadable.
  // -2147483649 tests the same at the lower end.
  EXPECT_EQ(parseargsfailure({"-g", "2147483648"}),
            "argument -g/--grid: value out of range: '2147483648' (at most 10000)");
  // The range is checked over the whole line before the help ends it.
  EXPECT_EQ(parseargsfailure({"-g", "-2147483649", "-h"}),
            "argument -g/--grid: value out of range: '-2147483649'");
}

// parseargs opens the input and the log itself, so a bad path is a usage error at the start and
// not a failure later in the run.
TEST(parseargs, filesopenedwhenparsed) {
  testkit::tempdir dir;
  std::string input = (dir.path / "in.csv").string();
  std::string log = (dir.path / "run.log").string();
  testkit::writefile(input, "bprp;gabs\n");
  // Old content, there to show that opening the log appends to it.
  testkit::writefile(log, "earlier\n");
  {
    startup s = parsestart({input, "-l", log});
    EXPECT_FALSE(s.inputfile.isstdin);
    EXPECT_EQ(s.inputfile.name, input);
    EXPECT_EQ(s.log.name, log);
    // Above 2 means a descriptor of its own and not one of the three standard streams.
    ASSERT_GT(s.log.fd, 2);
    // Written directly to the descriptor, with no stream buffer between, so the bytes are in the
    // file when it is read back below. The count 6 is "later" and its newline.
    ASSERT_EQ(::write(s.log.fd, "later\n", 6), 6);
  }
  // An open that truncated the file would leave just "later", and one that wrote from the start
  // without appending would overwrite "earlier".
  EXPECT_EQ(testkit::readfile(log), "earlier\nlater\n");
  EXPECT_TRUE(parsestart({"-"}).inputfile.isstdin);

  std::string missing = (dir.path / "missing.csv").string();
  // The folder is missing as well, so even an open that creates the file must fail.
  std::string nolog = (dir.path / "nodir" / "run.log").string();
  // The path stands in the message twice, once from the usage error and once from the system error
  // inside it, which is worded as Python words it.
  EXPECT_EQ(parseargsfailure({missing}),
            "argument inputfile: can't open '" + missing +
                "': [Errno 2] No such file or directory: '" + missing + "'");
  EXPECT_EQ(parseargsfailure({"-e", "--log", nolog}),
            "argument -l/--log: can't open '" + nolog +
                "': [Errno 2] No such file or directory: '" + nolog + "'");
  EXPECT_EQ(parseargsfailure({"--grid", "abc"}), "argument -g/--grid: invalid int value: 'abc'");

  // The help opens neither file, and leaves the log on standard error.
  std::string unopened = (dir.path / "unopened.log").string();
  // The log option stands before -h, so the parser has already accepted it when help ends the
  // line. That the file still does not exist shows that files are opened after the parse and not
  // as their options are met. The missing input after -h raises no error either.
  startup help = parsestart({"-l", unopened, "-h", missing});
  EXPECT_TRUE(help.run.help);
  EXPECT_EQ(help.log.fd, 2);
  EXPECT_EQ(help.log.name, "");
  EXPECT_FALSE(std::filesystem::exists(unopened));
}

// "\t" (backslash, t) stands for a tab wherever it is, read left to right.
TEST(separatortext, tabswherevertheyare) {
  // The texts are C++ literals, so "\\t" is the two characters backslash and t. In "\\\\t", two
  // backslashes and a t, the first backslash is not followed by t and stays, and the second makes
  // the tab with the t: the result is a backslash and a tab. A backslash at the end, a real tab
  // and an empty text come back unchanged.
  const std::pair<std::string, std::string> rows[] = {
      {"\\t", "\t"},         {";", ";"},           {"\\t|", "\t|"},  {"|\\t\\t", "|\t\t"},
      {"\\\\t", "\\\t"}, {"\\", "\\"},     {"t\\", "t\\"}, {"\t", "\t"},
      {"", ""},
  };
  for (const auto& [given, want] : rows) EXPECT_EQ(separatortext(given), want) << given;
}
