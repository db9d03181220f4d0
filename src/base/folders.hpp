// Where a run of an installation writes: its grids, the web tool's exchange
// files and pages, and the web server's logs. One rule for the program and
// the Python package.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace albimass {

/// The file that `cmake --install` leaves in an installed top folder. A top
/// folder without it is a build tree (or a private copy) and is written into.
inline constexpr const char* installedmark = "installed";

/// The user's base folders, after freedesktop.org's XDG base directories.
struct basefolders {
  std::filesystem::path cache;  // $XDG_CACHE_HOME, else ~/.cache
  std::filesystem::path state;  // $XDG_STATE_HOME, else ~/.local/state
};

/// The base folders from the environment: XDG_CACHE_HOME and XDG_STATE_HOME
/// when they hold absolute paths (the XDG rules ignore relative ones),
/// else below the home folder ($HOME, or the password database's entry).
basefolders userbasefolders();

/// The folders a run writes into.
struct runfolders {
  std::filesystem::path grids;     // DA.grid, DB.grid, their extras, debug and trace files
  std::filesystem::path exchange;  // the web tool's input.csv and output.csv
  std::filesystem::path pages;     // the web tool's figure.html
  std::filesystem::path logs;      // the web server's access.log and error.log
  bool own = false;                // the user's XDG folders, made when missing
  basefolders base;                // their XDG base folders, when own
};

/// Whether `top` is an installed tree: it carries `installedmark`.
bool isinstalled(const std::filesystem::path& top);

/// The folders of a run of the installation in `top`, with the data folder
/// `data` when one was given (-d).
/// - A build tree keeps its own layout: grids and exchange files in `data`
///   (default top/data), the figure page in top/data, logs in top/log.
/// - An installed tree is never written into. With `data` everything goes
///   there (logs in data/log). Without it grids go to
///   cache/albimass/VERSION-CURVES/TOP (CURVES the first 12 hex digits of
///   top/data/curves.sha256, the fingerprint of its curves, left out when
///   the tree has none; TOP the absolute top folder), so that two
///   installations, versions or sets of curves never share grids; the
///   exchange files, the figure page and the logs go to state/albimass (logs
///   in its log/).
runfolders placefolders(const std::filesystem::path& top,
                        const std::optional<std::filesystem::path>& data,
                        const basefolders& base);

/// Why no other account may control `folder` as it stands: "" when it is
/// owned by the user (or root) and writable by nobody else (a group may
/// write only when it is the user's own private group); else what is wrong,
/// "owned by uid 1001", "writable by others (mode 0777)", "not a folder".
/// A folder that does not exist gives "".
std::string foreignfolder(const std::filesystem::path& folder);

/// Makes the missing levels of `folder`, each 0700 whatever the umask,
/// without other checks. Throws std::filesystem::filesystem_error naming
/// the level that cannot be made.
void makemissing(const std::filesystem::path& folder);

/// A folder that another account may control, refused.
/// what(): "refusing the folder PATH: WHY, so another account may control it".
struct foreignerror : std::runtime_error {
  std::filesystem::path folder;
  foreignerror(const std::filesystem::path& folder, const std::string& why);
};

/// Makes `folder` and the missing levels above it down from `base` (which
/// must be one of its parents, or itself), each readable by the user alone
/// (0700, whatever the umask), then checks every level from `base` down with
/// foreignfolder. Throws std::filesystem::filesystem_error naming the folder
/// that cannot be made, foreignerror naming one that another account may
/// control, and why.
void makeownfolder(const std::filesystem::path& base, const std::filesystem::path& folder);

/// Checks the folders of `place` (foreignfolder): for the user's own ones
/// every level from their XDG base down, creating what is missing
/// (makeownfolder); for a build tree or -d the folders themselves, where
/// they exist. Throws std::filesystem::filesystem_error as makeownfolder.
void makefolders(const runfolders& place);

}  // namespace albimass
