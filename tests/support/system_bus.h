#pragma once

#include <string>

namespace plimo::testing {

/// Starts a system D-Bus unless one answers on /run/dbus/system_bus_socket; the bus is left
/// running like the host service it stands for. Every real host has one, and without it Xorg
/// hangs in its exit path once two clients have connected. The bus gets none of our
/// descriptors above standard error (they are made close-on-exec first). Returns what went
/// wrong, or "".
std::string EnsureSystemBus();

}  // namespace plimo::testing
