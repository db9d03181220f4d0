// The notes of the request this thread serves: one of each per thread.
#include "web/webnotes.hpp"

namespace albimass {

size_t& streamedbytes() {
  thread_local size_t bytes = 0;
  return bytes;
}

std::string& failurereason() {
  thread_local std::string reason;
  return reason;
}

bool& quietrequest() {
  thread_local bool quiet = false;
  return quiet;
}

}  // namespace albimass
