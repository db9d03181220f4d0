// Compressed CSV text (gzip, bzip2, xz), decompressed as it is read.
#pragma once

#include "base/files.hpp"

#include <memory>
#include <string>

namespace albimass {

/// A decoder that reads the compressed stream of `fd` (named `name` in its
/// messages) as plain text. Throws std::runtime_error naming the file when
/// the stream does not open, and from read() when it is corrupt.
std::shared_ptr<inputdecoder> decompressing(int fd, const std::string& name);

}  // namespace albimass
