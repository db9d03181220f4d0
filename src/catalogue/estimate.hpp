// Whole catalogues at once: an installation's grids held in one record, the
// grid lookup of many stars on several threads, and Monte Carlo
// uncertainties from the photometric and parallax errors. Serves the Python
// package; the command line does not use it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "base/magnitudes.hpp"
#include "model/extras.hpp"
#include "model/nodegrid.hpp"
#include "util.hpp"

namespace albimass {

/// The grids of one class: (mass, Teff) as loaded from "<name>.grid", and
/// all six quantities per node (mass, Teff, log g, radius, Mbol, cooling
/// age) side by side over the same nodes, looked up with the same rectangle
/// and steps: one star's four nodes are then four neighbouring records.
struct classgrids {
  dataclass values;                          // (mass, Teff), rect, dx, dy
  std::vector<std::array<double, 6>> nodes;  // the six quantities per node
};

/// The grids of an installation, independent of the process-wide DA and DB.
struct model {
  std::filesystem::path topdir;
  std::filesystem::path grids;  // where its grid files are: top/data, or the user's cache
  int n = 200;
  classgrids da;
  classgrids db;
};

/// Opens the installation in `topdir` the way the command line does: builds
/// both grids when forced, missing or unusable, loads them, then the extras
/// grids, in the grids' folder of placefolders (that of an installed tree is
/// the user's cache, made when missing). The log lines of this go to `logtext` (each "<time> <message>").
/// Throws std::runtime_error naming the folder when it holds no data/DA and
/// data/DB, and whatever a build or load throws. Serialised: it sets the
/// process-wide run settings and data classes for the time of the call.
model openmodel(const std::filesystem::path& topdir, int n, bool force, std::string& logtext);

/// (mass, Teff) of (bprp, gabs) from the node grid of size n held in a class
/// record (rect, dx, dy, grid): gridlookup, the lookup of the sample loop.
inline std::pair<double, double> nodelookup(const dataclass& data, int n, double bprp,
                                            double gabs) {
  return gridlookup(data.rect, data.dx, data.dy, data.grid, n, bprp, gabs);
}

/// One input column: `stride` 0 repeats one value for every star, 1 reads
/// one value per star.
struct column {
  const double* data = nullptr;
  size_t stride = 1;
  double at(size_t i) const { return data[i * stride]; }
};

/// Which class a star is looked up in.
enum class choice { byprob, DA, DB, both };

/// The six quantities of a star: mass, Teff, log g, radius, Mbol, cooling
/// age; NaN where there is none.
using starvalues = std::array<double, 6>;

/// The six values of one class at (bprp, gabs), NaN where the grid gives
/// 0.0; only mass and Teff (from the pair nodes) without `extras`.
starvalues lookupclass(const classgrids& c, int n, double bprp, double gabs, bool extras);

/// The mean of a DA and a DB value where both are values, else the one
/// that is: how the classes are combined without a probability.
double meanof(double a, double b);

/// (|a - b| / 2) / a, NaN unless both are values.
double halfdiff(double a, double b);

/// Output columns of estimatestars, each `count` long; a null column is not
/// computed (extras are skipped when `quantity[2]` is null). `masserr` and
/// `tefferr` are only written with choice::both.
struct estimateout {
  std::array<double*, 6> quantity{};
  double* masserr = nullptr;
  double* tefferr = nullptr;
};

/// Looks up `count` stars. byprob: DA when prob > 0.5, DB otherwise, NaN for
/// a prob outside [0, 1] (NaN, inf, 5, -1). both: the means of the two classes where both have a value,
/// else the one that has, with the relative half-differences
/// (|DA - DB| / 2) / DA where both have one. Mass and Teff are those of the
/// command line bit for bit, NaN where it writes 0.0. `threads` 0: one per
/// processor.
void estimatestars(const model& m, size_t count, column bprp, column gabs, column prob,
                   choice how, const estimateout& out, unsigned threads);

/// estimatestars on one thread for the stars begin..end of one class each
/// (not choice::both).
void lookuprange(const model& m, size_t begin, size_t end, column bprp, column gabs,
                 column prob, choice how, const estimateout& out);

struct starsettings;  // stars.hpp

/// Inputs of samplestars: apparent G and parallax (mas) with their errors.
struct photometry {
  column bprp, g, parallax, prob;
  column bprperr, gerr, parallaxerr;
  const uint64_t* keys = nullptr;  // the star numbers of the draws; null: 0, 1, 2, ...
};

/// What samplestars does beyond the lookup (stars.hpp): with
/// `settings->dust` each draw dereddened by E(B-V) drawn from `ebv` and
/// `ebverr`; with `settings->ages` its progenitor, [Fe/H] drawn from `feh`
/// and `feherr` when the ages follow the metallicity of each star.
struct drawsbeyond {
  const starsettings* settings = nullptr;
  column ebv, ebverr, feh, feherr;
};

/// Output columns of samplestars: per quantity its median, 16th and 84th
/// percentile over the draws with a value of it; `valued` the fraction of
/// draws with a mass. Null columns are not written; extras are skipped when
/// `median[2]` is null.
struct sampleout {
  std::array<double*, 9> median{};  // the six, then initial mass, lifetime, total age
  std::array<double*, 9> low{};
  std::array<double*, 9> high{};
  double* valued = nullptr;
  double* agevalued = nullptr;  // the fraction of draws with a mass that have a total age
  std::array<double*, 9> draws{};  // count x draws values, NaN where a draw has none
};

/// Monte Carlo over `draws` draws per star: independent Gaussian BP-RP, G
/// and parallax, absolute G from them, then the lookup of estimatestars;
/// with `beyond` each draw is also dereddened with its own
/// E(B-V) and given its progenitor (drawn [Fe/H] and IFMR scatter).
/// The numbers depend only on (seed, star number, draw), never on the
/// thread count or the machine's standard library.
void samplestars(const model& m, size_t count, const photometry& in, choice how, int draws,
                 uint64_t seed, const sampleout& out, unsigned threads,
                 const drawsbeyond* beyond = nullptr);

/// The standard normal deviate of draw `draw` of variable `variable` (0
/// BP-RP, 1 G, 2 parallax, 3 E(B-V), 4 [Fe/H], 5 IFMR scatter) of star `star`: a splitmix64 hash of the four
/// numbers, as a uniform in (0, 1), through Wichura's AS241 inverse normal.
double gaussian(uint64_t seed, uint64_t star, uint64_t draw, unsigned variable);

/// Wichura's AS241 inverse of the standard normal distribution, 0 < p < 1.
double inversenormal(double p);

}  // namespace albimass
