// The atomic file and the write loop.
#include "base/files.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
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
