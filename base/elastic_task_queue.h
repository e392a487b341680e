#pragma once
// Worker threads for tasks that may wait (a PHP page that takes its time, a
// handler that calls into the App). A fixed pool would let a few slow tasks
// delay every other, so a task always finds a worker: an idle one when there
// is one, else a new thread, up to a generous ceiling.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quorvel {

class ElasticTaskQueue {
 public:
  explicit ElasticTaskQueue(size_t maxThreads = 1024, size_t keepIdle = 8);
  ~ElasticTaskQueue();
  ElasticTaskQueue(const ElasticTaskQueue&) = delete;
  ElasticTaskQueue& operator=(const ElasticTaskQueue&) = delete;

  void enqueue(std::function<void()> fn);
  // Waits for the workers to finish the tasks they have.
  void shutdown();

 private:
  void work();

  const size_t maxThreads_;
  const size_t keepIdle_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quorvel
