#include "support/stalled_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

namespace plimo::testing {

StalledReader::StalledReader(int port, SSL_CTX* tls, const std::string& request,
                             std::size_t maxBytes)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!fd_.Valid()) return;
  // Set before the connection: the window it announces stays small.
  const int small = 4096;
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  if (tls != nullptr) {
    ssl_.reset(::SSL_new(tls));
    if (::SSL_set_fd(ssl_.get(), fd_.Get()) != 1 || ::SSL_connect(ssl_.get()) != 1) {
      ssl_.reset();
      fd_ = UniqueFd();
      return;
    }
  }
  timeval tv{0, 200'000};
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // A server that closes gives OpenSSL's write(2) a SIGPIPE: taken here.
  sigset_t pipe, old;
  ::sigemptyset(&pipe);
  ::sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
  std::string batch;
  while (batch.size() < 16384) batch += request;
  // Enough to fill the largest buffers the kernel may give both ends, whatever the host's
  // settings.
  for (const char* file : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::ifstream in(file);
    std::size_t min = 0, def = 0, max = 0;
    if (in >> min >> def >> max) maxBytes = std::max(maxBytes, 4 * max);
  }
  // A send that times out only shows that the server was slow for a moment (a loaded machine
  // may not run it for 200 ms); it has stopped reading only when what waits in our queue does
  // not move for a while. Until then its answers may all still fit its buffers, and the
  // connection would merely idle.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t offset = 0;  // of the batch, where a plain send stopped
  for (std::size_t sent = 0; sent < maxBytes && std::chrono::steady_clock::now() < giveUp;) {
    if (ssl_) {
      std::size_t n = 0;
      if (::SSL_write_ex(ssl_.get(), batch.data(), batch.size(), &n) == 1) {
        sent += batch.size();
        continue;
      }
      // OpenSSL wants the same write again once the socket takes more.
      if (::SSL_get_error(ssl_.get(), 0) != SSL_ERROR_WANT_WRITE) break;
    } else {
      // The rest of a batch a time-out cut short goes first: a request cut in two would be
      // garbage, which the server answers by closing.
      const ssize_t n = ::send(fd_.Get(), batch.data() + offset, batch.size() - offset, 0);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        offset = (offset + static_cast<std::size_t>(n)) % batch.size();
        if (offset == 0) continue;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        break;
      }
    }
    if (serverStopped()) {
      stalled_ = true;
      break;
    }
  }
  const timespec now{};
  while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::ERR_clear_error();
}

bool StalledReader::serverStopped() const {
  auto queued = [this] {
    int n = 0;
    return ::ioctl(fd_.Get(), SIOCOUTQ, &n) == 0 ? n : -1;
  };
  int before = queued();
  for (int still = 0; still < 3; ++still) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int now = queued();
    if (now < 0 || before <= 0) return false;
    if (now < before) return false;
    before = now;
  }
  return true;
}

bool StalledReader::EndedWithin(std::chrono::milliseconds limit) const {
  if (!fd_.Valid()) return true;
  pollfd pfd{fd_.Get(), POLLRDHUP, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(limit.count()));
  return ready == 1 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace plimo::testing
