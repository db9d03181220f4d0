// Published white-dwarf cooling tracks: one reader for every file layout of
// the Montreal, La Plata, BaSTI and MESA groups, and the cooling branch of a
// track (hottest model first, Teff falling, age from the Teff maximum).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace albimass {

/// One model of a track, in the units the curves use.
struct trackrow {
  double teff = 0.0;    // K
  double logg = 0.0;    // cgs dex
  double mbol = 0.0;    // 4.75 - 2.5 log10(L / 3.826e33 erg/s), the Montreal scale
  double radius = 0.0;  // solar radii
  double age = 0.0;     // yr, as stored (a log is linearised; no zero point moved)
  double mass = 0.0;    // solar masses of this row (the file's mass when no column)
};

/// The file layouts. Each names the columns of Teff, log g, luminosity,
/// radius, age and mass, and how a file name gives the mass.
enum class tracklayout {
  montreal,    // bedard2020, fontaine2001: three-line records, R in cm, L in erg/s
  panei,       // panei2007: Teff, log g, log L, age [Gyr], ugriz
  ubvri,       // althaus2009_he: Teff, log g, log L, age [Gyr], 20 magnitudes
  renedo,      // renedo2010: 13 columns, age [Myr]
  lpcode26,    // althaus2015, althaus2017, camisassa2017, camisassa2019_one_full
  lpcode17,    // camisassa2019_one hrich/hdef
  lpgaia,      // camisassa2019_one gaia.dat
  colours,     // althaus2007_one: log L, log Teff, colours, log age [yr]
  lpcode22da,  // lpcode2022/DA tracks, Teff ascending
  lpcode22db,  // lpcode2022/DB tracks, Teff ascending
  basti,       // basti2010: log age [yr], M, log Teff, log L, ugriz
  lauffer,     // lauffer2018: log Teff, log L, log g, log R, M, ages [Gyr]
};

/// Whether a layout's stored age is a cooling age (kept) or counts from an
/// earlier point (ZAMS, end of mass transfer, an arbitrary start), so that
/// the cooling age is the stored age less that at the Teff maximum.
bool storescoolingage(tracklayout layout);

/// A track file as read: every data row in file order.
struct track {
  std::filesystem::path file;
  tracklayout layout = tracklayout::montreal;
  double mass = 0.0;  // of the sequence
  std::vector<trackrow> rows;
};

/// Reads a track file. A line is a data line when every field reads as a
/// number (the token -Infinity included); other lines are headers, in any
/// number. Throws std::runtime_error naming the file and line when a data
/// line has the wrong number of fields, a quantity is not finite or
/// positive where it must be, or the name gives no mass.
track readtrack(const std::filesystem::path& file, tracklayout layout);

/// The cooling branch: the rows of the sequence's own mass (leading models
/// of another mass dropped, as in two La Plata files), in cooling order
/// (files running from cool to hot are turned round), from the Teff maximum
/// on, keeping only rows cooler than every row before them. Where the
/// layout's age is not a cooling age, the age at the Teff maximum is taken
/// off. Throws std::runtime_error when fewer than two rows remain.
std::vector<trackrow> coolingbranch(const track& t);

}  // namespace albimass
