#include "base/elastic_task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/support/threads.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::threadsNamed;

// The queue's workers are gone when its shutdown returns, not merely told to
// go, and what the tasks held is released with them.
TEST(ElasticTaskQueue, ShutdownRunsEveryQueuedTaskThenJoinsItsWorkers) {
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    ElasticTaskQueue queue(4, 2);
    for (int i = 0; i < 20; ++i)
      queue.enqueue([&ran, token] {
        std::this_thread::sleep_for(5ms);
        ++ran;
      });
    EXPECT_TRUE(test::eventually([] { return threadsNamed("task-queue") > 0; }));
    queue.shutdown();
    EXPECT_EQ(ran.load(), 20);
    EXPECT_EQ(token.use_count(), 1);
    // A joined thread can still be listed in /proc for a moment while the
    // kernel finishes its exit.
    EXPECT_TRUE(test::eventually([] { return threadsNamed("task-queue") == 0; }));

    // After the shutdown a task still runs, on the caller's thread.
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    queue.enqueue([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, caller);
  }
  EXPECT_TRUE(test::eventually([] { return threadsNamed("task-queue") == 0; }));
}

TEST(ElasticTaskQueue, ATaskThatThrowsDoesNotHoldUpTheShutdown) {
  ElasticTaskQueue queue(2, 0);
  std::atomic<int> ran{0};
  queue.enqueue([] { throw std::runtime_error("boom"); });
  queue.enqueue([&] { ++ran; });
  auto stopped = std::async(std::launch::async, [&] { queue.shutdown(); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace quorvel
