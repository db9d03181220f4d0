// The atomic file and the write loop.
#include "base/datafolder.hpp"
#include "base/files.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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
