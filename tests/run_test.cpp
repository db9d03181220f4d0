// The plan of a run, as both front ends get it: settings and an input in,
// a plan or the first refusal out, with what the plan asked of the
// installations. The front ends' own tests only show how they say a kind.
#include <gtest/gtest.h>

#include "run/run.hpp"
#include "testutil.hpp"

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>

using namespace albimass;
using namespace albimass::testkit;

namespace {

// The columns are declared by FIELD elements, so a run gets their names without a header line in
// the settings. The rows that use this text leave s.header alone and still expect header to be
// true in the plan.
const std::string votable =
    "<?xml version=\"1.0\"?>\n<VOTABLE version=\"1.4\"><RESOURCE><TABLE>\n"
    "<FIELD name=\"bprp\" datatype=\"double\"/><FIELD name=\"gabs\" datatype=\"double\"/>\n"
    "<FIELD name=\"prob\" datatype=\"double\"/>\n"
    "<DATA><TABLEDATA><TR><TD>0.1</TD><TD>12</TD><TD>0.9</TD></TR></TABLEDATA></DATA>\n"
    "</TABLE></RESOURCE></VOTABLE>\n";

// The data sits in a FITS element, which preparerun refuses with kind format. The row using it
// keeps opens at 1, so this refusal comes after the installation has been opened.
const std::string binaryvotable =
    "<?xml version=\"1.0\"?><VOTABLE><RESOURCE><TABLE><FIELD name=\"bprp\" "
    "datatype=\"double\"/><DATA><FITS><STREAM encoding=\"base64\">AAAA</STREAM>"
    "</FITS></DATA></TABLE></RESOURCE></VOTABLE>\n";

/// What a plan asked of its installations.
struct asked {
  // Zero here proves that a refusal came before the installation was touched.
  int opens = 0;
  std::string family;
  // Holds the flag of the last opening, and stays false if there was none.
  bool extras = false;
  int tables = 0;
};

// The defaults describe the common case, a plan after one opening without extras or tables, so a
// row names only what differs. Designated initialisers must follow the order of declaration, so a
// new field has to go where the existing rows still list theirs in order.
struct row {
  const char* name;
  // Applied to settings whose output is already out.csv in the test's directory, so an empty
  // change still has a place for its results.
  std::function<void(settings&)> change;
  std::string input = "bprp;gabs;prob\n0.1;12;0.9\n";  // the input file's text
  // When false, preparerun gets a null input, and the loop checks only the calls and the null
  // pointer in the plan.
  bool samples = true;        // an input to compute (else the web tool's start)
  bool columnsfirst = false;  // as the web tool asks
  // A refusal: its kind and text; else the plan's:
  std::optional<refusalkind> kind = std::nullopt;
  // Compared only when kind is set, and then as the whole message, not a part of it.
  std::string text = "";
  // Of a plan: where the results go, and the header line read.
  std::optional<std::string> results = std::nullopt;
  // Set only where a table file is written beside the results. It also decides whether the plan's
  // side flag is expected.
  std::optional<std::string> table = std::nullopt;
  bool header = false;
  // Either way: what the installations were asked.
  int opens = 1;
  bool extras = false;
  // Also stands for the slice: a plan is expected to hold one exactly when this is 1.
  int tables = 0;
};

struct runplans : ::testing::Test {
  tempdir dir;
  settingslog log;
  dataclass DA, DB;
  extinctiontables extinction;
  std::string path(const std::string& name) { return (dir.path / name).string(); }

  // Each band gets 13 * 82 * 7 = 7462 equal values, so a plan with extinction has filled tables to
  // work from. The tests look at whether a slice exists, not at its numbers.
  void SetUp() override {
    for (std::vector<double>& band : extinction.bands) band.assign(13 * 82 * 7, 0.5);
  }

  /// The plan or refusal of `r`, with what it asked.
  std::pair<std::variant<runplan, refusal>, asked> prepare(const row& r, inputstream& input) {
    // Both callbacks below write into this local by reference, so they may be called only while
    // prepare is running. The caller receives a copy of the final counts.
    asked seen;
    installations from{
        [&](const std::string& family, bool extras) {
          // Counted before either throw, so an opening that fails still counts: the row "unknown
          // family" expects a refusal and opens of 1.
          ++seen.opens;
          seen.family = family;
          seen.extras = extras;
          // The type of the exception picks the kind of refusal: invalid_argument becomes family,
          // while the runtime_error below becomes installation. The message is passed on unchanged
          // as the refusal's text.
          if (family == "nosuch") throw std::invalid_argument("unknown family nosuch");
          if (family == "broken") throw std::runtime_error("cannot make the curves");
          return lookupgrids{DA, DB, 5};
        },
        [&]() -> const extinctiontables& {
          // Counted before the throw, like the openings. The explicit return type of this lambda
          // matters: without it the tables would be returned as a copy, not as a reference to the
          // fixture's member.
          ++seen.tables;
          if (extinction.passband == "none") throw std::runtime_error("no extinction table");
          return extinction;
        },
        log.log, r.columnsfirst, {}};
    settings given;
    // Set before the row's change, so that a row can replace this path or reset it to mean
    // standard output.
    given.output = path("out.csv");
    r.change(given);
    // Copied after the change, so a difference found below can come only from preparerun.
    settings before = given;
    auto prepared = preparerun(given, r.samples ? &input : nullptr, from);
    // The settings are only read.
    EXPECT_EQ(given.separator, before.separator) << r.name;
    EXPECT_EQ(given.header, before.header) << r.name;
    EXPECT_EQ(given.output, before.output) << r.name;
    return {std::move(prepared), seen};
  }
};

}  // namespace

// Each row runs alone through prepare. The expected number of openings pins the order of the
// checks: output, grid, marks, R_V and the same file are refused at 0 openings, while family,
// input format and column names are refused after 1.
TEST_F(runplans, settingsgiveaplanorthefirstrefusal) {
  using enum refusalkind;
  // Returns an optional so that it compares directly with the plan's targets, where an empty one
  // means no file.
  auto out = [&](std::string name) { return std::optional<std::string>(path(name)); };
  // Clashes are tested by containment in both directions. Separator ";,;" contains decimal ",",
  // but separator "," does not contain decimal ",,", so that pair gets the reverse message. A "."
  // in the separator is refused even when the decimal mark is ",". The separator "\\t" is a
  // backslash and a t, becomes one tab, and so clashes with a tab as decimal mark. For R_V, 2.1
  // and 5.1 pass, and NaN is refused. An R_V of 7 passes when there are no samples or no E(B-V),
  // as it is then not used.
  const row rows[] = {
      {.name = "plain", .change = [](settings&) {}, .results = out("out.csv")},
      {.name = "header", .change = [](settings& s) { s.header = true; }, .results = out("out.csv"), .header = true},
      {.name = "standard output", .change = [](settings& s) { s.output.reset(); }, .results = std::nullopt},
      // The output's kind against its place.
      {.name = "binary to stdout", .change = [](settings& s) { s.format = "bin", s.output.reset(); }, .kind = output,
       .text = "cannot write binary to stdout", .opens = 0},
      {.name = "binary to \"\"", .change = [](settings& s) { s.format = "bin", s.output = ""; }, .kind = output,
       .text = "cannot write binary to stdout", .opens = 0},
      {.name = "fits and bin", .change = [](settings& s) { s.fits = true, s.format = "bin"; }, .kind = output,
       .text = "--fits and --bin exclude each other", .opens = 0},
      {.name = "fits to stdout", .change = [](settings& s) { s.fits = true, s.output.reset(); }, .kind = output,
       .text = "cannot write FITS to stdout", .opens = 0},
      {.name = "fits beside its side file",
       .change = [&](settings& s) { s.fits = true, s.output = path("out.fits"); },
       .results = out("out.fits.csv"), .table = out("out.fits")},
      {.name = "grid 0", .change = [](settings& s) { s.grid = 0; }, .kind = grid,
       .text = "grid size must be at least 1", .opens = 0},
      // The marks, with the separator's "\t" read as a tab.
      {.name = "empty separator", .change = [](settings& s) { s.separator = ""; }, .kind = emptymark,
       .text = "separator must not be empty", .opens = 0},
      {.name = "empty decimal mark", .change = [](settings& s) { s.decimal = ""; }, .kind = emptymark,
       .text = "decimal mark must not be empty", .opens = 0},
      {.name = "separator \".\"", .change = [](settings& s) { s.separator = "."; }, .kind = markclash,
       .text = "separator must not contain \".\"", .opens = 0},
      {.name = "separator holding \".\"", .change = [](settings& s) { s.separator = "a.b", s.decimal = ","; },
       .kind = markclash, .text = "separator must not contain \".\"", .opens = 0},
      {.name = "separator = decimal", .change = [](settings& s) { s.separator = ",", s.decimal = ","; },
       .kind = markclash, .text = "separator must not contain the decimal mark", .opens = 0},
      {.name = "separator holding the decimal", .change = [](settings& s) { s.separator = ";,;", s.decimal = ","; },
       .kind = markclash, .text = "separator must not contain the decimal mark", .opens = 0},
      {.name = "decimal holding the separator", .change = [](settings& s) { s.separator = ",", s.decimal = ",,"; },
       .kind = markclash, .text = "decimal mark must not contain the separator", .opens = 0},
      {.name = "\\t against a tab", .change = [](settings& s) { s.separator = "\\t", s.decimal = "\t"; },
       .kind = markclash, .text = "separator must not contain the decimal mark", .opens = 0},
      // R_V, checked before anything is opened; the ends of the tables hold.
      {.name = "R_V above", .change = [](settings& s) { s.ebv = "E", s.rv = 5.1000001; }, .kind = rvrange,
       .text = "r_v must lie from 2.1 to 5.1, the range of the tables", .opens = 0},
      {.name = "R_V below", .change = [](settings& s) { s.ebv = "E", s.rv = 2.0999999; }, .kind = rvrange,
       .text = "r_v must lie from 2.1 to 5.1, the range of the tables", .opens = 0},
      {.name = "R_V NaN", .change = [](settings& s) { s.ebv = "E", s.rv = std::nan(""); }, .kind = rvrange,
       .text = "r_v must lie from 2.1 to 5.1, the range of the tables", .opens = 0},
      {.name = "R_V 5.1", .change = [](settings& s) { s.ebv = "E", s.rv = 5.1; }, .results = out("out.csv"),
       .extras = true, .tables = 1},
      {.name = "R_V 2.1", .change = [](settings& s) { s.ebv = "E", s.rv = 2.1; }, .results = out("out.csv"),
       .extras = true, .tables = 1},
      {.name = "R_V unused without samples", .change = [](settings& s) { s.ebv = "E", s.rv = 7; }, .samples = false},
      {.name = "R_V unused without E(B-V)", .change = [](settings& s) { s.rv = 7; }, .results = out("out.csv")},
      // The output on the input: refused before the installation.
      {.name = "output is the input", .change = [&](settings& s) { s.output = path("in.csv"); }, .kind = samefile,
       .text = "output file is the input file", .opens = 0},
      // The family, by name.
      {.name = "unknown family", .change = [](settings& s) { s.family = "nosuch"; }, .kind = family,
       .text = "unknown family nosuch"},
      {.name = "family not made", .change = [](settings& s) { s.family = "broken"; }, .kind = installation,
       .text = "cannot make the curves"},
      // The input's format, and then the columns it names.
      {.name = "a VOTable has a header line", .change = [](settings&) {}, .input = votable,
       .results = out("out.csv"), .header = true},
      {.name = "a VOTable that is not read", .change = [](settings&) {}, .input = binaryvotable, .kind = format,
       .text = "cannot read the VOTable " + path("in.csv") +
               ": a VOTable in FITS serialisation, which is not read: give its FITS file, or "
               "write it as BINARY2"},
      {.name = "names without a header, at once", .change = [](settings&) {}, .columnsfirst = true,
       .kind = columnnumbers, .text = "columns should be number when no header in file"},
      {.name = "names without a header, to the loop", .change = [](settings&) {}, .results = out("out.csv")},
      {.name = "numbers without a header", .change = [](settings& s) { s.bprp = "0", s.gabs = "1", s.prob = "2"; },
       .columnsfirst = true, .results = out("out.csv")},
      {.name = "no-prob without a header", .change = [](settings& s) { s.bprp = "0", s.gabs = "1", s.prob = ""; },
       .columnsfirst = true, .results = out("out.csv")},
      {.name = "names of a VOTable at once", .change = [](settings&) {}, .input = votable, .columnsfirst = true,
       .results = out("out.csv"), .header = true},
  };
  for (const row& r : rows) {
    // Rewritten for each row, as all rows share one directory and one input name.
    writefile(dir.path / "in.csv", r.input);
    // Must outlive the plan, which keeps a pointer to it. Declared first, it is destroyed last.
    inputstream input = openinput(path("in.csv"), true);
    auto [prepared, seen] = prepare(r, input);
    // The calls are compared before the branch, so they hold for refusals and plans alike.
    EXPECT_EQ(seen.opens, r.opens) << r.name;
    EXPECT_EQ(seen.extras, r.extras) << r.name;
    EXPECT_EQ(seen.tables, r.tables) << r.name;
    if (r.kind) {
      const refusal* why = std::get_if<refusal>(&prepared);
      // A fatal check, since the next lines dereference the pointer. It ends the whole test, so
      // later rows are not run.
      ASSERT_NE(why, nullptr) << r.name;
      EXPECT_EQ(why->kind, *r.kind) << r.name;
      EXPECT_EQ(why->text, r.text) << r.name;
      continue;
    }
    const runplan* plan = std::get_if<runplan>(&prepared);
    // The message is built only on failure. The variant then holds the refusal, so std::get cannot
    // throw here.
    ASSERT_NE(plan, nullptr) << r.name << ": " << std::get<refusal>(prepared).text;
    EXPECT_EQ(plan->input, r.samples ? &input : nullptr) << r.name;
    // Without samples there are no results to place, so the target, rules and slice are not
    // compared.
    if (!r.samples) continue;
    EXPECT_EQ(plan->target.results, r.results) << r.name;
    EXPECT_EQ(plan->target.table, r.table) << r.name;
    EXPECT_EQ(plan->target.side, r.table.has_value()) << r.name;
    EXPECT_EQ(plan->rules.header, r.header) << r.name;
    EXPECT_EQ(plan->slice.has_value(), r.tables == 1) << r.name;
  }
}

TEST_F(runplans, whatthetablesandtheseparatorgive) {
  // The tables' failure is the run's, after the installation.
  extinction.passband = "none";
  // The R_V left at its default passes the range check, so the run gets as far as asking for the
  // tables, and the callback's message becomes the refusal's text.
  row reddened{.name = "no tables", .change = [](settings& s) { s.ebv = "E"; }};
  writefile(dir.path / "in.csv", reddened.input);
  inputstream input = openinput(path("in.csv"), true);
  auto [prepared, seen] = prepare(reddened, input);
  // Fatal, because std::get on the other alternative would throw.
  ASSERT_TRUE(std::holds_alternative<refusal>(prepared));
  EXPECT_EQ(std::get<refusal>(prepared).kind, refusalkind::extinction);
  EXPECT_EQ(std::get<refusal>(prepared).text, "no extinction table");
  EXPECT_EQ(seen.opens, 1);
  EXPECT_TRUE(seen.extras);

  // The plan reads a tab where the settings say "\t"; they keep their text.
  row tabbed{.name = "tab", .change = [](settings& s) { s.separator = "a\\tb"; }};
  // A fresh stream on the same file, since the first was already handed to a run. The passband is
  // still "none", but without E(B-V) the tables are not asked for, so a plan is expected.
  inputstream again = openinput(path("in.csv"), true);
  auto [plan, _] = prepare(tabbed, again);
  ASSERT_TRUE(std::holds_alternative<runplan>(plan));
  // The four characters a, backslash, t, b become three: a, tab, b. The escape is replaced inside
  // a longer separator too, not only when it stands alone.
  EXPECT_EQ(std::get<runplan>(plan).rules.separator, "a\tb");
  EXPECT_EQ(runsettings(settings{}).separator, ";");
}
