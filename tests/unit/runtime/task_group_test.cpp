/*
 * Checks how a TaskGroup runs its members, passes a stop on to them and reduces their results to
 * the one Error that Wait returns, then tests the pauses that a stop can end and the
 * HandoverQueue. Members share a stop that comes from the parent or from a member's error, and the
 * first error wins. Several tasks block until that stop, so a group that did not pass it on would
 * hang in Wait. In the queue, Send succeeds only once a receiver has taken the value; a timeout
 * ends either call, and a stop ends Receive.
 */
#include "runtime/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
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
    // The predicate is never true, so only the stop can end this wait. The stop follows the other
    // task's error, which makes "late error" the second one however the threads are scheduled.
    cv.wait(lock, st, [] { return false; });
    sawStop = true;
    return New("late error");
  });
  group.Go([](std::stop_token) { return New("first error"); });
  Error err = group.Wait();
  EXPECT_EQ(err.Text(), "first error");
  EXPECT_TRUE(sawStop);
  // A stop travels from parent to group and not back, so a failing member leaves the parent's
  // other work running.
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
  // The task ended with an empty Error, and the parent's stop alone does not count as a failure.
  EXPECT_FALSE(group.Wait());
}

TEST(TaskGroupTest, AlreadyStoppedParentGivesStoppedGroup) {
  std::stop_source root;
  root.request_stop();
  TaskGroup group(root.get_token());
  EXPECT_TRUE(group.Token().stop_requested());
}

TEST(TaskGroupTest, ExceptionBecomesError) {
  // A default stop_token has no stop state, so no parent can ever stop this group.
  TaskGroup group(std::stop_token{});
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  group.Go([](std::stop_token) -> Error { throw std::runtime_error("boom"); });
  EXPECT_EQ(group.Wait().Text(), "task failed: boom");
}

// The calling thread's task is a member like the others: its error counts, and the group's
// stop reaches it.
TEST(TaskGroupTest, RunHereRunsOnTheCallerAsAMember) {
  TaskGroup group(std::stop_token{});
  const std::thread::id caller = std::this_thread::get_id();
  // This member ends only at the stop, so Wait can return only if the error from RunHere stops the
  // group.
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
  // The task writes this without a lock, so it may be read only after Wait has returned.
  std::string name;
  group.Go("a-long-thread-name", [&](std::stop_token) {
    char buf[32] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    name = buf;
    return Error();
  });
  EXPECT_FALSE(group.Wait());
  // The name has 18 characters and Linux keeps 15, so the last three, "ame", are lost.
  EXPECT_EQ(name, "a-long-thread-n") << "cut to what the kernel keeps";
}

// A task of OnStop runs once, on the thread that stops the group, and its error counts; the
// stop of a failing member reaches it as the parent's does.
TEST(TaskGroupTest, OnStopTaskRunsOnTheStoppingThreadAndItsErrorCounts) {
  struct Case {
    const char* name;
    bool parentStops;  // else a member fails
    const char* want;
  } cases[] = {{"parent stops", true, "closed"}, {"member fails", false, "member failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source root;
    TaskGroup group(root.get_token());
    std::atomic<int> runs{0};
    std::thread::id ranOn;
    group.OnStop([&](std::stop_token st) {
      EXPECT_TRUE(st.stop_requested());
      ranOn = std::this_thread::get_id();
      ++runs;
      return New("closed");
    });
    EXPECT_EQ(runs.load(), 0) << "not before the stop";
    std::thread::id stopper;
    if (c.parentStops) {
      // request_stop runs the callbacks on the thread that calls it, and the jthread joins at the
      // end of this block, so the counters below are read after the OnStop task has finished.
      std::jthread t([&] {
        stopper = std::this_thread::get_id();
        root.request_stop();
      });
    } else {
      group.RunHere([&](std::stop_token) {
        stopper = std::this_thread::get_id();
        return New("member failed");
      });
    }
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(ranOn, stopper);
    // When the parent stops, no member has failed yet and "closed" is the first error. When a
    // member fails, its error is what causes the stop, so it comes before "closed".
    EXPECT_EQ(group.Wait().Text(), c.want);
    EXPECT_EQ(runs.load(), 1) << "once only";
  }
  TaskGroup stopped(std::stop_token{});
  // Waiting on a group without members returns at once and leaves the group stopped, though
  // neither a parent nor an error stopped it.
  EXPECT_FALSE(stopped.Wait());
  int late = 0;
  stopped.OnStop([&](std::stop_token) {
    ++late;
    return Error();
  });
  EXPECT_EQ(late, 1) << "a group stopped already runs it at once";
}

// A task of Start is a member without a thread: Wait returns only once its end is reported,
// its error counts and stops the others, and a start that throws has ended it.
TEST(TaskGroupTest, StartedTaskEndsWhenItReportsItsEnd) {
  TaskGroup group(std::stop_token{});
  TaskGroup::Done finish;
  // Moving Done out lets Start return while the task stays open. The later call to finish is what
  // ends it.
  group.Start([&](std::stop_token, TaskGroup::Done done) { finish = std::move(done); });
  auto waiting = std::async(std::launch::async, [&] { return group.Wait(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "the task has not ended";
  // The end may be reported from a thread other than the one that started the task. The join makes
  // sure that the call below is the second one.
  std::jthread([&] { finish({}); }).join();
  finish(New("a second end"));  // ignored
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  TaskGroup failing(std::stop_token{});
  failing.Start([&](std::stop_token, TaskGroup::Done done) { finish = std::move(done); });
  std::atomic<bool> sawStop{false};
  failing.Go([&](std::stop_token st) {
    WaitForStop(st);
    sawStop = true;
    return Error();
  });
  // The second Start has replaced finish, so this call ends the task of the group "failing" and
  // its error stops the waiting member.
  finish(New("served"));
  EXPECT_EQ(failing.Wait().Text(), "served");
  EXPECT_TRUE(sawStop);

  TaskGroup throwing(std::stop_token{});
  // Done is never called here. The exception has to end the task, or Wait would block forever.
  throwing.Start(
      [](std::stop_token, const TaskGroup::Done&) { throw std::runtime_error("boom"); });
  EXPECT_EQ(throwing.Wait().Text(), "task failed: boom");
}

TEST(SleepForTest, WholePauseOrUntilTheStop) {
  // True means the whole pause went by, false that a stop cut it short.
  EXPECT_TRUE(SleepFor(std::stop_token{}, 20ms));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(stop.get_token(), 30s));
  // The stop is due after 50 ms and the full pause would take 30 s. A bound of 10 s leaves a slow
  // machine plenty of room and still tells the two apart.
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
  // Gives the sender time to start and make its offer. If it is slower than this, the check below
  // passes all the same.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sent);  // nobody took it yet
  auto v = q.Receive(std::stop_token{}, 1s);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  // Receive may return before the sender has set its flag, so the flag is read only after the
  // join.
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
  // No time limit is given, so only the stop can end this call.
  EXPECT_FALSE(q.Receive(stop.get_token()));
}

TEST(HandoverQueueTest, WithdrawnOfferIsNotReceived) {
  HandoverQueue<int> q;
  EXPECT_FALSE(q.Send(1, std::stop_token{}, 50ms));
  // A queue that kept the value after its Send timed out would hand out 1 here.
  EXPECT_FALSE(q.Receive(std::stop_token{}, 50ms));
}

TEST(HandoverQueueTest, ValuesArriveInOrderOneAtATime) {
  HandoverQueue<int> q;
  std::jthread sender([&](std::stop_token st) {
    // A failed ASSERT_TRUE leaves only this lambda. The receiving loop then fails by its own 5 s
    // limit instead of waiting forever.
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
