// POSIX files in one place: the owned descriptor every stream and log holds,
// the one write loop, the one read loop of the inputs, and the atomic file behind the grids, the uploads and
// the exported figure.
//
// A file that others read by name (a grid a later start loads, the result a
// download sends) must never be seen half-written, so it is written under a
// temporary name in the same folder, synced, and renamed onto its name: the
// rename replaces the old file in one step, and a failure or a stop before
// it leaves the old file and no temporary one. The sync is what makes the
// file survive a crash of the machine; the web tool's exchange files are
// rewritten by every upload and read back only by the running program,
// where the rename alone is enough, and syncing their ~100 MB per upload of
// a million rows cost about as much as the computation itself.
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace albimass {

namespace {

constexpr size_t piece = 1 << 16;  // write size of an atomic file

bool israndom(std::string_view tail) {
  if (tail.size() != 6) return false;
  for (char c : tail) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Puts the unsynced file `temp` in place of the regular file `target` by
// exchanging the two names in one step, then removes the old contents from
// under the temporary name; false (nothing done) when the exchange is not
// possible. ext4 makes a rename onto an existing file allocate and start
// writing out every block of the new one first (so that a crash cannot leave
// it empty), about 40 ms for 60 MB of fresh data; an exchange skips that.
bool swapwith(const std::filesystem::path& temp, const std::filesystem::path& target) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  struct stat old {};
  if (::lstat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return false;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
    return false;
  ::unlink(temp.c_str());  // left behind, it is a stale temporary file
  return true;
#else
  (void)temp;
  (void)target;
  return false;
#endif
}

}  // namespace

filehandle::filehandle(filehandle&& other) noexcept : fd(other.fd) { other.fd = -1; }

filehandle& filehandle::operator=(filehandle&& other) noexcept {
  if (this != &other) {
    close();
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

filehandle::~filehandle() { close(); }

void filehandle::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

filehandle openfile(const std::filesystem::path& file, int flags, int mode) {
  int fd = ::open(file.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  return filehandle(fd);
}

filehandle openownfile(const std::filesystem::path& file, int flags) {
  // Without blocking: a FIFO put in its place must not stop the open.
  filehandle opened(::open(file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (opened.fd < 0) {
    int err = errno;
    std::string why = err == ELOOP   ? " (a symbolic link)"
                      : err == ENXIO ? " (not a regular file: a FIFO)"
                                     : "";
    throw std::system_error(err, std::generic_category(), file.string() + why);
  }
  struct stat info {};
  if (::fstat(opened.fd, &info) != 0)
    throw std::system_error(errno, std::generic_category(), file.string());
  std::string why = !S_ISREG(info.st_mode)          ? "not a regular file"
                    : info.st_uid != ::geteuid()   ? "owned by uid " + std::to_string(info.st_uid)
                    : info.st_nlink != 1           ? "a file with other names (hard links)"
                                                   : "";
  if (!why.empty())
    throw std::system_error(EPERM, std::generic_category(), file.string() + ": " + why);
  // The user's own file and no other's: an older one readable by others
  // becomes the user's alone.
  if ((info.st_mode & 077) != 0 && ::fchmod(opened.fd, 0600) != 0)
    throw std::system_error(errno, std::generic_category(), file.string());
  if (!(flags & O_NONBLOCK)) ::fcntl(opened.fd, F_SETFL, ::fcntl(opened.fd, F_GETFL) & ~O_NONBLOCK);
  return opened;
}

writeresult writeall(int fd, std::string_view data, size_t* sent) {
  const char* p = data.data();
  size_t left = data.size();
  writeresult result = writeresult::ok;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = errno == EPIPE ? writeresult::brokenpipe : writeresult::failed;
      break;
    }
    if (n == 0) {
      errno = EIO;  // no progress and no error: nothing more will go out
      result = writeresult::failed;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (sent) *sent = data.size() - left;
  return result;
}

bool istemporary(const std::string& name, const std::string& target, atomicfile::naming naming,
                 long* pid) {
  if (naming == atomicfile::suffix) return name == target + ".tmp";
  std::string head = "." + target + ".";
  if (!name.starts_with(head)) return false;
  std::string_view rest = std::string_view(name).substr(head.size());
  if (naming == atomicfile::unique) return israndom(rest);
  constexpr std::string_view marker = "albimass.";
  if (!rest.starts_with(marker)) return false;
  rest.remove_prefix(marker.size());
  size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 10) return false;
  long id = 0;
  for (char c : rest.substr(0, dot)) {
    if (c < '0' || c > '9') return false;
    id = id * 10 + (c - '0');
  }
  if (!israndom(rest.substr(dot + 1))) return false;
  if (pid) *pid = id;
  return true;
}

atomicfile::atomicfile(std::filesystem::path target_, naming name) : target(std::move(target_)) {
  if (name == suffix) {
    temp = target.string() + ".tmp";
    file = openfile(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    ::fchmod(file.fd, 0644);  // whatever the umask; never a file behind a link
    return;
  }
  std::string mark = name == marked ? "albimass." + std::to_string(::getpid()) + "." : "";
  std::string pattern =
      (target.parent_path() / ("." + target.filename().string() + "." + mark + "XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), pattern);
  file = filehandle(fd);
  temp = pattern;
  ::fchmod(fd, 0644);
}

atomicfile::atomicfile(atomicfile&& other) noexcept
    : target(std::move(other.target)),
      temp(std::move(other.temp)),
      file(std::move(other.file)),
      pending(std::move(other.pending)),
      error(other.error),
      committed(other.committed),
      sync(other.sync) {
  other.committed = true;
}

atomicfile::~atomicfile() {
  if (committed) return;
  file.close();
  ::unlink(temp.c_str());
}

bool atomicfile::write(std::string_view text) {
  if (error) return false;
  if (file.fd < 0) {
    error = EBADF;
    return false;
  }
  // A large piece with nothing before it goes out as it is, without a copy.
  if (pending.empty() && text.size() >= piece) {
    if (writeall(file.fd, text) != writeresult::ok) error = errno;
    return !error;
  }
  pending.append(text);
  if (pending.size() < piece) return true;
  if (writeall(file.fd, pending) != writeresult::ok) error = errno;
  pending.clear();
  return !error;
}

bool atomicfile::finish() {
  if (file.fd >= 0) {
    if (!error && writeall(file.fd, pending) != writeresult::ok) error = errno;
    if (!error && sync && ::fsync(file.fd) != 0) error = errno;
    if (::close(file.fd) != 0 && !error) error = errno;
    file.fd = -1;
  }
  pending.clear();
  return !error;
}

bool atomicfile::commit() {
  if (file.fd >= 0) {
    finish();
  } else if (!error && sync) {
    // Written by name after finish(): synced here, before it gets its name.
    filehandle written(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
    if (written.fd < 0 || ::fsync(written.fd) != 0) error = errno;
  }
  if (error) return false;
  if (!sync && swapwith(temp, target)) {
    committed = true;
    return true;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    error = errno;
    return false;
  }
  committed = true;
  return true;
}

bool samefile(int fd, const std::filesystem::path& name) {
  struct stat open = {};
  struct stat named = {};
  if (::fstat(fd, &open) != 0 || !S_ISREG(open.st_mode)) return false;
  if (::stat(name.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool samefile(int fd, int other) {
  struct stat one = {};
  struct stat two = {};
  if (::fstat(fd, &one) != 0 || ::fstat(other, &two) != 0) return false;
  if (!S_ISREG(one.st_mode) || !S_ISREG(two.st_mode)) return false;
  return one.st_dev == two.st_dev && one.st_ino == two.st_ino;
}

std::vector<std::string> removestale(
    const std::filesystem::path& dir,
    const std::vector<std::pair<std::string, atomicfile::naming>>& targets, double age) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec) return removed;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const std::filesystem::directory_entry& entry : entries) {
    std::string name = entry.path().filename().string();
    bool matches = false;
    for (const auto& [target, naming] : targets)
      matches = matches || istemporary(name, target, naming);
    if (!matches) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    double since = static_cast<double>(now.tv_sec - info.st_mtim.tv_sec) +
                   static_cast<double>(now.tv_nsec - info.st_mtim.tv_nsec) * 1e-9;
    if (since <= age) continue;
    if (::unlink(entry.path().c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

// ---- inputs ------------------------------------------------------------------

size_t readsome(const inputstream& in, char* into, size_t size) {
  if (in.decoder) return in.decoder->read(into, size);
  for (;;) {
    ssize_t n = ::read(in.fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read input");
    if (n > 0 || !in.waitmore || !in.waitmore()) return static_cast<size_t>(n);
  }
}

inputstream openinput(const std::string& name, bool stripbom) {
  inputstream in;
  if (name == "-") {
    in.name = name;
    return in;
  }
  filehandle file = openfile(name, O_RDONLY);
  struct stat st {};
  if (::fstat(file.fd, &st) == 0 && S_ISDIR(st.st_mode))
    throw std::system_error(EISDIR, std::generic_category(), name);
  in.fd = file.fd;
  in.file = std::move(file);
  in.name = name;
  in.isstdin = false;
  in.stripbom = stripbom;
  return in;
}

inputstream openowninput(const std::filesystem::path& file, bool stripbom) {
  inputstream in;
  in.file = openownfile(file, O_RDONLY);
  in.fd = in.file.fd;
  in.name = file.string();
  in.isstdin = false;
  in.stripbom = stripbom;
  return in;
}

std::string readtext(const std::filesystem::path& file) {
  inputstream in = openinput(file.string(), false);
  std::string text;
  char buffer[65536];
  for (;;) {
    size_t n;
    try {
      n = readsome(in, buffer, sizeof buffer);
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), file.string());
    }
    if (n == 0) return text;
    text.append(buffer, n);
  }
}

}  // namespace albimass
