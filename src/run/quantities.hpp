// The result columns of --quantities: each sample's mass, Teff, log g,
// radius, Mbol, ages and flag as the Python package's estimate gives them,
// made for the samples of the sample loop a batch at a time, in the
// columns and the order the user named.
#pragma once

#include "base/settings.hpp"
#include "catalogue/estimate.hpp"
#include "catalogue/lifetimes.hpp"
#include "catalogue/spectro.hpp"
#include "catalogue/stars.hpp"
#include "model/extinction.hpp"
#include "samples/loop.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace albimass {

/// Every result column of a run whose classes are chosen by `how`, in the
/// order Python's estimate gives them (what "all" names): the nine
/// quantities, with both classes each one's DA and DB values and the two
/// half-differences, then the flag.
std::vector<std::string> quantitynames(choice how);

/// What a run's result columns are made with, once a plan. The catalogue
/// loops read the classes as `grids`; the ages are made when a column
/// needs them (an age or the flag, whose bit 16 says there is none).
struct quantityrun {
  model grids;                           // the run's classes, with their six quantities
  choice how = choice::byprob;           // --no-prob: both classes combined
  std::vector<size_t> columns;           // of quantitynames(how), in the order named
  std::shared_ptr<const lifetimeset> set;  // with the ages; `ages` points into it
  agesettings ages;
  bool withages = false;
  const extinctionslice* dust = nullptr;  // with an E(B-V) column
  std::optional<nodemarks> marks;        // of the DA and the DB nodes, with the flag
  std::array<double, 2> heliumtop{};     // DA, DB: below it the family's cores are helium
  /// Spectroscopic input (--teff, --logg): the tracks of the one class
  /// (`how`, DA or DB), and each sample's BP-RP and G are its Teff and log g.
  std::shared_ptr<const coolingtracks> tracks;
  bool gyr = false;                      // ages in Gyr
  bool nulls = false;                    // no value as an empty field, not 0.0
  bool keeprows = false;                 // a last column of why a line has no results
  std::string separator = ";";
  std::string decimal = ".";
};

/// The columns' record of a run of `rules` on the classes `DA` and `DB`
/// (opened with their six quantities), with the lifetimes found in the
/// classes' own data folder or else in `shipped` (the program's). Throws
/// std::invalid_argument with the reason for a name that is not a column,
/// an unknown IFMR or age unit, an [Fe/H] outside the tables; what loading
/// the lifetimes throws otherwise.
quantityrun makequantities(const settings& rules, const dataclass& DA, const dataclass& DB,
                           int n, const extinctionslice* dust,
                           const std::filesystem::path& shipped);

/// The header names of the columns: ";name" each, with the run's separator.
std::string quantityheader(const quantityrun& run);

/// Appends each sample's line: its text, then its columns' values, with
/// the run's separator and decimal mark. Returns how many have a mass.
long long writequantities(const quantityrun& run, const std::vector<sample>& batch, std::string& out);

}  // namespace albimass
