// A data folder shared by processes: the lock that whoever builds, loads or
// cleans its grids holds, and the clean-up of what stopped writers left.
#pragma once

#include "base/files.hpp"
#include "base/log.hpp"

#include <sys/file.h>

#include <filesystem>
#include <functional>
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

/// How a lock is waited for.
struct lockrules {
  double wait = 600.0;              // seconds before giving up (--lock-wait)
  const logstream* log = nullptr;   // told of a long wait and of a folder without locks
  /// Also told of a long wait, with the line logged (the Python package warns).
  std::function<void(const std::string&)> waiting = {};
  /// The lock call, flock(2); a test gives one that fails as a file system
  /// without locks does.
  int (*lock)(int fd, int operation) = ::flock;
};

/// Takes the lock of `folder`, waiting for another holder: after a second
/// the wait is logged, "waiting for the data folder's lock, held by PID N"
/// (the holder writes its id into the lock file), and after `rules.wait`
/// seconds it gives up with std::runtime_error saying so. A folder in which
/// the lock file can be neither created nor opened (a read-only folder,
/// where no process of this user builds), or whose file system takes no
/// locks (ENOLCK, EOPNOTSUPP: NFS without its lock service), gives a record
/// that holds nothing; the latter is logged as a warning. The lock file is
/// never opened through a symbolic link. Throws std::system_error naming
/// the lock file for any other failure.
folderlock lockfolder(const std::filesystem::path& folder, const lockrules& rules = {});

/// The writer's process id in a marked temporary name
/// (".<name>.albimass.<pid>.XXXXXX", whatever the name), or no value.
std::optional<long> markedwriter(const std::string& name);

/// Whether a process with the id `pid` runs (of any user).
bool processalive(long pid);

/// Removes from `folder` what this program's writers left when they were
/// stopped: regular files and folders (a family being made) with a marked
/// name whose writer no longer runs, unchanged for a minute. Nothing else
/// is touched: not a name without the marker (a user's ".input.csv.backup",
/// "DA.grid.tmp"), not a file of a running writer however old, not a
/// symbolic link. Call it holding the folder's lock, or where only marked
/// makers write. Returns the names removed; failures to remove are skipped.
/// With `targets`, only the marked temporaries of those names (a table and
/// its side file in a folder of the user's).
std::vector<std::string> removeorphans(const std::filesystem::path& folder,
                                       const std::vector<std::string>& targets = {});

/// Makes the folder `folder` whole or not at all: `make` writes into a fresh
/// folder with a marked name beside it (0700), which is then renamed onto
/// `folder`, so that no reader sees half of it and two makers at once both
/// end with one good copy (a maker that comes second drops its own when
/// `done` holds for the one in place). The orphans of stopped makers beside
/// it are removed first. Whatever `make` throws is thrown, with the fresh
/// folder removed.
void makewhole(const std::filesystem::path& folder,
               const std::function<void(const std::filesystem::path& building)>& make,
               const std::function<bool(const std::filesystem::path& folder)>& done);

}  // namespace albimass
