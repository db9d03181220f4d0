// The progress line of the real executable: drawn and erased on a terminal,
// never written into a pipe or a log file.
#include "testutil.hpp"

#include <gtest/gtest.h>
#include <pty.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace albimass::testkit;

namespace {

/// Lines fed to the program in bursts, so that the run lasts long enough
/// for the line to be drawn.
void feed(int fd) {
  std::string head = "bprp;gabs;prob\n";
  (void)!::write(fd, head.data(), head.size());
  std::string burst;
  for (int k = 0; k < 30000; ++k) burst += "-0.5;12.5;0.97\n";
  for (int b = 0; b < 6; ++b) {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    size_t done = 0;
    while (done < burst.size()) {
      ssize_t n = ::write(fd, burst.data() + done, burst.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
}

struct ptyrun {
  int status = -1;
  std::string screen;  // all the terminal received
};

/// Runs `argv` with its standard error and output on a new terminal and its
/// standard input on a pipe that feed() fills.
ptyrun runonterminal(const std::vector<std::string>& argv) {
  int in[2];
  if (::pipe(in) != 0) throw std::runtime_error("pipe");
  std::vector<char*> words;
  for (const std::string& w : argv) words.push_back(const_cast<char*>(w.c_str()));
  words.push_back(nullptr);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    ::execv(words[0], words.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ptyrun result;
  std::thread screen([&] {
    char piece[4096];
    for (;;) {
      ssize_t n = ::read(master, piece, sizeof piece);
      if (n <= 0) break;  // EIO once the program has ended
      result.screen.append(piece, static_cast<size_t>(n));
    }
  });
  feed(in[1]);
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  screen.join();
  ::close(master);
  result.status = exitstatus(status);
  return result;
}

struct progress : ::testing::Test {
  installation inst;
  void SetUp() override { makeinstall(inst); }
  std::string path(const std::string& name) { return (inst.dir.path / name).string(); }
  std::vector<std::string> words(std::vector<std::string> more) {
    std::vector<std::string> all = {inst.exe.string(), "-e", "--header", "-g", "5", "-o",
                                    path("out.csv")};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
};

}  // namespace

TEST_F(progress, drawnanderasedonaterminal) {
  ptyrun r = runonterminal(words({}));
  EXPECT_EQ(r.status, 0) << r.screen;
  size_t drawn = r.screen.find(" MB read, ");
  ASSERT_NE(drawn, std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find(" rows/s", drawn), std::string::npos);
  // The log line after it erases it first, in the same write.
  size_t after = r.screen.find("input lines: ", drawn);
  ASSERT_NE(after, std::string::npos);
  size_t erase = r.screen.rfind("\r\033[K", after);
  ASSERT_NE(erase, std::string::npos);
  EXPECT_GT(erase, drawn);
  std::string stamp =
      r.screen.substr(erase + 4, after - erase - 4);  // "2024-03-05 14:07:09.021734 "
  EXPECT_TRUE(stamp.size() <= 27 && stamp.ends_with(" ")) << stamp;
  // Nothing is left standing at the end.
  EXPECT_TRUE(r.screen.ends_with("\r\033[K") || r.screen.ends_with("\n")) << r.screen;
  EXPECT_EQ(readfile(inst.dir.path / "out.csv").size(),
            std::string("bprp;gabs;prob;mass;Teff\n").size() +
                6 * 30000 * std::string("-0.5;12.5;0.97;0.51;10250.0\n").size());
}

TEST_F(progress, neverinalogfileapipeorbetweenresults) {
  // With -l on a terminal: the log file holds log lines only, the terminal nothing.
  ptyrun r = runonterminal(words({"-l", path("log")}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.screen.find("rows/s"), std::string::npos) << r.screen;
  EXPECT_EQ(readfile(inst.dir.path / "log").find('\033'), std::string::npos);
  // Results on the same terminal: no line between them.
  r = runonterminal({inst.exe.string(), "-e", "--header", "-g", "5"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.screen.find("rows/s"), std::string::npos);
  EXPECT_NE(r.screen.find("-0.5;12.5;0.97;0.51;10250.0"), std::string::npos);
  // Standard error on a pipe.
  std::string input = "bprp;gabs;prob\n";
  for (int k = 0; k < 100000; ++k) input += "-0.5;12.5;0.97\n";
  runresult p = runprogram(words({}), input);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.err.find('\033'), std::string::npos);
  EXPECT_EQ(p.err.find('\r'), std::string::npos);
  EXPECT_NE(p.err.find("input lines: 100000 read, 100000 written, 0 dropped\n"), std::string::npos);
}
