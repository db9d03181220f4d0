// Work over the stars of a catalogue on several threads.
#pragma once

#include <algorithm>
#include <cstddef>

#include "base/workers.hpp"

namespace albimass {

/// Runs work(begin, end) over [0, count) in chunks on up to `threads`
/// threads (0: one per processor), never more threads than chunks; one
/// thread runs all of it in the calling thread. The first failure of `work`
/// (a buffer the system cannot give, say) stops the chunks not yet begun
/// and is thrown here once every thread has ended: never out of a thread
/// (base/workers).
template <typename job>
void parallelfor(size_t count, size_t chunk, unsigned threads, job work) {
  size_t chunks = (count + chunk - 1) / chunk;
  threads = static_cast<unsigned>(
      std::min<size_t>(workercount(threads), std::max<size_t>(chunks, 1)));
  if (threads <= 1) {
    work(size_t{0}, count);
    return;
  }
  taskplan plan;
  plan.count = count;
  plan.tasksize = chunk;
  plan.workers = threads;
  plan.work = [&](unsigned, size_t begin, size_t end) { work(begin, end); };
  runtasks(plan);
}

}  // namespace albimass
