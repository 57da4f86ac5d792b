#pragma once

#include <cstdint>

#include "runtime/error.h"

namespace plimo::services {

/// ErrDisplayInUse, wrapped with who holds it, when a live X server holds display
/// `displayNumber`: a process alive at the pid its lock file names, or a server taking
/// connections on its abstract socket (whose owner may have removed the lock file), and still
/// does after 3 s (a server that was just told to end gets that long). None when the display
/// is free, stale files included.
[[nodiscard]] Error checkDisplayFree(int64_t displayNumber);

/// Removes the X socket and lock files that a server on display `displayNumber` left behind;
/// a link there is removed itself, never followed. Files of a live server are left alone:
/// checkDisplayFree's error. Otherwise ErrCheckUnixFileExist, ErrCheckLockFileExist,
/// ErrRemoveX11UnixFile or ErrRemoveX99LockFile wrapped with the cause's text.
[[nodiscard]] Error deleteTempFiles(int64_t displayNumber);

}  // namespace plimo::services
