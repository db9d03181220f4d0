// The options of a run: the option table is their one source. Each row
// names an option, says how the help shows it, what values it takes and how
// it writes into the settings; the command line's parser and help, and the
// web tool's form, are made from it.
#include "run/runoptions.hpp"

#include "base/numbers.hpp"
#include "model/extinction.hpp"

#include <algorithm>
#include <cctype>
#include <climits>

namespace albimass {

namespace {

/// The items of a comma-separated list, blanks around them dropped, empty
/// items left out.
std::vector<std::string> splitlist(const std::string& text) {
  // Items are kept in the order given and duplicates stay. A name is checked nowhere here, so an
  // unknown one passes through to whoever reads the list.
  std::vector<std::string> items;
  size_t from = 0;
  // `from` may equal the size, for an empty text or after a closing comma; substr accepts that
  // position and gives an empty item. One further would make it throw, and there the loop has
  // ended. With "a, b,," (size 6) `from` runs 0, 2, 5, 6, then 7, and the result is "a" and "b".
  while (from <= text.size()) {
    // Without another comma find gives npos, which the minimum turns into the end of the text, so
    // the last item needs no case of its own.
    size_t to = std::min(text.find(',', from), text.size());
    std::string item = text.substr(from, to - from);
    size_t first = item.find_first_not_of(" \t");
    size_t last = item.find_last_not_of(" \t");
    // An item of blanks alone has no first character to keep, and then `last` is npos too, so the
    // test on `first` guards both. For " b" first and last are 1, which gives a length of 1.
    if (first != std::string::npos) items.push_back(item.substr(first, last - first + 1));
    // Steps over the comma. After the last item `to` is the size, so this lands one past it and
    // ends the loop.
    from = to + 1;
  }
  return items;
}

}  // namespace

// Columns of a row go by position: short letter (0 for none), long name, value name, help, kind,
// setter, then optionally a second setter that puts false or a fixed value back, and a range. A
// row with a range but no second setter has to pass nullptr to reach it. The integer setters, --rv
// and --feh dereference what the number readers return, so they may only run on text the parser
// has accepted. --csv and --bin write the same field, so the setter that runs last decides.
const std::vector<optionspec>& optiontable() {
  using enum valuekind;
  // The setters' `v` is the option's value, already checked by the parser
  // for integer and real options.
  using value = const std::string&;
  // Built once, at the first call, which is also when the --rv help text is put together from the
  // range and default of the extinction code. Row order is what the help shows, so moving a row
  // changes the help. The fixed value of --hdu, 0, lies outside its range of 1 to 100000, so it
  // comes from the second setter and not from a typed number.
  static const std::vector<optionspec> table = {
      {0, "header", "", "use header line for column names", flag,
       [](settings& s, value) { s.header = true; }, [](settings& s, value) { s.header = false; }},
      {0, "bprp", "BPRP", "bprp column name in csv input file", text,
       [](settings& s, value v) { s.bprp = v; }},
      {0, "gabs", "GABS", "gabs column name in csv input file", text,
       [](settings& s, value v) { s.gabs = v; }},
      {0, "prob", "PROB", "probability column name in csv input file", text,
       [](settings& s, value v) { s.prob = v; }},
      {0, "no-prob", "", "compute both DA and DB to find mean mass/temp", flag,
       [](settings& s, value) { s.no_prob = true; },
       [](settings& s, value) { s.no_prob = false; }},
      {'f', "force", "", "force geometric indexing", flag,
       [](settings& s, value) { s.force = true; }},
      {'s', "show", "", "show results in graphical windows on screen", flag,
       [](settings& s, value) { s.show = true; }},
      {'o', "output", "FILE", "output file", text,
       [](settings& s, value v) { s.output = v; }},
      {'d', "data", "DATA", "dir for data files", text,
       [](settings& s, value v) { s.data = v; }},
      {0, "wait-lock", "SECONDS", "wait for the data folder's lock (default 600 s)", integer,
       [](settings& s, value v) { s.waitlock = static_cast<double>(*readinteger(v)); }, nullptr,
       0, 86400},
      {0, "csv", "", "csv output", flag,
       [](settings& s, value) { s.format = "csv"; }},
      {0, "bin", "", "binary output", flag,
       [](settings& s, value) { s.format = "bin"; }},
      {0, "max-bprp", "MAX_BPRP", "max bprp input filter", real,
       [](settings& s, value v) { s.max_bprp = readnumber(v); }},
      {0, "min-bprp", "MIN_BPRP", "min bprp input filter", real,
       [](settings& s, value v) { s.min_bprp = readnumber(v); }},
      {0, "max-gabs", "MAX_GABS", "max gabs input filter", real,
       [](settings& s, value v) { s.max_gabs = readnumber(v); }},
      {0, "min-gabs", "MIN_GABS", "min gabs input filter", real,
       [](settings& s, value v) { s.min_gabs = readnumber(v); }},
      {0, "debug", "", "generate debug files", flag,
       [](settings& s, value) { s.debug = true; }},
      // Only named here: parseargs opens it once the whole line has parsed.
      {'l', "log", "LOG", "log file name", text,
       [](settings& s, value v) { s.logfile = v; }},
      {'p', "perf", "", "toggle performance logging", flag,
       [](settings& s, value) { s.perf = true; }},
      {'e', "exec", "", "command line mode", flag,
       [](settings& s, value) { s.exec = true; }},
      {0, "public", "", "webserver available worldwide", flag,
       [](settings& s, value) { s.ispublic = true; }},
      {0, "tcpport", "TCPPORT", "webserver port", integer,
       [](settings& s, value v) { s.tcpport = static_cast<int>(*readinteger(v)); }, nullptr, 0,
       65535},
      {0, "separator", "SEPARATOR", "CSV separator", text,
       [](settings& s, value v) { s.separator = v; }},
      {0, "decimal", "DECIMAL", "decimal separator", text,
       [](settings& s, value v) { s.decimal = v; }},
      {'g', "grid", "GRID", "grid index size", integer,
       // Below 1 is a start check; above the bound a build would need
       // gigabytes of node values.
       [](settings& s, value v) { s.grid = static_cast<int>(*readinteger(v)); }, nullptr,
       INT_MIN, maxgrid, true},
      // Later additions, after the first options so that their help order stays.
      {0, "parallax", "PARALLAX", "parallax column name (mas); gabs then names apparent G", text,
       [](settings& s, value v) { s.parallax = v; }},
      {0, "gaia", "", "Gaia columns: comma separator, header, bp_rp, phot_g_mean_mag, parallax",
       flag, [](settings& s, value) { s.gaia = true; }, [](settings& s, value) { s.gaia = false; }},
      {0, "hdu", "HDU", "FITS table extension number (default: the first table)", integer,
       [](settings& s, value v) { s.hdu = static_cast<int>(*readinteger(v)); },
       [](settings& s, value) { s.hdu = 0; }, 1, 100000},
      {0, "fits", "", "FITS table output (also for -o NAME.fits)", flag,
       [](settings& s, value) { s.fits = true; }, [](settings& s, value) { s.fits = false; }},
      {0, "ecsv", "", "ECSV table output with units (also for -o NAME.ecsv)", flag,
       [](settings& s, value) { s.ecsv = true; }, [](settings& s, value) { s.ecsv = false; }},
      {0, "votable", "", "VOTable output with units and UCDs (also for -o NAME.vot)", flag,
       [](settings& s, value) { s.votable = true; },
       [](settings& s, value) { s.votable = false; }},
      {0, "ebv", "EBV", "E(B-V) column name: each sample dereddened first", text,
       [](settings& s, value v) { s.ebv = v; }},
      {0, "rv", "RV",
       "R_V of the extinction law with --ebv (" + rvrangetext() + ", default " +
           numbertext(defaultrv) + ")",
       real,
       [](settings& s, value v) { s.rv = *readnumber(v); },
       [](settings& s, value) { s.rv = defaultrv; }},
      {0, "teff", "TEFF", "spectroscopic Teff column: the stars are read at Teff and log g", text,
       [](settings& s, value v) { s.teff = v; }},
      {0, "logg", "LOGG", "spectroscopic log g column (with --teff)", text,
       [](settings& s, value v) { s.logg = v; }},
      {0, "atmosphere", "DA|DB", "class of every spectroscopic star (default DA)", text,
       [](settings& s, value v) { s.atmosphere = v; }},
      {0, "quantities", "LIST",
       "result columns: comma-separated names of Python's estimate_table, or all",
       text, [](settings& s, value v) { s.quantities = splitlist(v); }},
      {0, "ifmr", "IFMR", "initial-final mass relation of the ages (default cummings2018_mist)",
       text, [](settings& s, value v) { s.ifmr = v.empty() ? "cummings2018_mist" : v; }},
      {0, "lifetimes", "LIFETIMES", "progenitor lifetimes of the ages (default mist)", text,
       [](settings& s, value v) { s.lifetimes = v.empty() ? "mist" : v; }},
      {0, "feh", "FEH", "[Fe/H] of the progenitors (default 0)", real,
       [](settings& s, value v) { s.feh = *readnumber(v); },
       [](settings& s, value) { s.feh = 0.0; }},
      {0, "age-unit", "UNIT", "unit of the age columns: yr (default) or Gyr", text,
       [](settings& s, value v) { s.ageunit = v.empty() ? "yr" : v; }},
      {0, "nulls", "", "no value is an empty result field, not 0.0", flag,
       [](settings& s, value) { s.nulls = true; }, [](settings& s, value) { s.nulls = false; }},
      {0, "family", "FAMILY",
       "model family of the curves (or a composite A+B@MASS), made and cached at first use",
       text, [](settings& s, value v) { s.family = v; }},
      {0, "keep-rows", "", "a row for every input line: one without results says why (reason)",
       flag, [](settings& s, value) { s.keeprows = true; },
       [](settings& s, value) { s.keeprows = false; }},
      {0, "figure", "FILE",
       "save the diagrams as FILE-DA and FILE-DB (.png or .pdf), with no display needed", text,
       [](settings& s, value v) {
         // The length test comes first because size() - 4 would wrap around for a shorter name.
         // Such a name gets an empty ending and is refused below, unless it is empty itself.
         // "plot.PNG" gives ".PNG".
         std::string ext = v.size() >= 4 ? v.substr(v.size() - 4) : "";
         // Only this copy is lowered, so ".PNG" passes as ".png". The parameter is an unsigned
         // char because std::tolower is undefined for the negative values a plain char can hold.
         std::transform(ext.begin(), ext.end(), ext.begin(),
                        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
         // An empty value is let through and leaves no figure name. The throw comes before the
         // assignment, so a refused name leaves the setting as it was.
         if (!v.empty() && ext != ".png" && ext != ".pdf")
           throw UsageException("argument --figure: a figure is saved as .png or .pdf: " + v);
         // Stored as typed, capitals included, so later code that looks at the ending has to
         // ignore case as well.
         s.figure = v;
       }},
      // Last, where argparse's version action goes when it is added last.
      {0, "version", "", "show program's version number and exit", flag,
       [](settings& s, value) { s.version = true; }, nullptr, LLONG_MIN, LLONG_MAX, false, true},
  };
  // The table lives until the program ends and is const, so references to its rows stay valid.
  return table;
}

// Does not look at `s.gaia`: the caller decides when the preset applies. It works from the parsed
// line because the settings alone cannot tell a typed value from a default.
void gaiapreset(settings& s, const parsedline& line) {
  // Goes by the long name, and an entry counts whatever its value, even an empty one. With --gabs
  // Gmag beside --gaia, "Gmag" stays while the separator, bp_rp and parallax are still filled in.
  auto given = [&](const char* name) {
    return std::any_of(line.options.begin(), line.options.end(),
                       [&](const givenoption& o) { return o.longname == name; });
  };
  if (!given("separator")) s.separator = ",";
  // Set without asking `line`: the presets below are column names, which can only be found through
  // a header line.
  s.header = true;
  if (!given("bprp")) s.bprp = "bp_rp";
  if (!given("gabs")) s.gabs = "phot_g_mean_mag";
  // A parallax column makes the gabs column count as apparent G, which is what phot_g_mean_mag
  // holds. A column given with --gabs is therefore read as apparent too, unless --parallax is
  // given as well and says otherwise.
  if (!given("parallax")) s.parallax = "parallax";
}

}  // namespace albimass
