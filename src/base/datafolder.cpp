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

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace albimass {

folderlock lockfolder(const std::filesystem::path& folder) {
  std::filesystem::path name = folder / lockname;
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EROFS || errno == EPERM || errno == ENOENT) return {};
    throw std::system_error(errno, std::generic_category(), "cannot open " + name.string());
  }
  folderlock lock{filehandle(fd)};
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "cannot lock " + name.string());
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

std::vector<std::string> removeorphans(const std::filesystem::path& folder) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return removed;
  for (const std::filesystem::directory_entry& entry : entries) {
    std::string name = entry.path().filename().string();
    std::optional<long> writer = markedwriter(name);
    if (!writer || *writer == static_cast<long>(::getpid()) || processalive(*writer)) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // A second guard for a writer this process cannot see (another PID
    // namespace sharing the folder): a file changed within the last minute
    // is taken to be written still.
    if (std::time(nullptr) - info.st_mtim.tv_sec < 60) continue;
    if (::unlink(entry.path().c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

}  // namespace albimass
