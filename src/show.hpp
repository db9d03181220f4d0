// The colour-magnitude diagrams of DA and DB: grid nodes, model curves with
// their cut stretches, and the samples coloured by Teff.
#pragma once

#include <string>
#include <vector>

#include "util.hpp"

namespace albimass {

/// Draws both figures (DA, then DB) from the kept samples.
void showwindows(const std::vector<sample>& samples);

/// Shows the windows and returns when the user has closed them all. Logs
/// "diagram windows are not available in this build\n" without Qt.
void windowloop();

/// Switches the plotting layer to off-screen drawing (web mode).
void headless();

/// The self-standing interactive HTML page of the figure of `data`; its
/// script is loaded from "page/plotly.min.js".
std::string exportfigure(const dataclass& data);

/// "#rrggbb" for a Teff: dark blue for cool objects to yellow for hot ones,
/// black outside 0 < T <= 99999.
std::string tempcolor(double temp);

}  // namespace albimass
