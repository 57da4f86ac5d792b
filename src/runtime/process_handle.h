#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/unique_fd.h"

namespace plimo {

/// One process, held by a pidfd taken while the id was certainly that process's. Signals sent
/// through it reach that process only, never one that gets the same id after it ended and was
/// reaped. Copies share the pidfd. A handle that holds nothing keeps the id it was asked for
/// (0 for a default one): that process had already gone, or the id was not one to hold.
class ProcessHandle {
 public:
  ProcessHandle() = default;

  /// Holds `pid`, which must be known to name the intended process now: a child of this
  /// process that nobody can have reaped yet. Holds nothing when it is no child of ours.
  static ProcessHandle OfChild(pid_t pid);
  /// Holds the process `pid` that was seen with this start time (in clock ticks after boot,
  /// /proc/<pid>/stat), or none when the id names another process by now or none at all.
  static ProcessHandle OfStarted(pid_t pid, uint64_t startTime);
  /// Holds `pid` with the start time it has now: for a process of the caller's own (a test's),
  /// which cannot be replaced while it runs.
  static ProcessHandle Of(pid_t pid);

  /// The id the process had; the records show it.
  pid_t Pid() const { return pid_; }
  /// Whether a process is held (it may have ended since).
  bool Held() const { return fd_ != nullptr; }
  /// Sends `sig` (0 tests existence); 0 or the errno of the failure. ESRCH for an empty handle
  /// and for a process that has ended and been reaped; an ended but unreaped one still exists.
  int Signal(int sig) const;
  /// The pidfd, -1 when none is held; readable once the process has ended.
  int Fd() const { return fd_ ? fd_->Get() : -1; }

 private:
  ProcessHandle(pid_t pid, UniqueFd fd);

  pid_t pid_ = 0;
  std::shared_ptr<const UniqueFd> fd_;
};

/// The start time of the process `pid` (field 22 of /proc/<pid>/stat); none when it is gone.
std::optional<uint64_t> ProcessStartTime(pid_t pid);

}  // namespace plimo
