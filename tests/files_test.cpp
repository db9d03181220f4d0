// The atomic file and the write loop.
#include "base/datafolder.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace albimass;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Synced files are renamed onto their target, unsynced ones exchanged with
// it: both must replace it whole and leave no temporary file.
TEST(atomicfile, commitreplacesanddestructionleavesnothing) {
  for (bool sync : {true, false})
    for (atomicfile::naming naming : {atomicfile::suffix, atomicfile::unique}) {
      testkit::tempdir dir;
      fs::path target = dir.path / "DA.grid";
      testkit::writefile(target, "old\n");
      {
        // A reader that opened the old file (a download on its way) keeps it.
        filehandle reader(::open(target.c_str(), O_RDONLY));
        atomicfile file(target, naming);
        file.sync = sync;
        if (naming == atomicfile::suffix) EXPECT_EQ(file.temp, dir.path / "DA.grid.tmp");
        else EXPECT_TRUE(file.temp.filename().string().starts_with(".DA.grid.")) << file.temp;
        // Larger than one write piece, so some of it goes out before the commit.
        std::string text(200000, 'x');
        EXPECT_TRUE(file.write(text));
        EXPECT_EQ(testkit::readfile(target), "old\n");
        EXPECT_TRUE(file.commit());
        EXPECT_EQ(testkit::readfile(target), text);
        char old[8] = {};
        EXPECT_EQ(::pread(reader.fd, old, sizeof old, 0), 4);
        EXPECT_STREQ(old, "old\n");
      }
      EXPECT_EQ(names(dir.path), std::vector<std::string>{"DA.grid"}) << naming << sync;
      {
        atomicfile file(target, naming);
        file.write("never\n");
        EXPECT_EQ(names(dir.path).size(), 2u);
      }
      EXPECT_EQ(names(dir.path), std::vector<std::string>{"DA.grid"}) << naming;
      EXPECT_EQ(testkit::readfile(target).size(), 200000u);
    }
}

TEST(atomicfile, writtenbynameafterfinish) {
  testkit::tempdir dir;
  atomicfile file(dir.path / "output.csv", atomicfile::unique);
  EXPECT_TRUE(file.finish());
  testkit::writefile(file.temp, "a;b\n");
  EXPECT_TRUE(file.commit());
  EXPECT_EQ(testkit::readfile(dir.path / "output.csv"), "a;b\n");
  EXPECT_EQ(names(dir.path), std::vector<std::string>{"output.csv"});
}

TEST(atomicfile, failures) {
  testkit::tempdir dir;
  EXPECT_THROW(atomicfile(dir.path / "missing" / "DA.grid", atomicfile::suffix), std::system_error);
  // A rename onto a folder fails; the temporary file is still removed.
  fs::create_directory(dir.path / "taken");
  testkit::writefile(dir.path / "taken" / "inside", "");
  for (bool sync : {true, false}) {
    atomicfile file(dir.path / "taken", atomicfile::suffix);
    file.sync = sync;  // unsynced, the folder must not be swapped away either
    file.write("text");
    EXPECT_FALSE(file.commit());
    EXPECT_NE(file.error, 0);
  }
  EXPECT_EQ(names(dir.path), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(dir.path / "taken"));
}

TEST(writeall, brokenpipeapartfromothererrors) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  filehandle readend(ends[0]), writeend(ends[1]);
  EXPECT_EQ(writeall(writeend.fd, "some bytes"), writeresult::ok);
  readend.close();
  EXPECT_EQ(writeall(writeend.fd, "more"), writeresult::brokenpipe);
  EXPECT_EQ(writeall(-1, "any"), writeresult::failed);
  EXPECT_EQ(errno, EBADF);
  filehandle readonly(::open("/dev/null", O_RDONLY));
  EXPECT_EQ(writeall(readonly.fd, "any"), writeresult::failed);
  EXPECT_EQ(writeall(readonly.fd, ""), writeresult::ok);
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(markedwriter, onlymarkednames) {
  struct row {
    std::string name;
    std::optional<long> pid;
  };
  const row rows[] = {
      {".DA.grid.albimass.4711.a1B2c3", 4711},
      {".input.csv.albimass.1.ZZZZZZ", 1},
      {".my.albimass.notes.albimass.99.abcdef", 99},
      {".DA.extra.grid.albimass.123456.000000", 123456},
      {".input.csv.backup", std::nullopt},
      {".input.csv.a1B2c3", std::nullopt},
      {"DA.grid.tmp", std::nullopt},
      {"DA.grid.albimass.4711.a1B2c3", std::nullopt},   // no leading dot
      {".DA.grid.albimass.4711.a1B2c", std::nullopt},   // five random letters
      {".DA.grid.albimass.4711.a1B2c3d", std::nullopt},
      {".DA.grid.albimass..a1B2c3", std::nullopt},
      {".DA.grid.albimass.47x1.a1B2c3", std::nullopt},
      {".DA.grid.albimass.0.a1B2c3", std::nullopt},
      {".DA.grid.albimass.4711.a1-2c3", std::nullopt},
      {"..albimass.4711.a1B2c3", std::nullopt},
  };
  for (const row& r : rows) EXPECT_EQ(markedwriter(r.name), r.pid) << r.name;
}

TEST(processalive, runningandended) {
  EXPECT_TRUE(processalive(::getpid()));
  EXPECT_TRUE(processalive(1));  // another user's, or init
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(processalive(child));
  EXPECT_FALSE(processalive(0));
  EXPECT_FALSE(processalive(-1));
}

TEST(lockfolder, asecondholderwaits) {
  // The child takes the lock, then writes A, waits and writes B before it
  // ends; the parent, asking for the lock once the child holds it, writes
  // C only after that: ABC whatever the timing.
  testkit::tempdir dir;
  fs::path order = dir.path / "order";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    folderlock held = lockfolder(dir.path);
    int fd = ::open(order.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    (void)!::write(fd, "A", 1);
    (void)!::write(ready[1], "r", 1);
    ::usleep(300000);
    (void)!::write(fd, "B", 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  {
    folderlock held = lockfolder(dir.path);
    EXPECT_GE(held.file.fd, 0);
    std::string text = testkit::readfile(order);
    testkit::writefile(order, text + "C");
  }
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(testkit::readfile(order), "ABC");
  EXPECT_TRUE(fs::exists(dir.path / lockname));
  ::close(ready[0]);
  ::close(ready[1]);
  // A killed holder leaves the folder free.
  ASSERT_EQ(::pipe(ready), 0);
  child = ::fork();
  if (child == 0) {
    folderlock held = lockfolder(dir.path);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  folderlock again = lockfolder(dir.path);
  EXPECT_GE(again.file.fd, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

namespace {

/// What openownfile says of `file`, "" when it opens it.
std::string ownrefusal(const fs::path& file) {
  try {
    openownfile(file, O_WRONLY | O_CREAT | O_APPEND);
  } catch (const std::system_error& e) {
    return e.what();
  }
  return "";
}

mode_t modeof(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// A log or exchange file is opened only as the user's own plain file: never
// through a link (whose target keeps its mode), never another account's.
TEST(openownfile, onlytheusersownplainfile) {
  testkit::otheraccount other;
  testkit::tempdir dir;
  const fs::path target = dir.path / "bashrc";
  testkit::writefile(target, "echo hello\n");
  ::chmod(target.c_str(), 0644);
  struct row {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;  // "" when opened
  };
  const row rows[] = {
      {"new.log", [](const fs::path&) {}, ""},
      {"old.log", [](const fs::path& p) { testkit::writefile(p, "old\n"); }, ""},
      {"link.log", [&](const fs::path& p) { fs::create_symlink(target, p); }, "symbolic link"},
      {"dangling.log", [&](const fs::path& p) { fs::create_symlink(dir.path / "nothere", p); },
       "symbolic link"},
      {"hard.log", [&](const fs::path& p) { fs::create_hard_link(target, p); }, "hard links"},
      {"fifo.log", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
      {"folder.log", [](const fs::path& p) { fs::create_directory(p); }, ""},
      {"other.log",
       [&](const fs::path& p) {
         testkit::writefile(p, "");
         if (other.uid) (void)!::chown(p.c_str(), *other.uid, static_cast<gid_t>(-1));
       },
       "owned by uid"},
  };
  for (const row& r : rows) {
    if (std::string(r.name) == "other.log" && !other.uid) {
      std::cout << "skipped another account's file: " << other.why << "\n";
      continue;
    }
    const fs::path file = dir.path / r.name;
    r.make(file);
    mode_t mask = ::umask(0);
    std::string said = ownrefusal(file);
    ::umask(mask);
    if (std::string(r.name) == "folder.log") {
      EXPECT_NE(said, "") << r.name;  // EISDIR
      continue;
    }
    if (!*r.why) {
      EXPECT_EQ(said, "") << r.name;
      EXPECT_EQ(modeof(file), 0600u) << r.name;  // new, or made the user's alone
      continue;
    }
    EXPECT_NE(said.find(r.why), std::string::npos) << r.name << ": " << said;
    EXPECT_NE(said.find(file.string()), std::string::npos) << r.name << ": " << said;
  }
  EXPECT_EQ(modeof(target), 0644u) << "the target of a link keeps its mode";
  EXPECT_EQ(testkit::readfile(target), "echo hello\n");
}

// A FIFO given as the log is opened only while something reads it.
TEST(openlogfile, afifowithoutreaderfailsatonce) {
  testkit::tempdir dir;
  const fs::path fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    openlogfile(fifo.string());
    ADD_FAILURE() << "opened without a reader";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENXIO);
  }
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  filehandle log = openlogfile(fifo.string());
  EXPECT_EQ(::fcntl(log.fd, F_GETFL) & O_NONBLOCK, 0) << "writes block as for any log";
  ::close(reader);
  // A plain file is created and appended to.
  filehandle plain = openlogfile((dir.path / "log").string());
  EXPECT_EQ(writeall(plain.fd, "a\n"), writeresult::ok);
}

namespace {

int fails(int err) {
  errno = err;
  return -1;
}
int nolockcall(int, int) { return fails(ENOLCK); }
int notsupportedcall(int, int) { return fails(EOPNOTSUPP); }
int badcall(int, int) { return fails(EIO); }

}  // namespace

// A file system without locks runs unlocked with a warning; another failure
// of the lock call is an error naming the lock file.
TEST(lockfolder, afilesystemwithoutlocks) {
  struct row {
    int (*call)(int, int);
    bool runs;
  };
  const row rows[] = {{nolockcall, true}, {notsupportedcall, true}, {badcall, false}};
  for (const row& r : rows) {
    testkit::settingslog logged;
    testkit::tempdir dir;
    lockrules rules;
    rules.log = &logged.log;
    rules.lock = r.call;
    if (r.runs) {
      folderlock held = lockfolder(dir.path, rules);
      EXPECT_LT(held.file.fd, 0);
      ASSERT_EQ(logged.messages().size(), 1u);
      EXPECT_EQ(logged.messages()[0],
                "warning: the file system of " + dir.path.string() + " takes no locks; running unlocked");
    } else {
      try {
        lockfolder(dir.path, rules);
        ADD_FAILURE() << "locked";
      } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find(lockname), std::string::npos) << e.what();
      }
    }
  }
}

// A holder that does not let go (stopped, say) is named after a second, and
// the wait ends after the time allowed.
TEST(lockfolder, awaitistoldandends) {
  testkit::tempdir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    folderlock held = lockfolder(dir.path);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  testkit::childprocess holder(child);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  testkit::settingslog logged;
  lockrules rules;
  rules.wait = 1.5;
  rules.log = &logged.log;
  std::vector<std::string> told;
  rules.waiting = [&](const std::string& line) { told.push_back(line); };
  const std::string held = "held by PID " + std::to_string(child);
  try {
    lockfolder(dir.path, rules);
    ADD_FAILURE() << "locked while another holds the lock";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("gave up waiting for the data folder's lock"),
              std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(held), std::string::npos) << e.what();
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with("waiting for the data folder's lock, " + held)) << told[0];
  ASSERT_EQ(logged.messages().size(), 1u);
  EXPECT_EQ(logged.messages()[0], told[0]);
  // Once the holder has gone, the lock is taken at once, and nothing is said.
  holder.stop(SIGKILL);
  testkit::settingslog quiet;
  rules.log = &quiet.log;
  told.clear();
  folderlock mine = lockfolder(dir.path, rules);
  EXPECT_GE(mine.file.fd, 0);
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(quiet.messages().empty());
  EXPECT_EQ(testkit::readfile(dir.path / lockname), std::to_string(::getpid()) + "\n");
}

// Orphans of stopped makers: a marked folder or file whose writer has gone
// and that has not changed for a minute; nothing else.
TEST(removeorphans, markedfilesandfoldersofendedwriters) {
  testkit::tempdir dir;
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string alive = std::to_string(::getppid());
  struct row {
    std::string name;
    const char* kind;  // "file", "folder", "link"
    bool old;
    bool removed;
  };
  const row rows[] = {
      {".bedard2020-edr3-v2.albimass." + dead + ".a1B2c3", "folder", true, true},
      {".curves.albimass." + dead + ".a1B2c4", "folder", true, true},
      {".DA.grid.albimass." + dead + ".a1B2c5", "file", true, true},
      {".bedard2020-edr3-v2.albimass." + dead + ".a1B2c6", "folder", false, false},
      {".bedard2020-edr3-v2.albimass." + alive + ".a1B2c7", "folder", true, false},
      {".bedard2020-edr3-v2.albimass." + dead + ".a1B2c8", "link", true, false},
      {".build-a1B2c3", "folder", true, false},
      {"bedard2020-edr3-v2", "folder", true, false},
  };
  const fs::path outside = dir.path / "outside";
  fs::create_directory(outside);
  testkit::writefile(outside / "keep", "keep\n");
  for (const row& r : rows) {
    fs::path p = dir.path / r.name;
    if (std::string(r.kind) == "folder") {
      fs::create_directories(p / "data" / "DA");
      testkit::writefile(p / "data" / "DA" / "06DA.dat", "1 2 3\n");
      fs::create_symlink(outside, p / "data" / "elsewhere");
    } else if (std::string(r.kind) == "file") {
      testkit::writefile(p, "x");
    } else {
      fs::create_symlink(outside, p);
    }
    if (r.old) {
      struct timespec times[2] = {{std::time(nullptr) - 120, 0}, {std::time(nullptr) - 120, 0}};
      ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }
  std::vector<std::string> removed = removeorphans(dir.path);
  for (const row& r : rows) {
    bool gonenow = std::find(removed.begin(), removed.end(), r.name) != removed.end();
    EXPECT_EQ(gonenow, r.removed) << r.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(dir.path / r.name)), !r.removed) << r.name;
  }
  EXPECT_EQ(testkit::readfile(outside / "keep"), "keep\n") << "links inside are not followed";
}

// A folder made whole: in place with what the maker wrote, or, when the
// maker fails, not at all, and nothing left beside it.
TEST(makewhole, inplacewholeornotatall) {
  testkit::tempdir dir;
  const fs::path folder = dir.path / "families" / "bedard2020-edr3-v2";
  fs::create_directories(folder.parent_path());
  auto done = [](const fs::path& at) { return fs::exists(at / "family.txt"); };
  EXPECT_THROW(makewhole(
                   folder,
                   [](const fs::path& building) {
                     testkit::writefile(building / "half", "");
                     throw std::runtime_error("no space");
                   },
                   done),
               std::runtime_error);
  EXPECT_TRUE(fs::is_empty(folder.parent_path()));
  makewhole(
      folder, [](const fs::path& building) { testkit::writefile(building / "family.txt", "f\n"); },
      done);
  EXPECT_EQ(testkit::readfile(folder / "family.txt"), "f\n");
  EXPECT_EQ(modeof(folder), 0700u);
  // A second maker finds the first one's folder and drops its own.
  makewhole(
      folder, [](const fs::path& building) { testkit::writefile(building / "family.txt", "g\n"); },
      done);
  EXPECT_EQ(testkit::readfile(folder / "family.txt"), "f\n");
  EXPECT_EQ(names(folder.parent_path()), std::vector<std::string>{"bedard2020-edr3-v2"});
}
