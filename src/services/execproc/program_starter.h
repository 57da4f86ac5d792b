#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/models/auth.h"
#include "runtime/commands.h"
#include "runtime/error.h"
#include "runtime/process_handle.h"
#include "services/state/process_registry.h"
#include "services/state/session_state.h"
#include "services/utils/account.h"
#include "services/utils/xauthority.h"

namespace plimo::services {

/// Starts the programs of a session on the display, as the session user, with the session's
/// environment, and schedules their registry entries; prepares what they need first (the X
/// authority cookie, the runtime directory, the virtual camera) and waits for the X server and
/// the desktop's screen daemon. Programs run through `commands`.
///
/// With `fastStart` the same programs start with the same arguments and records, but each
/// wait ends as soon as what it stands for holds: a program counts as started once its wrapper
/// has executed it (at most the usual second), its entries are written at once from the
/// wrapper's own process tree, the X server is ready when its socket accepts a connection, and
/// the screen daemon when it runs and owns the XSETTINGS selection.
///
/// It keeps the session's X cookie: the Xorg servers it starts read it from their authority
/// file in `serverAuthorityDir`, the daemon's own X clients present it from memory.
class ProgramStarter {
 public:
  ProgramStarter(CommandRunner& commands, ProcessRegistry& registry, SessionState& session,
                 std::string distr, int64_t displayNumber, bool fastStart = false,
                 std::string serverAuthorityDir = kServerAuthorityDir);

  /// One session program: how it is started, what a failed start gives, and where the
  /// registration tasks put it.
  struct ProcLaunch {
    std::vector<std::string> args;  // "runuser" or "sudo" first
    Error sentinel;                 // wrapped with the text of a failed start
    std::string failMessage;        // logged at error level on a failed start
    std::string lookupName;         // kernel name of the program itself
    std::string startName;          // "start-..." name of the runuser or sudo wrapper
    uid_t owner = 0;                // the account the program runs as
    bool lookup = true;             // false: only the wrapper's entry is written
  };

  /// Starts `launch.args` with `customEnv` in this session and schedules its two registry
  /// entries. On a failed start logs `failMessage` and returns `sentinel` wrapped with the
  /// failure's text; nothing is registered then.
  [[nodiscard]] Error launchProc(const ProcLaunch& launch);

  /// Writes the dummy Xorg configuration for the request's mode and the server authority file
  /// (writeServerAuthority; Xorg does not start when it fails) and starts Xorg on the display
  /// as root with it; registers "Xorg" and "start-xorg".
  [[nodiscard]] Error startXorg(const models::AuthData& request);
  /// Starts the host's session script as the login name of `account`; registers the request's
  /// `Desktop` name and "start-desktop". A `Desktop` name that the launcher registers a program
  /// of its own under is not registered (a warn record tells it): it must not replace that entry.
  [[nodiscard]] Error startDesktop(const Account& account, const models::AuthData& request);
  /// Starts the streaming server as `account`; registers "plimo-server" and "start-plimo".
  [[nodiscard]] Error startPlimo(const Account& account);
  /// Starts PulseAudio as `account`; registers "pulseaudio" and "start-pulseaudio".
  [[nodiscard]] Error startPulseaudio(const Account& account);

  /// Application session: starts the request's application inside xvfb-run as the request's
  /// user, whose account is `account`, on the display, with `customEnv`; registers "xvfb-run"
  /// and "start-xvfbrun".
  [[nodiscard]] Error startXvfbScreen(const Account& account, const models::AuthData& request);

  /// GPU session: writes the configuration of the detected card at
  /// "/tmp/plimo-launcher-gpu-xorg.conf" and the server authority file (as startXorg does) and
  /// starts Xorg through sudo with `customEnv` and that file, as the
  /// leader of a new session; waits 1 s more and then for the X socket, which stops the start
  /// when it does not come (the server is ended then). Registers the sudo wrapper alone, as
  /// "runuser".
  [[nodiscard]] Error startXorgGPU(const models::AuthData& request);
  /// GPU session: starts the streaming server as `account` as the leader of a new session;
  /// registers "plimo-server" and "start-plimo" after 1 s more.
  [[nodiscard]] Error startGPUPlimo(const Account& account);

  /// Kills whatever holds /dev/video8, reloads v4l2loopback for it and opens the device to
  /// everyone. Every step runs; failures are only logged, so the result is always none.
  [[nodiscard]] Error ConfigMediaPipe();
  /// Starts the media pipe server as `account` with `customEnv` and registers it by name
  /// among the account's processes. Returns ErrFailedToRunMediaPipe wrapped when it cannot start.
  [[nodiscard]] Error RunMediaPipe(const Account& account);

  /// On "RED OS" only: the user's runtime directory (its failure is returned) and the ICE
  /// authority file's owner (its failure is only logged). Records go to the default logger.
  [[nodiscard]] Error osConfiguration(const Account& account, const models::AuthData& request);
  /// Replaces the display's entries in the user's X authority file at `path` with one of a
  /// fresh random cookie and keeps every other entry. xauth does it as the user (with
  /// `customEnv`), so the file stays the user's, mode 0600, and the daemon never opens it; the
  /// cookie reaches xauth only on its standard input. A run that takes over 10 s is ended and
  /// fails. The cookie becomes the session's; the one before is forgotten first, also when this
  /// fails.
  [[nodiscard]] Error addXAuthCookie(const Account& account, const std::string& path);
  /// Writes the session's cookie as the only entry of the X server's authority file, a fresh
  /// one when addXAuthCookie has drawn none since it last began. Xorg must not start when this
  /// fails: with no entry to read it would let every local account in. startXorg and
  /// startXorgGPU call it.
  [[nodiscard]] Error writeServerAuthority();
  /// The cookie of the display in the user's authority file at `path`, read as the user
  /// (xauth's output, never a command line); the daemon never opens a file of the user's.
  /// Output over 4 KiB, or a run over 10 s, is an error.
  [[nodiscard]] std::expected<XCookie, Error> readXAuthCookie(const std::string& userName,
                                                              const std::string& path);
  /// The session's cookie, when one has been drawn.
  std::optional<XCookie> sessionCookie() const;
  /// The X server's authority file: "<serverAuthorityDir>/X<display number>".
  const std::string& serverAuthority() const { return serverAuthority_; }

  /// Waits up to 5 s for the display's socket file; "x-server not started in 5s" when it
  /// does not come.
  [[nodiscard]] Error waitXServer();
  /// Waits for a desktop's screen-settings daemon: up to 50 looks at the process table, 400 ms
  /// apart, then 1 s more once one is seen. Never fails.
  void waitScreenDaemon();
  /// Runs "xrandr -s WxH" as the request's user, in a new session, with `customEnv`; returns
  /// the run's failure. Logs through the default logger.
  [[nodiscard]] Error setScreenResolution(const models::AuthData& request);

  /// Fast start only: waits up to `limit` until the display's X server accepts connections;
  /// whether it does.
  bool waitXAccepting(std::chrono::milliseconds limit);

  const std::string& displayNumberID() const { return displayNumberID_; }
  bool fastStart() const { return fastStart_; }

 private:
  /// A started wrapper and, in fast start, the process of its program once seen.
  struct Started {
    pid_t wrapper = 0;
    ProcessHandle held;  // the wrapper, held since its start
    std::optional<pid_t> program;
  };
  /// Starts `args` with `customEnv`: as startProc does, or in fast start until the wrapper has
  /// executed its program (at most 1 s); a wrapper that ends first is a failed start then.
  [[nodiscard]] std::expected<Started, Error> start(const std::vector<std::string>& args,
                                                    bool newSession);
  /// spawnHeld with `customEnv`, in the session's control group (made on the first start).
  [[nodiscard]] std::expected<ProcessHandle, Error> spawnInSession(
      const std::vector<std::string>& args, bool newSession);
  /// Writes or schedules the two entries of a started program: `startName` for the wrapper and
  /// `lookupName` for the program of that name that runs as `owner`.
  void registerStarted(const Started& started, const std::string& program,
                       const std::string& startName, const std::optional<std::string>& lookupName,
                       uid_t owner);

  CommandRunner& commands_;
  ProcessRegistry& registry_;
  SessionState& session_;
  const std::string distr_;
  const int64_t displayNumber_;
  const std::string displayNumberID_;  // ":99"
  const bool fastStart_;
  const std::string serverAuthorityDir_;
  const std::string serverAuthority_;

  mutable std::mutex cookieMutex_;
  std::optional<XCookie> cookie_;  // guarded by cookieMutex_
};

/// Starts one session program through `commands`, without a shell and without waiting for it:
/// "runuser" and "sudo" name /usr/sbin/runuser and /usr/bin/sudo, anything else is a path. The
/// environment is `environment` (ours when empty); the standard streams are ours; `newSession`
/// makes it the leader of a new session. Returns its id at once. The child is reaped by
/// Children() when it ends.
[[nodiscard]] std::expected<pid_t, Error> spawnProc(CommandRunner& commands,
                                                    const std::vector<std::string>& arguments,
                                                    const std::vector<std::string>& environment,
                                                    bool newSession);

/// spawnProc, holding the started child from before anything may reap it; with a
/// `placement`, the child is in those control groups before its program runs.
[[nodiscard]] std::expected<ProcessHandle, Error> spawnHeld(
    CommandRunner& commands, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment, bool newSession,
    const std::optional<Placement>& placement = std::nullopt);

/// spawnProc, then returns the id about 1 second after the start.
[[nodiscard]] std::expected<pid_t, Error> startProc(CommandRunner& commands,
                                                    const std::vector<std::string>& arguments,
                                                    const std::vector<std::string>& environment,
                                                    bool newSession);

/// The user's X authority file: "/home/<user>/.Xauthority", named after the user wherever the
/// account's home is.
std::string userXAuthority(const std::string& userName);

/// Where xvfb-run of the user's application session writes Xvfb's output and its own errors:
/// "/tmp/Xvfb-<user>-errors.log".
std::string xvfbErrorLog(const std::string& userName);

/// Whether the launcher registers a program of its own under `name` ("Xorg", "start-xorg",
/// "runuser", ...).
bool isLauncherName(std::string_view name);

/// The argument vector of startXvfbScreen: runuser running xvfb-run with its error file, the
/// user's authority file and the server's arguments as one word (access control on), then the
/// application's words.
std::vector<std::string> xvfbArguments(const std::string& display, const models::AuthData& request);

/// The argument vector of startXorgGPU: Xorg through sudo with the GPU configuration and the
/// server authority file `auth`.
std::vector<std::string> xorgGPUArguments(const std::string& display, const std::string& auth);

/// Where startXorg writes the dummy configuration: /etc/X11 on "RED OS", /tmp elsewhere.
std::string xorgConfPath(std::string_view distr);

/// The host's session script: /etc/X11/Xsession on "Astra Linux", the xinitrc elsewhere.
std::string sessionScript(std::string_view distr);

/// The launches of the desktop session's programs, as the launchers start them.
ProgramStarter::ProcLaunch xorgLaunch(const std::string& display, const std::string& confPath,
                                      const std::string& auth);
ProgramStarter::ProcLaunch desktopLaunch(const std::string& login, uid_t owner,
                                         const std::string& script, const std::string& desktop);
ProgramStarter::ProcLaunch plimoLaunch(const std::string& userName, uid_t owner);
ProgramStarter::ProcLaunch pulseaudioLaunch(const std::string& userName, uid_t owner);

}  // namespace plimo::services
