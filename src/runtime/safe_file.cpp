#include "runtime/safe_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "runtime/io.h"
#include "runtime/unique_fd.h"

namespace plimo {
namespace {

// A name nobody can predict, so planting something there first is pointless; a clash with an
// existing name is still caught by O_EXCL.
std::string temporaryName(const std::string& path, int attempt) {
  std::string::size_type slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  uint64_t random = 0;
  ssize_t n = 0;
  do {
    n = ::getrandom(&random, sizeof random, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof random)) {
    // Only a guessable name then: O_EXCL still refuses anything planted under it.
    random = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(::time(nullptr)) ^
             (static_cast<uint64_t>(attempt) << 16);
  }
  return fmt::format("{}.{}.{:016x}.tmp", dir, base, random);
}

}  // namespace

Error WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomically(path, data, mode,
                             [&path](int attempt) { return temporaryName(path, attempt); });
}

Error WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode,
                          const std::function<std::string(int attempt)>& tempName) {
  constexpr int kAttempts = 16;
  std::string tmp;
  UniqueFd fd;
  for (int i = 0; i < kAttempts && !fd.Valid(); ++i) {
    tmp = tempName(i);
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid() && errno != EEXIST) return SysError(fmt::format("open {}", tmp), errno);
  }
  if (!fd.Valid()) return SysError(fmt::format("open {}", tmp), EEXIST);

  Error err;
  // fchmod, not the open mode: the umask must not take bits away.
  if (::fchmod(fd.Get(), mode) != 0) {
    err = SysError(fmt::format("chmod {}", tmp), errno);
  }
  if (!err) err = WriteAll(fd.Get(), data, tmp);
  if (!err && ::fsync(fd.Get()) != 0) err = SysError(fmt::format("sync {}", tmp), errno);
  if (!err && ::close(fd.Release()) != 0) err = SysError(fmt::format("close {}", tmp), errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = SysError(fmt::format("rename {} {}", tmp, path), errno);
  }
  if (err) {
    fd.Reset();
    ::unlink(tmp.c_str());
  }
  return err;
}

std::expected<UniqueFd, Error> OpenOwnFolder(int parent, const std::string& name,
                                             const std::string& shown, bool closed) {
  const int at = parent < 0 ? AT_FDCWD : parent;
  if (::mkdirat(at, name.c_str(), 0700) == 0) {
    // The umask may have taken bits away; nobody else can have swapped it in a folder of ours.
    if (::fchmodat(at, name.c_str(), 0700, 0) != 0) {
      return std::unexpected(SysError(fmt::format("chmod {}", shown), errno));
    }
  } else if (errno != EEXIST) {
    return std::unexpected(SysError(fmt::format("mkdir {}", shown), errno));
  }
  UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(SysError(fmt::format("open {}", shown), errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    return std::unexpected(SysError(fmt::format("stat {}", shown), errno));
  }
  const mode_t forbidden = closed ? 077 : 022;
  if (st.st_uid != ::geteuid() || (st.st_mode & forbidden) != 0) {
    return std::unexpected(
        Errorf("{} is not ours alone (owner {}, mode {:o})", shown, st.st_uid, st.st_mode & 07777));
  }
  return fd;
}


}  // namespace plimo
