// Model families: named sets of published cooling tracks, their curves in
// the Gaia diagram through the Montreal atmospheres, and composites of
// families by mass.
#pragma once

#include "families/atmosphere.hpp"
#include "families/photometry.hpp"
#include "families/tracks.hpp"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace albimass {

/// The tracks of one class of a family: files of `folder` (below the models
/// folder) whose names match `pattern` (an ECMAScript regular expression).
struct trackset {
  std::string folder;
  std::string pattern;
  tracklayout layout = tracklayout::montreal;
};

/// A family as offered to the user.
struct family {
  std::string name;
  std::string reference;  // the paper to cite for the tracks
  std::string core;
  std::string hlayer;
  std::vector<trackset> da;  // tracks with H atmospheres, through Table_DA
  std::vector<trackset> db;  // H-deficient tracks, through Table_DB
};

/// Every family, the default (bedard2020) first.
const std::vector<family>& families();

/// The family of a name; throws std::invalid_argument naming the known ones.
const family& findfamily(const std::string& name);

/// One part of a composite: a family and the lightest mass it gives (NaN:
/// from the family's own lightest track).
struct part {
  std::string family;
  double from = 0.0;
};

/// Parses "FAMILY[+FAMILY[@MASS]]...": each later family gives the tracks
/// from MASS (or from its own lightest track) on, an earlier one those below.
/// "bedard2020+camisassa2019_one@1.05". Throws std::invalid_argument.
std::vector<part> parsecomposite(const std::string& choice);

/// The mass (M☉) below which the curves of a class of the composite
/// `choice` come from helium-core tracks, counted from its lightest part: 0
/// when its lightest part's tracks have another core; the part's own bound
/// ("He (< 0.46)") or the next part's @MASS where one is given, else 0.45
/// for a part of helium cores alone below a part without @MASS, and 10 for a
/// composite of helium cores throughout. A class its lightest part does not
/// have comes from bedard2020 (C/O): 0. Throws std::invalid_argument as
/// parsecomposite does.
double heliumcoretop(const std::string& choice, bool hydrogen);

/// The track files of a class of a composite, in mass order, the parts'
/// mass ranges applied. A class no part has comes from bedard2020.
std::vector<track> selecttracks(const std::vector<part>& parts, bool hydrogen,
                                const std::filesystem::path& models);

/// A curve made from a track, and what was left out of it.
struct trackcurve {
  double mass = 0.0;
  std::vector<modelpoint> points;  // hottest first
  size_t outside = 0;              // branch models the atmosphere table does not cover
};

/// The curve of a track: its cooling branch, less the models outside the
/// table (Teff beyond its ends, log g beyond its range by more than
/// loggmargin), resampled to `points` Teff evenly spaced in log Teff between
/// the hottest and coolest models left, log g, Mbol, age and radius by a
/// monotone cubic in log Teff, G, BP, RP = Mbol - BC.
trackcurve curveoftrack(const track& t, const atmosphere& atm, passband band, int points);

/// The same quantities at given Teff (K) on the cooling branch, for checks
/// against published photometry at its own nodes.
std::vector<modelpoint> trackat(const track& t, const atmosphere& atm, passband band,
                                const std::vector<double>& teffs);

/// A family as families() lists it, with what its tracks give in a models
/// folder: masses "0.2-1.3 (23)" per class and the Teff range of its curves.
/// A class taken from bedard2020 reads "from bedard2020"; a family whose
/// tracks are not in the folder has available false and no ranges.
struct familysummary {
  const family* f = nullptr;
  bool available = false;
  std::string damasses, dbmasses;
  double teffmin = 0.0, teffmax = 0.0;
};

/// The summaries of every family, from the tracks in `models`.
std::vector<familysummary> summarise(const std::filesystem::path& models);

/// The atmosphere of a class below a models folder: Table_DA or Table_DB
/// with the top row from Table_Mass_1.3 (addtoprow), in atmospheres/ (the
/// shipped layout) or montreal_2021/original/ (the published pack).
atmosphere readclassatmosphere(const std::filesystem::path& models, bool hydrogen);

/// The papers of the Montreal synthetic photometry, cited with every family.
extern const char* const atmospherereferences;

/// The version of the curves that tracks make and of the grids built from
/// them: raised whenever the making changes either, so that an installation
/// an earlier albimass made into a cache is not taken for today's (3: the
/// grids between close curves).
constexpr int curvesversion = 3;

/// The folder of a family's installation in a cache (the Python package's,
/// the web tool's): "<choice>-<passbands>-v<curvesversion>", for example
/// "bedard2020-edr3-v3". Throws std::invalid_argument as parsecomposite
/// for a choice that is not one.
std::string cachedfamilyname(const std::string& choice, passband band);

/// The record written beside the curves of a family: lines "family CHOICE",
/// "passbands edr3|dr2", one "reference ..." a paper of the tracks (a class
/// taken from bedard2020 adds its paper) and one "atmospheres ...".
std::string familyrecord(const std::string& choice, passband band);

/// The file name of a curve of any mass: its digits without the point, to
/// at most five decimals: 0.65 -> "065DA.dat", 1.0 -> "10DA.dat",
/// 0.5249 -> "05249DA.dat". Reads back through curvemass.
std::string familycurvename(double mass, const std::string& cls);

/// Writes the curves of the composite `choice` into `out`: out/DA/*.dat and
/// out/DB/*.dat (in place of the curve files they held; other files stay)
/// and out/family.txt, from the tracks and atmospheres of `models`, with
/// `points` points a curve. The new set is made whole beside the old one
/// (in a marked folder, see removeorphans) and then put in its place, so a
/// broken track, a full disk or a stop leaves `out` as it was. Files are
/// 0644 and new folders 0700 whatever the umask. The models a table leaves
/// out are said on `log`.
/// Throws std::invalid_argument for an unknown family, std::runtime_error
/// naming the track or file that fails.
void writefamily(const std::string& choice, passband band, const std::filesystem::path& models,
                 const std::filesystem::path& out, int points, std::ostream& log);

/// Puts a new set of curve files into `out` whole or not at all: `files`
/// (names below `out` such as "DA/06DA.dat", with their text) are written
/// into a marked folder beside the old set (see removeorphans), each class
/// folder of `classes` gets them in place of the curve files it held (other
/// files stay), and then the folders are swapped in, with `record`, when
/// given, as out/family.txt. A full disk or a stop leaves `out` as it was.
/// Files are 0644 and new folders 0700 whatever the umask. Throws
/// std::system_error naming the file that fails.
void writecurveset(const std::filesystem::path& out, const std::vector<std::string>& classes,
                   const std::vector<std::pair<std::string, std::string>>& files,
                   const std::optional<std::string>& record = std::nullopt);

}  // namespace albimass
