/*
 * Drives an executor and a lane on top of it with tasks that mostly block on latches, so the test
 * decides when a thread is busy and when it frees. Tasks record what they did in atomics or under
 * a mutex, and the test thread polls those records before it asserts. Counts of threads, running
 * and waiting tasks are read while tasks are held, when they cannot shift.
 */
#include "base/executor.h"

#include <gtest/gtest.h>

#include "tests/support/threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

using test::eventually;
using test::Latch;
using test::threadsNamed;

TEST(Executor, RunsNoMoreThanItsBoundAndTheRestInOrder) {
  Executor executor("exec-bound", 4);
  Latch latch;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0}, most{0};
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(executor.post([&, i] {
      int now = ++running;
      // Raises the peak to now unless another thread has stored as much. A failed exchange reloads
      // seen: with now 3 and seen 2, if another task stores 4 first, seen becomes 4 and the loop
      // ends.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      latch.wait();
      --running;
    }));
  ASSERT_TRUE(eventually([&] { return running == 4; }));
  // Each task holds its thread until the latch opens: with four threads no fifth can run.
  EXPECT_EQ(threadsNamed("exec-bound"), 4u);
  EXPECT_EQ(running, 4);
  EXPECT_EQ(executor.threads(), 4u);
  latch.open();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 40;
  }));
  // Each task updates the peak before it adds itself to order, so with 40 entries the peak covers
  // the whole run, not just the first four tasks.
  EXPECT_EQ(most, 4);

  // One worker shows the order the waiting tasks start in.
  Executor single("exec-order", 1);
  Latch hold;
  // Needs no mutex: one worker fills it, and the test reads it only after count, raised after each
  // push, has reached 20.
  std::vector<int> seen;
  std::atomic<int> count{0};
  // Occupies the only worker so that the tasks below queue up behind it.
  single.post([&] { hold.wait(); });
  for (int i = 0; i < 20; ++i)
    single.post([&, i] {
      seen.push_back(i);
      ++count;
    });
  hold.open();
  ASSERT_TRUE(eventually([&] { return count == 20; }));
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
}

TEST(Executor, AFailingTaskEndsOnlyItself) {
  Executor executor("exec-throw", 1);
  std::atomic<bool> after{false};
  executor.post([] { throw std::runtime_error("boom"); });
  // With a single thread allowed, this runs only if the throw neither ended the process nor used
  // up the worker's place.
  executor.post([&] { after = true; });
  EXPECT_TRUE(eventually([&] { return after.load(); }));
}

TEST(Executor, StopDropsWaitingTasksWakesWaitersAndRefusesNewOnes) {
  Executor executor("exec-stop", 1);
  std::atomic<bool> started{false}, woke{false}, dropped{false};
  executor.post([&, stop = executor.stopToken()] {
    started = true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true and nobody notifies, so only the stop request can end this wait.
    cv.wait(lock, stop, [] { return false; });
    woke = true;
  });
  executor.post([&] { dropped = true; });
  // Without this wait the stop could find the first task still queued, and woke would stay false.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_TRUE(executor.stop(5s));
  EXPECT_TRUE(woke);
  EXPECT_FALSE(dropped);
  EXPECT_TRUE(executor.stopToken().stop_requested());
  EXPECT_FALSE(executor.post([&] { dropped = true; }));
  EXPECT_EQ(executor.threads(), 0u);
}

TEST(Executor, StopGivesUpOnATaskPastTheLimitWithoutLosingIt) {
  // The task holds these by shared ownership because it outlives the executor and may still run
  // when the block below has been left.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto latch = std::make_shared<Latch>();
  {
    Executor executor("exec-late", 2);
    executor.post([started, finished, latch] {
      *started = true;
      latch->wait();
      *finished = true;
    });
    ASSERT_TRUE(eventually([&] { return started->load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(executor.stop(100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  // The executor is gone; its last worker ends its task all the same.
  latch->open();
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

TEST(Executor, IdleWorkersLeaveAndANewTaskStartsOneAgain) {
  Executor executor("exec-idle", 8);
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) executor.post([&] { ++ran; });
  ASSERT_TRUE(eventually([&] { return ran == 8; }));
  // Only an upper bound: how many threads eight short tasks need depends on timing.
  EXPECT_LE(executor.threads(), 8u);
  executor.post([&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran == 9; }));
}

TEST(ExecutorLane, RunsAtMostItsLimitAtOnceInOrderAndCancelsWaiting) {
  auto executor = std::make_shared<Executor>("lane-test", 16);
  ExecutorLane lane(executor, 2);
  // One latch per task, so each slot frees at a moment the test chooses and
  // the task that takes it is the only one that could start.
  std::map<std::string, Latch> latches;
  std::mutex mu;
  std::vector<std::string> order;
  auto started = [&](size_t n) {
    return eventually([&] {
      std::lock_guard lock(mu);
      return order.size() == n;
    });
  };
  auto task = [&](std::string name) {
    return [&, name] {
      {
        std::lock_guard lock(mu);
        order.push_back(name);
      }
      latches.at(name).wait();
    };
  };
  // Creates every latch before a task runs. From then on lookups find existing entries, so the map
  // does not change while several threads read it.
  for (const char* name : {"a", "b", "c", "d", "e"}) latches[name];
  for (const char* name : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(lane.post(name, task(name)));
  ASSERT_TRUE(started(2));
  EXPECT_EQ(lane.running(), 2u);
  EXPECT_EQ(lane.waiting(), 3u);
  lane.cancel("d");
  lane.cancel("a");  // started: runs on
  // Of c, d and e only d was taken out. The cancel of a changes nothing here, as it was no longer
  // waiting.
  EXPECT_EQ(lane.waiting(), 2u);
  latches["a"].open();
  ASSERT_TRUE(started(3));
  latches["b"].open();
  ASSERT_TRUE(started(4));
  latches["c"].open();
  latches["e"].open();
  ASSERT_TRUE(eventually([&] { return lane.running() == 0; }));
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 4u);
  // The first two entries are left out because a and b start on separate threads and may record
  // themselves either way round. After them, c takes the slot a frees and e the one b frees.
  EXPECT_EQ((std::vector<std::string>(order.begin() + 2, order.end())), (std::vector<std::string>{"c", "e"}));
  EXPECT_EQ(executor->threads(), 2u);  // the lane's tasks ran on its two workers
}

TEST(ExecutorLane, RefusesOnceTheExecutorStopped) {
  auto executor = std::make_shared<Executor>("lane-stop", 2);
  ExecutorLane lane(executor, 1);
  executor->stop(1s);
  EXPECT_FALSE(lane.post("x", [] {}));
  // A refused task must not count as running, or it would hold the lane's only slot.
  EXPECT_EQ(lane.running(), 0u);
}

}  // namespace
}  // namespace quorvel
