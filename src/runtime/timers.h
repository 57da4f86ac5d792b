#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "runtime/event_loop.h"

namespace plimo {

/// Runs callbacks after a delay, one at a time, on the daemon's event loop (Events()); nothing
/// wakes while nothing is scheduled. Callbacks still pending when the object is destroyed are
/// dropped, never run; the destructor waits for one that is running.
class Timers {
 public:
  using Clock = EventLoop::Clock;

  /// `name` names the callbacks in the report of one that throws.
  explicit Timers(std::string name);
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  /// Runs `fn` on the event loop's thread once `delay` has passed. Any thread may call it.
  void After(Clock::duration delay, std::function<void()> fn);

  /// How many callbacks are waiting or running; zero means every scheduled one has finished.
  size_t Pending() const;

 private:
  void fire(uint64_t serial, const std::function<void()>& fn);

  const std::string name_;
  EventLoop& loop_;  // Events()
  mutable std::mutex mutex_;
  std::condition_variable idle_;           // running_ went false
  std::map<uint64_t, EventLoop::Id> due_;  // guarded by mutex_; by the serial of After
  uint64_t serial_ = 0;                    // guarded by mutex_
  bool running_ = false;                   // guarded by mutex_
  bool stopping_ = false;                  // guarded by mutex_
};

}  // namespace plimo
