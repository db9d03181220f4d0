// Where a run of an installation writes: its grids, the web tool's exchange
// files and pages, and the web server's logs. One rule for the program and
// the Python package.
#pragma once

#include <filesystem>
#include <optional>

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

/// Creates the folders of `place` when they are the user's own, readable by
/// the user alone (0700, as the XDG base directory rules ask). Throws
/// std::filesystem::filesystem_error naming the folder that cannot be made.
void makefolders(const runfolders& place);

}  // namespace albimass
