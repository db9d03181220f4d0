// The words of the flag bits, as the Python package and the documentation
// give them.
#include "catalogue/flags.hpp"

namespace albimass {

// Pairs each flag bit with a short name and a sentence of explanation, in one constant table that
// is handed out by reference. The entries follow the enum's order, so entry k holds bit 1 << k: a
// flag of 20 is 4 + 16, entries 2 and 4, "edge" and "no_progenitor".
const std::array<flagmeaning, 12>& flagmeanings() {
  // The size is fixed at 12: a new bit needs it raised here and in the header, and an entry too
  // few would leave a last one with bit 0 and null pointers. Numbers inside the texts are typed by
  // hand, so they must follow their sources: 13.8 Gyr, 0.45 Msun and 12000 K repeat the header's
  // constants, and 1.2414 is the top of cummings2018_mist's last piece, 0.107 * 7.20 + 0.471.
  static const std::array<flagmeaning, 12> all{{
      {flagnoclass, "no_class", "no class: the DA probability is NaN or outside [0, 1]"},
      {flagoutside, "no_mass",
       "no mass: outside the curves (a hydrogen atmosphere cooler than the curves' reddest "
       "point, about 3800 K at 0.6 Msun, among them), a NaN input, or a refused one (bit 2048)"},
      {flagedge, "edge",
       "edge: within a grid cell of the ends of the curves where the star was looked up "
       "(dereddened; in sample its central place)"},
      {flagambiguous, "ambiguous", "ambiguous: two curves pass that place at different masses"},
      {flagnoprogenitor, "no_progenitor",
       "no progenitor: a mass, but the IFMR is flat, ambiguous or undefined there, "
       "or the lifetimes do not reach the initial mass or metallicity"},
      {flagolderthanuniverse, "older_than_universe",
       "total age beyond the age of the Universe (13.8 Gyr): it cannot be right; most "
       "often a mass just above the IFMR's lowest final mass, where the progenitor's "
       "lifetime grows without bound"},
      {flagsomeprogenitors, "some_progenitors",
       "sample: some draws with a mass, but not all, have no progenitor; those below the "
       "IFMR's lowest final mass count as older than any age in the age percentiles, the "
       "others are left out"},
      {flagagelimit, "age_limit",
       "sample: more than 16 % of the draws lie below the IFMR's lowest final mass, so "
       "ms_age_p84 and total_age_p84 are lower limits (the oldest draw with a progenitor) "
       "and initial_mass_p16 an upper limit"},
      {flagaboverelation, "above_ifmr",
       "above the IFMR: the mass exceeds the relation's highest final mass (1.2414 Msun for "
       "cummings2018_mist), so there is no total age, although such progenitors live under "
       "about 50 Myr; ifmr='elbadry2018' reaches 1.37 Msun"},
      {flagheliumcore, "helium_core",
       "likely helium core: below 0.45 Msun, where the curves' carbon-oxygen core does not "
       "apply (their cooling ages are 2-2.7 times too short); a composite with helium-core "
       "tracks below 0.45 Msun, family='althaus2009_he+bedard2020@0.45', is made for such stars"},
      {flagnolines, "no_helium_lines",
       "helium atmosphere below 12000 K, which shows no helium lines (DC): the class comes "
       "from photometry (or the given probability) alone"},
      {flagnegativeebv, "negative_ebv", "a negative E(B-V), which no line of sight has: no value"},
  }};
  // The table is static, built once on the first call, so the reference outlives the call and
  // concurrent callers can share it.
  return all;
}

}  // namespace albimass
