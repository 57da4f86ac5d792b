#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/process.h"
#include "runtime/unique_fd.h"

namespace plimo::services {

/// The control groups the daemon itself is in: in the unified (cgroup2) hierarchy and, on a
/// hybrid host, in the v1 `pids` and `memory` hierarchies. Empty where there is none.
struct CgroupLayout {
  std::string unified;
  std::string pids;
  std::string memory;

  bool operator==(const CgroupLayout&) const = default;
};

/// The layout from the text of /proc/self/mounts and of /proc/self/cgroup.
CgroupLayout FindCgroups(std::string_view mounts, std::string_view selfCgroup);
/// FindCgroups of this process.
CgroupLayout OwnCgroups();

/// Limits of one session; 0 is none.
struct SessionLimits {
  int64_t maxTasks = 0;      // processes and threads
  int64_t maxMemoryMiB = 0;  // memory in MiB

  bool operator==(const SessionLimits&) const = default;
};

/// What a session cost, read from its groups; none where no group counts it.
struct SessionCost {
  std::optional<uint64_t> cpuUsec;
  std::optional<uint64_t> memoryPeak;  // bytes
  std::optional<uint64_t> tasksPeak;
};

/// One session's groups: the unified one, which every program of the session is born in, and
/// the v1 ones it joins before its program runs. Holds the descriptors the placement uses.
class SessionGroup {
 public:
  /// The groups' paths, the unified one first.
  std::vector<std::string> Paths() const;
  /// Where a program of the session is placed: valid as long as this group lives.
  Placement placement() const;

  const std::string& kind() const { return kind_; }
  const std::string& user() const { return user_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  friend class SessionGroups;

  std::string unified_;
  std::vector<std::string> v1_;
  UniqueFd unifiedFd_;
  std::vector<UniqueFd> v1Procs_;  // cgroup.procs of each v1 group, open for writing
  std::vector<int> v1ProcsFds_;    // their numbers, as the placement hands them on
  std::string kind_;
  std::string user_;
  std::chrono::steady_clock::time_point started_;
};

/// Knows cgroupfs: the daemon's own subtree, the session groups in it, their limits, their
/// end and their cost. Thread-safe: it holds no state that changes after Setup.
class SessionGroups {
 public:
  /// Sets up the subtree in `layout` for `self`, the daemon: in the unified hierarchy its own
  /// group when the daemon is alone there (a delegated unit), else a group "plimo-launcher"
  /// below it; the daemon moves into a leaf of that subtree ("daemon-..."), and the `pids` and
  /// `memory` controllers are enabled for the session groups where the hierarchy has them. On
  /// a hybrid host the v1 hierarchies get a "plimo-launcher" group too. An error when there is
  /// no unified hierarchy or it cannot be used: sessions then have no group.
  static std::expected<std::unique_ptr<SessionGroups>, Error> Setup(const CgroupLayout& layout,
                                                                    SessionLimits limits,
                                                                    pid_t self);

  /// The limits that are asked for and cannot be enforced, each with the reason.
  struct Unenforced {
    std::string limit;  // "session_max_tasks" or "session_max_memory"
    std::string reason;
  };
  const std::vector<Unenforced>& unenforced() const { return unenforced_; }

  /// Makes the groups of a new session of `kind` ("desktop", "gpu", "app") for `user`, with the
  /// limits in place.
  std::expected<std::unique_ptr<SessionGroup>, Error> Make(std::string kind,
                                                           std::string user) const;
  /// The groups an earlier run recorded at `paths`, for ending them; an error for a path that is
  /// not a session group of this subtree.
  std::expected<std::unique_ptr<SessionGroup>, Error> Adopt(const std::vector<std::string>& paths,
                                                            std::string user) const;

  /// Kills everything in the group, waits up to `bound` for it to be empty (woken by
  /// cgroup.events) and removes the groups; the number of processes that were still in it.
  std::expected<size_t, Error> End(SessionGroup& group, std::chrono::milliseconds bound) const;

  /// The session's cost so far.
  SessionCost Cost(const SessionGroup& group) const;

  const std::string& unifiedBase() const { return unifiedBase_; }

 private:
  std::string unifiedBase_;
  std::vector<std::string> v1Bases_;  // pids first, then memory, where they are
  std::string pidsBase_;
  std::string memoryBase_;
  bool unifiedPids_ = false;  // the unified session groups have these controllers
  bool unifiedMemory_ = false;
  SessionLimits limits_;
  std::vector<Unenforced> unenforced_;
};

/// The daemon's own OOM score adjustment, lowered to `score` unless an administrator set one.
[[nodiscard]] Error ProtectFromOom(int score);

}  // namespace plimo::services
