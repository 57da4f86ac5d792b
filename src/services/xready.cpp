/*
 * Holds back the steps of a session start until the X server and the desktop's settings daemon are
 * up, and closes the session once a watched process has gone. ProgramStarter has two ways to wait,
 * chosen by fastStart_: helpers that wait for the event itself, or plain polling with fixed
 * pauses. Both ways share the limits below, so they give up after the same time. Failing to find
 * the X server is an error, while a missing screen daemon is only logged.
 */
#include "services/xready.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <thread>

#include "domain/models/status.h"
#include "logger/logger.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "services/launcherservice.h"
#include "services/procmanagement.h"
#include "services/readiness.h"

namespace plimo::services {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kXWaitLimit{5};
constexpr std::chrono::milliseconds kXCheckPause{500};
// Together with kDaemonPause this bounds the search for a daemon: 50 looks of 400 ms make 20 s,
// not counting the time ps itself takes. The fast path passes the same product as its limit.
constexpr int kDaemonAttempts = 50;
constexpr std::chrono::milliseconds kDaemonPause{400};
constexpr std::chrono::seconds kDaemonDelay{1};

// In order of preference. The process table shows at most 15 bytes of a name, so the longer
// ones are found only where a program renamed itself shorter.
constexpr std::array<std::string_view, 5> kScreenDaemons = {
    "kscreen_backend", "mate-settings-daemon", "xfsettingsd", "gnome-settings-daemon",
    "lxqt-config-monitor"};

// Cast once here because the session's status is compared as a plain integer, while the setter
// takes the enum.
constexpr auto kDisconnected = static_cast<int32_t>(models::Status::UserDisconnected);

}  // namespace

std::string xSocketPath(int64_t display) { return fmt::format("/tmp/.X11-unix/X{}", display); }

Error waitForXSocket(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kXWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // An error while looking counts as "not there yet", so it leads to another look and, at worst,
    // to the timeout message.
    if (PathExists(path).value_or(false)) return {};
    std::this_thread::sleep_for(kXCheckPause);
  }
  return Errorf("x-server not started in {}s", kXWaitLimit.count());
}

std::optional<std::string_view> findScreenDaemon(std::string_view psOutput) {
  while (!psOutput.empty()) {
    const size_t end = psOutput.find('\n');
    // Without a newline `end` is npos, and substr then takes all the remaining text, so an
    // unterminated last line is searched too.
    const std::string_view line = psOutput.substr(0, end);
    for (std::string_view name : kScreenDaemons) {
      if (line.find(name) != std::string_view::npos) return name;
    }
    if (end == std::string_view::npos) break;
    psOutput.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The slow path is content when the socket file exists; the fast path asks for a socket that
// accepts connections. Both report a timeout in the same words.
Error ProgramStarter::waitXServer() {
  if (!fastStart_) return waitForXSocket(xSocketPath(displayNumber_));
  if (waitXAccepting(kXWaitLimit)) return {};
  return Errorf("x-server not started in {}s", kXWaitLimit.count());
}

bool ProgramStarter::waitXAccepting(std::chrono::milliseconds limit) {
  return waitForSocketAccept(xSocketPath(displayNumber_), limit);
}

// Blocks until process `pid` is gone, then ends the session. A session already marked
// UserDisconnected is left alone, so its processes are not terminated a second time from here.
void LaunchService::checkXserverActive(std::stop_token stop, int64_t pid) {
  const auto& log = logger::Get();
  // The daemon is stopping: its own shutdown tears the session down.
  if (!waitProcessGone(pid, stop)) return;
  if (session_.ConnStatus() == kDisconnected) return;
  if (Error err = TerminateAllProcesses()) {
    log.Error().Err(err).Msg("terminate all processes failed");
  }
  // Reached even when termination failed: that error is only logged, and the session still counts
  // as disconnected.
  session_.setConnStatus(models::Status::UserDisconnected);
  log.Info().Msg("session is closed");
}

// Runs xrandr as the session's user, with the session's own environment, to select a mode by size:
// width 1920 and height 1080 give "1920x1080". A failed run is both logged and returned.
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
      // The result is dropped on purpose: owner or not, the wait ends within kDaemonDelay and the
      // start goes on.
      static_cast<void>(waitForXSettingsOwner(displayNumberID_, kDaemonDelay));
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
  // The pause lets a daemon that has just appeared finish its own setup first; without a daemon
  // there is nothing to wait for.
  if (found) {
    log.Debug().Msg("screen daemon found, applying mode after 1 second");
    std::this_thread::sleep_for(kDaemonDelay);
  } else {
    log.Debug().Msg("screen daemon not found, applying mode immediately");
  }
}

}  // namespace plimo::services
