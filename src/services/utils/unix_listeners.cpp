#include "services/utils/unix_listeners.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>

namespace plimo::services {
namespace {

constexpr uint32_t kListening = 0x10000;  // __SO_ACCEPTCON in the flags
constexpr uint32_t kStream = 1;           // SOCK_STREAM
constexpr size_t kProcessDescriptorLimit = 65536;
constexpr size_t kHostDescriptorLimit = size_t{1} << 20;

// The next blank-separated field of `line` from `at`, which moves past it.
std::string_view nextField(std::string_view line, size_t& at) {
  while (at < line.size() && line[at] == ' ') ++at;
  const size_t begin = at;
  while (at < line.size() && line[at] != ' ') ++at;
  return line.substr(begin, at - begin);
}

template <typename T>
std::optional<T> parseNumber(std::string_view text, int base) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The inode of the socket a descriptor's link names ("socket:[123]"); none for anything else.
std::optional<uint64_t> socketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  return parseNumber<uint64_t>(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1), 10);
}

std::vector<int64_t> processIds() {
  std::vector<int64_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::optional<int64_t> pid = parseNumber<int64_t>(entry->d_name, 10); pid && *pid > 0) {
      pids.push_back(*pid);
    }
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Whether one of the descriptors of `pid` is a socket of `inodes`. Looks at `budget`
// descriptors at most, and takes those it looked at from it.
bool holdsAny(int64_t pid, const std::vector<uint64_t>& inodes, size_t& budget) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;  // ended, or not ours to see
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    ::close(fd);
    return false;
  }
  while (budget > 0) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) return false;
    if (entry->d_name[0] == '.') continue;
    --budget;
    char link[64];
    const ssize_t n = ::readlinkat(::dirfd(dir.get()), entry->d_name, link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) == sizeof link) continue;
    const std::optional<uint64_t> inode = socketInode(std::string_view(link, n));
    if (inode && std::find(inodes.begin(), inodes.end(), *inode) != inodes.end()) return true;
  }
  return false;
}

}  // namespace

std::optional<UnixListener> listenerOfLine(std::string_view line) {
  // "Num: RefCount Protocol Flags Type St Inode", then a blank and the address if it has one.
  size_t at = 0;
  nextField(line, at);  // the kernel's address of the socket
  nextField(line, at);  // references
  nextField(line, at);  // protocol
  const std::optional<uint32_t> flags = parseNumber<uint32_t>(nextField(line, at), 16);
  const std::optional<uint32_t> type = parseNumber<uint32_t>(nextField(line, at), 16);
  nextField(line, at);  // state
  const std::optional<uint64_t> inode = parseNumber<uint64_t>(nextField(line, at), 10);
  if (!flags || !type || !inode || (*flags & kListening) == 0 || *type != kStream) {
    return std::nullopt;
  }
  if (at + 1 >= line.size() || line[at] != ' ') return std::nullopt;
  return UnixListener{.inode = *inode, .address = line.substr(at + 1)};
}

std::expected<std::vector<uint64_t>, Error> listeningSockets(
    const std::vector<std::string>& addresses) {
  constexpr char kTable[] = "/proc/net/unix";
  std::ifstream table(kTable);
  if (!table) return std::unexpected(SysError(std::string("open ") + kTable, errno));
  std::vector<uint64_t> inodes;
  // A line at a time: the table grows with every socket of the host, the lines do not.
  for (std::string line; std::getline(table, line);) {
    const std::optional<UnixListener> listener = listenerOfLine(line);
    if (listener &&
        std::find(addresses.begin(), addresses.end(), listener->address) != addresses.end()) {
      inodes.push_back(listener->inode);
    }
  }
  if (table.bad()) return std::unexpected(SysError(std::string("read ") + kTable, errno));
  return inodes;
}

bool holdsSocket(int64_t pid, const std::vector<uint64_t>& inodes) {
  size_t budget = kProcessDescriptorLimit;
  return !inodes.empty() && holdsAny(pid, inodes, budget);
}

std::optional<int64_t> socketHolder(const std::vector<uint64_t>& inodes) {
  if (inodes.empty()) return std::nullopt;
  // A host's descriptors are many, and an account can open as many more as its limits allow:
  // the search gives up rather than keep a start waiting.
  size_t budget = kHostDescriptorLimit;
  for (int64_t pid : processIds()) {
    if (budget == 0) break;
    if (holdsAny(pid, inodes, budget)) return pid;
  }
  return std::nullopt;
}

}  // namespace plimo::services
