#include "services/execproc/program_starter.h"

#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "config/config.h"
#include "logger/logger.h"
#include "runtime/child_reaper.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/secret.h"
#include "runtime/text.h"
#include "runtime/unique_fd.h"
#include "server/gatewayerrors/errors.h"
#include "services/procmanagement/procmanagement.h"
#include "services/utils/mediapipe.h"
#include "services/utils/readiness.h"
#include "services/utils/userenv.h"
#include "services/utils/xdisplay.h"
#include "utils/xorgconfig/dummy_template.h"
#include "utils/xorgconfig/gpu_template.h"

namespace plimo::services {
namespace {

constexpr std::chrono::seconds kStartPause{1};
constexpr int64_t kRefreshRate = 60;
constexpr char kXorgConfName[] = "plimo-launcher-xorg.conf";
constexpr char kGPUXorgConf[] = "/tmp/plimo-launcher-gpu-xorg.conf";
// The GPU session waits this long after each start, on top of startProc's second.
constexpr std::chrono::seconds kGPUStartPause{1};
constexpr char kPlimoServer[] = "/opt/plimo-server/plimo-server";
constexpr char kPulseaudio[] = "/usr/bin/pulseaudio";

// 50 looks with 400 ms between them bound the wait for a screen daemon at about 20 seconds.
constexpr int kDaemonAttempts = 50;
constexpr std::chrono::milliseconds kDaemonPause{400};
constexpr std::chrono::seconds kDaemonDelay{1};

// xauth works on a file of the user's, which may be slow or never answer (a named pipe, a hung
// NFS home).
constexpr std::chrono::seconds kXAuthDeadline{10};
// The display's entries in "xauth nlist" form: one is about 100 bytes.
constexpr size_t kNlistLimit = 4096;

// Used for the module's video_nr and for the device path, which have to agree: 8 gives video_nr=8
// and /dev/video8.
constexpr int kVideoDevice = 8;
constexpr std::chrono::milliseconds kModulePause{200};

}  // namespace

// displayNumberID_ is the X form of the number, 99 becoming :99. serverAuthority_ is built from
// the member serverAuthorityDir_, since the parameter has been moved from; the member must
// therefore be declared before serverAuthority_ in the class.
ProgramStarter::ProgramStarter(CommandRunner& commands, ProcessRegistry& registry,
                               SessionState& session, std::string distr, int64_t displayNumber,
                               bool fastStart, std::string serverAuthorityDir)
    : commands_(commands),
      registry_(registry),
      session_(session),
      distr_(std::move(distr)),
      displayNumber_(displayNumber),
      displayNumberID_(fmt::format(":{}", displayNumber)),
      fastStart_(fastStart),
      serverAuthorityDir_(std::move(serverAuthorityDir)),
      serverAuthority_(serverAuthorityPath(serverAuthorityDir_, displayNumber)) {}

std::expected<pid_t, Error> spawnProc(CommandRunner& commands,
                                      const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& environment,
                                      bool newSession) {
  std::expected<ProcessHandle, Error> held =
      spawnHeld(commands, arguments, environment, newSession);
  if (!held) return std::unexpected(held.error());
  return held->Pid();
}

std::expected<ProcessHandle, Error> spawnHeld(CommandRunner& commands,
                                              const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment,
                                              bool newSession,
                                              const std::optional<Placement>& placement) {
  const auto& log = logger::Get();
  if (arguments.empty()) {
    Error err = New("exec: no command");
    log.Error().Err(err).Msg("error when starting proc");
    return std::unexpected(err);
  }
  SpawnOptions opts;
  if (arguments[0] == "runuser") {
    opts.path = "/usr/sbin/runuser";
  } else if (arguments[0] == "sudo") {
    opts.path = "/usr/bin/sudo";
  } else {
    // A bare name is a file in the working directory, never looked up through PATH.
    opts.path = arguments[0].find('/') == std::string::npos ? "./" + arguments[0] : arguments[0];
  }
  opts.argv = arguments;
  opts.env = environment;
  opts.newSession = newSession;
  opts.placement = placement;
  std::expected<pid_t, Error> pid = commands.Start(opts);
  if (!pid) {
    log.Error().Err(pid.error()).Msg("error when starting proc");
    return std::unexpected(pid.error());
  }
  // Held before the reaper watches it: until then nobody can reap it, so the id is its own.
  ProcessHandle held = ProcessHandle::OfChild(*pid);
  if (Error err = Children().Track(*pid)) {
    log.Warn().Err(err).Int("pid", *pid).Msg("[PROC MANAGEMENT]:> child is not watched");
  }
  return held;
}

std::expected<pid_t, Error> startProc(CommandRunner& commands,
                                      const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& environment,
                                      bool newSession) {
  std::expected<pid_t, Error> pid = spawnProc(commands, arguments, environment, newSession);
  if (pid) std::this_thread::sleep_for(kStartPause);
  return pid;
}

namespace {

// What kind of session a program's start belongs to, should it be the session's first.
std::string_view sessionKind(const std::vector<std::string>& args) {
  if (std::ranges::find(args, "/usr/bin/xvfb-run") != args.end()) return "app";
  if (std::ranges::find(args, "-novtswitch") != args.end()) return "gpu";
  return "desktop";
}

}  // namespace

std::expected<ProcessHandle, Error> ProgramStarter::spawnInSession(
    const std::vector<std::string>& args, bool newSession) {
  // Held across the start: a teardown that takes the group meanwhile cannot close it under us.
  const std::shared_ptr<SessionGroup> group = session_.sessionGroup(sessionKind(args));
  std::optional<Placement> placement;
  if (group) placement = group->placement();
  return spawnHeld(commands_, args, session_.customEnv(), newSession, placement);
}

std::expected<ProgramStarter::Started, Error> ProgramStarter::start(
    const std::vector<std::string>& args, bool newSession) {
  std::expected<ProcessHandle, Error> held = spawnInSession(args, newSession);
  if (!held) return std::unexpected(held.error());
  if (!fastStart_) {
    std::this_thread::sleep_for(kStartPause);  // as startProc
    return Started{.wrapper = held->Pid(), .held = *held};
  }
  const std::string program = kernelName(launchedProgram(args));
  // Not seen within the second, or the wrapper has ended: counted as started, as without the
  // fast start. A look at the process table cannot tell a wrapper that never ran its program
  // from a program that ran and ended at once (pulseaudio without its runtime folder does);
  // failing the start there would answer differently from the paused start, at random.
  const ExecWait wait = waitForExec(held->Pid(), program, kStartPause);
  return Started{.wrapper = held->Pid(), .held = *held, .program = wait.program};
}

// These are registry keys the launcher uses for its own processes; startDesktop asks here before
// it registers a desktop under a name taken from the request. The match is exact, and a new key of
// the launcher has to be added here as well to be protected.
bool isLauncherName(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kOwn = {
      "start-xorg",       "Xorg",          "runuser",        "start-xvfbrun",
      "xvfb-run",         "start-desktop", "start-plimo",    "plimo-server",
      "start-pulseaudio", "pulseaudio",    "mediapipe_serve"};
  return std::find(kOwn.begin(), kOwn.end(), name) != kOwn.end();
}

// Enters the wrapper under startName and the program under the lookup name. The paused start
// leaves both to delayed registration; the fast start enters the wrapper at once, and the program
// too if it was already seen. The program argument is the name the command launches, which may
// differ from the one looked up.
void ProgramStarter::registerStarted(const Started& started, const std::string& program,
                                     const std::string& startName,
                                     const std::optional<std::string>& lookup, uid_t owner) {
  // No lookup name, as for a desktop whose name is taken: the wrapper alone is registered, so the
  // teardown can still end it.
  if (!lookup) {
    if (fastStart_) {
      registry_.Set(startName, started.held);
    } else {
      registry_.RegisterLater(startName, started.held);
    }
    return;
  }
  const std::string& lookupName = *lookup;
  // The program is looked for in the wrapper's own tree (and among the programs that left it),
  // never by its name alone: another account, or the host, may run one of that name.
  if (!fastStart_) {
    registry_.RegisterProgramLater(lookupName, started.held, owner);
    registry_.RegisterLater(startName, started.held);
    return;
  }
  registry_.Set(startName, started.held);
  // plimo-server is both launched and looked up, so once seen it is entered now. A desktop
  // launches bash but is looked up by its own name, so it takes the other branch even though bash
  // was seen.
  if (lookupName == program && started.program) {
    registry_.SetProgram(lookupName, started.held, owner);
  } else {
    // Started later by the program itself (a desktop by the session script): not in sight yet.
    registry_.RegisterProgramLater(lookupName, started.held, owner);
  }
}

std::string xorgConfPath(std::string_view distr) {
  const std::filesystem::path dir = distr == config::kDistrRedOs ? "/etc/X11" : "/tmp";
  return (dir / kXorgConfName).string();
}

std::string sessionScript(std::string_view distr) {
  return distr == config::kDistrAstraLinux ? "/etc/X11/Xsession" : "/etc/X11/xinit/xinitrc";
}

// sudo runs the server as root, hence owner 0 for the lookup. -nolisten tcp keeps the display off
// the network, and -auth names the cookie file that clients are checked against.
ProgramStarter::ProcLaunch xorgLaunch(const std::string& display, const std::string& confPath,
                                      const std::string& auth) {
  return {.args = {"sudo", "/usr/bin/Xorg", display, "-config", confPath, "-nolisten", "tcp",
                   "-auth", auth},
          .sentinel = gatewayerrors::ErrFailedToStartXServer,
          .failMessage = "error when starting Xorg",
          .lookupName = "Xorg",
          .startName = "start-xorg",
          .owner = 0};
}

ProgramStarter::ProcLaunch desktopLaunch(const std::string& login, uid_t owner,
                                         const std::string& script, const std::string& desktop) {
  return {.args = {"runuser", "-u", login, "bash", script},
          .sentinel = gatewayerrors::ErrFailedToStartSession,
          .failMessage = "error when starting desktop",
          .lookupName = desktop,
          .startName = "start-desktop",
          .owner = owner};
}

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

// The shared path of startXorg, startDesktop, startPlimo and startPulseaudio. A failed start is
// logged with the launch's message and returned wrapped in its sentinel, and nothing is
// registered. Setting launch.lookup to false leaves the program itself out of the registry.
Error ProgramStarter::launchProc(const ProcLaunch& launch) {
  std::expected<Started, Error> started = start(launch.args, false);
  if (!started) {
    logger::Get().Error().Err(started.error()).Msg(launch.failMessage);
    return Wrap(launch.sentinel, started.error());
  }
  registerStarted(*started, kernelName(launchedProgram(launch.args)), launch.startName,
                  launch.lookup ? std::optional(launch.lookupName) : std::nullopt, launch.owner);
  return {};
}

Error ProgramStarter::startXorg(const models::AuthData& request) {
  const auto& log = logger::Get();
  const std::string path = xorgConfPath(distr_);
  if (Error err = xorgconfig::GenerateDummyXorgConf(commands_, path, request.Width, request.Height,
                                                    request.Depth, kRefreshRate)) {
    return Wrapf(err, "failed to create xorg conf: {}", err);
  }
  const ProcLaunch launch = xorgLaunch(displayNumberID_, path, serverAuthority_);
  // Without it Xorg would let every local account in: no server then.
  if (Error err = writeServerAuthority()) {
    log.Error().Err(err).Msg(launch.failMessage);
    return Wrap(launch.sentinel, err);
  }
  log.Debug()
      .Str("params", fmt::format("{}", fmt::join(launch.args, " ")))
      .Msg("prepare start Xorg command");
  if (Error err = launchProc(launch)) return err;
  log.Debug().Msg("starting Xorg finished");
  return {};
}

Error ProgramStarter::startDesktop(const Account& account, const models::AuthData& request) {
  const auto& log = logger::Get();
  ProcLaunch launch = desktopLaunch(account.Username, accountOwner(account), sessionScript(distr_),
                                    request.Desktop);
  if (isLauncherName(request.Desktop)) {
    // Registered under it, the desktop would replace the launcher's own program there, which
    // then would never be ended.
    launch.lookup = false;
    log.Warn()
        .Str("desktop", request.Desktop)
        .Msg(
            "[PROC MANAGEMENT]:> the desktop name is taken by a program of the launcher, the "
            "desktop is not registered");
  }
  log.Debug().Msg("start desktop");
  log.Debug().Json("env", session_.customEnv()).Send();
  if (Error err = launchProc(launch)) return err;
  log.Debug().Msg("starting desktop finished");
  return {};
}

Error ProgramStarter::startPlimo(const Account& account) {
  const auto& log = logger::Get();
  log.Debug().Msg("start plimo server");
  if (Error err = launchProc(plimoLaunch(account.Username, accountOwner(account)))) return err;
  log.Debug().Msg("starting plimo server finished");
  return {};
}

Error ProgramStarter::startPulseaudio(const Account& account) {
  const auto& log = logger::Get();
  log.Debug().Msg("start pulseaudio");
  if (Error err = launchProc(pulseaudioLaunch(account.Username, accountOwner(account)))) {
    return err;
  }
  log.Debug().Msg("starting pulseaudio finished");
  return {};
}

// Goes past launchProc, unlike startXorg, because the server gets a session of its own and has to
// show up before it is registered. If it does not show up, it is ended again and the error of the
// wait is returned.
Error ProgramStarter::startXorgGPU(const models::AuthData& request) {
  const auto& log = logger::Get();
  if (Error err = xorgconfig::GenerateGPUXorgConf(commands_, kGPUXorgConf, request.Width,
                                                  request.Height, request.Depth, kRefreshRate)) {
    return Wrapf(err, "failed to create xorg conf: {}", err);
  }
  const std::vector<std::string> args = xorgGPUArguments(displayNumberID_, serverAuthority_);
  if (Error err = writeServerAuthority()) {
    log.Error().Err(err).Msg("error when starting X server");
    return Wrap(gatewayerrors::ErrFailedToStartXServer, err);
  }
  std::expected<Started, Error> started = start(args, true);
  if (!started) {
    log.Error().Err(started.error()).Msg("error when starting X server");
    return Wrap(gatewayerrors::ErrFailedToStartXServer, started.error());
  }
  const pid_t pid = started->wrapper;
  // The paused start has slept a second in start() already, which makes two seconds in all here;
  // the fast start goes straight to the check below.
  if (!fastStart_) std::this_thread::sleep_for(kGPUStartPause);
  log.Debug().Msg("waiting X server");
  if (Error err = waitXServer()) {
    log.Error().Err(err).Msg("error when waiting X server");
    // Unregistered, it would hold :99 past every later teardown: sudo passes the signal on.
    std::expected<bool, Error> ended = terminateProcess(pid, started->held);
    // Two outcomes count as not ended: an error, or false without one, for which a message naming
    // the id is made up. Either is logged, while the caller gets the error of waitXServer.
    if (!ended.value_or(false)) {
      log.Error()
          .Err(ended ? Errorf("process {} still runs", pid) : ended.error())
          .Msg("the X server of the failed start is not ended");
    }
    return err;
  }
  log.Debug().Int("runuser pid", pid).Msg("[STAGES]:> Process id runuser");
  // No row of the teardown's list of named programs has this key, so the entry is ended in its
  // last loop, after pkill.
  if (fastStart_) {
    registry_.Set("runuser", started->held);
  } else {
    registry_.RegisterLater("runuser", started->held);
  }
  log.Debug().Msg("[STAGES]:> starting X server finished");
  return {};
}

Error ProgramStarter::startGPUPlimo(const Account& account) {
  const auto& log = logger::Get();
  log.Debug().Msg("starting plimo server with gpu integration");
  const std::vector<std::string> args = {"runuser", "-u", account.Username, "--", kPlimoServer};
  std::expected<Started, Error> started = start(args, true);
  if (!started) {
    log.Error().Err(started.error()).Msg("error when starting plimo-server");
    return Wrap(gatewayerrors::ErrFailedToStartPlimoServer, started.error());
  }
  if (!fastStart_) std::this_thread::sleep_for(kGPUStartPause);
  log.Debug().Int("plimo runuser pid", started->wrapper).Msg("[STAGES]:> Plimo server id runuser");
  registerStarted(*started, "plimo-server", "start-plimo", "plimo-server", accountOwner(account));
  return {};
}

std::vector<std::string> xorgGPUArguments(const std::string& display, const std::string& auth) {
  return {"sudo",      "/usr/bin/Xorg", display,       "-config", kGPUXorgConf,
          "-nolisten", "tcp",           "-novtswitch", "-auth",   auth};
}

std::string userXAuthority(const std::string& userName) {
  return fmt::format("/home/{}/.Xauthority", userName);
}

std::string xvfbErrorLog(const std::string& userName) {
  return fmt::format("/tmp/Xvfb-{}-errors.log", userName);
}

std::vector<std::string> xvfbArguments(const std::string& display,
                                       const models::AuthData& request) {
  // In the user's home, not /tmp: another account could make that name first there and hand
  // the server a cookie of its choosing, or none (an empty file lets everybody in).
  const std::string auth = userXAuthority(request.Username);
  const std::string errors = xvfbErrorLog(request.Username);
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
                                   fmt::format("{} -auth {} -screen 0 {}x{}x{}", display, auth,
                                               request.Width, request.Height, request.Depth)};
  // Split at blanks only: the command is the user's own, run as the user, never by a shell.
  for (std::string& word : SplitFields(request.App)) args.push_back(std::move(word));
  return args;
}

Error ProgramStarter::startXvfbScreen(const Account& account, const models::AuthData& request) {
  const auto& log = logger::Get();
  const std::vector<std::string> args = xvfbArguments(displayNumberID_, request);
  std::expected<Started, Error> started = start(args, false);
  if (!started) {
    log.Error().Err(started.error()).Msg("error when starting virtual display with application");
    return Wrap(gatewayerrors::ErrFailedToStartXServerWithApp, started.error());
  }
  registerStarted(*started, "xvfb-run", "start-xvfbrun", "xvfb-run", accountOwner(account));
  log.Debug().Msg("starting XVFB finished");
  return {};
}

//------------------------------------------------------------------------------------------
// The user's environment: runtime directory, ICE and X authority.

Error ProgramStarter::osConfiguration(const Account& account, const models::AuthData& request) {
  // Does nothing on other distributions. On this one a failure to make the runtime directory ends
  // the start, while a failed chown of .ICEauthority is only logged.
  if (distr_ != config::kDistrRedOs) return {};
  const logger::Logger& log = logger::Default();
  if (Error err = makeRunUserDir(account)) {
    log.Error().Err(err).Msg("failed to create run user dir");
    return err;
  }
  if (Error err = chownICEauthority(commands_, request.Username)) {
    log.Error().Err(err).Msg("chown .ICEauthority failed");
  }
  return {};
}

Error ProgramStarter::addXAuthCookie(const Account& account, const std::string& path) {
  // A cookie that a former session's user knows must never reach the next server.
  {
    std::lock_guard lock(cookieMutex_);
    cookie_.reset();
  }
  std::expected<XCookie, Error> cookie = XCookie::Generate();
  if (!cookie) return cookie.error();

  // The file is the user's: xauth, run as the user, replaces the display's entries and keeps
  // the others (a console login's :0). It writes the file 0600, and a home that root cannot
  // write (an NFS home with root squashed) takes it as well. The cookie is written straight
  // into a buffer of its final size, so no stray copy of it is left behind by a reallocation;
  // the buffer is wiped after the run.
  const std::string_view remove = "remove ";
  const std::string_view add = "\nadd ";
  const std::string_view proto = " . ";
  Command cmd{
      .argv = {"runuser", "-u", account.Username, "--", "xauth", "-q", "-f", path},
      .env = session_.customEnv(),
      .input = std::string(),
      .out = Output::Discard,
      .err = Output::Discard,
      .newSession = true,  // a run past its deadline ends with xauth
      .deadline = kXAuthDeadline,
  };
  std::string& input = *cmd.input;
  WipeOnExit wipeInput(input);
  input.reserve(remove.size() + add.size() + 2 * displayNumberID_.size() + proto.size() +
                2 * XCookie::kSize + 1);
  input.append(remove).append(displayNumberID_).append(add).append(displayNumberID_);
  input.append(proto);
  cookie->AppendHex(input);
  input.push_back('\n');
  {
    std::lock_guard lock(cookieMutex_);
    cookie_ = *cookie;
  }

  std::expected<CommandResult, Error> r = commands_.Run(cmd);
  if (!r) return Wrapf(r.error(), "xauth add {} to {}: {}", displayNumberID_, path, r.error());
  return {};
}

// Hands the server the cookie from addXAuthCookie or, if none is stored, a new one, which is kept
// so that sessionCookie returns the value the server knows. The lock is held across the write, so
// another thread cannot swap cookie_ halfway.
Error ProgramStarter::writeServerAuthority() {
  std::lock_guard lock(cookieMutex_);
  if (!cookie_) {
    std::expected<XCookie, Error> fresh = XCookie::Generate();
    if (!fresh) return fresh.error();
    cookie_ = *fresh;
  }
  return services::writeServerAuthority(serverAuthorityDir_, displayNumber_, *cookie_);
}

std::expected<XCookie, Error> ProgramStarter::readXAuthCookie(const std::string& userName,
                                                              const std::string& path) {
  CommandResult output;
  WipeOnExit wipeOut(output.out);
  // The user can make that output as long and as slow as they like.
  Error err = commands_.Run(
      {.argv = {"runuser", "-u", userName, "--", "xauth", "-f", path, "nlist", displayNumberID_},
       .env = session_.customEnv(),
       .out = Output::Capture,
       .err = Output::Discard,
       .newSession = true,
       .outputLimit = kNlistLimit,
       .deadline = kXAuthDeadline},
      output);
  if (err) {
    return std::unexpected(Wrapf(err, "xauth nlist {} of {}: {}", displayNumberID_, path, err));
  }
  std::optional<XCookie> cookie = cookieFromNlist(output.out, displayNumber_);
  if (!cookie) return std::unexpected(Errorf("{} holds no cookie of {}", path, displayNumberID_));
  return *cookie;
}

std::optional<XCookie> ProgramStarter::sessionCookie() const {
  std::lock_guard lock(cookieMutex_);
  return cookie_;
}

//------------------------------------------------------------------------------------------
// Waiting for the X server and the screen-settings daemon; the screen mode.

Error ProgramStarter::waitXServer() {
  // The paused start uses waitForXSocket, while the fast start demands a socket that accepts
  // connections, within kXWaitLimit.
  if (!fastStart_) return waitForXSocket(xSocketPath(displayNumber_));
  if (waitXAccepting(kXWaitLimit)) return {};
  return Errorf("x-server not started in {}s", kXWaitLimit.count());
}

bool ProgramStarter::waitXAccepting(std::chrono::milliseconds limit) {
  return waitForSocketAccept(xSocketPath(displayNumber_), limit);
}

// The size becomes an xrandr mode name, 1920 and 1080 giving 1920x1080. xrandr finds the display
// through the session's environment, so DISPLAY has to be in it by now. An error is logged here
// and returned as well.
Error ProgramStarter::setScreenResolution(const models::AuthData& request) {
  const auto& log = logger::Default();
  const std::string mode = fmt::format("{}x{}", request.Width, request.Height);
  const Command cmd{.argv = {"runuser", "-u", request.Username, "--", "xrandr", "-s", mode},
                    .env = session_.customEnv(),
                    .out = Output::Inherit,
                    .err = Output::Inherit,
                    .newSession = true};
  log.Debug().Msg("[STAGES]:> set screen resolution");
  if (std::expected<CommandResult, Error> run = commands_.Run(cmd); !run) {
    Error err = Wrapf(run.error(), "xrandr -s {}: {}", mode, run.error());
    log.Error().Err(err).Msg("[STAGES]:> error when set screen resolution");
    return err;
  }
  log.Debug().Msg("[STAGES]:> set screen resolution finished");
  return {};
}

// Lets a settings daemon of the desktop take over the display's settings before the callers set
// the screen mode. Not finding one is no error: after about 20 seconds of looking it returns and
// the mode is set anyway.
void ProgramStarter::waitScreenDaemon() {
  const auto& log = logger::Get();
  log.Debug().Msg("Waiting for screen daemons...");
  std::optional<std::string_view> found;
  if (fastStart_) {
    // The same bound and records; the second after the daemon shows stands for its taking
    // over the display's settings, which its XSETTINGS selection tells.
    found = waitForProcess({kScreenDaemons.begin(), kScreenDaemons.end()},
                           kDaemonAttempts * kDaemonPause);
    if (found) {
      log.Debug().Msgf("screen daemon found: {}", *found);
      log.Debug().Msg("screen daemon found, applying mode after 1 second");
      const std::optional<XCookie> cookie = sessionCookie();
      // The result is ignored, as the mode is set in either case; kDaemonDelay is the limit of
      // this wait. Without a stored cookie a null pointer is passed.
      static_cast<void>(
          waitForXSettingsOwner(displayNumberID_, cookie ? &*cookie : nullptr, kDaemonDelay));
    } else {
      log.Debug().Msg("screen daemon not found, applying mode immediately");
    }
    return;
  }
  for (int attempt = 0; attempt < kDaemonAttempts; ++attempt) {
    // A failed run is no answer: the next look may find one.
    std::expected<CommandResult, Error> run =
        commands_.Run({.argv = {"sh", "-c", "ps -eo comm"}, .err = Output::Discard});
    found = run ? findScreenDaemon(run->out) : std::nullopt;
    if (found) {
      log.Debug().Msgf("screen daemon found: {}", *found);
      break;
    }
    std::this_thread::sleep_for(kDaemonPause);
  }
  if (found) {
    log.Debug().Msg("screen daemon found, applying mode after 1 second");
    std::this_thread::sleep_for(kDaemonDelay);
  } else {
    log.Debug().Msg("screen daemon not found, applying mode immediately");
  }
}

//------------------------------------------------------------------------------------------
// The virtual camera and the media pipe server.

Error ProgramStarter::ConfigMediaPipe() {
  // Reloads the loopback camera module and leaves its device closed to users. The order matters:
  // whoever holds the device is killed first, since a module in use cannot be unloaded, and the
  // options below are given at a fresh load. A failed step is logged, the next one runs anyway,
  // and the result is an empty Error in every case.
  const logger::Logger& log = logger::Get();
  auto run = [this](std::vector<std::string> argv) -> Error {
    return RunToEnd(commands_, std::move(argv), Output::Inherit);
  };

  const std::string device = fmt::format("/dev/video{}", kVideoDevice);
  // fuser also exits with a failure when no process has the device open, so an error here does not
  // mean that the camera is broken.
  if (Error err = run({"fuser", device, "-k"})) log.Error().Err(err).Msg("fuser failed");
  std::this_thread::sleep_for(kModulePause);

  if (Error err = run({"modprobe", "-r", "v4l2loopback"})) {
    log.Error().Err(err).Msg("run 'modprobe -r v4l2loopback' failed");
  }

  const std::string videoNr = fmt::format("video_nr={}", kVideoDevice);
  if (Error err = run(
          {"modprobe", "v4l2loopback", videoNr, "card_label=Video-Loopback", "exclusive_caps=1"})) {
    log.Error().Err(err).Msg("run 'modprobe v4l2loopback video_nr=8...' failed");
  }
  std::this_thread::sleep_for(kModulePause);

  // Nobody's until the session's media pipe server starts (RunMediaPipe gives it to the
  // user): a camera open to every account would let any of them watch the remote user and
  // feed frames into the session. Also when the reload failed and an earlier user owns it.
  for (std::vector<std::string> argv : {std::vector<std::string>{"chown", "root:root", device},
                                        std::vector<std::string>{"chmod", "600", device}}) {
    if (Error err = run(std::move(argv))) log.Error().Err(err).Msg("config mediapipe failed");
  }
  return {};
}

Error ProgramStarter::RunMediaPipe(const Account& account) {
  const logger::Logger& log = logger::Get();
  // The camera belongs to the session's user alone; without it the session still runs.
  const std::string device = fmt::format("/dev/video{}", kVideoDevice);
  if (Error err = RunToEnd(commands_, {"chown", "--", account.Username, device}, Output::Inherit)) {
    log.Error().Err(err).Msg("camera device not given to the user");
  }
  const std::vector<std::string> args = {"runuser", "-u", account.Username,
                                         std::string(kMediaPipeServerPath)};
  std::expected<ProcessHandle, Error> wrapper = spawnInSession(args, false);
  if (!wrapper) {
    log.Error().Err(wrapper.error()).Msg("run mediapipe failed");
    return Wrap(gatewayerrors::ErrFailedToRunMediaPipe, wrapper.error());
  }
  std::this_thread::sleep_for(kStartPause);  // as startProc

  // The server runuser started, as the user.
  registry_.RegisterProgramLater(std::string(kMediaPipeProcName), *wrapper, accountOwner(account));

  log.Debug().Msg("run mediapipe succsess");
  return {};
}

}  // namespace plimo::services
