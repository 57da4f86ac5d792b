#pragma once

#include <string>

#include "runtime/commands.h"
#include "runtime/error.h"

namespace plimo::services {

/// Unmounts /home/<user>/Shared_Folder when it exists.
[[nodiscard]] Error ClearSharedFolders(CommandRunner& commands, const std::string& userName);

/// Stops the xrdp session manager, then starts xrdp again.
[[nodiscard]] Error CloseXRDPSession(CommandRunner& commands);

}  // namespace plimo::services
