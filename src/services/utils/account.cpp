#include "services/utils/account.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

namespace plimo::services {

std::expected<Account, Error> LookupAccount(const std::string& userName) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(userName.c_str(), &entry, buf.data(), buf.size(), &found);
    // The entry did not fit the buffer: 16384 bytes become 32768 and the lookup repeats.
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0) return std::unexpected(SysError(fmt::format("user: lookup {}", userName), rc));
    if (found == nullptr) return std::unexpected(Errorf("user: unknown user {}", userName));
    // The entry's strings point into `buf`, so they are copied out before it goes.
    return Account{
        .Uid = std::to_string(entry.pw_uid),
        .Gid = std::to_string(entry.pw_gid),
        .Username = entry.pw_name,
        .Name = entry.pw_gecos ? entry.pw_gecos : "",
        .HomeDir = entry.pw_dir ? entry.pw_dir : "",
    };
  }
}

std::optional<std::string> accountName(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0 || found == nullptr) return std::nullopt;
    return std::string(entry.pw_name);
  }
}

std::expected<uint32_t, Error> parseAccountId(std::string_view text) {
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // -1 is no account's id: chown reads it as "leave unchanged".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      id == static_cast<uint32_t>(-1)) {
    return std::unexpected(Errorf("invalid account id \"{}\"", text));
  }
  return id;
}

uid_t accountUid(const std::string& userName) {
  std::expected<Account, Error> account = LookupAccount(userName);
  if (!account) return kNoOwner;
  return accountOwner(*account);
}

uid_t accountOwner(const Account& account) {
  return parseAccountId(account.Uid).value_or(kNoOwner);
}

}  // namespace plimo::services
