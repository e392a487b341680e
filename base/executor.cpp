#include "base/executor.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

// A worker with nothing to do leaves after this long; a burst leaves no crowd behind.
constexpr auto kIdleLife = std::chrono::seconds(20);
constexpr auto kStopWaitAtEnd = std::chrono::seconds(2);

void runGuarded(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // A task's failure ends that task, not the worker nor the program.
  }
}

}  // namespace

struct Executor::State {
  State(std::string n, size_t max, size_t warm)
      : name(std::move(n)), maxThreads(max > 0 ? max : 1), keepIdle(warm) {}

  const std::string name;
  const size_t maxThreads;
  const size_t keepIdle;
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable wake;     // a task was queued, or the stop began
  std::condition_variable changed;  // a worker left
  std::deque<std::function<void()>> tasks;
  std::unordered_map<std::thread::id, std::thread> live;
  std::vector<std::thread> ended;  // left their loop; joined by the next caller
  size_t idle = 0;
  bool stopping = false;

  static void work(const std::shared_ptr<State>& s);
};

void Executor::State::work(const std::shared_ptr<State>& s) {
  ::pthread_setname_np(::pthread_self(), s->name.substr(0, 15).c_str());
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->tasks.empty()) {
      if (s->stopping) break;
      ++s->idle;
      const bool woke = s->wake.wait_for(lock, kIdleLife, [&] { return !s->tasks.empty() || s->stopping; });
      --s->idle;
      if (!woke && s->live.size() > s->keepIdle) break;
      continue;
    }
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    runGuarded(task);
    task = nullptr;  // what it captured goes before the lock is taken again
    lock.lock();
  }
  auto self = s->live.extract(std::this_thread::get_id());
  if (!self.empty()) s->ended.push_back(std::move(self.mapped()));
  s->changed.notify_all();
}

namespace {

// The executor owns its workers and joins them; the one it cannot join is the
// thread running this (a worker stopping its own executor), which is at its
// end and holds the state it still touches.
void joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
}

}  // namespace

Executor::Executor(std::string name, size_t maxThreads, size_t keepIdle)
    : state_(std::make_shared<State>(std::move(name), maxThreads, keepIdle)) {}

Executor::~Executor() { stop(kStopWaitAtEnd); }

bool Executor::post(std::function<void()> task) {
  auto& s = *state_;
  std::vector<std::thread> finished;
  std::unique_lock lock(s.mu);
  if (s.stopping) return false;
  s.tasks.push_back(std::move(task));
  finished.swap(s.ended);
  if (s.idle < s.tasks.size() && s.live.size() < s.maxThreads) {
    try {
      std::thread worker([state = state_] { State::work(state); });
      s.live.emplace(worker.get_id(), std::move(worker));
    } catch (const std::system_error&) {
      // Out of threads: a running worker takes the task later; with none, it
      // runs here rather than being lost.
      if (s.live.empty()) {
        auto mine = std::move(s.tasks.back());
        s.tasks.pop_back();
        lock.unlock();
        joinAll(finished);
        runGuarded(mine);
        return true;
      }
    }
  }
  lock.unlock();
  s.wake.notify_one();
  joinAll(finished);
  return true;
}

std::stop_token Executor::stopToken() const { return state_->stop.get_token(); }

bool Executor::stop(std::chrono::milliseconds limit) {
  auto& s = *state_;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    dropped.swap(s.tasks);
  }
  s.stop.request_stop();
  s.wake.notify_all();
  dropped.clear();

  std::unique_lock lock(s.mu);
  const auto self = std::this_thread::get_id();
  // A worker that stops its own executor cannot wait for itself.
  const size_t own = s.live.contains(self) ? 1 : 0;
  const bool all = s.changed.wait_for(lock, limit, [&] { return s.live.size() <= own; });
  std::vector<std::thread> finished;
  finished.swap(s.ended);
  std::vector<std::thread> stragglers;
  if (!all || own)
    for (auto& [id, t] : s.live) stragglers.push_back(std::move(t));
  s.live.clear();
  lock.unlock();
  joinAll(finished);
  // Past the limit (or on a worker stopping its own executor) a worker is left
  // to end its task alone; it keeps the state it needs alive by itself, and
  // the task listens to the stop token.
  for (auto& t : stragglers) t.detach();
  return all;
}

size_t Executor::maxThreads() const { return state_->maxThreads; }

size_t Executor::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->live.size();
}

struct ExecutorLane::State {
  State(std::shared_ptr<Executor> e, size_t l) : executor(std::move(e)), limit(l > 0 ? l : 1) {}

  using Waiting = std::list<std::pair<std::string, std::function<void()>>>;
  const std::shared_ptr<Executor> executor;
  const size_t limit;
  mutable std::mutex mu;
  size_t running = 0;
  Waiting queue;
  std::unordered_map<std::string, Waiting::iterator> byKey;

  // Runs the task, then whatever waits behind it, on the same worker.
  static void drain(const std::shared_ptr<State>& s, std::function<void()> task) {
    const auto stop = s->executor->stopToken();
    for (;;) {
      runGuarded(task);
      task = nullptr;
      std::lock_guard lock(s->mu);
      if (s->queue.empty() || stop.stop_requested()) {
        --s->running;
        return;
      }
      task = std::move(s->queue.front().second);
      if (!s->queue.front().first.empty()) s->byKey.erase(s->queue.front().first);
      s->queue.pop_front();
    }
  }
};

ExecutorLane::ExecutorLane(std::shared_ptr<Executor> executor, size_t limit)
    : state_(std::make_shared<State>(std::move(executor), limit)) {}

bool ExecutorLane::post(std::string key, std::function<void()> task) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.running >= s.limit) {
      if (s.executor->stopToken().stop_requested()) return false;
      s.queue.emplace_back(key, std::move(task));
      if (!key.empty()) s.byKey[key] = std::prev(s.queue.end());
      return true;
    }
    ++s.running;
  }
  if (s.executor->post([st = state_, t = std::move(task)]() mutable { State::drain(st, std::move(t)); })) return true;
  std::lock_guard lock(s.mu);
  --s.running;
  return false;
}

void ExecutorLane::cancel(const std::string& key) {
  std::function<void()> dropped;
  std::lock_guard lock(state_->mu);
  auto it = state_->byKey.find(key);
  if (it == state_->byKey.end()) return;
  dropped = std::move(it->second->second);
  state_->queue.erase(it->second);
  state_->byKey.erase(it);
}

size_t ExecutorLane::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

size_t ExecutorLane::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace quorvel
