// What the pages note about the request this thread serves, for the
// server's logs: the bytes of streamed answers and the reason of a failure.
#pragma once

#include <cstddef>
#include <string>

namespace albimass {

/// Bytes of streamed answers sent by this thread since the last access-log
/// line (the framework reports only buffered bodies).
size_t& streamedbytes();

/// The reason for a refused or failed request, set by the pages for the
/// error log; cleared when the line is written.
std::string& failurereason();

}  // namespace albimass
