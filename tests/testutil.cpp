// Test helpers: temporary folders, private installations and process runs.
#include "testutil.hpp"

#include "model/fingerprint.hpp"
#include "model/grid.hpp"
#include "base/files.hpp"
#include "base/numbers.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// Builds what the tests run against and drives it from outside as real processes. makeinstall
// fills an installation's temporary folder, startprogram forks onto files, and runprogram or a
// childprocess reaps the child and turns its wait status into an exit status. Outputs and logs are
// read back from files after the fact. Cleanup hangs on destructors, so a folder, child or account
// lasts as long as the object that holds it.
extern char** environ;

namespace albimass::testkit {

// create_directory gives false for a name that already exists, and the next try takes a new
// counter and random number. Other failures, such as a missing parent, throw from create_directory
// itself.
tempdir::tempdir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p = std::filesystem::temp_directory_path() /
                              ("albimass-test-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter++) + "-" + std::to_string(rd() % 100000));
    if (std::filesystem::create_directory(p)) {
      path = p;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

tempdir::~tempdir() {
  std::error_code ec;
  // The error code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ec);
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string readfile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writefile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

void writegrid(const std::filesystem::path& file, const rectclass& rect, int n,
               const nodefunction& node) {
  std::string text = recttext(rect);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      auto [m, t] = node(i, j);
      text += fixedtext(m, 6) + ";" + fixedtext(t, 6) + "\n";
    }
  }
  writefile(file, text);
  const std::filesystem::path top = file.parent_path().parent_path();
  recordcurves(file.parent_path(), {curvesfingerprint(top), curvessignature(top)});
}

// Call it once per installation: copy_file throws when its target already exists.
void makeinstall(installation& inst, bool grids, int n) {
  namespace fs = std::filesystem;
  inst.exe = inst.dir.path / "albimass";
  inst.data = inst.dir.path / "data";
  fs::copy_file(ALBIMASS_EXE, inst.exe);
  fs::create_directories(inst.data / "DA");
  fs::create_directories(inst.data / "DB");
  for (const char* page : {"page.html", "bye.html", "samples.csv"}) {
    fs::path source = fs::path(ALBIMASS_SOURCE) / "data" / page;
    // A page absent from the source folder is skipped, and the installation simply lacks it.
    if (fs::exists(source)) fs::copy_file(source, inst.data / page);
  }
  if (!grids) return;
  rectclass rect{-1.0, 1.5, 10.0, 15.0};
  writegrid(inst.data / "DA.grid", rect, n, [](int i, int j) {
    return std::pair{0.5 + 0.01 * i, 10000.0 + 100.0 * j};
  });
  writegrid(inst.data / "DB.grid", rect, n, [](int i, int j) {
    return std::pair{1.0 + 0.01 * i, 20000.0 + 100.0 * j};
  });
}

// argv[0] must be a path, since execve does not search PATH. A program that cannot be executed
// shows up as exit status 127. A failed fork returns -1, which childprocess takes as no child
// held.
int startprogram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& in, const std::string& out, const std::string& err,
                 bool append) {
  // The pointers borrow the strings of argv and env. Both lists are complete before the fork, so
  // the child allocates no memory, which could deadlock if another thread held the heap's lock.
  std::vector<char*> argp, envp;
  for (const std::string& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int mode = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(in.c_str(), O_RDONLY), 0);
    ::dup2(::open(out.c_str(), mode, 0644), 1);
    ::dup2(::open(err.c_str(), mode, 0644), 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

runresult runprogram(const std::vector<std::string>& argv, const std::string& input,
                     const std::vector<std::string>& env) {
  // Files instead of pipes: a child with much output cannot block on a full pipe while the parent
  // waits for it. Both outputs are read before this folder goes at return.
  tempdir io;
  writefile(io.path / "in", input);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.insert(environment.end(), env.begin(), env.end());
  pid_t pid = startprogram(argv, environment, (io.path / "in").string(), (io.path / "out").string(),
                           (io.path / "err").string());
  runresult result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = exitstatus(status);
  result.out = readfile(io.path / "out");
  result.err = readfile(io.path / "err");
  return result;
}

std::vector<std::string> logmessages(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // "YYYY-MM-DD HH:MM:SS[.ffffff] message"
    size_t first = line.find(' ');
    // In "D T web tool" the spaces at 1 and 3 leave "web tool". A line with fewer than two spaces
    // is kept whole.
    size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    lines.push_back(second == std::string::npos ? line : line.substr(second + 1));
  }
  return lines;
}

namespace {

logstream appendlog(const std::filesystem::path& file) {
  logstream to;
  to.file = openfile(file, O_WRONLY | O_CREAT | O_APPEND);
  to.fd = to.file.fd;
  to.name = file.string();
  return to;
}

}  // namespace

// Members are built in the order declared: dir, then logfile, then log, so the path exists when it
// is opened here. Destruction runs backwards and closes the log before its folder is removed.
settingslog::settingslog() : log(appendlog(logfile)) {}

settingslog::~settingslog() = default;

std::vector<std::string> settingslog::messages() const { return logmessages(readfile(logfile)); }

bool settingslog::logged(const std::string& line) const {
  std::vector<std::string> all = messages();
  return std::find(all.begin(), all.end(), line) != all.end();
}

// Exit code 3 gives 3; SIGKILL, signal 9, gives 137.
int exitstatus(int waitstatus) {
  return WIFEXITED(waitstatus) ? WEXITSTATUS(waitstatus) : 128 + WTERMSIG(waitstatus);
}

std::vector<std::string> environmentwithout(const std::vector<std::string>& names) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool dropped = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      // The "=" makes the whole name count: dropping PATH leaves PATHEXT in.
      return entry.rfind(name + "=", 0) == 0;
    });
    if (!dropped) env.push_back(entry);
  }
  return env;
}

childprocess::~childprocess() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// The old child is reaped before its id is overwritten, or it would stay a zombie.
childprocess& childprocess::operator=(int started) {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid = started;
  return *this;
}

std::optional<int> childprocess::wait(double seconds) {
  // No child held: waitpid(-1) would reap any child of the test.
  if (pid <= 0) throw std::logic_error("wait on a child that is not running");
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // Once reaped, the id may be given to another process, so it is forgotten at once and no
      // later kill can hit a stranger.
      pid = -1;
      return exitstatus(status);
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// Waits without a limit, so `sig` must be one that ends the child.
int childprocess::stop(int sig) {
  // kill(-1) would signal every process the tests may signal.
  if (pid <= 0) throw std::logic_error("stop of a child that is not running");
  ::kill(pid, sig);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
  return exitstatus(status);
}

// The process id in the name keeps test programs running at the same time apart.
otheraccount::otheraccount() : name("albimass-t" + std::to_string(::getpid())) {
  if (::geteuid() != 0) {
    why = "not root: no second account can be made";
    return;
  }
  // useradd fails while another holds the account files' lock: a few tries.
  for (int attempt = 0; attempt < 20 && !uid; ++attempt) {
    runresult made = runprogram({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                 "/usr/sbin/nologin", name});
    // The account's entry decides, not useradd's status. Test `uid` for success: `why` keeps the
    // text of a failed try even when a later one succeeds.
    if (const passwd* entry = ::getpwnam(name.c_str())) uid = entry->pw_uid;
    else why = "useradd " + name + " failed: " + made.err;
    if (!uid) ::usleep(100000);
  }
}

otheraccount::~otheraccount() {
  if (!uid) return;
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Also done when userdel fails but the account no longer exists.
    if (runprogram({"/usr/sbin/userdel", name}).status == 0 || !::getpwnam(name.c_str())) return;
    ::usleep(100000);
  }
}

}  // namespace albimass::testkit
