#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace plimo {

/// Runs callbacks after a delay, one at a time, on one thread of its own. The thread sleeps
/// until the next callback falls due and does not wake at all while nothing is scheduled.
/// Callbacks still pending when the object is destroyed are dropped, never run.
class Timers {
 public:
  using Clock = std::chrono::steady_clock;

  /// `name` names the thread (at most 15 characters show).
  explicit Timers(std::string name);
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  /// Runs `fn` on the timer thread once `delay` has passed. Any thread may call it.
  void After(Clock::duration delay, std::function<void()> fn);

  /// How many callbacks are waiting or running; zero means every scheduled one has finished.
  size_t Pending() const;

 private:
  void run(std::stop_token stop);

  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::multimap<Clock::time_point, std::function<void()>> due_;  // guarded by mutex_
  bool running_ = false;                                           // guarded by mutex_
  std::jthread thread_;  // last: stopped and joined before the queue goes
};

}  // namespace plimo
