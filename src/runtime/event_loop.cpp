/*
 * Runs callbacks for ready descriptors and due timers on one thread. Watch and After register work
 * under mutex_; run takes due timers one by one before it waits in epoll, and calls each function
 * through runUnlocked with the mutex released, so a callback may itself add or remove work. Both
 * kinds draw ids from one counter, which lets a single Remove serve them, and 0 stays free for the
 * wake eventfd and for "nothing running".
 */
#include "runtime/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "runtime/thread_guard.h"
#include "runtime/thread_name.h"

namespace plimo {

EventLoop::EventLoop(std::string name)
    : name_(std::move(name)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] {
    SetThreadName(name_);
    static_cast<void>(RunGuarded(name_, [this] { return run(); }));
  });
}

EventLoop::~EventLoop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The eventfd stays readable until it is read, so a wake sent just before epoll_wait still ends
  // that wait.
  wake();
  thread_.join();
}

void EventLoop::wake() {
  const uint64_t one = 1;
  // A full counter already wakes the loop.
  [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
}

std::expected<EventLoop::Id, Error> EventLoop::Watch(int fd, uint32_t events,
                                                     std::function<void(uint32_t)> fn) {
  // Held across both steps: an event that fires at once must find its id in watches_, or the loop
  // would skip it.
  std::lock_guard lock(mutex_);
  const Id id = ++last_;
  epoll_event ev{.events = events, .data = {.u64 = id}};
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return std::unexpected(SysError("epoll_ctl", errno));
  }
  watches_.emplace(id, Watched{fd, std::make_shared<std::function<void(uint32_t)>>(std::move(fn))});
  return id;
}

EventLoop::Id EventLoop::After(Clock::duration delay, std::function<void()> fn) {
  bool first = false;
  Id id = 0;
  {
    std::lock_guard lock(mutex_);
    id = ++last_;
    const Clock::time_point due = Clock::now() + delay;
    // The id in the key keeps timers with the same due time apart and runs them in the order they
    // were added.
    auto it = timers_.emplace(std::pair{due, id}, std::move(fn)).first;
    timerDue_.emplace(id, due);
    first = it == timers_.begin();
  }
  // Only a timer that comes before all others changes the loop's timeout.
  if (first) wake();
  return id;
}

void EventLoop::Remove(Id id) {
  std::unique_lock lock(mutex_);
  if (auto w = watches_.find(id); w != watches_.end()) {
    // Cannot fail for a descriptor that is still open and watched.
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, w->second.fd, nullptr);
    watches_.erase(w);
  } else if (auto t = timerDue_.find(id); t != timerDue_.end()) {
    timers_.erase(std::pair{t->second, id});
    timerDue_.erase(t);
  }
  // On the loop's own thread the function being removed may be the one running now, and waiting
  // for it would never end.
  if (std::this_thread::get_id() == loopThread_) return;
  // Once this returns, the function is neither running nor going to run, so the caller may free
  // what it uses.
  finished_.wait(lock, [&] { return running_ != id; });
}

template <typename Fn>
void EventLoop::runUnlocked(std::unique_lock<std::mutex>& lock, Id id, Fn&& fn) {
  running_ = id;
  lock.unlock();
  static_cast<void>(RunGuarded(name_, fn));
  lock.lock();
  running_ = 0;
  finished_.notify_all();
}

Error EventLoop::run() {
  std::unique_lock lock(mutex_);
  loopThread_ = std::this_thread::get_id();
  if (!epoll_.Valid()) return ReportThreadFailure(name_, New("epoll_create1 failed"));
  if (!wake_.Valid()) return ReportThreadFailure(name_, New("eventfd failed"));
  epoll_event wakeEvent{.events = EPOLLIN, .data = {.u64 = 0}};
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &wakeEvent) != 0) {
    return ReportThreadFailure(name_, SysError("epoll_ctl", errno));
  }
  std::array<epoll_event, 32> ready;
  while (!stopping_) {
    int timeout = -1;
    if (!timers_.empty()) {
      const auto first = timers_.begin();
      const Clock::time_point now = Clock::now();
      if (first->first.first <= now) {
        const Id id = first->first.second;
        std::function<void()> fn = std::move(first->second);
        // Both entries go before the call, so a Remove of this id meanwhile finds nothing to erase
        // and only waits for the call to end.
        timers_.erase(first);
        timerDue_.erase(id);
        runUnlocked(lock, id, fn);
        continue;
      }
      // Rounded up: a wait that ends before the timer is due would only wait again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(first->first.first - now);
      // With 1.2 ms left the timeout is 2; a wait cut to INT_MAX just ends early and is computed
      // again.
      timeout = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    }
    lock.unlock();
    const int n = ::epoll_wait(epoll_.Get(), ready.data(), static_cast<int>(ready.size()), timeout);
    // Saved at once, since taking the lock may change errno.
    const int err = errno;
    lock.lock();
    if (n < 0) {
      if (err == EINTR) continue;
      // Any other failure would come back at once: nothing more is watched, rather than a
      // core spins.
      return ReportThreadFailure(name_, SysError("epoll_wait", err));
    }
    for (int i = 0; i < n; ++i) {
      const Id id = ready[i].data.u64;
      if (id == 0) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wake_.Get(), &count, sizeof count);
        continue;
      }
      // Removed by an earlier function of this round: its descriptor may be closed already.
      auto it = watches_.find(id);
      if (it == watches_.end()) continue;
      // Sharing the function keeps it alive when it removes its own watch while it runs.
      std::shared_ptr<std::function<void(uint32_t)>> fn = it->second.fn;
      const uint32_t events = ready[i].events;
      runUnlocked(lock, id, [&] { (*fn)(events); });
      if (stopping_) break;
    }
  }
  return {};
}

EventLoop& Events() {
  static EventLoop loop("events");
  return loop;
}

}  // namespace plimo
