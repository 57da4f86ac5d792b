#pragma once

#include <security/pam_appl.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "domain/models/auth.h"
#include "runtime/commands.h"
#include "runtime/error.h"
#include "services/process_registry.h"
#include "services/program_starter.h"
#include "services/session_state.h"
#include "services/task_set.h"
#include "services/socketlistener.h"

namespace plimo::services {

/// Starts the programs of a remote session on display 99, remembers them, follows the remote
/// user's connection and tears the session down. The facade that the handlers and `main`
/// call; the state lives in the parts it owns:
///   - `registry()`: the session's programs by registry name;
///   - `session()`: connection status, keep-alive flags, session user, environment;
///   - `starter()`: starting the programs and waiting for the display.
/// Every outside program runs through the one CommandRunner it is given.
/// One instance lives for the whole run; request tasks, the connection watcher and the
/// shutdown share it.
class LaunchService {
 public:
  LaunchService(std::shared_ptr<SocketListener> listener,
                std::shared_ptr<const config::Config> config, CommandRunner& commands);
  LaunchService(const LaunchService&) = delete;
  LaunchService& operator=(const LaunchService&) = delete;

  static constexpr int64_t displayNumber = 99;

  /// The last status of the remote user; -1 before any report.
  int32_t ConnStatus() const { return session_.ConnStatus(); }

  ProcessRegistry& registry() { return registry_; }
  SessionState& session() { return session_; }
  ProgramStarter& starter() { return starter_; }
  CommandRunner& commands() { return commands_; }
  const std::shared_ptr<SocketListener>& sListener() const { return sListener_; }
  const config::Config& cfg() const { return *cfg_; }
  const std::string& displayNumberID() const { return starter_.displayNumberID(); }

  /// The keep-alive flag of the user's last desktop session; false when there is none.
  bool IsSessionActive(const std::string& userName) const {
    return session_.IsSessionActive(userName);
  }

  /// Records the user whose session start is under way: from now on its programs may report
  /// on the status socket (besides root). Called before the session's first program starts.
  void setSessionUid(uid_t uid);

  /// Ends the process registered as `name`, or the last process of that name on the host.
  [[nodiscard]] Error TerminateProcess(const std::string& name);

  /// Ends every registered process and the session user's others; the registry stays locked
  /// throughout.
  [[nodiscard]] Error TerminateAllProcesses();

  /// Follows the user statuses on the listener's connQueue until `ctx` stops (none) or a
  /// reaction fails (that failure).
  [[nodiscard]] Error CheckUserConn(std::stop_token ctx);

  /// The X watcher: waits until the process `pid` has ended, then, unless `ConnStatus` already
  /// says USER_DISCONNECTED, tears the session down and records USER_DISCONNECTED. Returns
  /// without a teardown as soon as `stop` is requested.
  void checkXserverActive(std::stop_token stop, int64_t pid);

  /// Removes the X socket and lock files that a server on `displayNumber` left behind.
  /// Returns ErrCheckUnixFileExist, ErrCheckLockFileExist, ErrRemoveX11UnixFile or
  /// ErrRemoveX99LockFile wrapped with the cause's text.
  [[nodiscard]] Error deleteTempFiles();

  /// A desktop session for the request's user on the dummy X server: closes, continues or
  /// replaces the previous one by the keep-alive rules, then starts Xorg, the desktop, the
  /// streaming server and PulseAudio. `tx` is not used. One session start runs at a time.
  [[nodiscard]] Error StartDesktopSession(pam_handle_t* tx, const models::AuthData& request);
  /// A desktop session on the host's graphics card: ends everything registered first, then
  /// starts Xorg for the detected card, the desktop and the streaming server. Keeps `tx`.
  [[nodiscard]] Error StartGPUSession(pam_handle_t* tx, const models::AuthData& request);

  /// One application in a virtual display for the request's user: ends whatever session runs,
  /// starts xvfb-run with the application, the streaming server and PulseAudio, and leaves
  /// the window fitting and the X watcher running. One session start runs at a time.
  [[nodiscard]] Error StartAppSession(const models::AuthData& request);
  /// Starts the programs of an application session and its two tasks.
  [[nodiscard]] Error runAppSession(const models::AuthData& request);

  /// Window fitting of an application session: attempts every 3 s until one succeeds or
  /// five failed, ending early when `stop` is requested.
  void resizer(std::stop_token stop);
  /// One window fitting attempt.
  [[nodiscard]] Error resizeApp();

  /// Closes the previous session unless the request keeps it alive and it was kept alive for
  /// the same user: ends every registered process, removes the display's stale files and
  /// forgets every session.
  [[nodiscard]] Error closePrevSession(const models::AuthData& request);
  /// Continues the user's kept session: a new streaming server in the old environment.
  [[nodiscard]] Error continueSession(const models::AuthData& request);
  /// Starts the programs of a new desktop session and records its keep-alive flag.
  [[nodiscard]] Error runDesktopSession(const models::AuthData& request);
  /// Starts the programs of a GPU session and records its user.
  [[nodiscard]] Error runDesktopGPUSession(const models::AuthData& request);

  /// The virtual camera and the media pipe server, for the endpoints.
  [[nodiscard]] Error ConfigMediaPipe() { return starter_.ConfigMediaPipe(); }
  [[nodiscard]] Error RunMediaPipe(const std::string& userName) {
    return starter_.RunMediaPipe(userName);
  }

 private:
  Error terminateAllLocked(ProcessRegistry::Map& processes);
  /// The account of the request's user, made the session user; the lookup's error otherwise.
  std::expected<Account, Error> takeSessionUser(const models::AuthData& request);
  /// The desktop or application environment of the user (initKavra), made the session's.
  Error takeSessionEnv(const std::string& userName);
  /// The 400 ms between two steps of a start. The fast start drops it: each of its steps
  /// already waits until what it started is ready.
  void stepPause() const;

  CommandRunner& commands_;
  const std::shared_ptr<const config::Config> cfg_;  // Distr and FastStart are read
  const std::shared_ptr<SocketListener> sListener_;
  SessionState session_;
  ProcessRegistry registry_;  // after session_: pending registrations go first
  ProgramStarter starter_;
  // Last: the window fitting and X watcher tasks are stopped and joined before the rest goes.
  TaskSet tasks_;
};

/// Creates the launch service; the error is always none.
[[nodiscard]] std::expected<std::shared_ptr<LaunchService>, Error> NewLaunchService(
    std::shared_ptr<SocketListener> listener, std::shared_ptr<const config::Config> config,
    CommandRunner& commands = SystemCommands());

}  // namespace plimo::services
