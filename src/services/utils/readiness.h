#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/utils/proctable.h"
#include "services/utils/xauthority.h"

// What the fast start waits for instead of fixed pauses: a wrapper having executed its
// program, an X server accepting connections, a screen-settings daemon having taken over.
// Every wait has an upper bound and ends as soon as its condition holds.
namespace plimo::services {

/// The kernel name a program gets when it is executed from `path`: the file name, cut to the
/// 15 bytes the kernel keeps.
std::string kernelName(std::string_view path);

/// The program that a launch's argument vector runs: the first word after "runuser" with its
/// "-u <user>" and "--", or after "sudo"; the first word itself for anything else.
std::string launchedProgram(const std::vector<std::string>& args);

/// `root` itself or the first of its descendants, nearest first, whose kernel name is `name`
/// and which has not ended; nullopt when there is none in `table`.
std::optional<pid_t> findProgram(const std::vector<ProcEntry>& table, pid_t root,
                                 std::string_view name);

/// How waitForExec ended.
struct ExecWait {
  std::optional<pid_t> program;  // the process that runs the program, when it was seen
  bool wrapperEnded = false;     // the wrapper ended without it
};

/// Waits until `wrapper` or one of its descendants runs the program whose kernel name is
/// `name`, the wrapper ends, or `limit` passes (neither field set). Sleeps on the wrapper's
/// pidfd between looks, so its end is seen at once; the looks come 1 ms apart at first and
/// at most 20 ms apart.
ExecWait waitForExec(pid_t wrapper, std::string_view name, std::chrono::milliseconds limit);

/// Waits up to `limit` until a server accepts connections on the Unix socket `path`. Its folder
/// (and the folder above, while the folder itself is missing) is watched with inotify, so a
/// new socket is tried as soon as it appears; a socket that exists but refuses is tried again
/// 1 ms later, doubling up to 20 ms.
bool waitForSocketAccept(const std::string& path, std::chrono::milliseconds limit);

/// Waits up to `limit` until a process whose name holds one of `names` runs; the first of
/// `names` that one holds. Looks at the process table 5 ms apart at first, at most 50 ms.
std::optional<std::string_view> waitForProcess(const std::vector<std::string_view>& names,
                                               std::chrono::milliseconds limit);

/// Waits up to `limit` until a client owns the XSETTINGS selection of the first screen of
/// `display`, connecting with `cookie` (no authorization when null): a settings daemon takes
/// it once it has applied its settings. False when the display cannot be reached or nobody
/// took it in time; the connection's waits for the server end with `limit` too.
bool waitForXSettingsOwner(const std::string& display, const XCookie* cookie,
                           std::chrono::milliseconds limit);

}  // namespace plimo::services
