#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

// Who listens on a Unix socket: the kernel's table of Unix sockets gives the listening socket's
// inode, the descriptors under /proc give the processes that hold it.
namespace plimo::services {

/// A listening Unix stream socket: its inode and its address as the kernel's table writes it,
/// a path or "@name" for an abstract one.
struct UnixListener {
  uint64_t inode = 0;
  std::string_view address;
};

/// The listening stream socket of one line of /proc/net/unix; none for the heading, a socket
/// that does not listen or has no address, and a line it cannot read.
std::optional<UnixListener> listenerOfLine(std::string_view line);

/// The inodes of the stream sockets that listen at any of `addresses` (a path, or "@name" for
/// an abstract name) in this network namespace. Only a table that cannot be read is an error.
[[nodiscard]] std::expected<std::vector<uint64_t>, Error> listeningSockets(
    const std::vector<std::string>& addresses);

/// Whether process `pid` holds one of `inodes` among its first 65,536 descriptors.
bool holdsSocket(int64_t pid, const std::vector<uint64_t>& inodes);

/// The process with the lowest id that holds one of `inodes`; none when no process in sight
/// does, or when none is found among the first 1,048,576 descriptors of the host.
std::optional<int64_t> socketHolder(const std::vector<uint64_t>& inodes);

}  // namespace plimo::services
