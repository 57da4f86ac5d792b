#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plimo {

/// A bounded pool of reused threads for blocking work: threads start on demand up to the
/// capacity and wait for the next job until Stop; a thread left without a job for `idle` ends,
/// so an idle daemon keeps no threads of a past burst. Any thread may call TryRun and Stop.
class HandlerPool {
 public:
  static constexpr std::chrono::milliseconds kIdle{10'000};

  /// `name` names the threads; `onFree` runs on a pool thread each time one becomes free (not
  /// once stopping).
  HandlerPool(std::string name, std::size_t capacity, std::function<void()> onFree,
              std::chrono::milliseconds idle = kIdle);
  /// Stop.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  /// Hands `job` to a free thread, starting one while below the capacity. False, with `job`
  /// left as it was, when every thread is busy, no thread can be started, or the pool stops.
  /// `job` must not throw.
  bool TryRun(std::function<void()>& job);

  /// Runs the jobs already handed over, then joins every thread.
  void Stop();

 private:
  void loop();
  // Joins the threads that ended for want of work. Under mutex_.
  void reapEnded();

  const std::string name_;
  const std::size_t capacity_;
  const std::function<void()> onFree_;
  const std::chrono::milliseconds idle_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_; each has a thread bound to take it
  std::size_t free_ = 0;                    // guarded by mutex_; idle threads no job is bound to
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> threads_;        // changes under mutex_ until stopping_
  std::vector<std::thread::id> ended_;      // guarded by mutex_; ended idle, not yet joined
};

}  // namespace plimo
