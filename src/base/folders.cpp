// The places of a run's files. A build tree is the developer's own and keeps
// everything beside the program, as it always has. An installed tree
// (PREFIX/share/albimass) belongs to root and may be shared by many users,
// so nothing is written there: each user's grids are a cache that can be
// rebuilt at any time ($XDG_CACHE_HOME), and the web tool's last upload,
// results and logs are state worth keeping between runs ($XDG_STATE_HOME).
#include "base/folders.hpp"

#include "base/version.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace albimass {

namespace fs = std::filesystem;

namespace {

fs::path homefolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

/// $name when it holds an absolute path, else `fallback` below the home folder.
fs::path basefolder(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value && *value == '/') return value;
  return homefolder() / fallback;
}

/// The name of an installed tree's grid cache below cache/albimass: the
/// version, and the first 12 hex digits of the fingerprint of its curves
/// (data/curves.sha256, written by the build and installed with the data)
/// when the tree has one, so that a tree reinstalled with other curves
/// under the same version never meets the grids of the old ones.
std::string cachename(const fs::path& top) {
  std::string name(albimassversion);
  std::ifstream in(top / "data" / "curves.sha256");
  std::string fingerprint;
  if (in >> fingerprint && fingerprint.size() >= 12 &&
      fingerprint.find_first_not_of("0123456789abcdef") == std::string::npos)
    name += "-" + fingerprint.substr(0, 12);
  return name;
}

}  // namespace

basefolders userbasefolders() {
  return {basefolder("XDG_CACHE_HOME", ".cache"), basefolder("XDG_STATE_HOME", ".local/state")};
}

bool isinstalled(const fs::path& top) {
  std::error_code ec;
  return fs::is_regular_file(top / installedmark, ec);
}

runfolders placefolders(const fs::path& top, const std::optional<fs::path>& data,
                        const basefolders& base) {
  runfolders place;
  if (!isinstalled(top)) {
    place.grids = data ? *data : top / "data";
    place.exchange = place.grids;
    place.pages = top / "data";
    place.logs = top / "log";
    return place;
  }
  if (data) {
    place.grids = place.exchange = place.pages = *data;
    place.logs = *data / "log";
    return place;
  }
  // One name for one folder, however it was reached (symbolic links, "..").
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(fs::absolute(top), ec);
  if (ec) absolute = fs::absolute(top).lexically_normal();
  if (absolute.filename().empty()) absolute = absolute.parent_path();
  place.grids = base.cache / "albimass" / cachename(absolute) / absolute.relative_path();
  place.exchange = place.pages = base.state / "albimass";
  place.logs = place.exchange / "log";
  place.own = true;
  return place;
}

void makefolders(const runfolders& place) {
  if (!place.own) return;
  for (const fs::path& folder : {place.grids, place.exchange, place.pages, place.logs}) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) continue;
    // Each missing level is made as the user's alone.
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty() && !fs::exists(at, ec); at = at.parent_path()) {
      missing.push_back(at);
      if (at == at.parent_path()) break;
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
      if (::mkdir(level->c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("cannot create the folder", *level,
                                   std::error_code(errno, std::generic_category()));
    }
    if (!fs::is_directory(folder, ec))
      throw fs::filesystem_error("cannot create the folder", folder,
                                 std::make_error_code(std::errc::not_a_directory));
  }
}

}  // namespace albimass
