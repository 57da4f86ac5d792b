#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "services/utils/xauthority.h"
#include "services/utils/xcb_handle.h"
#include "support/processes.h"

namespace plimo::testing {

/// Display :99 and the files that its X servers and the daemon's sessions leave behind.
inline constexpr char kX99Lock[] = "/tmp/.X99-lock";
inline constexpr char kXSocketDir[] = "/tmp/.X11-unix";
inline constexpr char kX99Socket[] = "/tmp/.X11-unix/X99";
inline constexpr char kDummyConf[] = "/tmp/plimo-launcher-xorg.conf";
inline constexpr char kGPUConf[] = "/tmp/plimo-launcher-gpu-xorg.conf";
/// Where the daemon's Xorg reads its cookie: root's file alone.
inline constexpr char kServerAuthority[] = "/run/plimo-launcher/xauth/X99";
/// The X authority file and the error log that xvfb-run keeps for an application session; the
/// authority file is the user's own, in the home folder.
std::string XvfbAuthFile(const std::string& user);
std::string XvfbErrorFile(const std::string& user);

/// The cookie of display :99 in the authority file `file`, as xauth reads it; nullopt when it
/// holds none (or cannot be read).
std::optional<services::XCookie> CookieIn(const std::string& file);

/// Connects to `display` presenting `cookie`; with none, as xcb_connect does. As with
/// xcb_connect, a failed connection is an object too.
services::XcbConnection ConnectX(const std::string& display, const services::XCookie* cookie,
                                 int* screen);

/// A connection to :99 presenting the cookie of `file`, or none when it holds none.
services::XcbConnection ConnectWith(const std::string& file);

/// The X servers (Xvfb or Xorg) of display :99, whoever started them; a server's own child that
/// has not yet exec'd its helper program is not counted.
std::vector<pid_t> XServersOn99();

/// The process id written in the lock file of X display `display`; 0 when there is none.
pid_t LockPid(int display = 99);

/// What holds display :99: its X servers, and the X server that the lock file names.
std::vector<pid_t> XServersHolding99();

/// Whether something still listens on the abstract socket of X display `display`: a server
/// that is ending, or a process that inherited its socket. Clients try that socket before the
/// file, so a new server on that display would not get them.
bool AbstractXSocketBound(int display);

/// Ends an X server: SIGTERM, SIGKILL only if it outlives 10 s.
void StopXServer(const ProcessRef& server);

/// Removes what an ended X server of :99 and an application session of `user` leave behind:
/// the lock, the socket, the daemon's X configurations and xvfb-run's files.
void RemoveX99Files(const std::string& user);

}  // namespace plimo::testing
