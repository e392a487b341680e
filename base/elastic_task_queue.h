#pragma once
// Worker threads for tasks that may wait (a PHP page that takes its time, a
// handler that calls into the App). A fixed pool would let a few slow tasks
// delay every other, so a task always finds a worker: an idle one when there
// is one, else a new thread, up to a generous ceiling. The workers are the
// queue's own: its shutdown runs what was queued, then joins them.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "base/executor.h"

namespace quorvel {

class ElasticTaskQueue {
 public:
  explicit ElasticTaskQueue(size_t maxThreads = 1024, size_t keepIdle = 8);
  ~ElasticTaskQueue();
  ElasticTaskQueue(const ElasticTaskQueue&) = delete;
  ElasticTaskQueue& operator=(const ElasticTaskQueue&) = delete;

  // After the shutdown the task runs on the caller's thread.
  void enqueue(std::function<void()> fn);
  // Waits for the workers to finish the tasks they have, then for the
  // workers themselves. Not from one of the queue's own tasks.
  void shutdown();

 private:
  void finished();

  std::mutex mu_;
  std::condition_variable done_;
  size_t pending_ = 0;
  bool shutDown_ = false;
  Executor workers_;  // last: its stop runs before the members above go
};

}  // namespace quorvel
