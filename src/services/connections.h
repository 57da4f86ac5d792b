#pragma once

#include <string>

#include "runtime/error.h"

namespace plimo::services {

/// Why "pkill -u user" must not run for this user, or none when it may: an empty name, a
/// list of names, or any name that pkill would take for root (uid 0), whose processes
/// include the daemon itself and every service of the host.
Error refuseKillAll(const std::string& user);

}  // namespace plimo::services
