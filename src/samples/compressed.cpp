// Compressed CSV through libarchive's filters (its "raw" format reads one
// stream and no archive). The decoder runs on the thread that reads the
// input; the loop's workers see plain lines.
#include "samples/compressed.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <utility>

namespace albimass {

namespace {

/// A libarchive reader, freed at scope end (a constructor that throws too).
struct archivehandle {
  archive* reader = archive_read_new();
  archivehandle() = default;
  archivehandle(const archivehandle&) = delete;
  archivehandle& operator=(const archivehandle&) = delete;
  ~archivehandle() { archive_read_free(reader); }
};

struct archivedecoder : inputdecoder {
  archivehandle handle;
  archive* reader = handle.reader;
  std::string name;

  archivedecoder(int fd, std::string file) : name(std::move(file)) {
    if (!reader) throw std::runtime_error("cannot decompress " + name + ": out of memory");
    archive_read_support_filter_all(reader);
    archive_read_support_format_raw(reader);
    archive_entry* entry = nullptr;
    if (archive_read_open_fd(reader, fd, 1 << 16) != ARCHIVE_OK ||
        archive_read_next_header(reader, &entry) != ARCHIVE_OK)
      fail();
  }
  archivedecoder(const archivedecoder&) = delete;
  archivedecoder& operator=(const archivedecoder&) = delete;

  [[noreturn]] void fail() {
    const char* why = archive_error_string(reader);
    throw std::runtime_error("cannot decompress " + name + ": " + (why ? why : "unknown error"));
  }
  size_t read(char* into, size_t size) override {
    la_ssize_t n = archive_read_data(reader, into, size);
    if (n < 0) fail();
    return static_cast<size_t>(n);
  }
};

}  // namespace

std::shared_ptr<inputdecoder> decompressing(int fd, const std::string& name) {
  return std::make_shared<archivedecoder>(fd, name);
}

}  // namespace albimass
