// The plan of a run and its run. Each rule a run obeys stands here once, in
// the order the plan applies them; the front ends only say what a refusal
// means to their user.
#include "run/run.hpp"

#include "base/datafolder.hpp"
#include "base/files.hpp"
#include "base/numbers.hpp"
#include "samples/fitswrite.hpp"
#include "samples/formats.hpp"
#include "samples/tablewrite.hpp"

#include <unistd.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace albimass {

namespace {

refusal refused(refusalkind kind, std::string text, std::string subject = "", int error = 0) {
  return refusal{kind, std::move(text), std::move(subject), error};
}

/// The first of the rules that the settings alone break; `samples` when the
/// run has an input to compute.
std::optional<refusal> settingsrefusal(const settings& rules, bool samples) {
  bool tostdout = !rules.output || rules.output->empty();
  if (rules.format == "bin" && tostdout)
    return refused(refusalkind::output, "cannot write binary to stdout");
  if (rules.keeprows && rules.format == "bin")
    return refused(refusalkind::output, "--keep-rows and --bin exclude each other");
  if (!rules.quantities.empty() && rules.format == "bin")
    return refused(refusalkind::output, "--quantities and --bin exclude each other");
  if (rules.fits && rules.format == "bin")
    return refused(refusalkind::output, "--fits and --bin exclude each other");
  if (rules.fits && tostdout) return refused(refusalkind::output, "cannot write FITS to stdout");
  // One table format at a time, written from the CSV the loop writes beside it.
  int tables = int(rules.fits) + int(rules.ecsv) + int(rules.votable);
  if ((rules.ecsv || rules.votable) && (tables > 1 || rules.format == "bin"))
    return refused(refusalkind::output, "--fits, --ecsv, --votable and --bin exclude each other");
  if (rules.ecsv && tostdout) return refused(refusalkind::output, "cannot write ECSV to stdout");
  if (rules.votable && tostdout)
    return refused(refusalkind::output, "cannot write a VOTable to stdout");
  if (rules.grid < 1) return refused(refusalkind::grid, "grid size must be at least 1");
  if (std::optional<std::string> mark = emptymark(rules))
    return refused(refusalkind::emptymark, *mark + " must not be empty", *mark);
  if (std::optional<std::string> clash = markclash(rules))
    return refused(refusalkind::markclash, *clash);
  if (samples && !rules.ebv.empty() && !rvintables(rules.rv))
    return refused(refusalkind::rvrange,
                   "r_v must lie from " + rvrangetext() + ", the range of the tables");
  return std::nullopt;
}

/// Spectroscopic input (--teff and --logg): both columns, one class, and
/// none of the diagram's columns; the loop then reads Teff where it reads
/// BP-RP and log g where it reads G, with no probability column, and the
/// results are the result columns (by default mass, radius, Mbol, cooling
/// age and flag). A refusal says what does not go together.
std::optional<refusal> spectroscopic(settings& rules, const settings& given) {
  if (rules.teff.empty() && rules.logg.empty()) return std::nullopt;
  auto refuse = [](const std::string& text) { return refused(refusalkind::quantities, text); };
  if (rules.teff.empty() || rules.logg.empty())
    return refuse("--teff and --logg go together: give both columns");
  if (rules.atmosphere != "DA" && rules.atmosphere != "DB")
    return refuse("--atmosphere must be DA or DB, not " + logtext(rules.atmosphere));
  settings plain;
  if (given.bprp != plain.bprp || given.gabs != plain.gabs || !given.parallax.empty() ||
      given.gaia)
    return refuse("--teff/--logg and the diagram's --bprp, --gabs, --parallax, --gaia "
                  "exclude each other");
  if (!given.ebv.empty() || given.no_prob)
    return refuse("--teff/--logg take neither --ebv nor --no-prob: the class is --atmosphere's");
  if (rules.max_bprp || rules.min_bprp || rules.max_gabs || rules.min_gabs)
    return refuse("--teff/--logg take no colour or magnitude filter");
  if (rules.format == "bin")
    return refuse("--teff/--logg and --bin exclude each other");
  rules.bprp = rules.teff;
  rules.gabs = rules.logg;
  rules.no_prob = true;  // no probability column: the class is one for every star
  if (rules.quantities.empty()) rules.quantities = {"mass", "radius", "mbol", "cooling_age", "flag"};
  return std::nullopt;
}

/// Without a header line, columns can only be numbers.
bool columnsarenumbers(const settings& rules) {
  return isdigits(rules.bprp) && isdigits(rules.gabs) &&
         (rules.prob.empty() || isdigits(rules.prob));
}

/// The warning of a run whose results mostly have no value, with what
/// usually causes that; none otherwise.
std::optional<std::string> valuedwarning(const loopresult& done) {
  if (done.written == 0 || 2 * done.valued >= done.written) return std::nullopt;
  return "warning: most results have no value (" + std::to_string(done.valued) + " of " +
         std::to_string(done.written) +
         " have one); the likely reasons: apparent magnitudes given as "
         "absolute G (see --parallax), a class column that is not the DA "
         "probability (see --prob, --no-prob), or curves of another family "
         "than these stars'";
}

/// The end of a run's log: how many results have a value, and when most
/// have none, what usually causes that.
void logvalued(const logstream& log, const loopresult& done) {
  albimass::log(log, "results with a value: " + std::to_string(done.valued) + " of " +
                         std::to_string(done.written) + "\n");
  if (std::optional<std::string> warning = valuedwarning(done)) albimass::log(log, *warning + "\n");
}

}  // namespace

settings runsettings(const settings& given) {
  settings rules = given;
  rules.separator = separatortext(given.separator);
  return rules;
}

std::variant<runplan, refusal> preparerun(const settings& given, inputstream* input,
                                          const installations& from) {
  bool samples = input != nullptr;
  runplan plan;
  plan.rules = runsettings(given);
  plan.input = input;
  plan.log = &from.log;
  settings& rules = plan.rules;
  if (std::optional<refusal> refused = settingsrefusal(rules, samples)) return *refused;
  if (std::optional<refusal> refused = spectroscopic(rules, given)) return *refused;
  bool tostdout = !rules.output || rules.output->empty();
  // The loop empties the output when it starts: on the input itself that
  // would lose the catalogue before a line of it is read.
  if (samples && !tostdout && samefile(input->fd, *rules.output))
    return refused(refusalkind::samefile, "output file is the input file");

  // An E(B-V) column needs each node's log g, and the coefficients at R_V.
  bool dust = samples && !rules.ebv.empty();
  bool columns = samples && !rules.quantities.empty();
  try {
    plan.classes.emplace(from.open(rules.family, dust || columns));
  } catch (const std::invalid_argument& e) {
    return refused(refusalkind::family, e.what());
  } catch (const std::exception& e) {
    return refused(refusalkind::installation, e.what());
  }
  if (dust) {
    try {
      plan.tables = &from.tables();
    } catch (const std::exception& e) {
      return refused(refusalkind::extinction, e.what());
    }
    plan.slice = sliceat(*plan.tables, rules.rv);
  }
  if (columns) {
    try {
      plan.quantities.emplace(makequantities(rules, plan.classes->DA, plan.classes->DB,
                                             plan.classes->n, plan.slice ? &*plan.slice : nullptr,
                                             from.shipped));
    } catch (const std::exception& e) {
      return refused(refusalkind::quantities, e.what());
    }
  }
  if (!samples) return plan;

  // A named file may be compressed, or a table: it then reads as CSV text.
  try {
    openedformat opened = openformat(*input, rules);
    if (opened.line) log(from.log, *opened.line + "\n");
    rules.header = rules.header || opened.header;
    if (opened.separator) rules.separator = *opened.separator;
  } catch (const std::runtime_error& e) {
    return refused(refusalkind::format, e.what());
  }
  if (std::optional<std::string> clash = markclash(rules))
    return refused(refusalkind::markclash, *clash);
  if (from.columnsfirst && !rules.header && !columnsarenumbers(rules))
    return refused(refusalkind::columnnumbers, "columns should be number when no header in file");

  // A table is made from the CSV results, which the loop writes beside it.
  plan.target.results = rules.output;
  if (rules.fits || rules.ecsv || rules.votable) {
    plan.target.table = *rules.output;
    plan.target.results = *rules.output + ".csv";
    plan.target.side = true;
  }
  return plan;
}

runoutcome executerun(runplan& plan) {
  runoutcome outcome;
  settings loop = plan.rules;
  loop.output = plan.target.results;
  // The side file and the table under names of this run alone: another
  // run onto the same table makes its own.
  std::optional<atomicfile> side, table;
  if (plan.target.side && plan.target.results && plan.target.table) {
    // What runs onto this table that were stopped left beside it.
    std::filesystem::path made(*plan.target.table);
    for (const std::string& name :
         removeorphans(made.parent_path().empty() ? "." : made.parent_path(),
                       {made.filename().string(),
                        std::filesystem::path(*plan.target.results).filename().string()}))
      log(*plan.log, "removed stale temporary file " + name + "\n");
    side.emplace(*plan.target.results, atomicfile::marked);
    side->sync = false;
    side->finish();  // the loop writes it by name
    if (plan.input && samefile(plan.input->fd, side->temp)) {
      outcome.failure = refused(refusalkind::samefile, "the results' side file is the input file");
      return outcome;
    }
    loop.output = side->temp.string();
    table.emplace(*plan.target.table, atomicfile::marked);
    table->finish();  // written anew by name
  }
  std::optional<dustgrids> dust;
  if (plan.slice) dust.emplace(dustgrids{plan.tables, *plan.slice});
  std::optional<batchresults> batch;
  if (plan.quantities) {
    // The plan may have moved since it was made: the slice is where it is now.
    plan.quantities->dust = plan.slice ? &*plan.slice : nullptr;
    const quantityrun& columns = *plan.quantities;
    batch.emplace(batchresults{quantityheader(columns),
                               [&columns](const std::vector<sample>& samples, std::string& out) {
                                 return writequantities(columns, samples, out);
                               }});
  }
  lookupgrids grids{plan.classes->DA, plan.classes->DB, plan.classes->n, dust ? &*dust : nullptr,
                    batch ? &*batch : nullptr};
  try {
    outcome.loop = runloop({loop, *plan.input, grids, *plan.log, &outcome.header});
    logvalued(*plan.log, outcome.loop);
    outcome.warnings = loopwarnings(outcome.loop);
    if (std::optional<std::string> warning = valuedwarning(outcome.loop))
      outcome.warnings.push_back(*warning);
  } catch (const ColumnsException& e) {
    outcome.failure = refused(refusalkind::columns, e.what(), e.detail);
    return outcome;
  } catch (const InputException& e) {
    outcome.failure = refused(refusalkind::input, e.what());
    return outcome;
  } catch (const OutputException& e) {
    outcome.failure = refused(refusalkind::results, e.what(), "", e.error);
    return outcome;
  }
  if (plan.target.table) {
    std::string made = table ? table->temp.string() : *plan.target.table;
    try {
      if (loop.fits) {
        long long rows = writefits(*loop.output, made, loop, plan.model);
        // The rows the table holds are those the log counts, or it fails.
        if (rows != outcome.loop.written)
          throw std::runtime_error("the FITS table " + *plan.target.table + " holds " +
                                   std::to_string(rows) + " rows, but " +
                                   std::to_string(outcome.loop.written) +
                                   " results were written");
      } else {
        tablemeta meta = runmeta((plan.classes->DA.path.parent_path() / "family.txt").string(),
                                 plan.model.family, plan.model.curves);
        if (loop.ecsv) writeecsv(*loop.output, made, loop, meta);
        if (loop.votable) writevotable(*loop.output, made, loop, meta);
      }
      if (table && !table->commit())
        throw std::system_error(table->error, std::generic_category(),
                                "cannot name the table " + *plan.target.table);
      outcome.table = plan.target.table;
    } catch (const std::exception& e) {
      outcome.failure = refused(refusalkind::table, e.what());
    }
  }
  return outcome;
}

}  // namespace albimass
