// The worker pool: every item done once in its own slot, whatever the
// number of workers; the first failure rethrown after every worker ended.
#include "base/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace albimass;

namespace {

// The rows reach the edge cases: no items, a single item, one worker, a short last task (1001 by
// 100 leaves 1), more workers than tasks (5 on 8), and 0 workers, where workercount gives the
// number to expect.
TEST(workers, everyitemonceinitsslot) {
  struct row { size_t count, tasksize; unsigned workers; };
  for (const row& r : std::vector<row>{{0, 100, 4}, {1, 100, 4}, {1000, 100, 1}, {1001, 100, 3},
                                       {999, 7, 15}, {5, 1, 8}, {250, 100, 0}}) {
    std::vector<int> done(r.count, 0);
    // 99 means not taken: an item left so fails the last check for any worker count up to 99.
    std::vector<unsigned> by(r.count, 99);
    std::mutex lock;
    std::set<unsigned> ready;
    taskplan plan;
    plan.count = r.count;
    plan.tasksize = r.tasksize;
    plan.workers = r.workers;
    plan.ready = [&](unsigned w) {
      std::lock_guard<std::mutex> hold(lock);
      EXPECT_TRUE(ready.insert(w).second) << "worker " << w << " started twice";
    };
    plan.work = [&](unsigned w, size_t begin, size_t end) {
      // For 1001 items by 100 the last range is 1000 to 1001: it still starts on a multiple of the
      // task size but holds one item.
      EXPECT_EQ(begin % r.tasksize, 0u);
      EXPECT_LE(end - begin, r.tasksize);
      for (size_t k = begin; k < end; ++k) {
        // Needs no lock as long as the ranges do not overlap, since each item has its own element.
        ++done[k];
        by[k] = w;
      }
    };
    runtasks(plan);
    for (size_t k = 0; k < r.count; ++k) ASSERT_EQ(done[k], 1) << r.count << " item " << k;
    // Holds for the row without items too: every worker must call ready even when there is no
    // work.
    EXPECT_EQ(ready.size(), workercount(r.workers)) << r.count;
    for (unsigned w : by) EXPECT_LT(w, workercount(r.workers)) << r.count;
  }
}

TEST(workers, firstfailurerethrownafterallended) {
  for (unsigned workers : {1u, 4u}) {
    std::atomic<int> running{0}, begun{0};
    std::atomic<bool> thrown{false};  // tasks after the failure are slow
    taskplan plan;
    // 10000 items by 10 make 1000 tasks, the bound that begun must stay below.
    plan.count = 10000;
    plan.tasksize = 10;
    plan.workers = workers;
    plan.work = [&](unsigned, size_t begin, size_t) {
      ++running;
      ++begun;
      if (begin == 500) {
        thrown = true;
        // A throw skips the decrement at the end, so each throwing path lowers running itself.
        --running;
        throw std::runtime_error("task 50 failed");
      }
      // With several workers these tasks can overlap task 50, so failures compete and just one may
      // come out.
      if (begin == 510 || begin == 520) {
        --running;
        throw std::logic_error("a later failure");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(thrown ? 1000 : 50));
      --running;
    };
    try {
      runtasks(plan);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task 50 failed") << workers;
    } catch (const std::logic_error& e) {
      // Another worker may fail first in time; then that failure is the first.
      EXPECT_GT(workers, 1u) << e.what();
    }
    EXPECT_EQ(running.load(), 0) << "a worker still runs after the rethrow";
    // The handing out stops: the tasks after the failure do not all run.
    EXPECT_LT(begun.load(), 1000) << workers;
  }
}

TEST(workers, waitingseesprogressonthecallingthread) {
  std::thread::id caller = std::this_thread::get_id();
  std::vector<size_t> seen;
  taskplan plan;
  plan.count = 40;
  plan.tasksize = 1;
  plan.workers = 2;
  // 40 tasks of 10 ms on two workers last at least 200 ms, which leaves time for waiting to be
  // called.
  plan.work = [](unsigned, size_t, size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  plan.waiting = [&](size_t done) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    seen.push_back(done);
  };
  runtasks(plan);
  ASSERT_FALSE(seen.empty());
  // Equal neighbours pass: no task need finish between two calls.
  for (size_t k = 1; k < seen.size(); ++k) EXPECT_LE(seen[k - 1], seen[k]);
  EXPECT_LE(seen.back(), 40u);
}

}  // namespace
