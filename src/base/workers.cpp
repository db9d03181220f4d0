// The worker pool: threads take tasks of consecutive items from one counter,
// so the items need no queue and each task's slots are its own. A failure is
// kept (the first one only) and ends the handing out; the calling thread
// waits for every worker before it rethrows, so no worker outlives the
// results it writes into.
#include "base/workers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace albimass {

unsigned workercount(unsigned asked) {
  return asked != 0 ? asked : std::max(1u, std::thread::hardware_concurrency());
}

void runtasks(const taskplan& plan) {
  const unsigned workers = workercount(plan.workers);
  const size_t tasksize = std::max<size_t>(plan.tasksize, 1);
  std::atomic<size_t> nexttask{0};
  std::atomic<size_t> done{0};
  std::atomic<bool> stop{false};
  std::mutex lock;  // guards `failure` and `running`
  std::condition_variable ended;
  std::exception_ptr failure;
  unsigned running = 0;

  auto work = [&](unsigned worker) {
    try {
      if (plan.ready) plan.ready(worker);
      while (!stop.load(std::memory_order_relaxed)) {
        size_t task = nexttask.fetch_add(1);
        if (task >= (plan.count + tasksize - 1) / tasksize) break;
        size_t begin = task * tasksize;
        size_t end = std::min(begin + tasksize, plan.count);
        plan.work(worker, begin, end);
        done += end - begin;
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(lock);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  if (workers == 1 && !(plan.alwaysthreads && plan.waiting)) {
    work(0);
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    try {
      for (unsigned w = 0; w < workers; ++w) {
        {
          std::lock_guard<std::mutex> hold(lock);
          ++running;
        }
        try {
          pool.emplace_back([&, w] {
            work(w);
            std::lock_guard<std::mutex> hold(lock);
            --running;
            ended.notify_one();
          });
        } catch (...) {
          std::lock_guard<std::mutex> hold(lock);
          --running;
          throw;
        }
      }
    } catch (...) {
      stop = true;
      pool.clear();  // joins the workers that did start
      throw;
    }
    if (plan.waiting) {
      std::unique_lock<std::mutex> hold(lock);
      while (running > 0) {
        ended.wait_for(hold, std::chrono::milliseconds(100));
        if (running == 0) break;
        size_t sofar = done.load();
        hold.unlock();
        try {
          plan.waiting(sofar);
        } catch (...) {
          std::lock_guard<std::mutex> keep(lock);
          if (!failure) failure = std::current_exception();
          stop = true;
        }
        hold.lock();
      }
    }
  }  // the pool joins here
  if (failure) std::rethrow_exception(failure);
}

}  // namespace albimass
