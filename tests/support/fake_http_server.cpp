/*
 * Accepts HTTP connections on a loopback port from a background thread, records the requests it
 * parses, and answers each with the same canned response unless that is empty. Connections are
 * served one after another: serve stays in serveConnection until the peer closes or is dropped, so
 * a second client waits. Requests reach the test's thread through requests_ under mutex_, and
 * arrived_ wakes WaitFor. The destructor stops the thread through the wake_ eventfd, which both
 * poll loops watch beside their socket.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace plimo::testing {

FakeHttpServer::FakeHttpServer(std::string response) : response_(std::move(response)) {
  listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  wake_.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!listener_.Valid() || !wake_.Valid()) throw std::runtime_error("fake server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.Get(), 8) != 0 ||
      ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake server: bind");
  }
  port_ = ntohs(addr.sin_port);
  // Started last: the thread uses the descriptors set up above, and a throw after this point would
  // destroy a joinable thread, which ends the program.
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
  thread_.join();
}

std::string FakeHttpServer::Answer(int status, const std::string& extraHeaders) {
  // Content-Length counts the two bytes of the "{}" body. Each line in extraHeaders must end with
  // its own CRLF, as the blank line closing the head follows directly.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\n" + extraHeaders +
         "\r\n{}";
}

std::vector<Request> FakeHttpServer::WaitFor(size_t count) {
  std::unique_lock lock(mutex_);
  // After 20 s the wait ends and the caller gets what has arrived, possibly fewer than count.
  arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= count; });
  return requests_;
}

std::vector<Request> FakeHttpServer::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.Valid()) serveConnection(conn.Get());
  }
}

void FakeHttpServer::serveConnection(int fd) {
  std::string buffer;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The eventfd is not read here, so it stays readable and ends the loop in serve as well.
    if (fds[1].revents) return;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    if (!takeRequests(buffer, fd)) return;
  }
}

// Records every complete request in buffer and answers it; false when the peer must go.
bool FakeHttpServer::takeRequests(std::string& buffer, int fd) {
  for (;;) {
    size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) return true;
    Request req;
    std::string head = buffer.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        size_t v = line.find_first_not_of(' ', colon + 1);
        req.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = next + 2;
    }
    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      length = std::stoul(it->second);
    } else if (req.headers.contains("transfer-encoding")) {
      return false;  // the client under test never sends chunked bodies
    }
    // A body may arrive in pieces; the buffer is left untouched and parsed again after the next
    // read. With end at 50 and a length of 10, 64 bytes are needed.
    if (buffer.size() < end + 4 + length) return true;
    req.body = buffer.substr(end + 4, length);
    buffer.erase(0, end + 4 + length);
    {
      // Recorded before the answer goes out, so a client that has its response finds the request
      // in Requests.
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(req));
    }
    arrived_.notify_all();
    if (!response_.empty() && ::send(fd, response_.data(), response_.size(), MSG_NOSIGNAL) !=
                                  static_cast<ssize_t>(response_.size())) {
      return false;
    }
  }
}

}  // namespace plimo::testing
