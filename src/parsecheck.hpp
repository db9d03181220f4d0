// A check that every line of an input parses as the sample loop parses it,
// run while the input is still arriving (an upload as it comes in): the
// bytes go on through a pipe to a thread that parses them on every
// processor, so that the verdict is ready soon after the last byte.
#pragma once

#include "files.hpp"
#include "util.hpp"

#include <memory>
#include <string_view>
#include <thread>

namespace albimass {

struct parsecheck {
  settings rules;       // the marks and columns it parses by
  filehandle writeend;  // where the bytes go; closed by finish()
  bool broken = false;  // a write failed: no verdict
  bool parses = false;  // the verdict, once the thread has ended
  std::jthread thread;  // parses, then drains the pipe; after what it reads

  parsecheck() = default;
  parsecheck(const parsecheck&) = delete;
  parsecheck& operator=(const parsecheck&) = delete;
  ~parsecheck();

  /// Hands on the next bytes of the input; false (and `broken`) when they
  /// could not be passed on.
  bool feed(std::string_view data);
  /// Ends the input and waits for the verdict: true when every line parses.
  bool finish();
};

/// Starts the check of an input with the settings `rules` (marks, header,
/// columns). Throws std::system_error when no pipe or thread can be made.
std::unique_ptr<parsecheck> startparsecheck(settings rules);

}  // namespace albimass
