#include "parsecheck.hpp"

#include "chunks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace albimass {

parsecheck::~parsecheck() { writeend.close(); }  // the thread then meets the end

bool parsecheck::feed(std::string_view data) {
  if (broken || writeend.fd < 0) return false;
  if (writeall(writeend.fd, data) != writeresult::ok) {
    broken = true;
    writeend.close();
  }
  return !broken;
}

bool parsecheck::finish() {
  writeend.close();
  if (thread.joinable()) thread.join();
  return !broken && parses;
}

std::unique_ptr<parsecheck> startparsecheck(settings rules) {
  auto check = std::make_unique<parsecheck>();
  check->rules = std::move(rules);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot make a pipe");
  filehandle readend(ends[0]);
  check->writeend = filehandle(ends[1]);
  // Fewer, larger hand-overs; a system that allows less keeps its default.
  ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  check->thread = std::jthread([c = check.get(), readend = std::move(readend)]() mutable {
    inputstream input;
    input.file = std::move(readend);
    input.fd = input.file.fd;
    input.isstdin = false;
    input.stripbom = true;  // as the loop reads an upload
    c->parses = inputparses(input, c->rules);
    // The rest unread, so that the writer never waits on a full pipe.
    std::vector<char> rest(1 << 16);
    for (;;) {
      ssize_t n = ::read(input.fd, rest.data(), rest.size());
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
  });
  return check;
}

}  // namespace albimass
