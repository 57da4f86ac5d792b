/*
 * Builds the command lines of a session's programs and starts them. Small functions turn a user, a
 * display or a script into a ProcLaunch, which bundles the arguments with the error, the log text
 * and the registry names that belong to them; launchProc then starts any of these in the same way
 * and registers the result. The start methods supply the session's values from the shared user,
 * customEnv, displayNumberID and cfg members, so these have to be set before a launch.
 */
#include "services/execproc.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <vector>

#include "config/config.h"
#include "logger/logger.h"
#include "server/gatewayerrors/errors.h"
#include "utils/xorgconfig/dummy_template.h"

namespace plimo::services {
namespace {

constexpr int64_t kRefreshRate = 60;
constexpr char kXorgConfName[] = "plimo-launcher-xorg.conf";
constexpr char kPlimoServer[] = "/opt/plimo-server/plimo-server";
constexpr char kPulseaudio[] = "/usr/bin/pulseaudio";

}  // namespace

std::string xorgConfPath(std::string_view distr) {
  const std::filesystem::path dir = distr == config::DistrRedOS ? "/etc/X11" : "/tmp";
  return (dir / kXorgConfName).string();
}

std::string sessionScript(std::string_view distr) {
  return distr == config::DistrAstraLinux ? "/etc/X11/Xsession" : "/etc/X11/xinit/xinitrc";
}

// Two names are registered for one launch: startName for the sudo process whose id is known,
// lookupName for the Xorg it runs. Owner is 0 because sudo runs Xorg as root.
LaunchService::ProcLaunch xorgLaunch(const std::string& display, const std::string& confPath) {
  return {.args = {"sudo", "/usr/bin/Xorg", display, "-config", confPath, "-nolisten", "tcp"},
          .sentinel = gatewayerrors::ErrFailedToStartXServer,
          .failMessage = "error when starting Xorg",
          .lookupName = "Xorg",
          .startName = "start-xorg",
          .owner = 0};
}

// The arguments start bash with the session script, while lookupName is the desktop that the
// script brings up later, so it does not match any word of the command.
LaunchService::ProcLaunch desktopLaunch(const std::string& login, uid_t owner,
                                        const std::string& script, const std::string& desktop) {
  return {.args = {"runuser", "-u", login, "bash", script},
          .sentinel = gatewayerrors::ErrFailedToStartSession,
          .failMessage = "error when starting desktop",
          .lookupName = desktop,
          .startName = "start-desktop",
          .owner = owner};
}

LaunchService::ProcLaunch plimoLaunch(const std::string& userName, uid_t owner) {
  return {.args = {"runuser", "-u", userName, kPlimoServer},
          .sentinel = gatewayerrors::ErrFailedToStartPlimoServer,
          .failMessage = "error when starting plimo-server",
          .lookupName = "plimo-server",
          .startName = "start-plimo",
          .owner = owner};
}

LaunchService::ProcLaunch pulseaudioLaunch(const std::string& userName, uid_t owner) {
  return {.args = {"runuser", "-u", userName, kPulseaudio},
          .sentinel = gatewayerrors::ErrFailedToStartPulseAudio,
          .failMessage = "error when starting pulseaudio",
          .lookupName = "pulseaudio",
          .startName = "start-pulseaudio",
          .owner = owner};
}

// A failed start is logged with the launch's own message and wrapped in its sentinel, so callers
// can tell which program failed. Nothing is registered then.
Error LaunchService::launchProc(const ProcLaunch& launch) {
  std::expected<pid_t, Error> pid = startProc(launch.args, customEnv, false);
  if (!pid) {
    logger::Get().Error().Err(pid.error()).Msg(launch.failMessage);
    return Wrap(launch.sentinel, pid.error());
  }
  // The id is that of the wrapper (sudo or runuser), not of the program it runs.
  registerProcess(launch.lookupName, launch.startName, *pid, launch.owner);
  return {};
}

Error LaunchService::startXorg(const models::AuthData& request) {
  const auto& log = logger::Get();
  const std::string path = xorgConfPath(cfg->Distr);
  // Written before the launch, as Xorg reads this path through -config when it starts; if the
  // writing fails, no server is started.
  if (Error err = xorgconfig::GenerateDummyXorgConf(path, request.Width, request.Height,
                                                    request.Depth, kRefreshRate)) {
    return Wrapf(err, "failed to create xorg conf: {}", err);
  }
  const ProcLaunch launch = xorgLaunch(displayNumberID, path);
  log.Debug()
      .Str("params", fmt::format("{}", fmt::join(launch.args, " ")))
      .Msg("prepare start Xorg command");
  if (Error err = launchProc(launch)) return err;
  log.Debug().Msg("starting Xorg finished");
  return {};
}

Error LaunchService::startDesktop(const models::AuthData& request) {
  const auto& log = logger::Get();
  // Without a session user the login is empty and the owner kNoOwner; a Uid that does not parse
  // gives kNoOwner as well.
  const std::string login = user ? user->Username : std::string();
  const uid_t owner = user ? parseAccountId(user->Uid).value_or(kNoOwner) : kNoOwner;
  const ProcLaunch launch = desktopLaunch(login, owner, sessionScript(cfg->Distr), request.Desktop);
  log.Debug().Msg("start desktop");
  log.Debug().Json("env", customEnv).Send();
  if (Error err = launchProc(launch)) return err;
  log.Debug().Msg("starting desktop finished");
  return {};
}

Error LaunchService::startPlimo(const std::string& userName) {
  const auto& log = logger::Get();
  log.Debug().Msg("start plimo server");
  if (Error err = launchProc(plimoLaunch(userName, accountUid(userName)))) return err;
  log.Debug().Msg("starting plimo server finished");
  return {};
}

Error LaunchService::startPulseaudio(const std::string& userName) {
  const auto& log = logger::Get();
  log.Debug().Msg("start pulseaudio");
  if (Error err = launchProc(pulseaudioLaunch(userName, accountUid(userName)))) return err;
  log.Debug().Msg("starting pulseaudio finished");
  return {};
}

}  // namespace plimo::services
