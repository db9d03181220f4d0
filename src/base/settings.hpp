// The run settings: one field per option of the command line, each with its
// default. Parsed once by the program's entry and lent by reference to what
// reads them; an upload of the web tool runs on a copy with its form's values.
#pragma once

#include "base/folders.hpp"

#include <optional>
#include <string>
#include <vector>

namespace albimass {

/// The R_V of a run that names none (the tables' range: model/extinction.hpp).
constexpr double defaultrv = 3.1;

/// The settings of one run; a plain record of values, copied freely. The
/// input and the log they name are opened by the entry, which owns them.
struct settings {
  bool header = false;
  std::string bprp = "bprp";
  std::string gabs = "gabs";
  std::string prob = "prob";
  bool no_prob = false;
  bool force = false;
  bool show = false;
  std::optional<std::string> output;
  std::string data;  // the grids' folder, folders.grids: topdir/data in a build tree
  double waitlock = 600.0;  // seconds to wait for the data folder's lock (--wait-lock)
  std::string format = "csv";
  std::optional<double> max_bprp;
  std::optional<double> min_bprp;
  std::optional<double> max_gabs;
  std::optional<double> min_gabs;
  bool debug = false;
  std::optional<std::string> logfile;  // -l; none for standard error
  bool perf = false;
  bool exec = false;
  bool ispublic = false;  // --public
  int tcpport = 8080;
  std::string separator = ";";
  std::string decimal = ".";
  int grid = 200;
  std::string parallax;  // the parallax column (mas); gabs then names apparent G
  bool gaia = false;     // Gaia archive columns (see gaiapreset)
  int hdu = 0;           // the FITS extension read; 0: the first table
  bool fits = false;     // results as a FITS table (--fits, or -o NAME.fits)
  bool ecsv = false;     // results as ECSV (--ecsv, or -o NAME.ecsv)
  bool votable = false;  // results as a VOTable (--votable, or -o NAME.vot)
  std::string ebv;       // the E(B-V) column; each sample is dereddened first
  double rv = defaultrv;  // R_V of the extinction law with --ebv
  std::string family;     // the model family; "" for the installation's own
  std::string figure;     // --figure: the diagrams saved as images; "" for none
  // Result columns beyond (mass, Teff), named as the Python package names them.
  std::vector<std::string> quantities;  // --quantities, in order; empty: mass and Teff
  std::string ifmr = "cummings2018_mist";  // the initial-final mass relation of the ages
  std::string lifetimes = "mist";          // the progenitor lifetime tables
  double feh = 0.0;                        // [Fe/H] of every progenitor
  std::string ageunit = "yr";              // of the age columns: "yr" or "Gyr"
  bool nulls = false;  // no value is an empty field rather than 0.0
  bool keeprows = false;  // a dropped line is written too, with empty results and the reason
  // Spectroscopic input: the Teff and log g columns (both or neither) and
  // the class of every star; the results then come from the cooling tracks.
  std::string teff;
  std::string logg;
  std::string atmosphere = "DA";

  std::vector<std::string> commandline;  // the program path and every argument
  bool help = false;                     // -h was given
  bool version = false;                  // --version was given
  runfolders folders;                    // where the run writes (placefolders)
};

/// The largest grid size the command line accepts.
constexpr int maxgrid = 10000;

/// The separator as given on the command line or in the upload form, with
/// the two characters "\t" standing for a tab wherever they appear.
std::string separatortext(std::string given);

/// Which of the two marks that split sample lines is empty: "separator"
/// (checked first) or "decimal mark"; no value when both are set.
std::optional<std::string> emptymark(const settings& s);

/// Why the separator and decimal mark (both not empty) cannot split sample
/// lines, or no value when they can: "separator must not contain \".\"",
/// "separator must not contain the decimal mark", "decimal mark must not
/// contain the separator".
std::optional<std::string> markclash(const settings& s);

}  // namespace albimass
