// The options of a run, as the command line and the web tool's form give
// them: one table of rows, each an option with its help and the setter
// that writes it into the settings.
#pragma once

#include "base/options.hpp"
#include "base/settings.hpp"

#include <vector>

namespace albimass {

/// The option table, in help order (the help option is added by the parser).
/// Each row carries its setter and, for whole numbers, its range.
const std::vector<optionspec>& optiontable();

/// The --gaia preset: the column names of the Gaia archive (bp_rp,
/// phot_g_mean_mag, parallax), a comma separator and a header line, each
/// unless the command line gives it; the probability column stays --prob's.
void gaiapreset(settings& s, const parsedline& line);

}  // namespace albimass
