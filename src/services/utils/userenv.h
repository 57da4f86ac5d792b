#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/commands.h"
#include "runtime/error.h"
#include "services/utils/account.h"

namespace plimo::services {

/// The session environment of `account`: our own environment in its order, then
/// XDG_RUNTIME_DIR=/run/user/<uid> and DISPLAY=:<displayNumber>. Runs mkhomedir_helper for
/// the user first (a failure is only logged).
[[nodiscard]] std::vector<std::string> initKavra(CommandRunner& commands, const Account& account,
                                                 int64_t displayNumber);

/// Points XAUTHORITY in `env` at `path`: every XAUTHORITY entry is dropped (the first one would
/// win) and "XAUTHORITY=<path>" is appended.
void setXAuthority(std::vector<std::string>& env, const std::string& path);

/// Creates /run/user/<uid> with mode 0700, owned by the user, when it does not exist; leaves
/// anything that is there alone.
[[nodiscard]] Error makeRunUserDir(const Account& account);

/// Gives /home/<user>/.ICEauthority to the user and the group named like the user. A symbolic
/// link there is changed itself, never its target.
[[nodiscard]] Error chownICEauthority(CommandRunner& commands, const std::string& userName);

/// Leaves at `path`, in a folder where every account may make files (/tmp), a regular file of
/// `account`'s with mode 0600, working as root and never through a link: the account's own
/// regular file stays (made 0600), anything else there (another account's file, a link, an
/// empty folder) is removed and the file made anew, exclusively. Whatever takes the name
/// between the removal and the making is removed again, twice at most; then that is the error.
[[nodiscard]] Error claimUserFile(const std::string& path, const Account& account);

/// Whether the path exists (links followed); only a missing path gives false without error.
[[nodiscard]] std::expected<bool, Error> isFileExist(const std::string& path);

/// Resets the user's linger setting with systemd-logind: disable, then enable. Failures are
/// only logged.
void enableLinger(CommandRunner& commands, const Account& account);

}  // namespace plimo::services
