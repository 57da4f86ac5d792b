#include "runtime/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "runtime/handover_queue.h"

namespace plimo {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, FirstErrorWinsAndStopsTheOthers) {
  std::stop_source root;
  TaskGroup group(root.get_token());
  std::atomic<bool> sawStop{false};
  group.Go([&](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, st, [] { return false; });
    sawStop = true;
    return New("late error");
  });
  group.Go([](std::stop_token) { return New("first error"); });
  Error err = group.Wait();
  EXPECT_EQ(err.Text(), "first error");
  EXPECT_TRUE(sawStop);
  EXPECT_FALSE(root.stop_requested());
}

TEST(TaskGroupTest, ParentStopReachesTasksAndNoErrorIsNone) {
  std::stop_source root;
  TaskGroup group(root.get_token());
  group.Go([](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    return Error();
  });
  root.request_stop();
  EXPECT_FALSE(group.Wait());
}

TEST(TaskGroupTest, AlreadyStoppedParentGivesStoppedGroup) {
  std::stop_source root;
  root.request_stop();
  TaskGroup group(root.get_token());
  EXPECT_TRUE(group.Token().stop_requested());
}

TEST(TaskGroupTest, ExceptionBecomesError) {
  TaskGroup group(std::stop_token{});
  group.Go([](std::stop_token) -> Error { throw std::runtime_error("boom"); });
  EXPECT_EQ(group.Wait().Text(), "task failed: boom");
}

// The calling thread's task is a member like the others: its error counts, and the group's
// stop reaches it.
TEST(TaskGroupTest, RunHereRunsOnTheCallerAsAMember) {
  TaskGroup group(std::stop_token{});
  const std::thread::id caller = std::this_thread::get_id();
  group.Go([](std::stop_token st) {
    WaitForStop(st);
    return Error();
  });
  group.RunHere([&](std::stop_token) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    return New("from here");
  });
  EXPECT_EQ(group.Wait().Text(), "from here");
}

TEST(TaskGroupTest, NamedTaskRunsOnANamedThread) {
  TaskGroup group(std::stop_token{});
  std::string name;
  group.Go("a-long-thread-name", [&](std::stop_token) {
    char buf[32] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    name = buf;
    return Error();
  });
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(name, "a-long-thread-n") << "cut to what the kernel keeps";
}

TEST(SleepForTest, WholePauseOrUntilTheStop) {
  EXPECT_TRUE(SleepFor(std::stop_token{}, 20ms));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(stop.get_token(), 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the stop ends the pause";
  WaitForStop(stop.get_token());  // returns at once once stopped
}

TEST(HandoverQueueTest, SendWaitsForAReceiver) {
  HandoverQueue<int> q;
  std::atomic<bool> sent{false};
  std::jthread sender([&](std::stop_token st) {
    EXPECT_TRUE(q.Send(7, st));
    sent = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sent);  // nobody took it yet
  auto v = q.Receive(std::stop_token{}, 1s);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(HandoverQueueTest, ReceiveEndsOnTimeoutAndOnStop) {
  HandoverQueue<int> q;
  EXPECT_FALSE(q.Receive(std::stop_token{}, 50ms));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(q.Receive(stop.get_token()));
}

TEST(HandoverQueueTest, WithdrawnOfferIsNotReceived) {
  HandoverQueue<int> q;
  EXPECT_FALSE(q.Send(1, std::stop_token{}, 50ms));
  EXPECT_FALSE(q.Receive(std::stop_token{}, 50ms));
}

TEST(HandoverQueueTest, ValuesArriveInOrderOneAtATime) {
  HandoverQueue<int> q;
  std::jthread sender([&](std::stop_token st) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(q.Send(i, st));
  });
  for (int i = 0; i < 50; ++i) {
    auto v = q.Receive(std::stop_token{}, 5s);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, i);
  }
}

}  // namespace
}  // namespace plimo
