#include "base/elastic_task_queue.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace quorvel {

ElasticTaskQueue::ElasticTaskQueue(size_t maxThreads, size_t keepIdle)
    : maxThreads_(maxThreads), keepIdle_(keepIdle) {}

ElasticTaskQueue::~ElasticTaskQueue() { shutdown(); }

void ElasticTaskQueue::enqueue(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(fn));
  if (idle_ >= tasks_.size() || threads_ >= maxThreads_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the task waits for a worker that is running; with none,
    // it runs here rather than being lost.
    lock.lock();
    --threads_;
    done_.notify_all();
    if (threads_ > 0) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    auto task = std::move(tasks_.back());
    tasks_.pop_back();
    lock.unlock();
    task();
  }
}

void ElasticTaskQueue::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      bool woke = wake_.wait_for(lock, std::chrono::seconds(30), [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      // Spare workers leave after a quiet half minute; a few stay warm.
      if (!woke && threads_ > keepIdle_) {
        --threads_;
        done_.notify_all();
        return;
      }
    }
    if (tasks_.empty()) break;  // stopping and nothing left
    auto fn = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
  --threads_;
  done_.notify_all();
}

void ElasticTaskQueue::shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  done_.wait(lock, [&] { return threads_ == 0; });
}

}  // namespace quorvel
