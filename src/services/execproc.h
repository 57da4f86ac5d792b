#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "services/launcherservice.h"

namespace plimo::services {

/// The owner of a lookup whose account is unknown: no process runs with this id, so the lookup
/// registers 0, as it would for a program that never started.
inline constexpr uid_t kNoOwner = static_cast<uid_t>(-1);

/// Where startXorg writes the dummy configuration: /etc/X11 on "RED OS", /tmp elsewhere.
std::string xorgConfPath(std::string_view distr);

/// The host's session script: /etc/X11/Xsession on "Astra Linux", the xinitrc elsewhere.
std::string sessionScript(std::string_view distr);

/// The id of the account `userName`, as runuser -u will run it; kNoOwner when unknown.
uid_t accountUid(const std::string& userName);

/// A decimal user id as the account entry holds it; kNoOwner when it is not one.
uid_t parseUid(std::string_view text);

/// The launches of the desktop session's programs, as the launchers start them.
LaunchService::ProcLaunch xorgLaunch(const std::string& display, const std::string& confPath);
LaunchService::ProcLaunch desktopLaunch(const std::string& login, uid_t owner,
                                        const std::string& script, const std::string& desktop);
LaunchService::ProcLaunch plimoLaunch(const std::string& userName, uid_t owner);
LaunchService::ProcLaunch pulseaudioLaunch(const std::string& userName, uid_t owner);

}  // namespace plimo::services
