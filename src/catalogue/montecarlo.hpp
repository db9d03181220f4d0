// Monte Carlo uncertainties of a catalogue from the photometric and
// parallax errors, with numbers that depend only on the seed.
#pragma once

#include "catalogue/columns.hpp"
#include "catalogue/estimate.hpp"

#include <array>
#include <cstdint>

namespace albimass {

struct starsettings;  // stars.hpp
struct watch;         // parallel.hpp

/// Inputs of samplestars: apparent G and parallax (mas) with their errors.
struct photometry {
  column bprp, g, parallax, prob;
  column bprperr, gerr, parallaxerr;
  const uint64_t* keys = nullptr;  // the star numbers of the draws; null: 0, 1, 2, ...
};

/// What samplestars does beyond the lookup (stars.hpp): with
/// `settings->dust` each draw dereddened by E(B-V) drawn from `ebv` and
/// `ebverr` (a star of negative or NaN `ebv` has no value in any draw); with `settings->ages` its progenitor, [Fe/H] drawn from `feh`
/// and `feherr` when the ages follow the metallicity of each star.
struct drawsbeyond {
  const starsettings* settings = nullptr;
  column ebv, ebverr, feh, feherr;
};

/// Output columns of samplestars: per quantity its median, 16th and 84th
/// percentile over the draws with a value of it; `valued` the fraction of
/// draws with a mass. Null columns are not written; extras are skipped when
/// `median[2]` is null.
///
/// The ages (initial mass, lifetime, total age) rank a draw below the
/// relation's lowest final mass as beyond every age (drawvalues): its
/// progenitor would be older than any the relation gives. A percentile that
/// falls among those draws is a limit: p84 of lifetime and total age the
/// oldest draw with a progenitor (a lower limit), p16 of the initial mass
/// the lightest (an upper limit), with flagagelimit. Draws without a
/// progenitor for another reason (above the relation, where it is flat,
/// lifetimes that do not reach) are left out. The three ages are NaN, with
/// flagnoprogenitor, when the median falls among the draws below the
/// relation or fewer than half of the draws with a mass are ranked.
/// `flag` is flagsof() of the medians, with flagsomeprogenitors when some
/// draws with a mass, but not all, have no progenitor, and flagagelimit.
struct sampleout {
  std::array<double*, 9> median{};  // the six, then initial mass, lifetime, total age
  std::array<double*, 9> low{};
  std::array<double*, 9> high{};
  double* valued = nullptr;
  double* agevalued = nullptr;  // the fraction of draws with a mass that have a total age
  uint16_t* flag = nullptr;
  std::array<double*, 9> draws{};  // count x draws values, NaN where a draw has none
  size_t heldraws = 0;  // the most draws of a star held at once; 0: drawbound()
};

/// The most draws per star whose values samplestars holds for `quantities`
/// quantities, with as many for their selection, in at most 1 GiB; more
/// are drawn again for each pass of a selection that holds few of them.
size_t drawbound(size_t quantities);

/// Throws std::invalid_argument ("draws must be at most 2147483647") for
/// more draws per star than samplestars counts.
void checkdraws(long long draws, size_t quantities);

/// Monte Carlo over `draws` draws per star: independent Gaussian BP-RP, G
/// and parallax, absolute G from them, then the lookup of estimatestars;
/// with `beyond` each draw is also dereddened with its own
/// E(B-V) and given its progenitor (drawn [Fe/H] and IFMR scatter).
/// The numbers depend only on (seed, star number, draw), never on the
/// thread count or the machine's standard library, nor on how many draws
/// are held at once. Memory stays within 1 GiB whatever the count of stars,
/// draws and threads (fewer threads run when the draws of a star are many);
/// std::bad_alloc when even that cannot be had. `watched` (parallel.hpp):
/// followed by the stars done, and stopped within a block of draws.
void samplestars(const model& m, size_t count, const photometry& in, choice how, int draws,
                 uint64_t seed, const sampleout& out, unsigned threads,
                 const drawsbeyond* beyond = nullptr, watch* watched = nullptr);

/// The standard normal deviate of draw `draw` of variable `variable` (0
/// BP-RP, 1 G, 2 parallax, 3 E(B-V), 4 [Fe/H], 5 IFMR scatter) of star `star`: a splitmix64 hash of the four
/// numbers, as a uniform in (0, 1), through Wichura's AS241 inverse normal.
double gaussian(uint64_t seed, uint64_t star, uint64_t draw, unsigned variable);

/// The age rule of a star's percentiles `found` (quantities 6 to 8 of the
/// nine, as samplestars orders them) over `valued` draws with a mass, of
/// which `agedraws` have a total age or lie below the relation and
/// `progenitors` have a progenitor, the lightest initial mass and the
/// oldest lifetime and total age of those: no ages when fewer than half are
/// ranked or the median lies below the relation, a percentile there the
/// nearest draw with a progenitor (flagagelimit for p84), and
/// flagsomeprogenitors. Returns the bits.
uint16_t agelimits(std::array<double, 3>* found, size_t valued, size_t agedraws,
                   size_t progenitors, double lightest, const double oldest[2]);

/// Wichura's AS241 inverse of the standard normal distribution, 0 < p < 1.
double inversenormal(double p);

}  // namespace albimass
