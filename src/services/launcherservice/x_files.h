#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace plimo::services {

/// Where an X server on one display leaves its traces: its lock file (naming its pid), its
/// socket file and the name of its abstract socket, which clients try first; and the programs
/// that are X servers.
struct XDisplayFiles {
  std::string lock;
  std::string socket;
  std::string abstractSocket;  // without the leading NUL
  /// A live process that runs one of these files is an X server, whatever it calls itself.
  std::vector<std::string> serverPrograms = {
      "/usr/lib/xorg/Xorg", "/usr/libexec/Xorg",  "/usr/bin/Xorg",
      "/usr/bin/Xvfb",      "/usr/bin/Xephyr",    "/usr/bin/Xnest",
      "/usr/bin/Xvnc",      "/usr/bin/Xtigervnc", "/usr/bin/Xwayland"};

  /// The files of display `display` where every X server puts them, under /tmp.
  static XDisplayFiles Of(int64_t display);
};

/// ErrDisplayInUse, wrapped with who holds it, when a live X server holds the display of
/// `files`: the process its lock file names, where that runs one of `serverPrograms` or
/// listens on the display's socket, or a server taking connections on its abstract socket
/// (whose owner may have removed the lock file); and still does after 3 s (a server that was
/// just told to end gets that long). The error, and its error record, give that process and
/// its user where they can be found. None when the display is free, stale files included: a
/// lock whose pid now belongs to any other process is stale.
[[nodiscard]] Error checkDisplayFree(const XDisplayFiles& files);

/// Removes the socket and lock files of `files` that a server left behind; a link there is
/// removed itself, never followed. Files of a live server are left alone: checkDisplayFree's
/// error. Otherwise ErrCheckUnixFileExist, ErrCheckLockFileExist, ErrRemoveX11UnixFile or
/// ErrRemoveX99LockFile wrapped with the cause's text.
[[nodiscard]] Error deleteTempFiles(const XDisplayFiles& files);

}  // namespace plimo::services
