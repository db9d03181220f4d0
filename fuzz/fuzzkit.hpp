// Helpers shared by the fuzz targets: a reader over the fuzz bytes, a
// scratch folder for the process, and the check that stops a run.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/numbers.hpp"
#include "base/settings.hpp"
#include "model/installation.hpp"

namespace albimass {

/// The settings a fuzz target runs with, and the log it writes to.
struct startsettings : settings {
  logstream log;
};

/// The settings and log of this fuzz target's process, and the two classes
/// it looks samples up in.
inline startsettings args;
inline dataclass DA;
inline dataclass DB;
inline std::filesystem::path topdir;  // the installation folder it serves

}  // namespace albimass

namespace albimass::fuzzkit {

/// The fuzz bytes, taken from the front: small choices first, text last.
struct bytes {
  std::string_view rest;
  bytes(const uint8_t* data, size_t size)
      : rest(reinterpret_cast<const char*>(data), size) {}

  /// The next byte, 0 once the input is used up.
  uint8_t take() {
    if (rest.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
  /// The text up to the next `mark` (which is dropped), or all that is left.
  std::string_view upto(char mark) {
    size_t at = rest.find(mark);
    std::string_view piece = rest.substr(0, at);
    rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 1);
    return piece;
  }
};

/// A folder of the process's own, made on first use and removed at exit.
/// Held by a pointer that is never freed: the exit handler runs after the
/// static objects are gone.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path* dir = [] {
    auto* p = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("albimass-fuzz-" + std::to_string(::getpid())));
    std::filesystem::remove_all(*p);
    std::filesystem::create_directories(*p);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return p;
  }();
  return *dir;
}

/// Points the log at /dev/null: the targets run millions of inputs.
inline void quietlog() {
  args.log.file = openfile("/dev/null", O_WRONLY);
  args.log.fd = args.log.file.fd;
  args.log.name = "/dev/null";
}

inline void writefile(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

/// Stops the run with the broken property: libFuzzer saves the input.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

inline void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

}  // namespace albimass::fuzzkit
