#include "base/elastic_task_queue.h"

#include <chrono>

namespace quorvel {

namespace {
// Every task has ended when the workers are told to stop: they are idle.
constexpr auto kIdleWorkersStop = std::chrono::seconds(30);
}  // namespace

ElasticTaskQueue::ElasticTaskQueue(size_t maxThreads, size_t keepIdle)
    : workers_("task-queue", maxThreads, keepIdle) {}

ElasticTaskQueue::~ElasticTaskQueue() { shutdown(); }

void ElasticTaskQueue::enqueue(std::function<void()> fn) {
  bool late = false;
  {
    std::lock_guard lock(mu_);
    late = shutDown_;
    if (!late) ++pending_;
  }
  if (late) return fn();
  // Counted before it is posted: the shutdown stops the workers only once
  // every counted task has ended, so the post cannot find them stopped.
  workers_.post([this, fn = std::move(fn)]() mutable {
    struct Ended {
      ElasticTaskQueue* queue;
      ~Ended() { queue->finished(); }
    } ended{this};
    fn();
    fn = nullptr;  // what it captured goes before the queue hears of its end
  });
}

void ElasticTaskQueue::finished() {
  std::lock_guard lock(mu_);
  if (--pending_ == 0) done_.notify_all();
}

void ElasticTaskQueue::shutdown() {
  {
    std::unique_lock lock(mu_);
    shutDown_ = true;
    done_.wait(lock, [&] { return pending_ == 0; });
  }
  workers_.stop(kIdleWorkersStop);
}

}  // namespace quorvel
