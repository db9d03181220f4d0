#include "samples/parsecheck.hpp"

#include "samples/chunks.hpp"

#include "base/files.hpp"

#include <fcntl.h>

namespace albimass {

namespace {

void markwhole(parsecheck& c) {
  {
    std::lock_guard hold(c.lock);
    c.whole = true;
  }
  c.changed.notify_all();
}

}  // namespace

// A check left unfinished (the upload failed) reads to the file's present
// end and stops.
parsecheck::~parsecheck() { markwhole(*this); }

void parsecheck::grew() {
  {
    std::lock_guard hold(lock);
    ++grown;
  }
  changed.notify_all();
}

bool parsecheck::finish() {
  markwhole(*this);
  if (thread.joinable()) thread.join();
  return parses;
}

std::unique_ptr<parsecheck> startparsecheck(settings rules, const std::filesystem::path& file) {
  auto check = std::make_unique<parsecheck>();
  check->rules = std::move(rules);
  filehandle opened = openownfile(file, O_RDONLY);  // never through a link
  check->thread = std::jthread([c = check.get(), opened = std::move(opened)]() mutable {
    inputstream input;
    input.file = std::move(opened);
    input.fd = input.file.fd;
    input.isstdin = false;
    input.stripbom = true;  // as the loop reads an upload
    // At the end of what is there so far: wait for the writer. Once the
    // file is whole, one more read takes what came before that.
    unsigned long seen = 0;
    bool lastlook = false;
    input.waitmore = [c, &seen, &lastlook] {
      std::unique_lock hold(c->lock);
      if (c->whole) return !std::exchange(lastlook, true);
      c->changed.wait(hold, [&] { return c->whole || c->grown != seen; });
      seen = c->grown;
      return true;
    };
    c->parses = inputparses(input, c->rules);
  });
  return check;
}

}  // namespace albimass
