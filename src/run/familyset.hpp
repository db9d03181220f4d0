// The model families a run may choose by name beside the installation's
// own: those whose tracks the installation holds, each made and opened at
// the first run that chose it and kept for the life of the set. Every front
// end that offers a family holds one set.
#pragma once

#include "base/log.hpp"
#include "base/settings.hpp"
#include "model/installation.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace albimass {

/// The families of one installation and those opened so far.
struct familyset {
  std::filesystem::path top;    // the installation
  std::filesystem::path grids;  // the grids folder: the curves go to its families/
  int grid = 200;               // nodes per side
  double waitlock = 600.0;      // seconds to wait for a family folder's lock
  std::string own;              // the installation's own family; "" when it names none
  std::vector<std::string> names;  // every family its tracks make
  bool composites = false;  // composites of the names are families too ("A+B@1.1")
  bool force = false;       // a family's grids rebuilt at its first open (-f)
  bool debug = false;       // with debug lines in their debug and trace files
  // The installations opened, by name (and " extras" when opened with the
  // six quantities per node); guarded by `lock`, held while one is made.
  std::map<std::string, std::unique_ptr<const installation>> opened;
  std::mutex lock;

  /// The families of the installation in `top` for runs of `run`: those of
  /// its models folder (none without one, or when it cannot be read, which
  /// is logged to `log`: the shipped curves still serve).
  familyset(const settings& run, const std::filesystem::path& top, const logstream& log);
  familyset(const familyset&) = delete;
  familyset& operator=(const familyset&) = delete;
};

/// The family that the "family" line of the data folder's "family.txt"
/// below `top` names (curvesfamily); "" when there is none.
std::string shippedfamily(const std::filesystem::path& top);

/// The installation of the family `name`, with the extra quantities when
/// `extras`; nullptr for the installation's own (`name` empty or its own).
/// A name is only ever compared with the known names (with `composites`,
/// part by part): the folder and the curves come from the known names,
/// never from any other text. The curves
/// are made, as `albimass-models tracks` makes them, into
/// "families/NAME-PASSBANDS" of the grids folder when missing (whole, in a
/// fresh folder moved into place, as the Python package does in its cache),
/// the grids built there, and the opened installation kept in `set`. Throws
/// std::invalid_argument for a name that is not a family, whatever making
/// or opening throws otherwise.
const installation* familyinstallation(familyset& set, const std::string& name, bool extras,
                                       const logstream& log);

}  // namespace albimass
