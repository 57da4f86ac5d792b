#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace plimo::services {

/// The socket file of X display `display`: "/tmp/.X11-unix/X<display>".
std::string xSocketPath(int64_t display);

/// Waits up to 5 s for `path` to exist, looking every 500 ms (the first look at once).
/// "x-server not started in 5s" when it does not come.
Error waitForXSocket(const std::string& path);

/// The first screen-settings daemon named in the lines of `psOutput` (one command name a
/// line): lines in order, and within a line the daemons in their order of preference.
std::optional<std::string_view> findScreenDaemon(std::string_view psOutput);

}  // namespace plimo::services
