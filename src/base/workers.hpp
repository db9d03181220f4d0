// A pool of worker threads for work cut into tasks of consecutive items: the
// grid build and the catalogue loops.
#pragma once

#include <cstddef>
#include <functional>

namespace albimass {

/// `asked` workers, or one per processor of the machine for 0 (at least 1).
unsigned workercount(unsigned asked);

/// The work of a pool over the items [0, count).
struct taskplan {
  size_t count = 0;
  size_t tasksize = 1;   // consecutive items per task; the last task takes the rest
  unsigned workers = 0;  // threads, 0 for workercount(0)
  /// Does the items [begin, end) on worker `worker` (0 to workers - 1).
  std::function<void(unsigned worker, size_t begin, size_t end)> work;
  /// When set: called on each worker's thread once, before its first task.
  std::function<void(unsigned worker)> ready;
  /// When set: called on the calling thread about ten times a second while
  /// the workers run, with the number of items done so far.
  std::function<void(size_t done)> waiting;
  /// With `waiting`: a single worker runs on a thread of its own too, so
  /// that `waiting` is called for it.
  bool alwaysthreads = false;
};

/// Runs every task of `plan`, handed out in item order to whichever worker
/// is free. The results are the caller's: size them first and let a task
/// write only the slots of its own items, so they come out in item order
/// without a lock. The first failure of a task (or of `ready`) stops the
/// handing out of tasks and is rethrown here once every worker has ended;
/// so is a failure to start a thread. One worker runs on the calling thread
/// (but see alwaysthreads).
void runtasks(const taskplan& plan);

}  // namespace albimass
