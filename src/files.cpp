// POSIX files in one place: the owned descriptor every stream and log holds,
// the one write loop, and the atomic file behind the grids, the uploads and
// the exported figure.
//
// A file that others read by name (a grid a later start loads, the result a
// download sends) must never be seen half-written, so it is written under a
// temporary name in the same folder, synced, and renamed onto its name: the
// rename replaces the old file in one step, and a failure or a stop before
// it leaves the old file and no temporary one.
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace albimass {

namespace {

constexpr size_t piece = 1 << 16;  // write size of an atomic file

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

writeresult writeall(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EPIPE ? writeresult::brokenpipe : writeresult::failed;
    if (n == 0) {
      errno = EIO;  // no progress and no error: nothing more will go out
      return writeresult::failed;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return writeresult::ok;
}

atomicfile::atomicfile(std::filesystem::path target_, naming name) : target(std::move(target_)) {
  if (name == suffix) {
    temp = target.string() + ".tmp";
    file = openfile(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    return;
  }
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX"))
                            .string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), pattern);
  file = filehandle(fd);
  temp = pattern;
  ::fchmod(fd, 0644);
}

atomicfile::atomicfile(atomicfile&& other) noexcept
    : target(std::move(other.target)), temp(std::move(other.temp)), file(std::move(other.file)),
      pending(std::move(other.pending)), error(other.error), committed(other.committed) {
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
  pending.append(text);
  if (pending.size() < piece) return true;
  if (writeall(file.fd, pending) != writeresult::ok) error = errno;
  pending.clear();
  return !error;
}

bool atomicfile::finish() {
  if (file.fd >= 0) {
    if (!error && writeall(file.fd, pending) != writeresult::ok) error = errno;
    if (!error && ::fsync(file.fd) != 0) error = errno;
    if (::close(file.fd) != 0 && !error) error = errno;
    file.fd = -1;
  }
  pending.clear();
  return !error;
}

bool atomicfile::commit() {
  if (file.fd >= 0) {
    finish();
  } else if (!error) {
    // Written by name after finish(): synced here, before it gets its name.
    filehandle written(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
    if (written.fd < 0 || ::fsync(written.fd) != 0) error = errno;
  }
  if (error) return false;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    error = errno;
    return false;
  }
  committed = true;
  return true;
}

}  // namespace albimass
