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
#include "runtime/task_set.h"
#include "services/execproc/program_starter.h"
#include "services/launcherservice/teardown.h"
#include "services/socketlistener/socketlistener.h"
#include "services/state/process_registry.h"
#include "services/state/session_state.h"
#include "services/utils/account.h"

namespace plimo::services {

/// Starts the programs of a remote session on display 99, follows the remote user's connection
/// and tears the session down. The facade that the handlers and `main` call; it works through
/// the parts it is given: the session state, the registry of the session's programs, the
/// program starter and the status listener. Every outside program runs through `commands`.
/// One instance lives for the whole run; request tasks, the connection watcher and the
/// shutdown share it. The parts must outlive it.
class LaunchService {
 public:
  static constexpr int64_t displayNumber = 99;

  LaunchService(std::shared_ptr<const config::Config> config, CommandRunner& commands,
                std::shared_ptr<SocketListener> listener, SessionState& session,
                ProcessRegistry& registry, ProgramStarter& starter);
  LaunchService(const LaunchService&) = delete;
  LaunchService& operator=(const LaunchService&) = delete;

  /// The last status of the remote user; -1 before any report.
  int32_t ConnStatus() const { return session_.ConnStatus(); }

  /// The keep-alive flag of the user's last desktop session; false when there is none.
  bool IsSessionActive(const std::string& userName) const {
    return session_.IsSessionActive(userName);
  }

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

  /// The virtual camera and the media pipe server, for the endpoints.
  [[nodiscard]] Error ConfigMediaPipe() { return starter_.ConfigMediaPipe(); }
  [[nodiscard]] Error RunMediaPipe(const std::string& userName) {
    return starter_.RunMediaPipe(userName);
  }

  /// Ends every registered process and the session user's others; the registry stays locked
  /// throughout.
  [[nodiscard]] Error TerminateAllProcesses() { return teardown_.TerminateAllProcesses(); }

  /// Follows the user statuses on the listener's connQueue until `ctx` stops (none) or a
  /// reaction fails (that failure).
  [[nodiscard]] Error CheckUserConn(std::stop_token ctx);

 private:
  /// The account of the request's user, made the session user; the lookup's error otherwise.
  std::expected<Account, Error> takeSessionUser(const models::AuthData& request);
  /// Lets the user report on the status socket from now on; called once the previous session
  /// is torn down.
  void allowReports(const std::string& userName);
  /// The desktop or application environment of the user (initKavra) with XAUTHORITY naming
  /// the user's authority file, made the session's.
  Error takeSessionEnv(const std::string& userName);
  /// A new cookie for a desktop or GPU session, in the user's authority file; a failure is
  /// only logged (the user's programs then cannot reach the display). Xorg gets it when it
  /// starts.
  void newSessionCookie(const Account& account, const std::string& userName);
  /// Closes the previous session unless the request keeps it alive and it was kept alive for
  /// the same user: ends every registered process, removes the display's stale files and
  /// forgets every session.
  Error closePrevSession(const models::AuthData& request);
  /// Continues the user's kept session: a new streaming server in the old environment.
  Error continueSession(const models::AuthData& request);
  /// Starts the programs of a new desktop session and records its keep-alive flag.
  Error runDesktopSession(const models::AuthData& request);
  /// Starts the programs of a GPU session and records its user.
  Error runDesktopGPUSession(const models::AuthData& request);
  /// Starts the programs of an application session and its two tasks.
  Error runAppSession(const models::AuthData& request);
  /// The 400 ms between two steps of a start. The fast start drops it: each of its steps
  /// already waits until what it started is ready.
  void stepPause() const;

  const std::shared_ptr<const config::Config> cfg_;  // Distr and FastStart are read
  CommandRunner& commands_;
  const std::shared_ptr<SocketListener> sListener_;
  SessionState& session_;
  ProcessRegistry& registry_;
  ProgramStarter& starter_;
  Teardown teardown_;
  // Last: the window fitting and X watcher tasks are stopped and joined before the rest goes.
  TaskSet tasks_;
};

/// Creates the launch service with parts of its own; the error is always none.
[[nodiscard]] std::expected<std::shared_ptr<LaunchService>, Error> NewLaunchService(
    std::shared_ptr<SocketListener> listener, std::shared_ptr<const config::Config> config,
    CommandRunner& commands = SystemCommands());

}  // namespace plimo::services
