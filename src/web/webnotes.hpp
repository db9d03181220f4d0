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

/// Set when the request needs no log lines: its connection was closed to
/// make room for another (the error log counts those once a second).
/// Cleared with the reason.
bool& quietrequest();

}  // namespace albimass
