/*
 * Prepares the loopback camera /dev/video8 and starts the media pipe server as the session's user.
 * Preparing reloads the kernel module in fixed steps and only logs their failures, while a failed
 * server start is returned to the caller. The server's pid is not registered here directly: the
 * registry looks it up later by process name.
 */
#include <chrono>
#include <thread>

#include "logger/logger.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "server/gatewayerrors/errors.h"
#include "services/hostprep.h"
#include "runtime/commands.h"
#include "services/program_starter.h"

namespace plimo::services {
namespace {

constexpr int kVideoDevice = 8;
constexpr std::chrono::milliseconds kModulePause{200};

}  // namespace

// A check that itself fails counts as present, so only a definite absence gives false.
bool programMayExist(const std::string& path) { return PathExists(path).value_or(true); }

bool IsMediaPipeAvailable() { return programMayExist(std::string(kMediaPipeServerPath)); }

Error ProgramStarter::ConfigMediaPipe() {
  const logger::Logger& log = logger::Get();
  auto run = [this](std::vector<std::string> argv) -> Error {
    return RunToEnd(commands_, std::move(argv), Output::Inherit);
  };

  const std::string device = fmt::format("/dev/video{}", kVideoDevice);
  // Whoever holds the device is killed first, since a module in use cannot be unloaded.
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
  // The device node has to appear before chmod can reach it.
  std::this_thread::sleep_for(kModulePause);

  if (Error err = run({"chmod", "666", fmt::format("/dev/video{}", kVideoDevice)})) {
    log.Error().Err(err).Msg("config mediapipe failed");
  }
  return {};
}

Error ProgramStarter::RunMediaPipe(const std::string& userName) {
  const logger::Logger& log = logger::Get();
  const std::vector<std::string> args = {"runuser", "-u", userName,
                                         std::string(kMediaPipeServerPath)};
  // Only a failed start is read from this result; the pid to register comes from the later lookup
  // by name.
  std::expected<pid_t, Error> pid = startProc(commands_, args, session_.customEnv(), false);
  if (!pid) {
    log.Error().Err(pid.error()).Msg("run mediapipe failed");
    return Wrap(gatewayerrors::ErrFailedToRunMediaPipe, pid.error());
  }

  // runuser runs the server as the user, so only that user's processes may answer to its
  // name. Should the account be gone by now, the name is registered with 0, as for a server
  // that did not come up.
  registry_.RegisterLookupLater(std::string(kMediaPipeProcName), accountUid(userName));

  log.Debug().Msg("run mediapipe succsess");
  return {};
}

}  // namespace plimo::services
