#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace plimo::services {

/// The host's account entry of a user, ids as decimal text.
struct Account {
  std::string Uid;
  std::string Gid;
  std::string Username;  // login name
  std::string Name;      // full name
  std::string HomeDir;
};

/// The account entry of `userName` from the host's account database.
std::expected<Account, Error> LookupAccount(const std::string& userName);

/// The login name of the account with id `uid`; none when the host has no such account.
std::optional<std::string> accountName(uid_t uid);

/// A user or group id of an account entry (decimal text).
std::expected<uint32_t, Error> parseAccountId(std::string_view text);

/// The owner of a lookup whose account is unknown: no process runs with this id, so the lookup
/// registers 0, as it would for a program that never started.
inline constexpr uid_t kNoOwner = static_cast<uid_t>(-1);

/// The id of the account `userName`, as runuser -u will run it; kNoOwner when unknown.
uid_t accountUid(const std::string& userName);

/// The user id of `account`; kNoOwner when its entry holds none.
uid_t accountOwner(const Account& account);

}  // namespace plimo::services
