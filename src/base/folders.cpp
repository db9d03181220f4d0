// The places of a run's files. A build tree is the developer's own and keeps
// everything beside the program, as it always has. An installed tree
// (PREFIX/share/albimass) belongs to root and may be shared by many users,
// so nothing is written there: each user's grids are a cache that can be
// rebuilt at any time ($XDG_CACHE_HOME), and the web tool's last upload,
// results and logs are state worth keeping between runs ($XDG_STATE_HOME).
//
// No other account may control a folder the program writes into or reads
// its grids from: one that could rename, replace or link what lies in it
// could plant grids or point a log at the user's shell start-up file. So
// every level from the XDG base down must be the user's (or root's) and
// writable by nobody else, and the levels made here are 0700 whatever the
// umask.
#include "base/folders.hpp"

#include "base/version.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
  place.base = base;
  return place;
}

namespace {

/// Whether the group `gid` is the user's private group: the user's own
/// primary group, named as the user, with no other member named.
bool privategroup(gid_t gid) {
  const passwd* user = ::getpwuid(::geteuid());
  const group* entry = ::getgrgid(gid);
  if (!user || !entry || gid != user->pw_gid || !entry->gr_name || !user->pw_name ||
      std::string(entry->gr_name) != user->pw_name)
    return false;
  for (char** member = entry->gr_mem; member && *member; ++member)
    if (std::string(*member) != user->pw_name) return false;
  return true;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

/// The levels of `folder` from `base` down, `base` first; only `folder`
/// when `base` is not one of its parents.
std::vector<fs::path> levels(const fs::path& base, const fs::path& folder) {
  std::vector<fs::path> out;
  fs::path at = folder.lexically_normal();
  fs::path top = base.lexically_normal();
  if (!top.empty() && top.filename().empty()) top = top.parent_path();
  if (!at.empty() && at.filename().empty()) at = at.parent_path();
  for (fs::path level = at;; level = level.parent_path()) {
    out.push_back(level);
    if (level == top) break;
    if (level.empty() || level == level.parent_path()) return {at};
  }
  return {out.rbegin(), out.rend()};
}

}  // namespace

foreignerror::foreignerror(const fs::path& folder_, const std::string& why)
    : std::runtime_error("refusing the folder " + folder_.string() + ": " + why +
                         ", so another account may control it"),
      folder(folder_) {}

std::string foreignfolder(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return "";
  if (!S_ISDIR(info.st_mode)) return "not a folder";
  if (info.st_uid != ::geteuid() && info.st_uid != 0)
    return "owned by uid " + std::to_string(info.st_uid) + ", not by this user (uid " +
           std::to_string(::geteuid()) + ")";
  if (info.st_mode & S_IWOTH) return "writable by others (mode " + octal(info.st_mode) + ")";
  if ((info.st_mode & S_IWGRP) && !privategroup(info.st_gid))
    return "writable by the group " + std::to_string(info.st_gid) + " (mode " +
           octal(info.st_mode) + ")";
  return "";
}

void makemissing(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty() && !fs::exists(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    // mkdir takes the umask's bits away only: 0700 stays 0700 unless the
    // umask removes the user's own, which chmod gives back.
    if (::mkdir(level->c_str(), 0700) == 0) ::chmod(level->c_str(), 0700);
    else if (errno != EEXIST)
      throw fs::filesystem_error("cannot create the folder", *level,
                                 std::error_code(errno, std::generic_category()));
  }
}

namespace {

/// Refuses the first level of `folder` from `base` down, of those that
/// exist, that another account may control.
void checklevels(const fs::path& base, const fs::path& folder) {
  for (const fs::path& level : levels(base, folder))
    if (std::string why = foreignfolder(level); !why.empty() && why != "not a folder")
      throw foreignerror(level, why);
}

}  // namespace

void makeownfolder(const fs::path& base, const fs::path& folder) {
  // Missing folders above the base are made as the user's too, unchecked.
  if (!base.parent_path().empty()) makemissing(base.parent_path());
  for (const fs::path& level : levels(base, folder)) {
    if (::mkdir(level.c_str(), 0700) == 0) {
      ::chmod(level.c_str(), 0700);  // as in makemissing
    } else if (errno != EEXIST) {
      throw fs::filesystem_error("cannot create the folder", level,
                                 std::error_code(errno, std::generic_category()));
    }
    struct stat info {};
    if (::stat(level.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      throw fs::filesystem_error("cannot create the folder", level,
                                 std::make_error_code(std::errc::not_a_directory));
    if (std::string why = foreignfolder(level); !why.empty()) throw foreignerror(level, why);
  }
}

void makefolders(const runfolders& place) {
  if (place.own) {
    // Nothing is made while any level of any of them is refused.
    checklevels(place.base.cache, place.grids);
    for (const fs::path& folder : {place.exchange, place.pages, place.logs})
      checklevels(place.base.state, folder);
    makeownfolder(place.base.cache, place.grids);
    for (const fs::path& folder : {place.exchange, place.pages, place.logs})
      makeownfolder(place.base.state, folder);
    return;
  }
  for (const fs::path& folder : {place.grids, place.exchange, place.pages, place.logs})
    if (std::string why = foreignfolder(folder); !why.empty() && why != "not a folder")
      throw foreignerror(folder, why);
}

}  // namespace albimass
