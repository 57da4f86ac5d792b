// Sends arbitrary bytes as one status message over a socket pair and checks what the listener's
// reader makes of them: a status only for a message that is exactly its name, nothing from an
// empty one.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stop_token>
#include <string_view>

#include "domain/models/status.h"
#include "runtime/error.h"
#include "server/gatewayerrors/errors.h"
#include "services/socketlistener/socketlistener.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The reader takes one read of at most this many bytes.
constexpr size_t kReadSize = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // More than a socket buffer holds would block the single-threaded writer.
  if (size > size_t{64} * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  if (size > 0) check(::write(fds[1], data, size) == static_cast<ssize_t>(size));
  ::shutdown(fds[1], SHUT_WR);

  plimo::services::SocketListener listener("/nonexistent/plimo-fuzz.s");
  std::expected<plimo::models::Status, plimo::Error> got =
      listener.readSocketMsg(fds[0], std::stop_token());
  ::close(fds[0]);
  ::close(fds[1]);

  if (input.empty()) {
    check(!got && plimo::Is(got.error(), plimo::gatewayerrors::ErrEmptySocket));
    return 0;
  }
  check(got.has_value());
  const std::string_view read = input.substr(0, kReadSize);
  plimo::models::Status want = plimo::models::Status::None;
  for (size_t i = 0; i < plimo::models::StatusNames.size(); ++i) {
    if (read == plimo::models::StatusNames[i]) want = static_cast<plimo::models::Status>(i);
  }
  check(*got == want);
  return 0;
}
