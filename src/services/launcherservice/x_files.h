#pragma once

#include <cstdint>

#include "runtime/error.h"

namespace plimo::services {

/// Removes the X socket and lock files that a server on display `displayNumber` left behind;
/// a link there is removed itself, never followed.
/// Returns ErrCheckUnixFileExist, ErrCheckLockFileExist, ErrRemoveX11UnixFile or
/// ErrRemoveX99LockFile wrapped with the cause's text.
[[nodiscard]] Error deleteTempFiles(int64_t displayNumber);

}  // namespace plimo::services
