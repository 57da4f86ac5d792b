#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "services/account.h"
#include "services/launcherservice.h"

namespace plimo::services {

/// Where startXorg writes the dummy configuration: /etc/X11 on "RED OS", /tmp elsewhere.
std::string xorgConfPath(std::string_view distr);

/// The host's session script: /etc/X11/Xsession on "Astra Linux", the xinitrc elsewhere.
std::string sessionScript(std::string_view distr);

/// The launches of the desktop session's programs, as the launchers start them.
LaunchService::ProcLaunch xorgLaunch(const std::string& display, const std::string& confPath);
LaunchService::ProcLaunch desktopLaunch(const std::string& login, uid_t owner,
                                        const std::string& script, const std::string& desktop);
LaunchService::ProcLaunch plimoLaunch(const std::string& userName, uid_t owner);
LaunchService::ProcLaunch pulseaudioLaunch(const std::string& userName, uid_t owner);

}  // namespace plimo::services
