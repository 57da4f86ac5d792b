/*
 * Opens five inheritable descriptors for tests and raises the open-file limit. The constructor
 * reports no error: a failed step leaves fds_ empty, which Ready shows, so call Ready before
 * relying on the set.
 */
#include "support/open_fds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace plimo::testing {

InheritableFds::InheritableFds() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is zero, so bind picks a free one and getsockname writes it into addr for the connect
  // below.
  if (!listener.Valid() || ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener.Get(), 4) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  if (!client.Valid() ||
      ::connect(client.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return;
  }
  // The listen backlog lets connect finish before this accept, so one thread can do both.
  UniqueFd accepted(::accept(listener.Get(), nullptr, nullptr));
  int pipe[2];
  if (!accepted.Valid() || ::pipe(pipe) != 0) return;
  fds_.emplace_back(std::move(listener));
  fds_.emplace_back(std::move(client));
  fds_.emplace_back(std::move(accepted));
  fds_.emplace_back(pipe[0]);
  fds_.emplace_back(pipe[1]);
}

bool InheritableFds::Ready() const {
  if (fds_.size() != 5) return false;
  for (const UniqueFd& fd : fds_) {
    const int flags = ::fcntl(fd.Get(), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) return false;
  }
  return true;
}

rlimit RaiseOpenFileLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Raising the soft limit up to the hard one needs no privilege.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim;
}

}  // namespace plimo::testing
