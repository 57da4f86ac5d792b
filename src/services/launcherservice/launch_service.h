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
#include "services/launcherservice/x_files.h"
#include "services/socketlistener/socketlistener.h"
#include "services/state/process_registry.h"
#include "services/state/session_record.h"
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

  /// `displayFiles` are those of display 99 that it checks and clears before a start. With a
  /// `recordPath`, the session's record is kept there (see TakeOverRecordedSession).
  LaunchService(std::shared_ptr<const config::Config> config, CommandRunner& commands,
                std::shared_ptr<SocketListener> listener, SessionState& session,
                ProcessRegistry& registry, ProgramStarter& starter, XDisplayFiles displayFiles,
                std::string recordPath = {});
  LaunchService(const LaunchService&) = delete;
  LaunchService& operator=(const LaunchService&) = delete;

  /// The last status of the remote user; -1 before any report.
  int32_t ConnStatus() const { return session_.ConnStatus(); }
  /// SessionState::WatchConnStatus: set once at start-up, before any status is set.
  void WatchConnStatus(std::function<void(int32_t)> watch) {
    session_.WatchConnStatus(std::move(watch));
  }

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
  /// Starts the media pipe server of `userName`'s session once it is ready, as the account its
  /// start looked up; between two starts, and only while that user's session is the current one
  /// (ErrFailedToRunMediaPipe otherwise, and ErrLauncherStopping once the daemon stops).
  [[nodiscard]] Error RunMediaPipe(const std::string& userName);

  /// Ends every registered process and the session user's others; the registry stays locked
  /// throughout.
  [[nodiscard]] Error TerminateAllProcesses() { return teardown_.TerminateAllProcesses(); }

  /// Before the daemon serves: the session that an earlier run of the daemon recorded, where
  /// its programs still run (each the very process recorded), becomes the current session:
  /// the next start closes it (or continues it, for its user's keep-alive request), its user's
  /// disconnect reaches it, a user recorded as connected still gets other requests refused
  /// while the session's streaming server runs, and an application session still ends with its
  /// application. A record of processes that have all gone is removed.
  void TakeOverRecordedSession();

  /// The daemon stops: a start in progress ends at its next step with ErrLauncherStopping,
  /// and no other begins.
  void Stop();
  /// Stop, then, once a start in progress has ended, the session's tasks and programs.
  [[nodiscard]] Error EndSession();

  /// Follows the user statuses on the listener's connQueue until `ctx` stops (none) or a
  /// reaction fails (that failure).
  [[nodiscard]] Error CheckUserConn(std::stop_token ctx);

 private:
  /// The account of the request's user, the one lookup of a start (logged when it fails).
  std::expected<Account, Error> lookupSessionUser(const models::AuthData& request);
  /// Lets the account report on the status socket from now on, for session `serial`; called
  /// once the previous session is torn down.
  void allowReports(const Account& account, uint64_t serial);
  /// The desktop or application environment of the account (initKavra) with XAUTHORITY naming
  /// the user's authority file, made the session's.
  void takeSessionEnv(const Account& account);
  /// A new cookie for a desktop or GPU session, in the user's authority file; a failure is
  /// only logged (the user's programs then cannot reach the display). Xorg gets it when it
  /// starts.
  void newSessionCookie(const Account& account, const std::string& userName);
  /// Whether the user's desktop was kept alive at its last start and its X server still runs:
  /// a keep-alive request then continues it instead of closing it.
  bool keptDesktopRuns(const std::string& userName) const;
  /// Closes the previous session: ends every registered process, removes the display's stale
  /// files and forgets every session.
  Error closePrevSession();
  /// Continues the account's kept session: a new streaming server in the old environment.
  Error continueSession(const Account& account);
  /// Starts the programs of a new desktop session as `account` and records its keep-alive flag.
  Error runDesktopSession(const Account& account, const models::AuthData& request);
  /// Starts the programs of a GPU session as `account`.
  Error runDesktopGPUSession(const Account& account, const models::AuthData& request);
  /// Starts the programs of application session `serial` as `account`, and its two tasks.
  Error runAppSession(const Account& account, const models::AuthData& request, uint64_t serial);
  /// Between two steps of a start: the 400 ms pause (the fast start drops it, as each of its
  /// steps already waits until what it started is ready), then ErrLauncherStopping once the
  /// daemon stops.
  Error nextStep() const;
  /// ErrLauncherStopping, recorded, once the daemon stops; none before.
  Error stoppingError() const;

  const std::shared_ptr<const config::Config> cfg_;  // Distr and FastStart are read
  const std::string recordPath_;                     // empty: no record
  const XDisplayFiles displayFiles_;
  CommandRunner& commands_;
  const std::shared_ptr<SocketListener> sListener_;
  SessionState& session_;
  ProcessRegistry& registry_;
  ProgramStarter& starter_;
  Teardown teardown_;
  std::stop_source stopping_;  // requested when the daemon stops
  // Last: the window fitting and X watcher tasks are stopped and joined before the rest goes.
  TaskSet tasks_;
};

/// Creates the launch service with parts of its own, its sessions in control groups of
/// `groups` (none: without); the error is always none.
[[nodiscard]] std::expected<std::shared_ptr<LaunchService>, Error> NewLaunchService(
    std::shared_ptr<SocketListener> listener, std::shared_ptr<const config::Config> config,
    CommandRunner& commands = SystemCommands(), std::string recordPath = kSessionRecordPath,
    const SessionGroups* groups = nullptr);

}  // namespace plimo::services
