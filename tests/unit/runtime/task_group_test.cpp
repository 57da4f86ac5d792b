#include "runtime/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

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
