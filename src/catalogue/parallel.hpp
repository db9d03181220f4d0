// Work over the stars of a catalogue on several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>

#include "base/workers.hpp"

namespace albimass {

/// How the caller follows a long loop from its own thread: `tick` is called
/// there about ten times a second with the stars done so far (on one
/// thread too, whose stars then run on a thread of their own). When it
/// throws, the loop stops: no chunk begins, the chunks under way leave off
/// where they look at `stopped` (stoppoint), and the exception comes out of
/// the loop once every thread has ended. The outputs then hold what was done.
struct watch {
  std::function<void(size_t done)> tick;
  std::atomic<bool> stopped{false};
};

/// What stoppoint throws to leave a chunk; parallelfor takes it.
struct stopping {};

/// Leaves the chunk (throws stopping) once the watch has stopped the loop.
inline void stoppoint(const watch* w) {
  if (w && w->stopped.load(std::memory_order_relaxed)) throw stopping{};
}

/// Runs work(begin, end) over [0, count) in chunks on up to `threads`
/// threads (0: one per processor), never more threads than chunks; one
/// thread runs all of it in the calling thread, unless `watched` has a
/// tick. The first failure of `work` (a buffer the system cannot give, say)
/// or of the tick stops the chunks not yet begun and is thrown here once
/// every thread has ended: never out of a thread (base/workers).
template <typename job>
void parallelfor(size_t count, size_t chunk, unsigned threads, job work,
                 watch* watched = nullptr) {
  size_t chunks = (count + chunk - 1) / chunk;
  threads = static_cast<unsigned>(
      std::min<size_t>(workercount(threads), std::max<size_t>(chunks, 1)));
  bool ticks = watched && watched->tick;
  if (threads <= 1 && !ticks) {
    work(size_t{0}, count);
    return;
  }
  taskplan plan;
  plan.count = count;
  plan.tasksize = chunk;
  plan.workers = threads;
  plan.work = [&](unsigned, size_t begin, size_t end) {
    try {
      work(begin, end);
    } catch (const stopping&) {
      // left off: the tick's failure is the one thrown
    }
  };
  if (ticks) {
    plan.alwaysthreads = true;
    plan.waiting = [watched](size_t done) {
      try {
        watched->tick(done);
      } catch (...) {
        watched->stopped = true;
        throw;
      }
    };
  }
  runtasks(plan);
}

}  // namespace albimass
