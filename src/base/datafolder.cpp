// A data folder shared by processes: one lock, and a clean-up that removes
// only what it can prove this program left.
//
// Two terminals, two Dask workers or two Python processes may open one
// installation at once. Whoever builds, loads or cleans its grids holds an
// exclusive flock on the folder's lock file for that time: the lock ends
// with the process, however it ends, so a killed builder never leaves the
// folder locked. Loading is quick (tens of milliseconds), so readers taking
// the same lock as builders costs a start little and keeps the rule simple:
// nobody sees the folder half rebuilt.
//
// A file left by a stopped writer is known by its name alone: the target,
// "albimass", the writer's process id and a random part (atomicfile's
// marked names). It is removed only when that process no longer runs and
// the file has not changed for a minute; any file of a running writer, an
// upload of a slow client included, stays.
#include "base/datafolder.hpp"

#include "base/numbers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace albimass {

namespace {

/// The holder's process id as it wrote it into the lock file, or "".
std::string holderof(int fd) {
  char text[32] = {};
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string id;
  for (ssize_t k = 0; k < n && text[k] >= '0' && text[k] <= '9'; ++k) id += text[k];
  return id;
}

/// Whether flock failed as on a file system that takes no locks.
bool nolocks(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

folderlock lockfolder(const std::filesystem::path& folder, const lockrules& rules) {
  std::filesystem::path name = folder / lockname;
  bool writable = true;
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    writable = false;
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    if (errno == EACCES || errno == EROFS || errno == EPERM || errno == ENOENT) return {};
    throw std::system_error(errno, std::generic_category(), "cannot open " + name.string());
  }
  folderlock lock{filehandle(fd)};
  double start = timenow();
  double pause = 0.001;
  bool told = false;
  while (rules.lock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (nolocks(err)) {
      if (rules.log)
        log(*rules.log, "warning: the file system of " + folder.string() +
                            " takes no locks; running unlocked\n");
      return {};
    }
    if (err != EWOULDBLOCK)
      throw std::system_error(err, std::generic_category(), "cannot lock " + name.string());
    double waited = timenow() - start;
    std::string holder = holderof(fd);
    std::string held = holder.empty() ? "another process" : "PID " + holder;
    if (waited >= std::min(1.0, rules.wait) && !told) {
      told = true;
      std::string line = "waiting for the data folder's lock, held by " + held + " (" +
                         name.string() + ")";
      if (rules.log) log(*rules.log, line + "\n");
      if (rules.waiting) rules.waiting(line);
    }
    if (waited >= rules.wait)
      throw std::runtime_error("gave up waiting for the data folder's lock (" + name.string() +
                               ") after " + fixedtext(rules.wait, 0) + " s, held by " + held);
    ::usleep(static_cast<useconds_t>(std::min(pause, std::max(0.0, rules.wait - waited)) * 1e6));
    pause = std::min(pause * 2, 0.05);
  }
  if (writable) {
    // Who holds it, for those who wait.
    std::string id = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, id.data(), id.size(), 0);
  }
  return lock;
}

std::optional<long> markedwriter(const std::string& name) {
  constexpr std::string_view marker = ".albimass.";
  size_t at = name.rfind(marker);
  if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 2)
    return std::nullopt;
  long pid = 0;
  std::string target = name.substr(1, at - 1);
  if (!istemporary(name, target, atomicfile::marked, &pid) || pid <= 0) return std::nullopt;
  return pid;
}

bool processalive(long pid) {
  // EPERM: it runs, as another user's process.
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

std::vector<std::string> removeorphans(const std::filesystem::path& folder,
                                       const std::vector<std::string>& targets) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return removed;
  for (const std::filesystem::directory_entry& entry : entries) {
    std::string name = entry.path().filename().string();
    std::optional<long> writer = markedwriter(name);
    if (!writer || *writer == static_cast<long>(::getpid()) || processalive(*writer)) continue;
    if (!targets.empty() &&
        std::none_of(targets.begin(), targets.end(), [&](const std::string& target) {
          return istemporary(name, target, atomicfile::marked);
        }))
      continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) continue;
    // A second guard for a writer this process cannot see (another PID
    // namespace sharing the folder): a file changed within the last minute
    // is taken to be written still.
    if (std::time(nullptr) - info.st_mtim.tv_sec < 60) continue;
    if (S_ISDIR(info.st_mode)) {
      std::error_code failed;
      std::filesystem::remove_all(entry.path(), failed);  // links inside are removed, not followed
      if (!failed) removed.push_back(name);
    } else if (::unlink(entry.path().c_str()) == 0) {
      removed.push_back(name);
    }
  }
  return removed;
}

void makewhole(const std::filesystem::path& folder,
               const std::function<void(const std::filesystem::path& building)>& make,
               const std::function<bool(const std::filesystem::path& folder)>& done) {
  namespace fs = std::filesystem;
  fs::path parent = folder.parent_path();
  removeorphans(parent);
  std::string pattern = (parent / ("." + folder.filename().string() + ".albimass." +
                                   std::to_string(::getpid()) + ".XXXXXX"))
                            .string();
  if (!::mkdtemp(pattern.data()))  // 0700
    throw std::system_error(errno, std::generic_category(),
                            "cannot make a folder in " + parent.string());
  fs::path building = pattern;
  std::error_code ignored;
  try {
    make(building);
    std::error_code failed;
    fs::rename(building, folder, failed);
    if (failed && !done(folder))
      throw fs::filesystem_error("cannot move the made folder into place", building, folder,
                                 failed);
  } catch (...) {
    fs::remove_all(building, ignored);
    throw;
  }
  fs::remove_all(building, ignored);  // left when another maker was first
}

}  // namespace albimass
