#include "services/utils/hostcleanup.h"

#include <filesystem>

#include "runtime/io.h"

namespace plimo::services {

Error ClearSharedFolders(CommandRunner& commands, const std::string& userName) {
  // Joined as text, then cleaned: a name never replaces the /home prefix the way an absolute
  // path component would.
  const std::string path =
      std::filesystem::path("/home/" + userName + "/Shared_Folder").lexically_normal().string();
  std::expected<bool, Error> exists = PathExists(path);
  if (!exists) return exists.error();
  if (!*exists) return {};
  return RunToEnd(commands, {"sudo", "-u", userName, "fusermount", "-u", path}, Output::Discard);
}

Error CloseXRDPSession(CommandRunner& commands) {
  if (Error err =
          RunToEnd(commands, {"systemctl", "stop", "xrdp-sesman.service"}, Output::Inherit)) {
    return Wrapf(err, "failed to stop xrdp-sesman.service: {}", err);
  }
  if (Error err = RunToEnd(commands, {"systemctl", "start", "xrdp.service"}, Output::Inherit)) {
    return Wrapf(err, "failed to start xrdp.service: {}", err);
  }
  return {};
}

}  // namespace plimo::services
