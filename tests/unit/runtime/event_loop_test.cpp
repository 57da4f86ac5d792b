/*
 * Runs real EventLoop objects and checks the order of timers, the reporting of ready descriptors
 * and what Remove guarantees. Functions run on the loop's thread, so their results reach the test
 * through a locked Record, atomics and promises. Waits for something expected end after 10
 * seconds, so a lost call fails the test instead of hanging it.
 */
#include "runtime/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/processes.h"

namespace plimo {
namespace {

using namespace std::chrono_literals;

// What the loop's functions did, in order.
class Record {
 public:
  void Add(int n) {
    std::lock_guard lock(mutex_);
    ran_.push_back(n);
    cv_.notify_all();
  }
  // The predicate is tested before sleeping, so entries added earlier count. It returns false if n
  // entries have not arrived within 10 seconds.
  bool WaitSize(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return ran_.size() >= n; });
  }
  std::vector<int> Ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> ran_;
};

TEST(EventLoopTest, TimersRunInDueOrderTiesInOrderSetRemovedNeverAndAThrowStopsNothing) {
  Record record;
  {
    // The inner scope destroys the loop before the record is read, and the record outlives the
    // functions that refer to it. The one-hour timer must not delay the end of the scope.
    EventLoop loop("test-loop");
    loop.After(300ms, [&] { record.Add(4); });
    loop.After(0ms, [&] { record.Add(1); });
    loop.After(0ms, [] { throw std::runtime_error("a failing timer"); });
    const EventLoop::Id removed = loop.After(100ms, [&] { record.Add(99); });
    loop.After(200ms, [&] { record.Add(3); });
    loop.After(0ms, [&] { record.Add(2); });
    loop.Remove(removed);
    loop.After(1h, [&] { record.Add(100); });  // dropped with the loop
    // Four entries are enough: the throwing timer adds none, and neither does the removed one.
    ASSERT_TRUE(record.WaitSize(4));
  }
  EXPECT_EQ(record.Ran(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(EventLoopTest, WatchReportsReadinessUntilRemoved) {
  EventLoop loop("test-loop");
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(fd.Valid());
  std::atomic<int> calls{0};
  std::atomic<uint32_t> seen{0};
  std::promise<void> first;
  auto watch = loop.Watch(fd.Get(), EPOLLIN, [&](uint32_t events) {
    seen = events;
    uint64_t count = 0;
    // Reading resets the eventfd counter to zero; otherwise the descriptor would stay readable and
    // be reported again.
    [[maybe_unused]] ssize_t n = ::read(fd.Get(), &count, sizeof count);
    // A promise can be set only once, and a second set_value would throw.
    if (++calls == 1) first.set_value();
  });
  ASSERT_TRUE(watch);
  const uint64_t one = 1;
  ASSERT_EQ(::write(fd.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen.load() & EPOLLIN, static_cast<uint32_t>(EPOLLIN));
  loop.Remove(*watch);
  ASSERT_EQ(::write(fd.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  // A timer set after the write runs after the write would have been reported.
  std::promise<void> later;
  loop.After(50ms, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(calls.load(), 1) << "a removed watch must not be called again";
}

// Remove returns only once a running function has ended, so that its caller may free what the
// function uses; on the loop's own thread it does not wait for itself.
TEST(EventLoopTest, RemoveWaitsForTheRunningFunctionButNotOnTheLoop) {
  EventLoop loop("test-loop");
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ended{false};
  const EventLoop::Id id = loop.After(0ms, [&] {
    started.set_value();
    released.wait();
    ended = true;
  });
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  auto removing = std::async(std::launch::async, [&] { loop.Remove(id); });
  // The function is still held by released, so a timeout here shows that Remove is blocking.
  EXPECT_EQ(removing.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(removing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.load());

  UniqueFd fd(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));  // readable at once, and stays so
  std::promise<void> removedItself;
  std::atomic<int> calls{0};
  std::shared_ptr<EventLoop::Id> self = std::make_shared<EventLoop::Id>(0);
  std::mutex selfMutex;
  // The callback needs this mutex before it reads *self, so it cannot call Remove with the initial
  // 0.
  std::unique_lock hold(selfMutex);  // the watch's id is known before it runs
  auto watch = loop.Watch(fd.Get(), EPOLLIN, [&](uint32_t) {
    std::lock_guard lock(selfMutex);
    loop.Remove(*self);
    if (++calls == 1) removedItself.set_value();
  });
  ASSERT_TRUE(watch);
  *self = *watch;
  hold.unlock();
  ASSERT_EQ(removedItself.get_future().wait_for(10s), std::future_status::ready);
  std::promise<void> later;
  loop.After(50ms, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  // The descriptor is never read and stays ready, so a count of 1 shows that the removal from
  // inside the callback worked.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace plimo
