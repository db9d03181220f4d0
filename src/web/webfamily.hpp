// The model families of the web tool: the installation of the one an upload chose, made and opened at the
// first upload that chose it and kept for the server's life.
#pragma once

#include "web/webpages.hpp"

#include <filesystem>
#include <string>

namespace albimass {

/// The installation of the family `name`, with the extra quantities when
/// `extras`; nullptr for the shipped one (`name` empty or its own). The
/// curves are made into "families/NAME-PASSBANDS" of the grids folder when
/// missing (in a fresh folder moved into place whole, as the Python
/// package does in its cache), the grids built there, and the opened
/// installation kept in `app`. Throws std::invalid_argument for a name that
/// is not a family, whatever making or opening throws otherwise.
const installation* familyinstallation(webserver& app, const std::string& name, bool extras);

}  // namespace albimass
