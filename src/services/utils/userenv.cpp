#include "services/utils/userenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "logger/logger.h"
#include "runtime/io.h"
#include "runtime/unique_fd.h"

namespace plimo::services {

std::vector<std::string> initKavra(CommandRunner& commands, const Account& account,
                                   int64_t displayNumber) {
  const logger::Logger& log = logger::Get();
  if (Error err =
          RunToEnd(commands, {"sudo", "mkhomedir_helper", account.Username}, Output::Discard)) {
    log.Error().Err(err).Msg("failed to create home dir");
  }

  std::vector<std::string> env = CurrentEnvironment();
  env.push_back(fmt::format("XDG_RUNTIME_DIR={}", fmt::format("/run/user/{}", account.Uid)));
  env.push_back(fmt::format("DISPLAY=:{}", displayNumber));
  return env;
}

void setXAuthority(std::vector<std::string>& env, const std::string& path) {
  // The prefix includes the equals sign, so a variable whose name merely begins with XAUTHORITY
  // stays. `path` must not refer to an entry of `env`, since it is read after this erasure.
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("XAUTHORITY="); });
  env.push_back("XAUTHORITY=" + path);
}

Error makeRunUserDir(const Account& account) {
  // Both ids are parsed before the file system is touched, so a malformed one leaves no directory
  // behind.
  std::expected<uint32_t, Error> uid = parseAccountId(account.Uid);
  if (!uid) return uid.error();
  std::expected<uint32_t, Error> gid = parseAccountId(account.Gid);
  if (!gid) return gid.error();

  const std::string path = fmt::format("/run/user/{}", *uid);
  // A check that fails counts as "exists": nothing is created and the result is success.
  if (PathExists(path).value_or(true)) return {};
  if (::mkdir(path.c_str(), 0700) != 0) return SysError(fmt::format("mkdir {}", path), errno);
  // mkdir leaves the directory with the caller's ids, so ownership is handed over in a second
  // step.
  if (::fchownat(AT_FDCWD, path.c_str(), *uid, *gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return SysError(fmt::format("chown {}", path), errno);
  }
  return {};
}

Error chownICEauthority(CommandRunner& commands, const std::string& userName) {
  const std::string owner = fmt::format("{}:{}", userName, userName);
  const std::string file = fmt::format("/home/{}/.ICEauthority", userName);
  // -h: the user may have put a link there; it is given away itself, never its target.
  return RunToEnd(commands, {"sudo", "chown", "-h", owner, file}, Output::Inherit);
}

std::expected<bool, Error> isFileExist(const std::string& path) { return PathExists(path); }

Error claimUserFile(const std::string& path, const Account& account) {
  std::expected<uint32_t, Error> uid = parseAccountId(account.Uid);
  if (!uid) return uid.error();
  std::expected<uint32_t, Error> gid = parseAccountId(account.Gid);
  if (!gid) return gid.error();
  const std::filesystem::path at(path);
  const std::string dirName = at.parent_path().string();
  const std::string name = at.filename().string();
  UniqueFd dir(::open(dirName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return SysError(fmt::format("open {}", dirName), errno);

  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st {};
    if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode) && st.st_uid == *uid) {
        // Opened without O_CREAT, which a protected folder refuses for another's file; what
        // is open is checked again, as the name may have changed hands since.
        UniqueFd fd(::openat(dir.Get(), name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (fd.Valid() && ::fstat(fd.Get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
            opened.st_uid == *uid && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev) {
          if (::fchmod(fd.Get(), 0600) != 0) return SysError(fmt::format("chmod {}", path), errno);
          return {};
        }
        continue;
      }
      const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
      if (::unlinkat(dir.Get(), name.c_str(), flags) != 0 && errno != ENOENT) {
        return SysError(fmt::format("remove {}", path), errno);
      }
    } else if (errno != ENOENT) {
      return SysError(fmt::format("stat {}", path), errno);
    }
    UniqueFd fd(::openat(dir.Get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
      if (errno == EEXIST) continue;
      return SysError(fmt::format("open {}", path), errno);
    }
    if (::fchown(fd.Get(), *uid, *gid) != 0) {
      return SysError(fmt::format("chown {}", path), errno);
    }
    // The umask may have taken bits away.
    if (::fchmod(fd.Get(), 0600) != 0) return SysError(fmt::format("chmod {}", path), errno);
    return {};
  }
  return Errorf("{}: something else takes its name each time it is made", path);
}

void enableLinger(CommandRunner& commands, const Account& account) {
  const logger::Logger& log = logger::Get();
  const std::string dir = fmt::format("/run/user/{}/", account.Uid);
  // The answer only selects the debug message; both commands below run either way, and a failed
  // check is logged as existing.
  if (!PathExists(dir).value_or(true)) {
    log.Debug().Msg("dir does not exist");
  } else {
    log.Debug().Msg("dir exists");
  }
  if (Error err = RunToEnd(commands, {"loginctl", "disable-linger", account.Username}, Output::Discard)) {
    log.Error().Err(err).Msg("failed to disable linger");
  }
  // Runs even when disabling failed, so linger is still requested.
  if (Error err = RunToEnd(commands, {"loginctl", "enable-linger", account.Username}, Output::Discard)) {
    log.Error().Err(err).Msg("failed to enable linger");
  }
}

}  // namespace plimo::services
