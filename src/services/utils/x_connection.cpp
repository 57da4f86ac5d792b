#include "services/utils/x_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace plimo::services {
namespace {

// The socket of local display `number`: the abstract one first, then the file, as xcb tries
// them; an invalid descriptor when neither takes the connection within `limit`.
UniqueFd connectLocal(int number, std::chrono::milliseconds limit) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  for (bool abstract : {true, false}) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return {};
    // A server that takes no connection leaves its backlog full: connect then waits this long.
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    const timeval tv{static_cast<time_t>(usec / 1'000'000),
                     static_cast<suseconds_t>(usec % 1'000'000)};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    std::memcpy(addr.sun_path + offset, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                            (abstract ? 0 : 1));
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) return fd;
  }
  return {};
}

}  // namespace

BoundedXConnection::BoundedXConnection(const std::string& display, const XCookie* cookie,
                                       int* screen, std::chrono::milliseconds limit,
                                       std::stop_token stop) {
  char* host = nullptr;
  int number = 0;
  int screenNumber = 0;
  const bool parsed = xcb_parse_display(display.c_str(), &host, &number, &screenNumber) != 0;
  const bool local =
      parsed && (host == nullptr || *host == '\0' || std::string_view(host) == "unix");
  std::free(host);
  if (screen != nullptr) *screen = screenNumber;
  UniqueFd fd = local ? connectLocal(number, limit) : UniqueFd();
  if (fd.Valid()) guard_ = UniqueFd(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0));
  if (!guard_.Valid()) {
    // xcb's own object for a connection that failed.
    conn_.reset(xcb_connect_to_fd(-1, nullptr));
    return;
  }
  // Armed before the set-up, which is the first wait for the server.
  timer_ = Events().After(limit, [this] { Cut(); });
  stopped_.emplace(stop, [this] { Cut(); });
  xcb_auth_info_t auth{};
  std::string name(kCookieProtocol);
  if (cookie != nullptr) {
    auth.namelen = static_cast<int>(name.size());
    auth.name = name.data();
    auth.datalen = static_cast<int>(XCookie::kSize);
    // xcb sends the data during the set-up and keeps no pointer to it.
    auth.data = const_cast<char*>(reinterpret_cast<const char*>(cookie->Bytes().data()));
  }
  conn_.reset(xcb_connect_to_fd(fd.Release(), cookie != nullptr ? &auth : nullptr));
}

BoundedXConnection::~BoundedXConnection() {
  // Once the timer is gone it cannot shut down a descriptor number reused after ours.
  if (timer_ != 0) Events().Remove(timer_);
  stopped_.reset();
  conn_.reset();
}

void BoundedXConnection::Cut() const {
  if (guard_.Valid()) ::shutdown(guard_.Get(), SHUT_RDWR);
}

}  // namespace plimo::services
