#include "services/launcherservice/x_files.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "logger/logger.h"
#include "server/gatewayerrors/errors.h"
#include "services/utils/userenv.h"

namespace plimo::services {

Error deleteTempFiles(int64_t displayNumber) {
  using namespace gatewayerrors;
  const logger::Logger& log = logger::Get();
  const std::string socketPath = fmt::format("/tmp/.X11-unix/X{}", displayNumber);
  const std::string lockPath = fmt::format("/tmp/.X{}-lock", displayNumber);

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
  if (*lockExists && std::remove(lockPath.c_str()) != 0) {
    Error err = SysError(fmt::format("remove {}", lockPath), errno);
    log.Error().Err(err).Msg("error when deleting " + lockPath);
    return Wrap(ErrRemoveX99LockFile, err);
  }
  return {};
}

}  // namespace plimo::services
