// Initial-final mass relations: the published relations as pieces of
// straight lines, and their inverse, the progenitor's initial mass of a
// white dwarf of a given mass.
#pragma once

#include <string>
#include <vector>

namespace albimass {

/// One straight piece of a relation: M_final = a M_initial + b for
/// M_initial from `low` to `high` (M☉).
struct ifmrpiece {
  double low = 0.0;
  double high = 0.0;
  double a = 0.0;
  double b = 0.0;
};

/// A relation over the initial masses its pieces cover, in order of
/// initial mass. `scatter` is the published scatter of the final mass
/// about the relation (M☉), 0 when none is published.
struct ifmr {
  std::string name;
  std::string reference;
  std::vector<ifmrpiece> pieces;
  double scatter = 0.0;
};

/// Every relation, the default (Cummings et al. 2018, MIST) first.
const std::vector<ifmr>& ifmrs();

/// The relation named `name`; null when there is none of that name.
const ifmr* findifmr(const std::string& name);

/// The initial mass of a white dwarf of final mass `mf` under `relation`:
/// NaN where no piece reaches `mf` (below the smallest or above the
/// largest final mass of the relation), where the relation is flat there,
/// and where it gives several initial masses. Two solutions on neighbouring
/// rising pieces are one: the published pieces of some relations meet with
/// a small step, and the lower solution is taken.
double initialmass(const ifmr& relation, double mf);

/// Where a final mass lies against the final masses a relation makes.
enum class ifmrreach { within, below, above };

/// below: lighter than the lightest final mass of the relation's pieces
/// (its progenitor would live longer than any the relation gives); above:
/// heavier than the heaviest; NaN is within.
ifmrreach reachof(const ifmr& relation, double mf);

/// M_final at `mi`, NaN outside the pieces (the lower piece at a break).
double finalmass(const ifmr& relation, double mi);

}  // namespace albimass
