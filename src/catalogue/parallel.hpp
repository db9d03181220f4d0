// Work over the stars of a catalogue on several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace albimass {

/// Runs work(begin, end) over [0, count) in chunks on up to `threads`
/// threads (0: one per processor). `work` must not throw.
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
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (;;) {
        size_t begin = next.fetch_add(1) * chunk;
        if (begin >= count) return;
        work(begin, std::min(begin + chunk, count));
      }
    });
}

}  // namespace albimass
