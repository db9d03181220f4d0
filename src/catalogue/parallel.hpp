// Work over the stars of a catalogue on several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace albimass {

/// Runs work(begin, end) over [0, count) in chunks on up to `threads`
/// threads (0: one per processor). The first failure of `work` (a buffer
/// the system cannot give, say) stops the chunks not yet begun and is
/// thrown here once every thread has ended: never out of a thread.
template <typename job>
void parallelfor(size_t count, size_t chunk, unsigned threads, job work) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  size_t chunks = (count + chunk - 1) / chunk;
  if (threads > chunks) threads = static_cast<unsigned>(std::max<size_t>(chunks, 1));
  if (threads <= 1) {
    work(size_t{0}, count);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex lock;
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        try {
          while (!failed.load()) {
            size_t begin = next.fetch_add(1) * chunk;
            if (begin >= count) return;
            work(begin, std::min(begin + chunk, count));
          }
        } catch (...) {
          std::lock_guard<std::mutex> hold(lock);
          if (!failure) failure = std::current_exception();
          failed = true;
        }
      });
  }  // joins
  if (failure) std::rethrow_exception(failure);
}

}  // namespace albimass
