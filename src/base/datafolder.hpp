// A data folder shared by processes: the lock that whoever builds, loads or
// cleans its grids holds, and the clean-up of what stopped writers left.
#pragma once

#include "base/files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace albimass {

/// The lock file of a data folder.
inline constexpr const char* lockname = "albimass.lock";

/// The lock of a data folder, held while the record lives: an exclusive
/// flock on `lockname` in the folder. A process that builds, loads or
/// cleans the folder's grids holds it, so a second builder waits for the
/// first, and a reader never loads a grid that another is replacing.
struct folderlock {
  filehandle file;  // none when the folder takes no lock file (read-only)
};

/// Waits for the lock of `folder` and takes it. A folder in which the lock
/// file can be neither created nor opened (a read-only folder, where no
/// process of this user builds) gives a record that holds nothing. Throws
/// std::system_error naming the lock file for any other failure.
folderlock lockfolder(const std::filesystem::path& folder);

/// The writer's process id in a marked temporary name
/// (".<name>.albimass.<pid>.XXXXXX", whatever the name), or no value.
std::optional<long> markedwriter(const std::string& name);

/// Whether a process with the id `pid` runs (of any user).
bool processalive(long pid);

/// Removes from `folder` the temporary files that this program's writers
/// left when they were stopped: regular files with a marked name whose
/// writer no longer runs, unchanged for a minute. Nothing else is touched: not a name without the
/// marker (a user's ".input.csv.backup", "DA.grid.tmp"), not a file of a
/// running writer however old. Call it holding the folder's lock. Returns
/// the names removed; failures to remove are skipped.
std::vector<std::string> removeorphans(const std::filesystem::path& folder);

}  // namespace albimass
