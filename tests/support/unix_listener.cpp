/*
 * Opens listening Unix stream sockets, on a file or an abstract name, through one shared helper.
 */
#include "support/unix_listener.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace plimo::testing {
namespace {

UniqueFd listenOn(const std::string& name, bool abstract) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  const size_t skip = abstract ? 1 : 0;  // sun_path[0] == 0: abstract
  if (name.size() + skip >= sizeof addr.sun_path) return {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + skip, name.data(), name.size());
  // Every byte within the length belongs to an abstract name, so only the used ones count: "abc"
  // gives the offset of sun_path + 1 + 3, with no trailing zeros.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + name.size());
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      ::listen(fd.Get(), 1) != 0) {
    fd.Reset();
  }
  return fd;
}

}  // namespace

UniqueFd ListenOnFile(const std::string& path) { return listenOn(path, false); }

UniqueFd ListenOnAbstract(const std::string& name) { return listenOn(name, true); }

}  // namespace plimo::testing
