#include "services/procmanagement/procmanagement.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "runtime/io.h"
#include "runtime/unique_fd.h"
#include "runtime/child_reaper.h"
#include "services/utils/account.h"
#include "services/utils/proctable.h"

namespace plimo::services {
namespace {

constexpr std::chrono::milliseconds kTermPause{400};
// How often an ended but unreaped process is looked at again.
constexpr std::chrono::milliseconds kGoneFallbackPause{250};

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
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return SysError("wait", errno);
  return {};
}

// What a signal 0 that failed with `err` (0: delivered) tells of the process: EPERM still
// means it exists.
std::expected<bool, Error> existsFromSignal(int err) {
  switch (err) {
    case 0:
    case EPERM:
      return true;
    case ESRCH:
      return false;
    default:
      return std::unexpected(osError("signal 0", err));
  }
}

}  // namespace

std::expected<bool, Error> procIsExist(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return std::unexpected(Errorf("invalid process id {}", pid));
  return existsFromSignal(Children().Signal(static_cast<pid_t>(pid), 0).err);
}

bool procIsActive(int64_t pid) {
  return PathExists("/proc/" + std::to_string(pid)).value_or(false);
}

namespace {

// Blocks until the process of `pidfd` has exited (true) or `stop` is requested (false); true
// as well when it cannot be watched, and the caller looks again instead.
bool waitExited(int pidfd, std::stop_token stop) {
  if (pidfd < 0) return true;
  UniqueFd stopped(::eventfd(0, EFD_CLOEXEC));
  if (!stopped.Valid()) return true;
  std::stop_callback onStop(stop, [&] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopped.Get(), &one, sizeof one);
  });
  pollfd fds[2] = {{pidfd, POLLIN, 0}, {stopped.Get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

bool waitProcessGone(int64_t pid, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (pid > 0 && pid <= INT_MAX) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!waitExited(pidfd.Get(), stop)) return false;
  }
  // An ended process keeps its /proc entry until its parent reaps it, which is soon; without
  // a pidfd this is the whole wait.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (procIsActive(pid)) {
    wake.wait_for(lock, stop, kGoneFallbackPause, [] { return false; });
    if (stop.stop_requested()) return false;
  }
  return true;
}

bool waitProcessGone(const ProcessHandle& process, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (!waitExited(process.Fd(), stop)) return false;
  // Ended; its parent reaps it soon. Looked at through the hold: its id may be another's then.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (process.Signal(0) == 0) {
    wake.wait_for(lock, stop, kGoneFallbackPause, [] { return false; });
    if (stop.stop_requested()) return false;
  }
  return true;
}

namespace {

// Whether the held process exists, as procIsExist tells it for an id.
std::expected<bool, Error> heldExists(const ProcessHandle& process) {
  return existsFromSignal(process.Signal(0));
}

}  // namespace

std::expected<bool, Error> terminateProcess(int64_t pid, const ProcessHandle& process) {
  if (pid <= 0 || pid > INT_MAX) return terminateProcess(pid);
  const auto& log = logger::Get();
  std::expected<bool, Error> exists = heldExists(process);
  if (!exists) {
    return std::unexpected(Wrapf(exists.error(), "error on check proc exist: {}", exists.error()));
  }
  log.Debug().Json("exist", *exists).Send();
  if (!*exists) return true;

  const auto id = static_cast<pid_t>(pid);
  // Alive, so the id is still its own: a tracked child of that id is this process.
  const bool child = Children().IsRunningChild(id);
  if (const int err = process.Signal(SIGTERM); err != 0) {
    Error failure = osError("kill", err);
    log.Error().Err(failure).Int("proces id", pid).Msg("Error on process termination");
    return std::unexpected(failure);
  }
  if (Error err = waitAfterKill(id, child)) {
    log.Error().Err(err).Int("proc id", pid).Msg("wait after kill failed");
  }
  std::this_thread::sleep_for(kTermPause);

  exists = heldExists(process);
  if (!exists) {
    return std::unexpected(Wrapf(exists.error(), "error on check proc exist: {}", exists.error()));
  }
  log.Debug().Json("exist", *exists).Send();
  return !*exists;
}

std::expected<bool, Error> terminateProcess(int64_t pid) {
  const auto& log = logger::Get();
  std::expected<bool, Error> exists = procIsExist(pid);
  if (!exists) {
    return std::unexpected(
        Wrapf(exists.error(), "error on check proc exist: {}", exists.error()));
  }
  log.Debug().Json("exist", *exists).Send();
  if (!*exists) return true;

  const pid_t id = static_cast<pid_t>(pid);
  const ChildReaper::Delivery term = Children().Signal(id, SIGTERM);
  if (term.err != 0) {
    Error failure = osError("kill", term.err);
    log.Error().Err(failure).Int("proces id", pid).Msg("Error on process termination");
    return std::unexpected(failure);
  }
  if (Error err = waitAfterKill(id, term.child)) {
    log.Error().Err(err).Int("proc id", pid).Msg("wait after kill failed");
  }
  std::this_thread::sleep_for(kTermPause);

  exists = procIsExist(pid);
  if (!exists) {
    return std::unexpected(
        Wrapf(exists.error(), "error on check proc exist: {}", exists.error()));
  }
  log.Debug().Json("exist", *exists).Send();
  return !*exists;
}


namespace {

// The uid pkill gives a -u argument: the account of that name, else a number.
std::optional<uid_t> uidOfUser(const std::string& user) {
  if (uid_t uid = accountUid(user); uid != kNoOwner) return uid;
  if (!std::all_of(user.begin(), user.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return static_cast<uid_t>(std::stoull(user.substr(0, 18)));
}

}  // namespace

Error refuseKillAll(const std::string& user) {
  if (user.empty()) return New("no session user");
  if (user.find(',') != std::string::npos) return Errorf("\"{}\" is a list of users", user);
  std::optional<uid_t> uid = uidOfUser(user);
  if (uid && *uid == 0) return Errorf("\"{}\" is the superuser", user);
  return {};
}

std::expected<int64_t, Error> findProcess(const std::string& name, uid_t owner) {
  std::expected<std::vector<ProcEntry>, Error> table = ReadProcTable();
  if (!table) {
    logger::Get().Error().Err(table.error()).Msg("geting processes list failed");
    return std::unexpected(table.error());
  }
  return lastWithName(*table, name, owner);
}

}  // namespace plimo::services
