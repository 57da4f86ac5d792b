#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "runtime/error.h"
#include "runtime/event_loop.h"
#include "runtime/unique_fd.h"

namespace plimo {

/// Reaps the daemon's own long-lived children (the runuser and sudo wrappers of a session) as
/// soon as they end, so they never pile up as zombies, and signals them through their pidfd
/// while they are tracked, so that a signal meant for one of them never reaches a process that
/// took its id after it was reaped.
///
/// Only the children handed to Track are waited for, each by its own id: short commands keep
/// waiting for their children themselves. A reaped child is forgotten: its id is then a plain
/// process id like any other. Each tracked child's pidfd is watched on the daemon's event loop
/// (Events()). Every method may be called from any thread.
class ChildReaper {
 public:
  ChildReaper();
  /// Stops watching; children still running are left alone.
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  /// Starts watching a child of this process. A child that already ended is reaped as well.
  Error Track(pid_t pid);

  /// The outcome of Signal: 0 or the errno of the failure, and whether the signal went to a
  /// tracked child (through its pidfd) rather than to a plain process id.
  struct Delivery {
    int err = 0;
    bool child = false;
  };

  /// Sends `sig` (0 tests existence). A tracked child is signalled through its pidfd; the
  /// reaper cannot reap it meanwhile, and the pidfd names that process only, never one that
  /// takes its id later. Any other id is signalled as a plain process id.
  Delivery Signal(pid_t pid, int sig);

  /// Whether `pid` is a tracked child that has not been reaped yet.
  bool IsRunningChild(pid_t pid);

  /// Makes this process the subreaper of everything it starts: a program that leaves its
  /// wrapper's tree (it daemonizes, or its parent ends) stays a descendant of this process, and
  /// is reaped here when it ends (ReapAdopted, on every SIGCHLD). SIGCHLD must be blocked in
  /// every thread (BlockChildSignal) for its signalfd to see each one. The first use of the
  /// reaper starts the event loop's thread: block whatever else it must not take before.
  [[nodiscard]] Error Adopt();

  /// Waits until the tracked child that has the id `pid` now has been reaped; true at once
  /// when no unreaped tracked child has that id, false after `timeout`.
  bool WaitReaped(pid_t pid, std::chrono::milliseconds timeout);

 private:
  struct Child {
    UniqueFd pidfd;
    uint64_t serial = 0;  // tells a child from a later one that got the same id
    EventLoop::Id watch = 0;
  };

  // On the event loop, when the pidfd of the child `serial` is readable.
  void onExit(pid_t pid, uint64_t serial);

  // On the event loop, when SIGCHLD came.
  void onChildSignal();

  EventLoop& loop_;  // Events(), made first so that it outlives a static reaper
  UniqueFd childSignals_;  // signalfd of SIGCHLD once Adopt ran
  EventLoop::Id childWatch_ = 0;
  std::mutex mutex_;
  std::condition_variable reaped_;
  std::unordered_map<pid_t, Child> children_;  // guarded by mutex_; unreaped ones only
  uint64_t serial_ = 0;                        // guarded by mutex_; of the last Track
};

/// The reaper of this process's session programs.
ChildReaper& Children();

/// Blocks SIGCHLD in the calling thread and so in every thread it starts afterwards: call it
/// first in main. Its default action stays; only ChildReaper::Adopt's signalfd takes it.
void BlockChildSignal();

}  // namespace plimo
