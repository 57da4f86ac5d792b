#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "runtime/error.h"
#include "runtime/unique_fd.h"

namespace plimo {

/// Descriptor watches and timers on one thread of their own: the daemon's mechanisms that only
/// wait (for a child's end, a peer's close, a delay) share it instead of a thread each. The
/// thread sleeps in one epoll wait, whose timeout is the next timer's, and does not wake while
/// nothing happens. Functions run one at a time on that thread and must not block for long;
/// what one throws is reported (RunGuarded) and the loop goes on. Every method may be called
/// from any thread, the loop's own included.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  /// Starts the loop's thread, named `name`.
  explicit EventLoop(std::string name);
  /// Stops the thread; watches and timers still registered are dropped, never run.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Calls `fn` with the ready events each time `fd` reports one of `events` (epoll's flags;
  /// level-triggered), until Remove. `fd` must stay open until Remove has returned.
  [[nodiscard]] std::expected<Id, Error> Watch(int fd, uint32_t events,
                                               std::function<void(uint32_t)> fn);

  /// Calls `fn` once after `delay`. Timers run in the order they fall due, those due at the
  /// same moment in the order they were set.
  Id After(Clock::duration delay, std::function<void()> fn);

  /// Ends a watch or a timer, whichever `id` names; an id already ended is ignored. Once it
  /// returns, the function is not running and never runs again, unless Remove is called on
  /// the loop's thread (from a function, perhaps this one, that is running now).
  void Remove(Id id);

 private:
  struct Watched {
    int fd;
    std::shared_ptr<std::function<void(uint32_t)>> fn;
  };

  Error run();
  // Runs `fn` as the function of `id` with mutex_ released; `lock` holds it again after.
  template <typename Fn>
  void runUnlocked(std::unique_lock<std::mutex>& lock, Id id, Fn&& fn);
  void wake();

  const std::string name_;
  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd, watched with the id 0
  std::mutex mutex_;
  std::condition_variable finished_;         // the running function changed
  std::unordered_map<Id, Watched> watches_;  // guarded by mutex_
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> timers_;  // guarded by mutex_
  std::unordered_map<Id, Clock::time_point> timerDue_;                        // guarded by mutex_
  Id last_ = 0;                 // guarded by mutex_; ids start at 1
  Id running_ = 0;              // guarded by mutex_; the function running now, 0 for none
  std::thread::id loopThread_;  // guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
  std::thread thread_;
};

/// The daemon's one event loop, its thread named "events"; started at the first call.
EventLoop& Events();

}  // namespace plimo
