/*
 * Moves whole texts through a descriptor by looping over partial transfers, and answers whether a
 * path exists through one helper that takes stat or lstat. Nothing is kept between calls, and
 * descriptors are left open for the caller.
 */
#include "runtime/io.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace plimo {
namespace {

std::expected<bool, Error> exists(int (*statFn)(const char*, struct stat*), std::string_view name,
                                  const std::string& path) {
  struct stat st {};
  if (statFn(path.c_str(), &st) == 0) return true;
  // Saved at once, since building the message below may change errno.
  const int err = errno;
  if (err == ENOENT) return false;
  return std::unexpected(SysError(fmt::format("{} {}", name, path), err));
}

}  // namespace

Error WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return SysError(fmt::format("write {}", what), err);
    }
    // A short write leaves the rest for the next round: 4 of 10 bytes written leaves 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<std::string, Error> ReadAll(int fd, size_t limit, std::string_view what) {
  std::string text;
  char buf[4096];
  for (;;) {
    // One byte past the limit tells a text of exactly the limit from a longer one.
    const size_t want = std::min(sizeof buf, limit + 1 - text.size());
    // With a limit of 5000, a full first read takes 4096 bytes and the next asks for 905, so 5001
    // bytes in all prove the excess.
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return std::unexpected(SysError(fmt::format("read {}", what), err));
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > limit) {
      return std::unexpected(Errorf("read {}: more than {} bytes", what, limit));
    }
  }
}

std::expected<bool, Error> PathExists(const std::string& path) {
  return exists(::stat, "stat", path);
}

std::expected<bool, Error> EntryExists(const std::string& path) {
  return exists(::lstat, "lstat", path);
}

}  // namespace plimo
