#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <utility>

#include "runtime/error.h"
#include "runtime/process_handle.h"

namespace plimo::services {

/// Carried by the errors of a refused permission (EPERM, EACCES).
inline const Error ErrPermission = Sentinel("permission denied");

/// How long a terminated child of the daemon is waited for; no stronger signal follows.
inline constexpr std::chrono::seconds kChildExitWait{5};

/// Whether the process exists (a refused probe counts as existing). An id that is not a
/// valid process id is an error and nothing is signalled.
std::expected<bool, Error> procIsExist(int64_t pid);

/// Whether /proc has an entry for the id.
bool procIsActive(int64_t pid);

/// Blocks until /proc has no entry for `pid` (true; at once when there is none) or `stop` is
/// requested (false). A running process is watched through a pidfd, without waking; only
/// between its exit and its reaping (or where pidfds are missing) is /proc looked at, every
/// 250 ms.
[[nodiscard]] bool waitProcessGone(int64_t pid, std::stop_token stop);

/// One SIGTERM, a bounded wait for the daemon's own children, 400 ms, a second test.
/// Gives whether the process is gone at the end, or why the signal or a test failed.
[[nodiscard]] std::expected<bool, Error> terminateProcess(int64_t pid);

/// terminateProcess for a registered process, `pid` as the records show it: the tests and the
/// signal go through the hold taken when it was registered, so a process that has gone (or was
/// never held) counts as gone and nothing is signalled, whoever has its id now. A `pid` of 0 or
/// less fails as terminateProcess does.
[[nodiscard]] std::expected<bool, Error> terminateProcess(int64_t pid,
                                                          const ProcessHandle& process);

/// waitProcessGone for a held process: until it has ended and been reaped; at once for a handle
/// that holds nothing.
[[nodiscard]] bool waitProcessGone(const ProcessHandle& process, std::stop_token stop);

/// Why "pkill -u user" must not run for this user, or none when it may: an empty name, a
/// list of names, or any name that pkill would take for root (uid 0), whose processes
/// include the daemon itself and every service of the host.
[[nodiscard]] Error refuseKillAll(const std::string& user);

/// The id of the last process named `name` on the host that runs as `owner`; 0 when none.
[[nodiscard]] std::expected<int64_t, Error> findProcess(const std::string& name, uid_t owner);

}  // namespace plimo::services
