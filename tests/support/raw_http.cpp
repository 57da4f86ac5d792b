#include "support/raw_http.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "runtime/unique_fd.h"
#include "support/daemon.h"

namespace plimo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The size of the whole answer once its head is in `bytes`: the head and Content-Length bytes;
// npos while the head is not whole or gives no length.
size_t answerSize(const std::string& bytes) {
  const size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::string::npos;
  std::string head = bytes.substr(0, headEnd);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // Lower case because header names ignore case. The leading line break keeps a header such as
  // X-Content-Length from matching.
  const size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::string::npos;
  // 17 is the length of the text searched for, line break and colon included.
  const size_t value = head.find_first_not_of(' ', at + 17);
  size_t length = 0;
  if (value == std::string::npos ||
      std::from_chars(head.data() + value, head.data() + head.size(), length).ec != std::errc()) {
    return std::string::npos;
  }
  // A head of 40 bytes with length 5 gives 40 + 4 + 5 = 49, the 4 being the blank line's bytes.
  return headEnd + 4 + length;
}

}  // namespace

RawAnswer RawExchange(int port, const std::string& request, std::chrono::milliseconds limit,
                      RawRead until, const std::string& from) {
  const auto t0 = Clock::now();
  const auto deadline = t0 + limit;
  RawAnswer answer;
  UniqueFd fd(ConnectTcp(port, from));
  if (!fd.Valid()) return answer;
  answer.connected = true;
  // The request's last piece goes out at once, not after the server's delayed ack.
  const int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t done = 0;
  while (done < request.size()) {
    const ssize_t n = ::send(fd.Get(), request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  answer.sent = done == request.size();

  size_t want = std::string::npos;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      answer.timedOut = true;
      break;
    }
    pollfd p{fd.Get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) break;
    char buf[8192];
    const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.bytes.append(buf, static_cast<size_t>(n));
    answer.elapsed = Clock::now() - t0;
    if (until == RawRead::UntilClose) continue;
    if (want == std::string::npos) want = answerSize(answer.bytes);
    if (answer.bytes.size() >= want) break;
  }

  const size_t headEnd = answer.bytes.find("\r\n\r\n");
  if (headEnd != std::string::npos) {
    answer.body = answer.bytes.substr(headEnd + 4);
    if (answer.bytes.starts_with("HTTP/1.") && answer.bytes.size() >= 12) {
      std::from_chars(answer.bytes.data() + 9, answer.bytes.data() + 12, answer.status);
    }
  }
  return answer;
}

std::string PostRequest(const std::string& target, const std::string& body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      target, body.size(), body);
}

}  // namespace plimo::testing
