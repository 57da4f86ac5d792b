#pragma once

#include <security/pam_appl.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "domain/models/auth.h"
#include "runtime/error.h"
#include "runtime/process.h"
#include "services/account.h"
#include "services/socketlistener.h"

namespace plimo::services {

/// Runs a short outside program to completion (the seam tests replace).
using CommandRunner = std::function<std::expected<CommandResult, Error>(const Command&)>;

/// Background tasks that end with their owner: on destruction every task is asked to stop
/// and joined. Finished tasks are joined when the next one starts. Any thread may call Go.
class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void Go(std::function<void(std::stop_token)> task);

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::list<Task> tasks_;  // guarded by mutex_
};

/// Starts the programs of a remote session on display 99 and remembers them.
///
/// One instance lives for the whole run; request tasks, the connection watcher and the
/// shutdown watcher share it. `mutex` guards `processes`, `sessions` and `usrChan`;
/// `TerminateAllProcesses` holds it for its whole run, everything else only around one access.
/// `ConnStatus` is atomic. `customEnv`, `user` and `tx` belong to the session operations,
/// which run one at a time. The fields are open to every operation of the service, whichever
/// file it lives in.
class LaunchService {
 public:
  LaunchService(std::shared_ptr<SocketListener> listener,
                std::shared_ptr<const config::Config> config);
  LaunchService(const LaunchService&) = delete;
  LaunchService& operator=(const LaunchService&) = delete;

  const std::string displayNumberID;                // ":99"
  const std::shared_ptr<const config::Config> cfg;  // only Distr is read
  std::vector<std::string> customEnv;  // whole environment of session programs; empty: ours
  const int64_t displayNumber = 99;
  std::map<std::string, int64_t> processes;  // registry name -> pid (0: not found); mutex
  std::atomic<int32_t> ConnStatus{-1};       // last user status; -1 none yet
  const std::shared_ptr<SocketListener> sListener;
  std::mutex mutex;                        // the service lock
  std::map<std::string, bool> sessions;    // user name -> keep-alive of the last desktop; mutex
  std::string usrChan;                     // user of the current desktop session; mutex
  CommandRunner execCommand = RunCommand;  // short commands that are waited for
  pam_handle_t* tx = nullptr;              // PAM transaction held by a GPU session
  std::optional<Account> user;             // the session user's account entry

  // --- Process registry (launcherservice.cpp) ---

  /// Body of a registration task: after 2 seconds (cut short only when the service ends)
  /// registers `name` with `pid`, or, when `pid` is -1, with the last process of that name
  /// that runs as `owner` (0 when there is none).
  void writeProcess(std::stop_token stop, const std::string& name, int64_t pid, uid_t owner);

  /// The two registration tasks of a started program: the lookup of `lookupName` among the
  /// processes of `owner` (the session user for runuser, root for sudo), then `startName`
  /// with the wrapper's id. Returns at once.
  void registerProcess(const std::string& lookupName, const std::string& startName, pid_t pid,
                       uid_t owner);
  /// Only the lookup task.
  void registerLookup(const std::string& lookupName, uid_t owner);
  /// Only the direct task.
  void registerDirect(const std::string& startName, pid_t pid);

  /// The id of the last process named `name` on the host, of any user; 0 when none.
  std::expected<int64_t, Error> findProcess(const std::string& name);

  /// The keep-alive flag of the user's last desktop session; false when there is none.
  bool IsSessionActive(const std::string& userName);

  /// Records the user whose session start is under way: from now on its programs may report
  /// on the status socket (besides root). Called before the session's first program starts.
  void setSessionUid(uid_t uid);

  // --- Termination (procmanagement.cpp) ---

  /// Ends the process registered as `name`, or the last process of that name on the host.
  Error TerminateProcess(const std::string& name);

  // --- Teardown and connection watch (connections.cpp) ---

  /// Ends every registered process and the session user's others; holds `mutex` throughout.
  /// Must not be called with `mutex` held.
  Error TerminateAllProcesses();

  /// Follows the user statuses on the listener's connQueue until `ctx` stops (none) or a
  /// reaction fails (that failure).
  Error CheckUserConn(std::stop_token ctx);

  // clang-format off
  // --- User environment, host clean-up, virtual camera (userenv.cpp, hostcleanup.cpp, mediapipe.cpp) ---
  // clang-format on

  /// On "RED OS" only: the user's runtime directory (its failure is returned) and the ICE
  /// authority file's owner (its failure is only logged). Records go to the default logger.
  Error osConfiguration(const Account& account, const models::AuthData& request);

  /// Writes a new X authority file at `path` for `displayNumberID` with a fresh random cookie,
  /// owned by the user with mode 0600. Whatever was at `path` is removed, never followed; the
  /// cookie reaches xauth (run as the user, with `customEnv`) only on its standard input.
  Error addXAuthCookie(const Account& account, const std::string& path);

  /// Removes the X socket and lock files that a server on `displayNumber` left behind.
  /// Returns ErrCheckUnixFileExist, ErrCheckLockFileExist, ErrRemoveX11UnixFile or
  /// ErrRemoveX99LockFile wrapped with the cause's text.
  Error deleteTempFiles();

  /// Kills whatever holds /dev/video8, reloads v4l2loopback for it and opens the device to
  /// everyone, through `execCommand`. Every step runs; failures are only logged, so the result
  /// is always none.
  Error ConfigMediaPipe();

  /// Starts the media pipe server as `userName` with `customEnv` and registers it by name
  /// among the user's processes. Returns ErrFailedToRunMediaPipe wrapped when it cannot start.
  Error RunMediaPipe(const std::string& userName);

  // --- Session program launchers and X readiness (execproc.cpp, xready.cpp) ---

  /// One session program: how it is started, what a failed start gives, and where the
  /// registration tasks put it.
  struct ProcLaunch {
    std::vector<std::string> args;  // "runuser" or "sudo" first
    Error sentinel;                 // wrapped with the text of a failed start
    std::string failMessage;        // logged at error level on a failed start
    std::string lookupName;         // kernel name of the program itself
    std::string startName;          // "start-..." name of the runuser or sudo wrapper
    uid_t owner = 0;                // the account the program runs as
  };

  /// Starts `launch.args` with `customEnv` in this session and leaves its two registration
  /// tasks behind. On a failed start logs `failMessage` and returns `sentinel` wrapped with the
  /// failure's text; nothing is registered then.
  Error launchProc(const ProcLaunch& launch);

  /// Writes the dummy Xorg configuration for the request's mode and starts Xorg on
  /// `displayNumberID` as root; registers "Xorg" and "start-xorg".
  Error startXorg(const models::AuthData& request);
  /// Starts the host's session script as the login name of `user`; registers the request's
  /// `Desktop` name and "start-desktop".
  Error startDesktop(const models::AuthData& request);
  /// Starts the streaming server as `userName`; registers "plimo-server" and "start-plimo".
  Error startPlimo(const std::string& userName);
  /// Starts PulseAudio as `userName`; registers "pulseaudio" and "start-pulseaudio".
  Error startPulseaudio(const std::string& userName);

  /// Waits up to 5 s for the socket file of `displayNumber`; "x-server not started in 5s"
  /// when it does not come.
  Error waitXServer();
  /// The X watcher: waits until /proc has no entry for `pid`, then, unless `ConnStatus`
  /// already says USER_DISCONNECTED, tears the session down and records USER_DISCONNECTED.
  /// Returns without a teardown as soon as `stop` is requested. Takes `mutex` (through the
  /// teardown), so it must not be called with it held.
  void checkXserverActive(std::stop_token stop, int64_t pid);
  /// Runs "xrandr -s WxH" as the request's user, in a new session, with `customEnv`, through
  /// `execCommand`; returns the run's failure. Logs through the default logger.
  Error setScreenResolution(const models::AuthData& request);
  /// Waits for a desktop's screen-settings daemon: up to 50 looks at the process table, 400 ms
  /// apart, then 1 s more once one is seen. Never fails.
  void waitScreenDaemon();

 private:
  // Last: its destruction stops and joins the tasks that use the fields above.
  TaskSet tasks_;
};

/// Creates the launch service; the error is always none.
std::expected<std::shared_ptr<LaunchService>, Error> NewLaunchService(
    std::shared_ptr<SocketListener> listener, std::shared_ptr<const config::Config> config);

/// Starts one session program without a shell and without waiting for it: "runuser" and
/// "sudo" name /usr/sbin/runuser and /usr/bin/sudo, anything else is a path. The environment
/// is `environment` (ours when empty); the standard streams are ours; `newSession` makes it
/// the leader of a new session. Returns its id about 1 second after the start. The child is
/// reaped by Children() when it ends.
std::expected<pid_t, Error> startProc(const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& environment, bool newSession);

}  // namespace plimo::services
