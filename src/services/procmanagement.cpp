/*
 * Checks whether a process is alive and ends one by pid or by name. Ending sends SIGTERM, waits
 * for the exit if the process is the daemon's own child, pauses and checks the pid again, so the
 * result tells what was observed and not just that the signal went out. Ending by name tries the
 * process map first and searches the running processes only when the map has no entry.
 */
#include "services/procmanagement.h"

#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "runtime/io.h"
#include "services/children.h"
#include "services/launcherservice.h"

namespace plimo::services {
namespace {

constexpr std::chrono::milliseconds kTermPause{400};

// Both permission errors carry ErrPermission, so a caller can tell a refusal from other failures.
Error osError(std::string_view what, int errnum) {
  Error err = SysError(what, errnum);
  if (errnum == EPERM || errnum == EACCES) return WrapAll(err.Text(), {ErrPermission});
  return err;
}

// Collects the exit status of the daemon's own child, which the reaper takes; any other
// process fails at once.
Error waitAfterKill(pid_t pid, bool child) {
  if (child) {
    if (Children().WaitReaped(pid, kChildExitWait)) return {};
    return Errorf("wait: process {} did not end within {}s", pid, kChildExitWait.count());
  }
  // Not one of the session's wrappers: never take the status another waiter expects.
  siginfo_t info{};
  int rc;
  do {
    // WNOHANG returns at once and WNOWAIT leaves the exit status to be collected; a process that
    // is no child gives ECHILD.
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return SysError("wait", errno);
  return {};
}

}  // namespace

std::expected<bool, Error> procIsExist(int64_t pid) {
  // Signalling 0 or a negative id addresses process groups, and a larger value would be cut by the
  // cast: 4294967297 would become 1.
  if (pid <= 0 || pid > INT_MAX) return std::unexpected(Errorf("invalid process id {}", pid));
  const int err = Children().Signal(static_cast<pid_t>(pid), 0).err;
  switch (err) {
    case 0:
    // Being refused still proves that the process exists.
    case EPERM:
      return true;
    case ESRCH:
      return false;
    default:
      return std::unexpected(osError("signal 0", err));
  }
}

bool procIsActive(int64_t pid) {
  return PathExists("/proc/" + std::to_string(pid)).value_or(false);
}

std::pair<bool, Error> terminateProcess(int64_t pid) {
  const auto& log = logger::Get();
  std::expected<bool, Error> exists = procIsExist(pid);
  if (!exists) {
    return {false, Wrapf(exists.error(), "error on check proc exist: {}", exists.error())};
  }
  log.Debug().Json("exist", *exists).Send();
  if (!*exists) return {true, {}};

  const pid_t id = static_cast<pid_t>(pid);
  const ChildReaper::Delivery term = Children().Signal(id, SIGTERM);
  if (term.err != 0) {
    Error failure = osError("kill", term.err);
    log.Error().Err(failure).Int("proces id", pid).Msg("Error on process termination");
    return {false, failure};
  }
  if (Error err = waitAfterKill(id, term.child)) {
    log.Error().Err(err).Int("proc id", pid).Msg("wait after kill failed");
  }
  // A process that is not a child was not waited for above, so this pause is its time to exit.
  std::this_thread::sleep_for(kTermPause);

  exists = procIsExist(pid);
  if (!exists) {
    return {false, Wrapf(exists.error(), "error on check proc exist: {}", exists.error())};
  }
  log.Debug().Json("exist", *exists).Send();
  // False without an error means the process outlived SIGTERM; nothing stronger is sent.
  return {!*exists, {}};
}

Error LaunchService::TerminateProcess(const std::string& name) {
  const auto& log = logger::Get();
  std::optional<int64_t> registered;
  {
    // The pid is copied out so that the mutex is free during the wait and the 400 ms pause.
    std::lock_guard lock(mutex);
    if (auto it = processes.find(name); it != processes.end()) registered = it->second;
  }

  if (registered) {
    log.Debug().Msgf("{} termination", name);
    auto [terminated, err] = terminateProcess(*registered);
    if (err) {
      log.Error().Err(err).Msgf("[PROC MANAGEMENT]:> error on {} process termination", name);
      return err;
    }
    if (!terminated) {
      log.Debug().Msgf("process {} is not terminated", name);
      // The entry stays, so a later call tries the same pid again.
      return {};
    }
    log.Debug().Msgf("[PROC MANAGEMENT]:> process {} is terminated", name);
    std::lock_guard lock(mutex);
    processes.erase(name);
    return {};
  }

  log.Debug().Msgf("the process {} is not found in the local process list", name);
  std::expected<int64_t, Error> found = findProcess(name);
  if (!found) {
    log.Error()
        .Err(found.error())
        .Msgf("could not find the process {} in the list of all processes", name);
    return found.error();
  }
  if (*found == 0) {
    log.Debug().Msgf("could not find the process {} in the list of all processes", name);
    return {};
  }
  auto [terminated, err] = terminateProcess(*found);
  // Unlike for a registered process, a failure here is only logged.
  if (err) log.Error().Err(err).Msgf("error on {} process termination", name);
  log.Debug().Json("status", terminated).Msgf("{} process deletion status", name);
  if (!terminated) log.Debug().Msgf("process {} is not terminated", name);
  return {};
}

}  // namespace plimo::services
