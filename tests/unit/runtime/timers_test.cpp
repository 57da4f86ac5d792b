#include "runtime/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <vector>

#include "runtime/task_set.h"
#include "support/processes.h"

namespace plimo {
namespace {

using namespace std::chrono_literals;

TEST(TimersTest, CallbacksRunInDueOrderAndPendingOnesAreDropped) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> ran;
  {
    Timers timers("test-timers");
    auto record = [&](int n) {
      return [&, n] {
        std::lock_guard lock(m);
        ran.push_back(n);
        cv.notify_all();
      };
    };
    timers.After(300ms, record(3));
    timers.After(100ms, record(1));
    timers.After(200ms, record(2));
    timers.After(1h, record(99));  // never due while the object lives
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ran.size() == 3; }));
    lock.unlock();
    EXPECT_TRUE(testing::Eventually([&] { return timers.Pending() == 1u; }, 10s));
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// Callers wait for Pending() to reach zero before they read what the callbacks wrote, so a
// callback still running counts.
TEST(TimersTest, RunningCallbackCountsAsPending) {
  Timers timers("test-timers");
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  timers.After(0ms, [&] {
    started.set_value();
    released.wait();
  });
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(timers.Pending(), 1u);
  release.set_value();
  EXPECT_TRUE(testing::Eventually([&] { return timers.Pending() == 0u; }, 10s));
}

// A task that runs until it is asked to stop, and counts that.
std::function<void(std::stop_token)> untilStopped(std::atomic<int>& stopped) {
  return [&stopped](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    ++stopped;
  };
}

TEST(TaskSetTest, TasksAreStoppedAndJoinedWithTheSet) {
  std::atomic<int> stopped = 0;
  {
    TaskSet tasks;
    for (int i = 0; i < 3; ++i) tasks.Go(untilStopped(stopped));
  }
  EXPECT_EQ(stopped.load(), 3);
}

// StopAll ends the tasks so far, before it returns; the set takes new ones afterwards.
TEST(TaskSetTest, StopAllEndsTheTasksSoFar) {
  std::atomic<int> stopped = 0;
  TaskSet tasks;
  for (int i = 0; i < 2; ++i) tasks.Go(untilStopped(stopped));
  tasks.StopAll();
  EXPECT_EQ(stopped.load(), 2);
  tasks.Go(untilStopped(stopped));
  tasks.StopAll();
  EXPECT_EQ(stopped.load(), 3);
}

}  // namespace
}  // namespace plimo
