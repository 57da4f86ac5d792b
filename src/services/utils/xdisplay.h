#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace plimo::services {

/// How long a start waits for its X server.
inline constexpr std::chrono::seconds kXWaitLimit{5};

/// The screen-settings daemons of the desktops, in order of preference. The process table
/// shows at most 15 bytes of a name, so the longer ones are found only where a program renamed
/// itself shorter.
inline constexpr std::array<std::string_view, 5> kScreenDaemons = {
    "kscreen_backend", "mate-settings-daemon", "xfsettingsd", "gnome-settings-daemon",
    "lxqt-config-monitor"};

/// The socket file of X display `display`: "/tmp/.X11-unix/X<display>".
std::string xSocketPath(int64_t display);

/// Waits up to 5 s for `path` to exist, looking every 500 ms (the first look at once).
/// "x-server not started in 5s" when it does not come.
Error waitForXSocket(const std::string& path);

/// The first screen-settings daemon named in the lines of `psOutput` (one command name a
/// line): lines in order, and within a line the daemons in their order of preference.
std::optional<std::string_view> findScreenDaemon(std::string_view psOutput);

}  // namespace plimo::services
