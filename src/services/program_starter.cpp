/*
 * Launches the processes that make up a session and enters their ids in the process registry. A
 * start method builds an argument vector and passes it to start(), which spawns the command
 * through runuser or sudo. That wrapper and the program it runs are separate processes, so
 * registerStarted files them under two names. fastStart_ selects the timing throughout: either
 * fixed pauses with deferred registration, or a wait for the program to appear with ids stored as
 * soon as they are known. A failed spawn is returned wrapped in the gatewayerrors sentinel of that
 * launch.
 */
#include "services/program_starter.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "config/config.h"
#include "logger/logger.h"
#include "runtime/text.h"
#include "server/gatewayerrors/errors.h"
#include "services/children.h"
#include "services/readiness.h"
#include "utils/xorgconfig/dummy_template.h"
#include "utils/xorgconfig/gpu_template.h"

namespace plimo::services {
namespace {

// Slept in full after a paused start; in a fast start it is only the upper limit of waitForExec.
constexpr std::chrono::seconds kStartPause{1};
constexpr int64_t kRefreshRate = 60;
constexpr char kXorgConfName[] = "plimo-launcher-xorg.conf";
// Unlike the path from xorgConfPath, this one does not depend on the distribution.
constexpr char kGPUXorgConf[] = "/tmp/plimo-launcher-gpu-xorg.conf";
// The GPU session waits this long after each start, on top of startProc's second.
constexpr std::chrono::seconds kGPUStartPause{1};
constexpr char kPlimoServer[] = "/opt/plimo-server/plimo-server";
constexpr char kPulseaudio[] = "/usr/bin/pulseaudio";

}  // namespace

// displayNumberID_ is the display in the form X programs take as an argument: number 7 becomes
// ":7".
ProgramStarter::ProgramStarter(CommandRunner& commands, ProcessRegistry& registry,
                               SessionState& session, std::string distr, int64_t displayNumber,
                               bool fastStart)
    : commands_(commands),
      registry_(registry),
      session_(session),
      distr_(std::move(distr)),
      displayNumber_(displayNumber),
      displayNumberID_(fmt::format(":{}", displayNumber)),
      fastStart_(fastStart) {}

// Starts the command and returns at once with the id of the process spawned, which for runuser and
// sudo is the wrapper and not the program behind it. Callers that need the program to be up must
// wait themselves, as startProc and ProgramStarter::start do.
std::expected<pid_t, Error> spawnProc(CommandRunner& commands,
                                      const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& environment,
                                      bool newSession) {
  const auto& log = logger::Get();
  // Must come before the path is chosen, which reads arguments[0].
  if (arguments.empty()) {
    Error err = New("exec: no command");
    log.Error().Err(err).Msg("error when starting proc");
    return std::unexpected(err);
  }
  SpawnOptions opts;
  // The two wrappers are given by bare name in the launch vectors and get their fixed location
  // here. For other commands "tool" becomes "./tool", while "/opt/tool" stays as it is.
  if (arguments[0] == "runuser") {
    opts.path = "/usr/sbin/runuser";
  } else if (arguments[0] == "sudo") {
    opts.path = "/usr/bin/sudo";
  } else {
    // A bare name is a file in the working directory, never looked up through PATH.
    opts.path = arguments[0].find('/') == std::string::npos ? "./" + arguments[0] : arguments[0];
  }
  // The vector goes in unchanged, so argv[0] remains "runuser" even though the path is
  // /usr/sbin/runuser.
  opts.argv = arguments;
  opts.env = environment;
  opts.newSession = newSession;
  std::expected<pid_t, Error> pid = commands.Start(opts);
  if (!pid) {
    log.Error().Err(pid.error()).Msg("error when starting proc");
    return std::unexpected(pid.error());
  }
  // The process already runs at this point, so a failure to track it is only logged. Returning an
  // error instead would leave a running process whose id the caller never learns.
  if (Error err = Children().Track(*pid)) {
    log.Warn().Err(err).Int("pid", *pid).Msg("[PROC MANAGEMENT]:> child is not watched");
  }
  return *pid;
}

// Blocks the calling thread for kStartPause after a successful spawn; a failed one returns without
// the pause.
std::expected<pid_t, Error> startProc(CommandRunner& commands,
                                      const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& environment,
                                      bool newSession) {
  std::expected<pid_t, Error> pid = spawnProc(commands, arguments, environment, newSession);
  if (pid) std::this_thread::sleep_for(kStartPause);
  return pid;
}

// The paused way fills in only the wrapper. The fast way also reports the program's id when
// waitForExec saw it, and leaves it empty otherwise, which registerStarted must handle. Both ways
// take the environment from session_, so it has to be complete before the call.
std::expected<ProgramStarter::Started, Error> ProgramStarter::start(
    const std::vector<std::string>& args, bool newSession) {
  if (!fastStart_) {
    std::expected<pid_t, Error> pid = startProc(commands_, args, session_.customEnv(), newSession);
    if (!pid) return std::unexpected(pid.error());
    return Started{.wrapper = *pid};
  }
  std::expected<pid_t, Error> pid = spawnProc(commands_, args, session_.customEnv(), newSession);
  if (!pid) return std::unexpected(pid.error());
  // The arguments begin with the wrapper, but the wait is for the program it runs, so that name is
  // worked out first.
  const std::string program = kernelName(launchedProgram(args));
  // Not seen within the second, or the wrapper has ended: counted as started, as without the
  // fast start. A look at the process table cannot tell a wrapper that never ran its program
  // from a program that ran and ended at once (pulseaudio without its runtime folder does);
  // failing the start there would answer differently from the paused start, at random.
  const ExecWait wait = waitForExec(*pid, program, kStartPause);
  return Started{.wrapper = *pid, .program = wait.program};
}

// Files the wrapper under startName and the program under lookupName. After a paused start both
// registrations are deferred. After a fast start the wrapper is stored at once, and the program's
// entry depends on whether the launched program is the one looked up and whether it was seen in
// time.
void ProgramStarter::registerStarted(const Started& started, const std::string& program,
                                     const std::string& startName, const std::string& lookupName,
                                     uid_t owner) {
  if (!fastStart_) {
    registry_.RegisterLookupLater(lookupName, owner);
    registry_.RegisterLater(startName, started.wrapper);
    return;
  }
  registry_.Set(startName, started.wrapper);
  if (lookupName != program) {
    // Started later by the program itself (a desktop by the session script): not in sight yet.
    registry_.RegisterLookupLater(lookupName, owner);
  } else if (started.program) {
    // The id is already known from waitForExec, so no search by name and owner is needed.
    registry_.Set(lookupName, *started.program);
  } else {
    // The program was not seen in time, so the later registration is given the wrapper's id to go
    // by instead of an owner.
    registry_.RegisterProgramLater(lookupName, started.wrapper);
  }
}

// RED OS gives /etc/X11/plimo-launcher-xorg.conf; any other distribution gives
// /tmp/plimo-launcher-xorg.conf.
std::string xorgConfPath(std::string_view distr) {
  const std::filesystem::path dir = distr == config::kDistrRedOs ? "/etc/X11" : "/tmp";
  return (dir / kXorgConfName).string();
}

std::string sessionScript(std::string_view distr) {
  return distr == config::kDistrAstraLinux ? "/etc/X11/Xsession" : "/etc/X11/xinit/xinitrc";
}

// The owner is 0 because sudo runs Xorg as root, and the later lookup by name must match that uid.
// With "-nolisten tcp" the server takes no TCP connections, so clients reach it through local
// sockets.
ProgramStarter::ProcLaunch xorgLaunch(const std::string& display, const std::string& confPath) {
  return {.args = {"sudo", "/usr/bin/Xorg", display, "-config", confPath, "-nolisten", "tcp"},
          .sentinel = gatewayerrors::ErrFailedToStartXServer,
          .failMessage = "error when starting Xorg",
          .lookupName = "Xorg",
          .startName = "start-xorg",
          .owner = 0};
}

// runuser starts bash with the session script, and the desktop comes up from that script.
// lookupName is therefore the desktop's own name and not that of the launched program, which sends
// registerStarted to the lookup by name and owner.
ProgramStarter::ProcLaunch desktopLaunch(const std::string& login, uid_t owner,
                                         const std::string& script, const std::string& desktop) {
  return {.args = {"runuser", "-u", login, "bash", script},
          .sentinel = gatewayerrors::ErrFailedToStartSession,
          .failMessage = "error when starting desktop",
          .lookupName = desktop,
          .startName = "start-desktop",
          .owner = owner};
}

// Here the program runuser executes is itself the one looked up, so a fast start can register the
// id it saw directly.
ProgramStarter::ProcLaunch plimoLaunch(const std::string& userName, uid_t owner) {
  return {.args = {"runuser", "-u", userName, kPlimoServer},
          .sentinel = gatewayerrors::ErrFailedToStartPlimoServer,
          .failMessage = "error when starting plimo-server",
          .lookupName = "plimo-server",
          .startName = "start-plimo",
          .owner = owner};
}

ProgramStarter::ProcLaunch pulseaudioLaunch(const std::string& userName, uid_t owner) {
  return {.args = {"runuser", "-u", userName, kPulseaudio},
          .sentinel = gatewayerrors::ErrFailedToStartPulseAudio,
          .failMessage = "error when starting pulseaudio",
          .lookupName = "pulseaudio",
          .startName = "start-pulseaudio",
          .owner = owner};
}

// Common path of the launches that stay in the caller's session (newSession is false). The
// sentinel wraps the spawn error, so a caller can tell which component failed; nothing is
// registered in that case.
Error ProgramStarter::launchProc(const ProcLaunch& launch) {
  std::expected<Started, Error> started = start(launch.args, false);
  if (!started) {
    logger::Get().Error().Err(started.error()).Msg(launch.failMessage);
    return Wrap(launch.sentinel, started.error());
  }
  registerStarted(*started, kernelName(launchedProgram(launch.args)), launch.startName,
                  launch.lookupName, launch.owner);
  return {};
}

// The configuration has to be written first, because Xorg is given its path on the command line.
// Success means the process was spawned, not that the display accepts clients: unlike
// startXorgGPU, this does not call waitXServer.
Error ProgramStarter::startXorg(const models::AuthData& request) {
  const auto& log = logger::Get();
  const std::string path = xorgConfPath(distr_);
  if (Error err = xorgconfig::GenerateDummyXorgConf(commands_, path, request.Width, request.Height,
                                                    request.Depth, kRefreshRate)) {
    // No X server was attempted yet, so this error does not carry ErrFailedToStartXServer.
    return Wrapf(err, "failed to create xorg conf: {}", err);
  }
  const ProcLaunch launch = xorgLaunch(displayNumberID_, path);
  log.Debug()
      .Str("params", fmt::format("{}", fmt::join(launch.args, " ")))
      .Msg("prepare start Xorg command");
  if (Error err = launchProc(launch)) return err;
  log.Debug().Msg("starting Xorg finished");
  return {};
}

// Login and owner come from the session's user; the request supplies only the desktop's name.
Error ProgramStarter::startDesktop(const models::AuthData& request) {
  const auto& log = logger::Get();
  const std::optional<Account>& user = session_.user();
  const std::string login = user ? user->Username : std::string();
  // kNoOwner is used both when the session has no user and when the Uid does not parse.
  const uid_t owner = user ? parseAccountId(user->Uid).value_or(kNoOwner) : kNoOwner;
  const ProcLaunch launch = desktopLaunch(login, owner, sessionScript(distr_), request.Desktop);
  log.Debug().Msg("start desktop");
  log.Debug().Json("env", session_.customEnv()).Send();
  if (Error err = launchProc(launch)) return err;
  log.Debug().Msg("starting desktop finished");
  return {};
}

Error ProgramStarter::startPlimo(const std::string& userName) {
  const auto& log = logger::Get();
  log.Debug().Msg("start plimo server");
  if (Error err = launchProc(plimoLaunch(userName, accountUid(userName)))) return err;
  log.Debug().Msg("starting plimo server finished");
  return {};
}

Error ProgramStarter::startPulseaudio(const std::string& userName) {
  const auto& log = logger::Get();
  log.Debug().Msg("start pulseaudio");
  if (Error err = launchProc(pulseaudioLaunch(userName, accountUid(userName)))) return err;
  log.Debug().Msg("starting pulseaudio finished");
  return {};
}

// Does not go through launchProc: the server gets a new session, and it is registered only after
// waitXServer succeeds. Only the wrapper is registered, with no separate entry for Xorg.
Error ProgramStarter::startXorgGPU(const models::AuthData& request) {
  const auto& log = logger::Get();
  if (Error err = xorgconfig::GenerateGPUXorgConf(commands_, kGPUXorgConf, request.Width,
                                                  request.Height, request.Depth, kRefreshRate)) {
    return Wrapf(err, "failed to create xorg conf: {}", err);
  }
  const std::vector<std::string> args = {"sudo",    "/usr/bin/Xorg", displayNumberID_,
                                         "-config", kGPUXorgConf,    "-nolisten",
                                         "tcp",     "-novtswitch"};
  std::expected<Started, Error> started = start(args, true);
  if (!started) {
    log.Error().Err(started.error()).Msg("error when starting X server");
    return Wrap(gatewayerrors::ErrFailedToStartXServer, started.error());
  }
  const pid_t pid = started->wrapper;
  // A paused start thus waits two seconds in all, one in startProc and one here, before the server
  // is probed.
  if (!fastStart_) std::this_thread::sleep_for(kGPUStartPause);
  log.Debug().Msg("waiting X server");
  if (Error err = waitXServer()) {
    // Xorg may still be coming up; it is left running, unregistered.
    log.Error().Err(err).Msg("error when waiting X server");
    return err;
  }
  log.Debug().Int("runuser pid", pid).Msg("[STAGES]:> Process id runuser");
  // The key is "runuser", although the wrapper started above is sudo.
  if (fastStart_) {
    registry_.Set("runuser", pid);
  } else {
    registry_.RegisterLater("runuser", pid);
  }
  log.Debug().Msg("[STAGES]:> starting X server finished");
  return {};
}

// Uses the same registry names as startPlimo, so the server is found under them whichever way it
// was started. It differs in running in a new session.
Error ProgramStarter::startGPUPlimo(const std::string& userName) {
  const auto& log = logger::Get();
  log.Debug().Msg("starting plimo server with gpu integration");
  const std::vector<std::string> args = {"runuser", "-u", userName, "--", kPlimoServer};
  std::expected<Started, Error> started = start(args, true);
  if (!started) {
    log.Error().Err(started.error()).Msg("error when starting plimo-server");
    return Wrap(gatewayerrors::ErrFailedToStartPlimoServer, started.error());
  }
  if (!fastStart_) std::this_thread::sleep_for(kGPUStartPause);
  log.Debug().Int("plimo runuser pid", started->wrapper).Msg("[STAGES]:> Plimo server id runuser");
  // Program and lookup name are equal, so the branch for programs started later by a script is not
  // taken.
  registerStarted(*started, "plimo-server", "start-plimo", "plimo-server", accountUid(userName));
  return {};
}

// Builds one command that brings up the virtual display and the application in it. For the App
// "xterm -e top" the vector ends in three separate words after the server options.
std::vector<std::string> xvfbArguments(const std::string& display,
                                       const models::AuthData& request) {
  // Passed both to xvfb-run with -f and to the server with -auth; the two must name the same file.
  const std::string auth = fmt::format("/tmp/{}.xvfb.auth", request.Username);
  const std::string errors = fmt::format("/tmp/Xvfb-{}-errors.log", request.Username);
  // xvfb-run takes the server's options as a single argument after -s, so they are formatted into
  // one string, such as ":7 -auth /tmp/user1.xvfb.auth -ac -screen 0 1280x720x24".
  std::vector<std::string> args = {"runuser",
                                   "-u",
                                   request.Username,
                                   "--",
                                   "/usr/bin/xvfb-run",
                                   "--error-file",
                                   errors,
                                   "-f",
                                   auth,
                                   "-s",
                                   fmt::format("{} -auth {} -ac -screen 0 {}x{}x{}", display, auth,
                                               request.Width, request.Height, request.Depth)};
  // Split at blanks only: the command is the user's own, run as the user, never by a shell.
  for (std::string& word : SplitFields(request.App)) args.push_back(std::move(word));
  return args;
}

// Display and application share one start, so a single failure sentinel covers both. The registry
// follows xvfb-run, not the application.
Error ProgramStarter::startXvfbScreen(const models::AuthData& request) {
  const auto& log = logger::Get();
  const std::vector<std::string> args = xvfbArguments(displayNumberID_, request);
  std::expected<Started, Error> started = start(args, false);
  if (!started) {
    log.Error().Err(started.error()).Msg("error when starting virtual display with application");
    return Wrap(gatewayerrors::ErrFailedToStartXServerWithApp, started.error());
  }
  registerStarted(*started, "xvfb-run", "start-xvfbrun", "xvfb-run", accountUid(request.Username));
  log.Debug().Msg("starting XVFB finished");
  return {};
}

}  // namespace plimo::services
