// A check that every line of an input parses as the sample loop parses it,
// run while the input is still being stored (an upload as it comes in): a
// thread reads the file behind its writer and parses it on every processor,
// so that the verdict is ready soon after the last byte.
#pragma once

#include "base/settings.hpp"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace albimass {

struct parsecheck {
  settings rules;  // the marks and columns it parses by
  std::mutex lock;
  std::condition_variable changed;
  unsigned long grown = 0;  // how often the file has grown; guarded by `lock`
  bool whole = false;       // the file has all its bytes; guarded by `lock`
  bool parses = false;      // the verdict, once the thread has ended
  std::jthread thread;      // last: ends, and is joined, first

  parsecheck() = default;
  parsecheck(const parsecheck&) = delete;
  parsecheck& operator=(const parsecheck&) = delete;
  ~parsecheck();

  /// The writer has added to the file.
  void grew();
  /// The file is whole: waits for the verdict, true when every line parses.
  bool finish();
};

/// Starts checking `file`, being written, with the settings `rules`
/// (marks, header, columns). Throws std::system_error when the file cannot
/// be opened or no thread can be made.
std::unique_ptr<parsecheck> startparsecheck(settings rules, const std::filesystem::path& file);

}  // namespace albimass
