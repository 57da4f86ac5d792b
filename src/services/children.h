#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "runtime/error.h"
#include "runtime/unique_fd.h"

namespace plimo::services {

/// Reaps the daemon's own long-lived children (the runuser and sudo wrappers of a session) as
/// soon as they end, so they never pile up as zombies, and remembers that they are gone, so
/// that an id that may have been reused is never signalled in their name.
///
/// Only the children handed to Track are waited for, each by its own id: short commands keep
/// waiting for their children themselves. One thread polls a pidfd per tracked child.
/// Every method may be called from any thread.
class ChildReaper {
 public:
  ChildReaper();
  /// Stops the thread; children still running are left alone.
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  /// Starts watching a child of this process. A child that already ended is reaped as well.
  Error Track(pid_t pid);

  /// Sends `sig` (0 tests existence) and returns 0 or the errno of the failure. A tracked
  /// child that was reaped gives ESRCH without any signal. The reaper cannot reap while the
  /// signal is sent, so a tracked id is never reused under it.
  int Signal(pid_t pid, int sig);

  /// Whether `pid` is a tracked child that has not been reaped yet.
  bool IsRunningChild(pid_t pid);

  /// Whether `pid` is a tracked child (reaped or not).
  bool IsTracked(pid_t pid);

  /// Waits until the tracked child `pid` has been reaped; false after `timeout` or when the
  /// id is not tracked.
  bool WaitReaped(pid_t pid, std::chrono::milliseconds timeout);

 private:
  struct Child {
    UniqueFd pidfd;  // closed once reaped
    bool reaped = false;
  };

  void run();
  void reapLocked(pid_t pid, Child& child);

  std::mutex mutex_;
  std::condition_variable reaped_;
  std::unordered_map<pid_t, Child> children_;  // guarded by mutex_; reaped ones are kept
  UniqueFd wake_;                              // eventfd that wakes the poll loop
  bool stopping_ = false;                      // guarded by mutex_
  std::thread thread_;
};

/// The reaper of this process's session programs.
ChildReaper& Children();

}  // namespace plimo::services
