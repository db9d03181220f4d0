// The script of the figure page, kept apart from the exporter that embeds it.
#pragma once

#include <string_view>

namespace albimass {

/// The figure page's inline script: reads the "figuredata" block, draws the
/// layers on the "layers" canvas over plotly's plotting area of "figure",
/// shows hover texts in "tip", and the fallback text when plotly.js is
/// missing.
extern const std::string_view figurescript;

}  // namespace albimass
