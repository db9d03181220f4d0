// Stars beyond the plain lookup: dereddened with coefficients at their own
// Teff and log g, given the progenitor's initial mass and lifetime and so a
// total age, with both classes side by side, and flagged.
#pragma once

#include <array>
#include <cstdint>

#include "catalogue/estimate.hpp"
#include "catalogue/flags.hpp"
#include "model/extinction.hpp"
#include "model/marks.hpp"
#include "catalogue/ifmr.hpp"
#include "catalogue/lifetimes.hpp"
#include "catalogue/parallel.hpp"

namespace albimass {

/// How progenitors are found: the relation, the lifetimes and, for one
/// metallicity for all stars, the lifetime curve at it; with `perstar`
/// the [Fe/H] of each star is read from a column and the set's tables are
/// interpolated per star. `scatter` is the IFMR scatter drawn by the
/// Monte Carlo (M☉, 0: none).
struct agesettings {
  const ifmr* relation = nullptr;
  const lifetimeset* set = nullptr;
  lifetimecurve curve;
  bool perstar = false;
  double scatter = 0.0;
};

/// The node marks of both classes of a model (placemarks).
struct nodemarks {
  classmarks da, db;
};

/// The node marks of both classes of an open model, from its curve files
/// and grids.
nodemarks marksof(const model& m);

/// Everything beyond the lookup; a null part is not done. `heliumtop`
/// (DA, DB): the mass below which the class's curves are of helium cores
/// (heliumcoretop), 0 for curves of other cores throughout. With `marks`,
/// the flags of estimatefull carry the marks of the cell each star with a
/// mass was looked up in (dereddened or not), in its class or both.
struct starsettings {
  const extinctionslice* dust = nullptr;
  const agesettings* ages = nullptr;
  std::array<double, 2> heliumtop{};
  const nodemarks* marks = nullptr;
};

/// The flag of a star's values (flags.hpp), but for the marks of its grid
/// cell (edge, ambiguous) and the Monte Carlo's own bits: no class, a
/// negative E(B-V) (with dust), no mass; then with `ages` no progenitor
/// (and above the relation) and a total age beyond the Universe's; a likely
/// helium core; a helium atmosphere too cool for lines (class DB, by force
/// or by probability).
uint16_t flagsof(choice how, double prob, double ebv, double mass, double teff, double total,
                 bool ages, const starsettings& settings);

/// The position (bprp, gabs) of a star of class `c` dereddened by `ebv`:
/// look the star up, take the coefficients at its Teff and log g, take
/// the reddening off the observed position, and look up again, until Teff
/// changes by less than 0.1 % or after eight steps. A star outside the
/// curves starts from the coefficients at 10000 K and log g 8. E(B-V) 0
/// gives the position itself; NaN gives NaN.
std::pair<double, double> dereddened(const classgrids& c, int n, const extinctionslice& dust,
                                     double bprp, double gabs, double ebv);

/// The progenitor of a white dwarf of mass `mass` (M☉): initial mass and
/// log10 of its lifetime (yr), NaN where there is none; `feh` is read only
/// with `perstar`.
std::pair<double, double> progenitorof(const agesettings& ages, double mass, double feh);

/// Output of estimatefull: the nine quantities (the six of estimateout,
/// then initial mass, lifetime and total age), each `count` long; with
/// choice::both also the DA and the DB values apart (`da`, `db`) and the
/// half-differences. A null column is not written; the extras (and so the
/// ages) are computed when `quantity[2]` is given.
struct fullout {
  std::array<double*, 9> quantity{};
  std::array<double*, 9> da{};
  std::array<double*, 9> db{};
  double* masserr = nullptr;
  double* tefferr = nullptr;
  uint16_t* flag = nullptr;
  /// With dust, where each star was looked up: BP-RP and G dereddened
  /// (NaN for a star of no class or a NaN E(B-V)); `at[0]` in its class or
  /// with choice::both in DA, `at[1]` in DB with choice::both.
  std::array<std::array<double*, 2>, 2> at{};
};

/// estimatestars with dereddening (`settings.dust`, E(B-V) per star in
/// `ebv`; a negative or NaN one gives no values), progenitors
/// (`settings.ages`, [Fe/H] in `feh`) and flags (flagsof). Without dust and
/// ages the values are those of estimatestars bit for bit. `watched`
/// (parallel.hpp): followed and stopped by the caller.
void estimatefull(const model& m, size_t count, column bprp, column gabs, column prob,
                  column ebv, column feh, choice how, const starsettings& settings,
                  const fullout& out, unsigned threads, watch* watched = nullptr);

/// What the dereddening of one star's previous draw in a class left: its
/// inputs and position, and the Teff and log g there. The draws of a star
/// lie close together, so a draw starts from the previous one's Teff and
/// log g rather than from its own observed position; a draw with the
/// previous one's inputs takes its position as it is (zero errors give the
/// point estimate exactly).
struct drawwarm {
  bool valid = false;
  double bprp = 0.0, gabs = 0.0, ebv = 0.0;
  dereddening last;
};

/// The ages of one Monte Carlo draw of mass `mass` (moved by the IFMR
/// scatter times `scatterdeviate`) and cooling age `cooling`: initial mass,
/// lifetime and total age; -inf, +inf and +inf below the relation's lowest
/// final mass (drawvalues), NaN without a progenitor for another reason.
std::array<double, 3> drawages(const agesettings& ages, double mass, double cooling,
                               double feh, double scatterdeviate);

/// The nine values of one Monte Carlo draw: position, E(B-V), [Fe/H] and
/// the IFMR scatter deviate already drawn. A draw with a mass below the
/// relation's lowest final mass has initial mass -inf and lifetime and
/// total age +inf (its progenitor would live longer than any the relation
/// gives); one without a progenitor for another reason NaN. `warm` (DA, DB) carries the
/// dereddening from draw to draw of one star.
std::array<double, 9> drawvalues(const model& m, choice how, double prob, double bprp,
                                 double gabs, double ebv, double feh, double scatterdeviate,
                                 const starsettings& settings, bool extras,
                                 std::array<drawwarm, 2>* warm = nullptr);

}  // namespace albimass
