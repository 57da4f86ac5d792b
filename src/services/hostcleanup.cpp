/*
 * Clears leftovers on the host: a user's mounted shared folder, the xrdp session service and the X
 * display's files in /tmp. The first two go through the given CommandRunner, while the display
 * files are removed directly. The functions don't depend on each other, and each stops at its
 * first failure and returns it.
 */
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "logger/logger.h"
#include "runtime/io.h"
#include "runtime/commands.h"
#include "server/gatewayerrors/errors.h"
#include "services/hostprep.h"
#include "services/launcherservice.h"

namespace plimo::services {
Error ClearSharedFolders(CommandRunner& commands, const std::string& userName) {
  // Joined as text, then cleaned: a name never replaces the /home prefix the way an absolute
  // path component would.
  const std::string path =
      std::filesystem::path("/home/" + userName + "/Shared_Folder").lexically_normal().string();
  std::expected<bool, Error> exists = PathExists(path);
  if (!exists) return exists.error();
  // A missing folder means there is nothing to unmount, which counts as success.
  if (!*exists) return {};
  return RunToEnd(commands, {"sudo", "-u", userName, "fusermount", "-u", path}, Output::Discard);
}

Error CloseXRDPSession(CommandRunner& commands) {
  if (Error err = RunToEnd(commands, {"systemctl", "stop", "xrdp-sesman.service"}, Output::Inherit)) {
    return Wrapf(err, "failed to stop xrdp-sesman.service: {}", err);
  }
  // Reached only after the stop succeeded; a failed stop returns before this command is issued.
  if (Error err = RunToEnd(commands, {"systemctl", "start", "xrdp.service"}, Output::Inherit)) {
    return Wrapf(err, "failed to start xrdp.service: {}", err);
  }
  return {};
}

Error LaunchService::deleteTempFiles() {
  using namespace gatewayerrors;
  const logger::Logger& log = logger::Get();
  // With displayNumber 99 the paths are /tmp/.X11-unix/X99 and /tmp/.X99-lock.
  const std::string socketPath = fmt::format("/tmp/.X11-unix/X{}", displayNumber);
  const std::string lockPath = fmt::format("/tmp/.X{}-lock", displayNumber);

  // Both checks come before either removal, so a failed check leaves both files in place.
  std::expected<bool, Error> socketExists = isFileExist(socketPath);
  if (!socketExists) return Wrap(ErrCheckUnixFileExist, socketExists.error());
  std::expected<bool, Error> lockExists = isFileExist(lockPath);
  if (!lockExists) return Wrap(ErrCheckLockFileExist, lockExists.error());

  // remove(3) unlinks a link itself and never follows it.
  if (*socketExists && std::remove(socketPath.c_str()) != 0) {
    Error err = SysError(fmt::format("remove {}", socketPath), errno);
    log.Error().Err(err).Msg("error when deleting " + socketPath);
    return Wrap(ErrRemoveX11UnixFile, err);
  }
  // The socket may already be gone if this fails; a repeated call then skips it and retries the
  // lock.
  if (*lockExists && std::remove(lockPath.c_str()) != 0) {
    Error err = SysError(fmt::format("remove {}", lockPath), errno);
    log.Error().Err(err).Msg("error when deleting " + lockPath);
    return Wrap(ErrRemoveX99LockFile, err);
  }
  return {};
}

}  // namespace plimo::services
