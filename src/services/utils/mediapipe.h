#pragma once

#include <string>
#include <string_view>

namespace plimo::services {

/// The media pipe server's program file and the kernel name it runs under (15 characters).
inline constexpr std::string_view kMediaPipeServerPath = "/opt/mediapipe-server/mediapipe_server";
inline constexpr std::string_view kMediaPipeProcName = "mediapipe_serve";

/// Whether the media pipe server is installed.
bool IsMediaPipeAvailable();

/// The decision of IsMediaPipeAvailable for any path: false only when the path (links
/// followed) does not exist; a status that cannot be read for another reason counts as there.
bool programMayExist(const std::string& path);

}  // namespace plimo::services
