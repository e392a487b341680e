#pragma once
// The local server's connection workers. A fixed pool would let a few slow
// requests (a PHP page that takes its time, a held keep-alive connection)
// delay every other page, so a task always finds a worker: an idle one when
// there is one, else a new thread, up to a generous ceiling.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include <httplib.h>

namespace quorvel {

class ElasticTaskQueue : public httplib::TaskQueue {
 public:
  explicit ElasticTaskQueue(size_t maxThreads = 1024, size_t keepIdle = 8);
  ~ElasticTaskQueue() override;

  void enqueue(std::function<void()> fn) override;
  // Waits for the workers to finish their tasks (the server has stopped taking new ones).
  void shutdown() override;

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
