#pragma once
// The program's background work runs here rather than on threads nobody waits
// for: a bounded pool of named workers, started on demand, that the program
// owns and stops at its end. A lane on top of it runs at most so many of its
// own tasks at once and keeps the rest waiting in order.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace quorvel {

class Executor {
 public:
  // `name` names the worker threads (the first 15 bytes show in ps and gdb).
  // Up to `keepIdle` idle workers stay warm instead of leaving.
  Executor(std::string name, size_t maxThreads, size_t keepIdle = 0);
  // Stops with a short wait for the tasks still running.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues the task; past maxThreads busy workers it waits its turn. False once
  // the stop has begun: the task is dropped unrun.
  bool post(std::function<void()> task);
  // Requested when the stop begins, so that a task that waits can end early.
  std::stop_token stopToken() const;
  // Takes no more tasks, drops those not yet started and waits up to `limit`
  // for the running ones. False when some were still running: they finish on
  // their own and nothing waits for them.
  bool stop(std::chrono::milliseconds limit);

  size_t maxThreads() const;
  // Workers alive now, busy or idle.
  size_t threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class ExecutorLane {
 public:
  ExecutorLane(std::shared_ptr<Executor> executor, size_t limit);
  ExecutorLane(const ExecutorLane&) = delete;
  ExecutorLane& operator=(const ExecutorLane&) = delete;

  // Runs the task at once when fewer than `limit` of the lane's tasks run,
  // else after those queued before it. The key lets a waiting task be taken
  // back. False when the executor has stopped.
  bool post(std::string key, std::function<void()> task);
  // Drops the waiting task of that key; one that started runs on.
  void cancel(const std::string& key);
  size_t running() const;
  size_t waiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel
