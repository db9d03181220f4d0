// One run of the sample loop, as every front end makes it: first a plan
// from the settings, the input and where the installations come from (or a
// refusal that says why there can be none), then the run of that plan. The
// command line and the web tool differ only in what they do with a refusal
// and where the results go afterwards.
#pragma once

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "model/extinction.hpp"
#include "run/quantities.hpp"
#include "samples/chunks.hpp"
#include "samples/dust.hpp"
#include "samples/fitswrite.hpp"
#include "samples/loop.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace albimass {

/// Why a run cannot be made or did not end well, by what the user can do.
enum class refusalkind {
  output,         // the output cannot take these results (binary or FITS to standard output)
  grid,           // a grid size below 1
  emptymark,      // an empty separator or decimal mark (`subject` names which)
  markclash,      // a separator and decimal mark that cannot split sample lines
  samefile,       // the output is the input
  rvrange,        // R_V outside the extinction tables
  family,         // a family name that is not one of the known ones
  installation,   // the installation (the chosen family's) could not be made or opened
  extinction,     // the extinction tables could not be read
  format,         // the input does not open as what its first bytes announce
  columnnumbers,  // columns named by text while no header line is read
  quantities,     // a result column, IFMR, lifetimes, [Fe/H] or age unit that cannot be
  // Of the run itself (executerun):
  columns,  // a column that is not there (`subject`: what the header held, what to do)
  input,    // a line of the input that cannot be read
  results,  // the results could not be written (`error`: the errno)
  table,    // the FITS table could not be made from the results
};

/// A refusal: its kind and its text, as the command line logs it.
struct refusal {
  refusalkind kind;
  std::string text;
  std::string subject;  // more to say: see the kinds
  int error = 0;        // the errno of a failed write, 0 when none
};

/// Where a run finds what it looks samples up in. Each is asked for at most
/// once a plan, at the point of the plan where it is needed; the caller
/// owns what it gives and keeps it for the run.
struct installations {
  /// The classes of the family `name` ("" or the installation's own name:
  /// the installation's own), with each node's log g when `extras`; made,
  /// built and opened when missing. Throws std::invalid_argument for a name
  /// that is not a family, whatever making or opening throws otherwise.
  std::function<lookupgrids(const std::string& name, bool extras)> open;
  /// The extinction tables of the installation's passbands. Throws what
  /// loadextinction throws.
  std::function<const extinctiontables&()> tables;
  /// The log of the run.
  const logstream& log;
  /// Whether columns given by name while no header line is read are
  /// refused before the run (the web tool, which says so in its own words);
  /// otherwise the loop refuses them with the column's name and a way out.
  bool columnsfirst = false;
  /// The program's own installation, whose tables (the lifetimes) serve
  /// the families that have none.
  std::filesystem::path shipped;
};

/// Where the results of a run go.
struct runtarget {
  std::optional<std::string> results;  // the file the loop writes; none or "": standard output
  std::optional<std::string> table;    // the FITS table made from them, when asked
  /// The table's CSV goes to a side file of this run alone, the marked
  /// temporary of `results` (".NAME.albimass.PID.XXXXXX" beside it),
  /// removed at the end; the table is written under a marked temporary
  /// name too, and gets its name once it holds every row.
  bool side = false;
};

/// A run ready to go: what the loop reads by, where it looks samples up,
/// and where the results go.
struct runplan {
  settings rules;                 // the given settings with what the plan found out
  inputstream* input = nullptr;   // with its decoder; none when there are no samples
  std::optional<lookupgrids> classes;  // of the chosen family
  fitsmodel model;                     // the model of `classes`, for the FITS table's header
  const extinctiontables* tables = nullptr;  // with an E(B-V) column
  std::optional<extinctionslice> slice;      // the tables at the run's R_V
  std::optional<quantityrun> quantities;     // with --quantities
  runtarget target;
  const logstream* log = nullptr;
};

/// What a run gave.
struct runoutcome {
  loopresult loop;                   // the counts and the first samples
  std::string header;                // the header line's text ("" without one)
  std::optional<std::string> table;  // the FITS table written
  std::optional<refusal> failure;    // why the run stopped
  std::vector<std::string> warnings; // of the counts, as the end of the log says them
};

/// The settings the loop reads by for the given ones: the separator with
/// its "\t" read as a tab.
settings runsettings(const settings& given);

/// The plan of a run of `given` on `input` (none: no samples, only the
/// checks and the installation, as the web tool's server starts), or the
/// first refusal. In this order: the output kind and grid size, the marks,
/// R_V (with an E(B-V) column), the output against the input, the
/// installation (with each node's log g for an E(B-V) column or result
/// columns), the extinction tables, the result columns, the input's format
/// (its line logged), the columns.
/// What opening an installation throws comes back as a refusal.
std::variant<runplan, refusal> preparerun(const settings& given, inputstream* input,
                                          const installations& from);

/// Runs the loop of `plan` on every processor and makes the FITS table of
/// its results when asked; a table that holds other than the rows the loop
/// wrote is a failure (kind table). A missing column, a bad line, a failed write of
/// the results and a failed table come back as the outcome's failure;
/// anything else the loop throws goes on. The plan's input is read to its
/// end, or to the failure.
runoutcome executerun(runplan& plan);

}  // namespace albimass
