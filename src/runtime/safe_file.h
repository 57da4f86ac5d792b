#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/unique_fd.h"

namespace plimo {

/// Replaces the file at `path` with `data`, safe in a world-writable directory such as /tmp.
/// The data goes to a new file under a fresh name in the same directory (created exclusively,
/// never through a symbolic link), gets exactly `mode` whatever the umask, is synced, and is
/// then renamed over `path`. Whatever was at `path` before (a symbolic link, another user's
/// file) is replaced, never followed or reused; readers see the old file or the whole new one.
/// The new file is owned by the caller. On failure the temporary file is removed and `path` is
/// left as it was.
Error WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode);

/// WriteFileAtomically with the temporary file's name for each attempt (0, 1, ...) taken from
/// `tempName` instead of a random one, so that tests can plant something under it.
Error WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode,
                          const std::function<std::string(int attempt)>& tempName);

/// Opens the folder `name` in the open folder `parent` (or `name` itself when parent is -1),
/// making it first with mode 0700 when it is missing; never through a link. The folder must be
/// the caller's and not open to writing by others; `closed` also forbids every access by
/// others. `shown` names it in errors.
std::expected<UniqueFd, Error> OpenOwnFolder(int parent, const std::string& name,
                                             const std::string& shown, bool closed);

}  // namespace plimo
