// Where a run writes: a build tree keeps everything beside the program, an
// installed tree writes nothing below its prefix (the user's XDG folders, or
// the -d folder), and the user's base folders follow the XDG rules.
#include "base/folders.hpp"

#include "base/version.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

using namespace albimass;
namespace fs = std::filesystem;

namespace {

/// Sets or unsets environment variables for the life of the object.
struct environment {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~environment() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
};

mode_t modeof(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(placefolders, buildandinstalledtrees) {
  testkit::tempdir dir;
  const fs::path build = dir.path / "build";
  const fs::path installed = dir.path / "usr" / "share" / "albimass";
  fs::create_directories(build / "data");
  fs::create_directories(installed / "data");
  testkit::writefile(installed / installedmark, "installed\n");
  const basefolders base{"/home/u/.cache", "/home/u/.local/state"};
  const fs::path cached = fs::path("/home/u/.cache/albimass") / std::string(albimassversion) /
                          installed.relative_path();
  const fs::path state = "/home/u/.local/state/albimass";
  struct expected {
    const char* what;
    fs::path top;
    std::optional<fs::path> data;
    fs::path grids, exchange, pages, logs;
    bool own;
  };
  const expected cases[] = {
      {"build tree", build, std::nullopt, build / "data", build / "data", build / "data",
       build / "log", false},
      // -d moves grids and exchange files; the page and the logs stay, as always
      {"build tree with -d", build, fs::path("/srv/d"), "/srv/d", "/srv/d", build / "data",
       build / "log", false},
      {"installed tree", installed, std::nullopt, cached, state, state, state / "log", true},
      {"installed tree with -d", installed, fs::path("/srv/d"), "/srv/d", "/srv/d", "/srv/d",
       "/srv/d/log", false},
  };
  for (const expected& c : cases) {
    SCOPED_TRACE(c.what);
    runfolders place = placefolders(c.top, c.data, base);
    EXPECT_EQ(place.grids, c.grids);
    EXPECT_EQ(place.exchange, c.exchange);
    EXPECT_EQ(place.pages, c.pages);
    EXPECT_EQ(place.logs, c.logs);
    EXPECT_EQ(place.own, c.own);
  }
  // Another installation, or the same one reached by another spelling of its
  // path, never shares (or misses) grids.
  EXPECT_EQ(placefolders(installed / "data" / "..", std::nullopt, base).grids, cached);
  fs::path other = dir.path / "opt" / "albimass";
  fs::create_directories(other);
  testkit::writefile(other / installedmark, "");
  EXPECT_NE(placefolders(other, std::nullopt, base).grids, cached);
  // A tree whose curves carry a fingerprint has grids of its own for them:
  // reinstalled with other curves under the same version, it builds anew.
  testkit::writefile(installed / "data" / "curves.sha256",
                     "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  const fs::path fingerprinted = fs::path("/home/u/.cache/albimass") /
                                 (std::string(albimassversion) + "-0123456789ab") /
                                 installed.relative_path();
  EXPECT_EQ(placefolders(installed, std::nullopt, base).grids, fingerprinted);
  testkit::writefile(installed / "data" / "curves.sha256",
                     "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");
  EXPECT_NE(placefolders(installed, std::nullopt, base).grids, fingerprinted);
  // What is not a fingerprint is not taken for one.
  testkit::writefile(installed / "data" / "curves.sha256", "../../etc\n");
  EXPECT_EQ(placefolders(installed, std::nullopt, base).grids, cached);
}

TEST(userbasefolders, xdgrules) {
  struct expected {
    std::optional<std::string> cache, state, home;
    const char* wantcache;
    const char* wantstate;
  };
  const expected cases[] = {
      {"/x/cache", "/x/state", "/h", "/x/cache", "/x/state"},
      {std::nullopt, std::nullopt, "/h", "/h/.cache", "/h/.local/state"},
      // empty and relative values are ignored, as the XDG rules say
      {"", "relative/state", "/h", "/h/.cache", "/h/.local/state"},
  };
  for (const expected& c : cases) {
    environment env;
    env.set("XDG_CACHE_HOME", c.cache);
    env.set("XDG_STATE_HOME", c.state);
    env.set("HOME", c.home);
    basefolders base = userbasefolders();
    EXPECT_EQ(base.cache, c.wantcache);
    EXPECT_EQ(base.state, c.wantstate);
  }
  environment env;
  env.set("XDG_CACHE_HOME", std::nullopt);
  env.set("HOME", std::nullopt);  // the password database's home folder
  EXPECT_TRUE(userbasefolders().cache.is_absolute());
}

TEST(makefolders, theusersownonly) {
  testkit::tempdir dir;
  const fs::path top = dir.path / "share" / "albimass";
  fs::create_directories(top);
  testkit::writefile(top / installedmark, "");
  runfolders place = placefolders(top, std::nullopt, {dir.path / "cache", dir.path / "state"});
  makefolders(place);
  for (const fs::path& p : {place.grids, place.exchange, place.logs}) EXPECT_TRUE(fs::is_directory(p)) << p;
  // every level made here is the user's alone
  EXPECT_EQ(modeof(dir.path / "cache"), 0700u);
  EXPECT_EQ(modeof(dir.path / "cache" / "albimass"), 0700u);
  EXPECT_EQ(modeof(place.grids), 0700u);
  EXPECT_EQ(modeof(place.logs), 0700u);
  makefolders(place);  // again: nothing to do

  // A folder in the way is an error naming it; folders not the user's own
  // (a build tree, -d) are left to the start checks.
  testkit::writefile(dir.path / "blocked", "");
  runfolders blocked = placefolders(top, std::nullopt, {dir.path / "blocked", dir.path / "state"});
  try {
    makefolders(blocked);
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create the folder"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find((dir.path / "blocked").string()), std::string::npos);
  }
  runfolders given = placefolders(top, dir.path / "nothere", {});
  EXPECT_NO_THROW(makefolders(given));
  EXPECT_FALSE(fs::exists(dir.path / "nothere"));
}

namespace {

/// The umask for the life of the object.
struct umaskfor {
  mode_t old;
  explicit umaskfor(mode_t mask) : old(::umask(mask)) {}
  ~umaskfor() { ::umask(old); }
};

/// What makefolders says of `place`, "" when it takes it.
std::string refusal(const runfolders& place) {
  try {
    makefolders(place);
  } catch (const foreignerror& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// Whatever the umask, every level made is the user's alone.
TEST(makefolders, everylevel0700whatevertheumask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    testkit::tempdir dir;
    const fs::path top = dir.path / "share" / "albimass";
    fs::create_directories(top);
    testkit::writefile(top / installedmark, "");
    runfolders place = placefolders(top, std::nullopt, {dir.path / "c" / "cache", dir.path / "state"});
    {
      umaskfor masked(mask);
      makefolders(place);
    }
    for (fs::path at = place.grids; at != dir.path; at = at.parent_path())
      EXPECT_EQ(modeof(at), 0700u) << at << " umask " << mask;
    for (const fs::path& p : {place.exchange, place.logs}) EXPECT_EQ(modeof(p), 0700u) << p;
  }
}

// A folder that another account may write or own is refused, at whichever
// level from the XDG base down it stands, naming it and why.
TEST(makefolders, refusesfoldersanotheraccountcontrols) {
  testkit::otheraccount other;
  struct row {
    const char* level;  // below the temporary folder
    mode_t mode;
    bool foreignowner;
    const char* why;  // "" when taken
  };
  const row rows[] = {
      {"cache", 0700, false, ""},
      {"cache", 0755, false, ""},
      {"cache", 0777, false, "writable by others (mode 0777)"},
      {"cache", 01777, false, "writable by others (mode 1777)"},
      {"cache", 0702, false, "writable by others"},
      {"cache/albimass", 0707, false, "writable by others"},
      {"state", 0777, false, "writable by others"},
      {"state/albimass", 0777, false, "writable by others"},
      {"state/albimass/log", 0777, false, "writable by others"},
      {"cache", 0700, true, "owned by uid"},
      {"cache/albimass", 0755, true, "owned by uid"},
      {"state/albimass", 0700, true, "owned by uid"},
      {"state/albimass/log", 0700, true, "owned by uid"},
  };
  for (const row& r : rows) {
    if (r.foreignowner && !other.uid) {
      std::cout << "skipped the other account's folders: " << other.why << "\n";
      continue;
    }
    testkit::tempdir dir;
    const fs::path top = dir.path / "share" / "albimass";
    fs::create_directories(top);
    testkit::writefile(top / installedmark, "");
    runfolders place = placefolders(top, std::nullopt, {dir.path / "cache", dir.path / "state"});
    makefolders(place);
    const fs::path level = dir.path / r.level;
    ASSERT_EQ(::chmod(level.c_str(), r.mode), 0);
    if (r.foreignowner) {
      ASSERT_EQ(::chown(level.c_str(), *other.uid, static_cast<gid_t>(-1)), 0);
    }
    std::string said = refusal(place);
    if (!*r.why) {
      EXPECT_EQ(said, "") << r.level;
      continue;
    }
    EXPECT_NE(said.find(r.why), std::string::npos) << r.level << ": " << said;
    EXPECT_NE(said.find(level.string()), std::string::npos) << r.level << ": " << said;
  }
}

// A group may write only when it is the user's private group.
TEST(foreignfolder, groupwriting) {
  testkit::tempdir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0770), 0);
  if (::geteuid() == 0) {
    // a group that is not the user's own
    ASSERT_EQ(::chown(dir.path.c_str(), 0, 12345), 0);
    EXPECT_NE(foreignfolder(dir.path).find("writable by the group 12345"), std::string::npos);
  }
  ASSERT_EQ(::chmod(dir.path.c_str(), 0750), 0);
  EXPECT_EQ(foreignfolder(dir.path), "");
  EXPECT_EQ(foreignfolder(dir.path / "missing"), "");
  testkit::writefile(dir.path / "file", "");
  EXPECT_EQ(foreignfolder(dir.path / "file"), "not a folder");
}

// The data folder given with -d, or a build tree's, is checked itself:
// another account's folder in a folder anyone writes is refused.
TEST(makefolders, agivendatafolderofanotheraccount) {
  testkit::otheraccount other;
  testkit::tempdir dir;
  const fs::path top = dir.path / "share" / "albimass";
  fs::create_directories(top);
  testkit::writefile(top / installedmark, "");
  fs::create_directories(dir.path / "data" / "log");
  runfolders given = placefolders(top, dir.path / "data", {});
  EXPECT_EQ(refusal(given), "");
  ASSERT_EQ(::chmod((dir.path / "data" / "log").c_str(), 0777), 0);
  EXPECT_NE(refusal(given).find((dir.path / "data" / "log").string()), std::string::npos);
  ASSERT_EQ(::chmod((dir.path / "data" / "log").c_str(), 0700), 0);
  if (!other.uid) GTEST_SKIP() << other.why;
  ASSERT_EQ(::chown((dir.path / "data").c_str(), *other.uid, static_cast<gid_t>(-1)), 0);
  EXPECT_NE(refusal(given).find("owned by uid " + std::to_string(*other.uid)), std::string::npos);
}
