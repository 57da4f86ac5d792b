#include "server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "logger/logger.h"
#include "runtime/process.h"
#include "runtime/secret.h"
#include "runtime/unique_fd.h"
#include "support/daemon.h"
#include "support/stalled_reader.h"
#include "support/temp_dir.h"

namespace plimo::server {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
namespace asio = boost::asio;

// Holds handlers until released, or until the server stops them.
class Gate {
 public:
  void Wait(std::stop_token st) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, st, [this] { return open_; });
  }
  void WaitForWaiters(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// A server on a free loopback port, served from a thread of its own.
class ServerFixture : public ::testing::Test {
 protected:
  void Start(Handler handler, ServerOptions options = {}) {
    options.address = "127.0.0.1:0";
    server_ = std::make_unique<HttpServer>(std::move(options), std::move(handler));
    serve_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    for (int i = 0; i < 200 && server_->Port() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(server_->Port(), 0);
  }

  void TearDown() override {
    if (server_) {
      std::stop_source done;
      done.request_stop();
      static_cast<void>(server_->Shutdown(done.get_token()));
      serve_.wait();
      server_.reset();
    }
  }

  int Port() const { return server_->Port(); }

  static int Connect(int port) {
    int fd = testing::ConnectTcp(port);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // Sends a raw request on a new connection and reads until the server closes it or `timeout`
  // passes; returns all it got.
  std::string Exchange(const std::string& request, std::chrono::seconds timeout = 10s) {
    int fd = Connect(Port());
    if (fd < 0) return {};
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all = ReadAll(fd, timeout);
    ::close(fd);
    return all;
  }

  static std::string ReadAll(int fd, std::chrono::seconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

  // Before the server: handler threads that a socket (unseen by TSan) answered may still be
  // leaving the gate's lock; the server joins them before the gate goes.
  Gate gate_;
  std::unique_ptr<HttpServer> server_;
  std::future<Error> serve_;
};

Response echo(const RequestHeader& req, BodyReader& body, std::stop_token) {
  auto text = body.Read();
  Response res(http::status::ok, req.version());
  res.body() = text ? *text : "error: " + text.error().Text();
  return res;
}

// echo, but a request for /hold waits at `gate` first.
Handler holdingEcho(Gate& gate) {
  return [&gate](const RequestHeader& req, BodyReader& body, std::stop_token st) {
    if (req.target() == "/hold") gate.Wait(st);
    return echo(req, body, st);
  };
}

// A record written in a pass leaves at the pass's end even while ready work never runs out.
TEST(RunInPassesTest, ARecordLeavesWhileWorkKeepsComing) {
  UniqueFd logFile(::memfd_create("log", MFD_CLOEXEC));
  const logger::Logger logger(logFile.Get(), logger::Level::Info, false);
  asio::io_context io;
  std::atomic<bool> spin{true};
  std::function<void()> step = [&] {
    if (spin) asio::post(io, step);
  };
  asio::post(io, step);
  asio::post(io, [&] { logger.Info().Msg("busy pass"); });
  std::jthread runner([&] { RunInPasses(io, 64); });

  const auto written = [&] {
    struct stat st {};
    return ::fstat(logFile.Get(), &st) == 0 && st.st_size > 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!written() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const bool whileBusy = written();
  spin = false;
  runner.join();
  EXPECT_TRUE(whileBusy) << "the record waited for the work to run out";
}

TEST_F(ServerFixture, HandlerReadsTheBodyAndAnswers) {
  Start(echo);
  auto r = HttpRequest("POST", Port(), "/x", std::string("hello"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_FALSE(r.Header("Date").empty());
}

TEST_F(ServerFixture, BodyOverTheLimitIsAnErrorForTheHandler) {
  Start(echo, {.bodyLimit = 16});
  auto r = HttpRequest("POST", Port(), "/x", std::string(17, 'a'));
  EXPECT_EQ(r.body, "error: http: request body too large");
  EXPECT_EQ(HttpRequest("POST", Port(), "/x", std::string(16, 'a')).body, std::string(16, 'a'));
}

TEST_F(ServerFixture, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start(echo);
  int fd = Connect(Port());
  const std::string req = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok";
  std::string all;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    all.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n') > 0, true);
  size_t first = all.find("HTTP/1.1 200");
  EXPECT_NE(all.find("HTTP/1.1 200", first + 1), std::string::npos) << all;
  ::close(fd);
}

// Between requests a connection may stay idle for as long as the client likes; the header
// limit runs from the next request's first byte, and requests sent together are each answered.
TEST_F(ServerFixture, IdleKeepAliveOutlivesTheHeaderLimitWhichRunsFromTheFirstByte) {
  Start(echo, {.headerTimeout = 1s});
  const std::string req = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok";
  auto answers = [](const std::string& text) {
    size_t count = 0;
    for (size_t at = text.find("HTTP/1.1 200"); at != std::string::npos;
         at = text.find("HTTP/1.1 200", at + 1)) {
      ++count;
    }
    return count;
  };
  auto readAnswers = [&](int fd, size_t want) {
    std::string all;
    char buf[4096];
    while (answers(all) < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return answers(all);
  };
  int fd = Connect(Port());
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(readAnswers(fd, 1), 1u);

  std::this_thread::sleep_for(1500ms);  // idle past the header limit
  const std::string two = req + req;
  ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  EXPECT_EQ(readAnswers(fd, 2), 2u) << "both requests sent together are answered";

  // A header begun and never finished is held to the limit from its first byte.
  ASSERT_EQ(::send(fd, "POST /a HTTP/1.1\r\n", 18, MSG_NOSIGNAL), 18);
  const auto begun = std::chrono::steady_clock::now();
  std::string rest = ReadAll(fd, 5s);
  EXPECT_EQ(answers(rest), 0u) << rest;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s) << "the connection is ended";
  ::close(fd);
}

// The first request's header is held to the limit from the connection: a client that sends
// part of a header, or nothing, and then waits holds its connection only that long.
TEST_F(ServerFixture, FirstRequestsHeaderMustComeWithinTheLimit) {
  Start(echo, {.headerTimeout = 1s});
  const std::string starts[] = {"", "POST /a HTTP/1.1\r\nHost: x\r\n"};
  for (const std::string& sent : starts) {
    SCOPED_TRACE(sent);
    int fd = Connect(Port());
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sent.size()));
    // Far longer than the limit: a read that passes it was never ended by the server.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    const int err = errno;
    EXPECT_TRUE(n == 0 || err == ECONNRESET) << "still open after 10 s: " << std::strerror(err);
    EXPECT_EQ(all.find("HTTP/1.1 200"), std::string::npos) << all;
    ::close(fd);
  }
}

// Keep-alive over TLS: the second request's bytes come through TLS, not from the bare socket.
TEST_F(ServerFixture, TlsConnectionServesSeveralRequests) {
  testing::TempDir dir;
  auto [cert, key] = testing::MakeCertificate(dir.Path());
  auto tls = LoadKeyPair(cert, key);
  ASSERT_TRUE(tls) << tls.error().Text();
  Start(echo, {.tls = *tls});
  const std::string url = fmt::format("https://127.0.0.1:{}/a", Port());
  auto run = RunCommand({.argv = {"curl", "-sk", "--data", "ok", "-w", " %{http_code} %{num_connects}\n",
                                  url, "--next", "-sk", "--data", "ok", "-w",
                                  " %{http_code} %{num_connects}\n", url}});
  ASSERT_TRUE(run) << run.error().Text();
  // One TLS connection, made for the first request and reused for the second.
  EXPECT_EQ(run->out, "ok 200 1\nok 200 0\n");
}

TEST_F(ServerFixture, HeadAnswersCarryNoBody) {
  Start([](const RequestHeader& req, BodyReader&, std::stop_token) { return NotFound(req); });
  int fd = Connect(Port());
  const std::string req = "HEAD /auth HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string all;
  char buf[1024];
  timeval tv{1, 0};  // the connection stays open: read until it goes quiet
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  // One body in all: the GET's, right after the second header.
  size_t first = all.find("404 page not found\n");
  ASSERT_NE(first, std::string::npos) << all;
  EXPECT_EQ(all.find("404 page not found\n", first + 1), std::string::npos);
  EXPECT_LT(all.find("HTTP/1.1 404", all.find("HTTP/1.1 404") + 1), first) << all;
  ::close(fd);
}

TEST_F(ServerFixture, MalformedRequestGets400AndNoHandler) {
  std::atomic<int> calls{0};
  Start([&](const RequestHeader& req, BodyReader& body, std::stop_token st) {
    ++calls;
    return echo(req, body, st);
  });
  int fd = Connect(Port());
  const std::string junk = "THIS IS NOT HTTP\r\n\r\n";
  ::send(fd, junk.data(), junk.size(), 0);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(calls, 0);
  ::close(fd);
}

TEST_F(ServerFixture, ShutdownSucceedsWhenIdleAndServeReturnsServerClosed) {
  Start(echo);
  int idle = Connect(Port());
  std::stop_source ctx;
  ctx.request_stop();
  EXPECT_FALSE(server_->Shutdown(ctx.get_token()));
  EXPECT_EQ(serve_.get(), ErrServerClosed);
  char buf[16];
  ssize_t n = ::recv(idle, buf, sizeof buf, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "idle connections are closed";
  ::close(idle);
  server_.reset();
}

TEST_F(ServerFixture, ShutdownFailsAtOnceWhileARequestIsActiveAndTheRequestStillEnds) {
  std::promise<void> entered;
  std::atomic<bool> release{false};
  Start([&](const RequestHeader& req, BodyReader&, std::stop_token) {
    entered.set_value();
    while (!release) std::this_thread::sleep_for(5ms);
    return Response(http::status::ok, req.version());
  });
  auto client = std::async(std::launch::async, [&] { return HttpRequest("POST", Port(), "/"); });
  entered.get_future().wait();

  std::stop_source ctx;
  ctx.request_stop();
  EXPECT_EQ(server_->Shutdown(ctx.get_token()), ErrContextCanceled);
  EXPECT_EQ(serve_.get(), ErrServerClosed);
  EXPECT_NE(HttpRequest("GET", Port(), "/", std::nullopt, false, 2s).status, 200)
      << "the listener is closed";
  release = true;
  EXPECT_EQ(client.get().status, 200) << "a request in progress is answered";
  server_.reset();
}

// With time left, Shutdown waits for the request in progress: it returns once the answer is
// written, and the keep-alive connection that carried it is closed.
TEST_F(ServerFixture, ShutdownWaitsForTheActiveRequestThenSucceeds) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler keeps its own copy of the future: it may still be leaving its wait when the
  // client has its answer, and only the socket orders the two.
  Start([&entered, released](const RequestHeader& req, BodyReader&, std::stop_token) {
    entered.set_value();
    released.wait();
    return Response(http::status::ok, req.version());
  });
  int fd = Connect(Port());
  const std::string req = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  entered.get_future().wait();

  std::stop_source ctx;
  auto shutdown =
      std::async(std::launch::async, [&] { return server_->Shutdown(ctx.get_token()); });
  EXPECT_EQ(shutdown.wait_for(300ms), std::future_status::timeout) << "a request is active";
  release.set_value();
  const bool ended = shutdown.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "Shutdown still waits after the answer";
  if (!ended) ctx.request_stop();
  EXPECT_FALSE(shutdown.get());
  EXPECT_EQ(ReadAll(fd, 10s).rfind("HTTP/1.1 200", 0), 0u) << "answered, then closed";
  ::close(fd);
}

// Stopping the context ends a Shutdown that waits, while the request still gets its answer.
TEST_F(ServerFixture, ShutdownWaitEndsWhenItsContextStops) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler keeps its own copy of the future: it may still be leaving its wait when the
  // client has its answer, and only the socket orders the two.
  Start([&entered, released](const RequestHeader& req, BodyReader&, std::stop_token) {
    entered.set_value();
    released.wait();
    return Response(http::status::ok, req.version());
  });
  auto client = std::async(std::launch::async, [&] { return HttpRequest("POST", Port(), "/"); });
  entered.get_future().wait();

  std::stop_source ctx;
  auto shutdown =
      std::async(std::launch::async, [&] { return server_->Shutdown(ctx.get_token()); });
  EXPECT_EQ(shutdown.wait_for(300ms), std::future_status::timeout) << "a request is active";
  ctx.request_stop();
  const bool ended = shutdown.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop did not end the wait";
  release.set_value();
  if (ended) {
    EXPECT_EQ(shutdown.get(), ErrContextCanceled);
  }
  EXPECT_EQ(client.get().status, 200) << "a request in progress is answered";
}

TEST_F(ServerFixture, EarlyAnswerLeavesTheBodyUnreadAndClosesTheConnection) {
  std::atomic<int> calls{0};
  Start(
      [&](const RequestHeader& req, BodyReader& body, std::stop_token st) {
        ++calls;
        return echo(req, body, st);
      },
      {// Without Expect the connection waits this long for the body it would drop.
       .bodyTimeout = 1s,
       .early = [](const RequestHeader& req) -> std::optional<Response> {
         if (req.target() != "/refused") return std::nullopt;
         return PlainText(req, http::status::conflict, "refused\n");
       }});
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    int fd = Connect(Port());
    const std::string req = std::string("POST /refused HTTP/1.1\r\nHost: x\r\n") + expect +
                            "Content-Length: 10\r\n\r\n";  // body never sent
    ::send(fd, req.data(), req.size(), 0);
    std::string all;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(all.rfind("HTTP/1.1 409", 0), 0u) << "no 100 Continue for a refused body: " << all;
    EXPECT_NE(all.find("refused\n"), std::string::npos);
    EXPECT_EQ(n, 0) << "closed, not kept for a body that would be read as the next request";
    ::close(fd);
  }
  EXPECT_EQ(calls, 0);
  auto r = HttpRequest("POST", Port(), "/other", std::string("read"));
  EXPECT_EQ(r.body, "read") << "no early answer: the handler gets the body";
  EXPECT_EQ(calls, 1);
}

// The early answer goes out at once; a small body that follows is read and dropped, so the
// connection serves the next request instead of taking the body for it.
TEST_F(ServerFixture, EarlyAnswerKeepsTheConnectionOnlyForASmallBodyThatComes) {
  std::vector<std::string> bodies;
  std::mutex mutex;
  Start(
      [&](const RequestHeader& req, BodyReader& body, std::stop_token) {
        auto text = body.Read();
        std::lock_guard lock(mutex);
        bodies.push_back(text ? *text : "error");
        Response res(http::status::ok, req.version());
        res.body() = text ? *text : "error";
        return res;
      },
      {.early = [](const RequestHeader& req) -> std::optional<Response> {
         if (req.target() != "/refused") return std::nullopt;
         return PlainText(req, http::status::conflict, "refused\n");
       }});
  const std::string next = "POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnext";
  // A refused body that looks like a request of its own: taken as one, the handler would see it.
  const std::string smuggled = "POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nstolen";
  struct Case {
    const char* name;
    std::string length;      // the refused request's Content-Length
    std::string withHeader;  // body bytes sent with the header
    std::string afterAnswer; // body bytes sent once the 409 has arrived
    bool kept;
    bool nextWithHeader = false;  // the next request pipelined right behind the body
  } cases[] = {
      {"body after the answer", std::to_string(smuggled.size()), "", smuggled, true},
      {"body with the header", std::to_string(smuggled.size()), smuggled, "", true},
      {"body and the next request with the header", std::to_string(smuggled.size()),
       smuggled + next, "", true, true},
      {"body split around the answer", std::to_string(smuggled.size()), smuggled.substr(0, 9),
       smuggled.substr(9), true},
      {"body over 256 KiB", std::to_string((256 << 10) + 1), smuggled, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bodies.clear();
    int fd = Connect(Port());
    const std::string head = "POST /refused HTTP/1.1\r\nHost: x\r\nContent-Length: " + c.length +
                             "\r\n\r\n" + c.withHeader;
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string all;
    char buf[4096];
    while (all.find("refused\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(all.rfind("HTTP/1.1 409", 0), 0u) << all;
    const std::string rest = c.afterAnswer + (c.nextWithHeader ? "" : next);
    ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    all.erase(0, all.find("refused\n") + 8);  // what came after the 409
    ssize_t n = 1;
    while (all.find("\r\n\r\nnext") == std::string::npos && n > 0) {
      n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (c.kept) {
      EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << all;
      EXPECT_NE(all.find("\r\n\r\nnext"), std::string::npos) << all;
    } else {
      EXPECT_EQ(n, 0) << "closed after the answer, not left waiting for the body";
      EXPECT_EQ(all, "");
    }
    std::lock_guard lock(mutex);
    if (c.kept) {
      EXPECT_EQ(bodies, std::vector<std::string>{"next"}) << "the refused body was dropped";
    } else {
      EXPECT_TRUE(bodies.empty());
    }
  }
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The client end of a connection, over TLS when given a client context, whose reads give up
// after 10 s.
class Client {
 public:
  Client(int port, SSL_CTX* tls) : fd_(testing::ConnectTcp(port)) {
    timeval tv{10, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (tls == nullptr || !fd_.Valid()) return;
    ssl_.reset(::SSL_new(tls));
    if (::SSL_set_fd(ssl_.get(), fd_.Get()) != 1 || ::SSL_connect(ssl_.get()) != 1) {
      ADD_FAILURE() << "no TLS handshake";
      ssl_.reset();
    }
  }

  bool Send(const std::string& bytes) {
    if (!ssl_) {
      return ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(bytes.size());
    }
    // OpenSSL writes with write(2): a server that has closed gives this thread a SIGPIPE,
    // taken here so that the test fails rather than dies.
    sigset_t pipe, old;
    ::sigemptyset(&pipe);
    ::sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
    size_t n = 0;
    const bool sent =
        ::SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n) == 1 && n == bytes.size();
    const timespec now{};
    while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::ERR_clear_error();
    return sent;
  }

  // Reads until each of `marks` has come, in order, or the server closes, or the reads give up.
  std::string ReadUntil(const std::vector<std::string>& marks) {
    std::string all;
    size_t at = 0;
    for (const std::string& mark : marks) {
      while (all.find(mark, at) == std::string::npos && readSome(all)) {
      }
      const size_t found = all.find(mark, at);
      if (found == std::string::npos) break;
      at = found + mark.size();
    }
    return all;
  }

  // Reads until the server closes: true once it has, false when the reads give up first.
  bool Closed() {
    std::string rest;
    while (readSome(rest)) {
    }
    return closed_;
  }

  // Whether anything comes within `wait`.
  bool QuietFor(std::chrono::seconds wait) {
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    readSome(got);
    tv = {10, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return got.empty() && !closed_;
  }

  // The server ended TLS with close_notify rather than by dropping the connection.
  bool CloseNotified() const { return closeNotified_; }

 private:
  bool readSome(std::string& into) {
    if (closed_) return false;
    char buf[16384];
    if (!ssl_) {
      const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
      if (n > 0) into.append(buf, static_cast<size_t>(n));
      closed_ = n == 0 || (n < 0 && errno == ECONNRESET);
      return n > 0;
    }
    size_t n = 0;
    if (::SSL_read_ex(ssl_.get(), buf, sizeof buf, &n) == 1) {
      into.append(buf, n);
      return true;
    }
    const int err = ::SSL_get_error(ssl_.get(), 0);
    closeNotified_ = err == SSL_ERROR_ZERO_RETURN;
    closed_ = closeNotified_ || !(errno == EAGAIN || errno == EWOULDBLOCK);
    ::ERR_clear_error();
    return false;
  }

  struct SslFree {
    void operator()(SSL* ssl) const { ::SSL_free(ssl); }
  };
  UniqueFd fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool closed_ = false;
  bool closeNotified_ = false;
};

std::string post(const std::string& target, const std::string& body,
                 const std::string& extra = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n{}", target,
                     extra, body.size(), body);
}

// A server key pair and a client context that trusts anything, for the TLS cases.
class TlsPair {
 public:
  TlsPair() : client_(::SSL_CTX_new(::TLS_client_method())) {
    auto [cert, key] = testing::MakeCertificate(dir_.Path());
    auto loaded = LoadKeyPair(cert, key);
    if (loaded) server_ = *loaded;
    ::SSL_CTX_set_verify(client_.get(), SSL_VERIFY_NONE, nullptr);
  }
  std::shared_ptr<asio::ssl::context> Server() const { return server_; }
  SSL_CTX* Client() const { return client_.get(); }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { ::SSL_CTX_free(ctx); }
  };
  testing::TempDir dir_;
  std::shared_ptr<asio::ssl::context> server_;
  std::unique_ptr<SSL_CTX, CtxFree> client_;
};

class OverTlsOrNot : public ServerFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // The options with the server's key pair when the case is over TLS.
  ServerOptions Options(ServerOptions options) {
    if (GetParam()) options.tls = tls_.Server();
    return options;
  }
  Client Connect() { return Client(Port(), GetParam() ? tls_.Client() : nullptr); }

  TlsPair tls_;
};

// A connection idle past the idle limit is closed; one whose header has begun is held to the
// header limit instead, and one whose handler runs to no limit.
TEST_P(OverTlsOrNot, IdleKeepAliveIsClosedAfterTheIdleLimitButARequestInProgressIsNot) {
  Start(holdingEcho(gate_), Options({.idleTimeout = 1s}));
  Client idle = Connect();
  ASSERT_TRUE(idle.Send(post("/a", "idle")));
  EXPECT_NE(idle.ReadUntil({"idle"}).find("200 OK"), std::string::npos);
  Client held = Connect();
  ASSERT_TRUE(held.Send(post("/hold", "held")));
  gate_.WaitForWaiters(1);
  Client begun = Connect();
  ASSERT_TRUE(begun.Send(post("/a", "first")));
  EXPECT_NE(begun.ReadUntil({"first"}).find("200 OK"), std::string::npos);
  ASSERT_TRUE(begun.Send("POST /a HTTP/1.1\r\n"));

  EXPECT_TRUE(idle.Closed()) << "still open after 10 s idle";
  std::this_thread::sleep_for(1500ms);  // the others are past the idle limit too by now
  ASSERT_TRUE(begun.Send("Host: x\r\nContent-Length: 6\r\n\r\nsecond"));
  EXPECT_NE(begun.ReadUntil({"second"}).find("200 OK"), std::string::npos);
  gate_.Release();
  EXPECT_NE(held.ReadUntil({"held"}).find("200 OK"), std::string::npos);
  EXPECT_TRUE(held.Closed()) << "idle once answered";
}

INSTANTIATE_TEST_SUITE_P(Transports, OverTlsOrNot, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

// At the bound, the connection longest without a request in progress is closed for a new one;
// when every connection has a request in progress, the new one waits until one has not.
TEST_F(ServerFixture, TheConnectionBoundMakesRoomFromIdleConnectionsOnly) {
  Start(holdingEcho(gate_), {.maxConnections = 2});
  Client first(Port(), nullptr);
  ASSERT_TRUE(first.Send(post("/a", "first")));
  EXPECT_NE(first.ReadUntil({"first"}).find("200 OK"), std::string::npos);
  Client second(Port(), nullptr);
  ASSERT_TRUE(second.Send(post("/a", "second")));
  EXPECT_NE(second.ReadUntil({"second"}).find("200 OK"), std::string::npos);

  Client third(Port(), nullptr);
  ASSERT_TRUE(third.Send(post("/a", "third")));
  EXPECT_NE(third.ReadUntil({"third"}).find("200 OK"), std::string::npos) << "room was made";
  EXPECT_TRUE(first.Closed()) << "the longest idle one makes the room";
  ASSERT_TRUE(second.Send(post("/a", "again")));
  EXPECT_NE(second.ReadUntil({"again"}).find("200 OK"), std::string::npos);

  ASSERT_TRUE(second.Send(post("/hold", "held 2")));
  ASSERT_TRUE(third.Send(post("/hold", "held 3")));
  gate_.WaitForWaiters(2);
  Client fourth(Port(), nullptr);
  ASSERT_TRUE(fourth.Send(post("/a", "fourth")));
  EXPECT_TRUE(fourth.QuietFor(1s)) << "no request in progress is closed for room";
  gate_.Release();
  EXPECT_NE(second.ReadUntil({"held 2"}).find("200 OK"), std::string::npos);
  EXPECT_NE(third.ReadUntil({"held 3"}).find("200 OK"), std::string::npos);
  EXPECT_NE(fourth.ReadUntil({"fourth"}).find("200 OK"), std::string::npos);
}

// Answers far larger than the request, so that a client that does not read them soon has
// the server waiting to write; a request for /hold waits at `gate` first.
Handler largeAnswers(Gate& gate) {
  return [&gate](const RequestHeader& req, BodyReader& body, std::stop_token st) {
    if (req.target() == "/hold") gate.Wait(st);
    Response res(http::status::ok, req.version());
    res.body() = req.target() == "/hold" ? *body.Read() : std::string(64 << 10, 'a');
    return res;
  };
}

const std::string kGetLarge = "GET /large HTTP/1.1\r\nHost: x\r\n\r\n";

// An answer its client does not read has a deadline: the connection ends with it.
TEST_P(OverTlsOrNot, AnAnswerThatIsNotReadEndsItsConnectionAtTheWriteLimit) {
  Start(largeAnswers(gate_), Options({.headerTimeout = 3s}));
  testing::StalledReader stalled(Port(), GetParam() ? tls_.Client() : nullptr, kGetLarge);
  ASSERT_TRUE(stalled.Stalled());
  EXPECT_TRUE(stalled.EndedWithin(10s)) << "the unread answer held the connection";
}

// At the bound, connections whose answers are not read make room after the resting ones, and
// well before their write limit; a request in progress is never cut.
TEST_P(OverTlsOrNot, AtTheBoundUnreadAnswersMakeRoomAfterRestingConnections) {
  Start(largeAnswers(gate_), Options({.headerTimeout = 60s, .maxConnections = 2}));
  Client resting = Connect();
  ASSERT_TRUE(resting.Send(kGetLarge));
  EXPECT_NE(resting.ReadUntil({"HTTP/1.1 200 OK"}).find("200"), std::string::npos);
  testing::StalledReader stalled(Port(), GetParam() ? tls_.Client() : nullptr, kGetLarge);
  ASSERT_TRUE(stalled.Stalled());

  Client held = Connect();
  ASSERT_TRUE(held.Send(post("/hold", "held")));
  gate_.WaitForWaiters(1);
  EXPECT_TRUE(resting.Closed()) << "the resting connection goes first";
  EXPECT_FALSE(stalled.EndedWithin(0ms)) << "closed before the resting one";

  Client broker = Connect();
  ASSERT_TRUE(broker.Send(kGetLarge));
  EXPECT_NE(broker.ReadUntil({"HTTP/1.1 200 OK"}).find("200"), std::string::npos)
      << "no room made from the unread answer";
  EXPECT_TRUE(stalled.EndedWithin(1s));
  gate_.Release();
  EXPECT_NE(held.ReadUntil({"held"}).find("200 OK"), std::string::npos)
      << "a request in progress is never cut";
}

// At the bound with no resting connection and no unread answer, the body that has taken
// longest to come makes room: one client's trickled bodies cannot lock a broker out.
TEST_F(ServerFixture, AtTheBoundTheLongestBodyMakesRoomLast) {
  // A body limit far past the reads' 10 s: only the bound can make the room.
  Start(echo, {.bodyTimeout = 60s, .maxConnections = 2});
  const std::string half = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345";
  Client first(Port(), nullptr);
  ASSERT_TRUE(first.Send(half));
  Client second(Port(), nullptr);
  ASSERT_TRUE(second.Send(half));
  EXPECT_TRUE(second.QuietFor(1s)) << "both bodies are being read";

  Client broker(Port(), nullptr);
  ASSERT_TRUE(broker.Send(post("/a", "broker")));
  EXPECT_NE(broker.ReadUntil({"broker"}).find("200 OK"), std::string::npos);
  EXPECT_TRUE(first.Closed()) << "the longest body goes";
  ASSERT_TRUE(second.Send("67890"));
  EXPECT_NE(second.ReadUntil({"1234567890"}).find("200 OK"), std::string::npos);
}

// A header is bounded in bytes and in fields: many tiny fields cost far more than their bytes.
TEST_F(ServerFixture, HeaderOfTooManyFieldsOrBytesIs431) {
  Start(echo, {.headerLimit = 4096, .headerFields = 20});
  auto request = [](int fields, size_t fieldBytes) {
    std::string head = "POST /a HTTP/1.1\r\nContent-Length: 2\r\n";
    for (int i = 1; i < fields; ++i) {
      head += fmt::format("X-{}: {}\r\n", i, std::string(fieldBytes, 'v'));
    }
    return head + "Connection: close\r\n\r\nok";
  };
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"fields at the bound", request(19, 1), "HTTP/1.1 200 OK"},
      {"one field more", request(20, 1), "HTTP/1.1 431"},
      {"tiny fields", "POST /a HTTP/1.1\r\n" + [] {
         std::string f;
         for (int i = 0; i < 1000; ++i) f += "a:\r\n";
         return f;
       }() + "\r\n",
       "HTTP/1.1 431"},
      {"bytes under the bound", request(10, 300), "HTTP/1.1 200 OK"},
      {"bytes over the bound", request(10, 500), "HTTP/1.1 431"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Exchange(c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
  }
  // In pieces, as a slow client sends it, the bytes are bounded all the same.
  int fd = Connect(Port());
  const std::string big = request(10, 500);
  for (size_t at = 0; at < big.size(); at += 256) {
    ::send(fd, big.data() + at, std::min<size_t>(256, big.size() - at), MSG_NOSIGNAL);
    std::this_thread::sleep_for(2ms);
  }
  const std::string answer = ReadAll(fd, 10s);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer;
}

// Over TLS, what HTTP/1.1 allows on one connection still works: requests in turn and
// pipelined, bodies larger than a TLS record both ways, 100-continue, and the server's close.
TEST_F(ServerFixture, TlsCarriesEveryKindOfExchange) {
  TlsPair tls;
  Start(echo, {.tls = tls.Server()});
  const std::string big = std::string(600 << 10, 'b') + "end of the big body";
  // A request that fills the server's 4 KiB buffer exactly, with the next in the same TLS
  // record: that one is held by TLS, not by the socket.
  const size_t head = post("/a", std::string(4000, 'f')).size() - 4000;
  const std::string filling = post("/a", std::string(4096 - head - 6, 'f') + "filled");
  ASSERT_EQ(filling.size(), 4096u);
  struct Step {
    std::string send;
    std::vector<std::string> marks;  // to come back, in this order
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool closes = false;  // the server ends the connection, with close_notify
  } cases[] = {
      {"in turn", {{post("/a", "first"), {"200 OK", "first"}}, {post("/a", "second"), {"second"}}}},
      {"in turn, past what the wait reads ahead",
       {{post("/a", "first"), {"first"}},
        {post("/a", std::string(3000, 's') + "second"), {"200 OK", "second"}},
        {post("/a", "third"), {"third"}}}},
      {"pipelined",
       {{post("/a", "one") + post("/a", "two") + post("/a", "three"), {"one", "two", "three"}}}},
      {"pipelined past the buffer", {{filling + post("/a", "next"), {"filled", "next"}}}},
      {"large bodies", {{post("/a", big), {"200 OK", big}}}},
      {"100-continue",
       {{"POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         {"HTTP/1.1 100 Continue\r\n\r\n"}},
        {"later", {"200 OK", "later"}}}},
      {"closed by the server", {{post("/a", "bye", "Connection: close\r\n"), {"bye"}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(Port(), tls.Client());
    for (const Step& step : c.steps) {
      ASSERT_TRUE(client.Send(step.send));
      const std::string got = client.ReadUntil(step.marks);
      size_t at = 0;
      for (const std::string& mark : step.marks) {
        at = got.find(mark, at);
        ASSERT_NE(at, std::string::npos) << mark.substr(0, 40) << " in " << got.substr(0, 400);
      }
    }
    if (c.closes) {
      EXPECT_TRUE(client.Closed());
      EXPECT_TRUE(client.CloseNotified());
    }
  }
}

TEST_F(ServerFixture, ListenerAndConnectionsAreCloseOnExec) {
  Start(echo);
  int client = Connect(Port());
  // One exchange on the connection makes sure the server holds its end of it.
  const std::string req = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok";
  ASSERT_EQ(::send(client, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  char buf[512];
  ASSERT_GT(::recv(client, buf, sizeof buf, 0), 0);

  int serverFds = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sin_family != AF_INET || ntohs(addr.sin_port) != Port()) continue;
    ++serverFds;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_EQ(serverFds, 2) << "the listener and the accepted connection";
  ::close(client);
}

// The limit, when not given: the daemon's. That is also the HTTP parser's own default for a
// request, so this case alone cannot tell whether the option reaches the parser; the larger
// limit can, since the parser's default would refuse a body that size.
struct BodyLimitCase {
  const char* name;
  std::optional<std::size_t> limit;
  std::size_t expected;
};

// gtest looks the printer up by this name.
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const BodyLimitCase& c, std::ostream* os) { *os << c.name; }

class BodyLimitTest : public ServerFixture, public ::testing::WithParamInterface<BodyLimitCase> {};

TEST_P(BodyLimitTest, BodyOfExactlyTheLimitIsReadAndOneByteMoreIsNot) {
  ServerOptions options;
  if (GetParam().limit) options.bodyLimit = *GetParam().limit;
  ASSERT_EQ(options.bodyLimit, GetParam().expected);
  Start(
      [](const RequestHeader& req, BodyReader& body, std::stop_token) {
        auto text = body.Read();
        Response res(http::status::ok, req.version());
        res.body() = text ? std::to_string(text->size()) : text.error().Text();
        return res;
      },
      options);
  const std::size_t limit = GetParam().expected;
  EXPECT_EQ(HttpRequest("POST", Port(), "/x", std::string(limit, 'a')).body,
            std::to_string(limit));
  EXPECT_EQ(HttpRequest("POST", Port(), "/x", std::string(limit + 1, 'a')).body,
            "http: request body too large");
}

INSTANTIATE_TEST_SUITE_P(Limits, BodyLimitTest,
                         ::testing::Values(BodyLimitCase{"daemons", std::nullopt, 1 << 20},
                                           BodyLimitCase{"twice_that", 2 << 20, 2 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerFixture, BodyMustArriveWithinTheLimitFromTheHeaderEnd) {
  // The handler starts only once the body is in or its time is up.
  std::atomic<std::chrono::steady_clock::time_point> handlerStarted{};
  Start(
      [&](const RequestHeader& req, BodyReader& body, std::stop_token st) {
        handlerStarted = std::chrono::steady_clock::now();
        return echo(req, body, st);
      },
      {.bodyTimeout = 1500ms});

  int fd = Connect(Port());
  const std::string half = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf.";
  ::send(fd, half.data(), half.size(), 0);
  auto start = std::chrono::steady_clock::now();
  std::string all = ReadAll(fd, 10s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << "the handler's answer still goes out: " << all;
  EXPECT_NE(all.find("error: http: request body read timeout"), std::string::npos) << all;
  EXPECT_GE(elapsed, 1400ms);
  EXPECT_LE(elapsed, 2200ms) << "counted from the header's end";
  EXPECT_GE(handlerStarted.load() - start, 1400ms) << "no handler waited for the body";

  // A slow body that is whole within the limit is read.
  fd = Connect(Port());
  const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  ::send(fd, head.data(), head.size(), 0);
  for (char c : std::string("0123456789")) {
    std::this_thread::sleep_for(80ms);
    ::send(fd, &c, 1, 0);
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[1024];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string answer(buf, static_cast<size_t>(n));
  EXPECT_NE(answer.find("\r\n\r\n0123456789"), std::string::npos) << answer;
  ::close(fd);
}

TEST_F(ServerFixture, HandlersRunOnAFewReusedThreads) {
  std::mutex mutex;
  std::set<pid_t> tids;
  Start(
      [&](const RequestHeader& req, BodyReader& body, std::stop_token st) {
        {
          std::lock_guard lock(mutex);
          tids.insert(::gettid());
        }
        std::this_thread::sleep_for(20ms);
        return echo(req, body, st);
      },
      {.handlerThreads = 2});
  const int before = threadCount();
  for (int round = 0; round < 5; ++round) {
    std::vector<std::future<testing::HttpReply>> replies;
    replies.reserve(4);
    for (int i = 0; i < 4; ++i) {
      replies.push_back(std::async(std::launch::async, [this] {
        return HttpRequest("POST", Port(), "/x", std::string("hi"));
      }));
    }
    for (auto& r : replies) EXPECT_EQ(r.get().status, 200) << "a waiter gets the freed thread";
  }
  {
    std::lock_guard lock(mutex);  // the answers came over sockets, which order nothing
    EXPECT_LE(tids.size(), 2u);
  }
  EXPECT_LE(threadCount(), before + 2);
}

TEST_F(ServerFixture, FullPoolAnswers503AfterTheWaitAndTheHeldRequestStillEnds) {
  Start(
      [&](const RequestHeader& req, BodyReader&, std::stop_token st) {
        gate_.Wait(st);
        return Response(http::status::ok, req.version());
      },
      {.handlerThreads = 1, .handlerWait = 500ms});
  auto held = std::async(std::launch::async,
                         [this] { return HttpRequest("POST", Port(), "/x", std::string("{}")); });
  gate_.WaitForWaiters(1);

  auto start = std::chrono::steady_clock::now();
  auto busy = HttpRequest("POST", Port(), "/x", std::string("{}"), false, 10s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms) << "it waited for a thread first";
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(busy.body, "503 service unavailable: every handler is busy\n");

  gate_.Release();
  EXPECT_EQ(held.get().status, 200);
}

// A delay that holds an answer back is a timer, not a thread: with one handler thread, the
// requests that come meanwhile are handled at once, and the held answer comes after its delay.
TEST_F(ServerFixture, DelayedAnswersHoldNoHandlerThread) {
  std::atomic<int> delayed{0};
  Start(
      [&](const RequestHeader& req, BodyReader& body, std::stop_token) -> Outcome {
        auto text = body.Read();
        if (text && *text == "slow") {
          ++delayed;
          return Reply(PlainText(req, http::status::unauthorized, "later\n"), 3s);
        }
        return PlainText(req, http::status::ok, "now\n");
      },
      {.handlerThreads = 1, .handlerWait = 200ms});
  const auto start = std::chrono::steady_clock::now();
  auto slow = std::async(std::launch::async, [this] {
    testing::HttpReply r = HttpRequest("POST", Port(), "/x", std::string("slow"), false, 20s);
    return std::pair(r, std::chrono::steady_clock::now());
  });
  while (delayed == 0) std::this_thread::sleep_for(10ms);
  std::chrono::steady_clock::time_point lastQuick;
  for (int i = 0; i < 3; ++i) {
    auto r = HttpRequest("POST", Port(), "/x", std::string("quick"), false, 10s);
    EXPECT_EQ(r.status, 200) << "the delay took the only handler thread";
    lastQuick = std::chrono::steady_clock::now();
  }
  auto [r, answered] = slow.get();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "later\n");
  EXPECT_GE(answered - start, 3s);
  EXPECT_LT(lastQuick, answered) << "the quick ones waited behind the delayed one";
}

// Work a handler hands on runs on a pool of its own: a follow-up that blocks leaves the
// handler thread free, and a second follow-up waits for its own pool's thread, then gets 503.
TEST_F(ServerFixture, FollowUpsRunOnAPoolOfTheirOwn) {
  Start(
      [&](const RequestHeader& req, BodyReader& body, std::stop_token) -> Outcome {
        auto text = body.Read();
        if (!text || *text != "follow") return PlainText(req, http::status::ok, "handled\n");
        return [this, req = RequestHeader(req)](std::stop_token st) {
          gate_.Wait(st);
          return PlainText(req, http::status::ok, "followed\n");
        };
      },
      {.handlerThreads = 1, .handlerWait = 200ms, .followUpThreads = 1, .followUpWait = 500ms});
  auto held = std::async(std::launch::async, [this] {
    return HttpRequest("POST", Port(), "/x", std::string("follow"), false, 20s);
  });
  gate_.WaitForWaiters(1);
  auto quick = HttpRequest("POST", Port(), "/x", std::string("quick"), false, 10s);
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "handled\n");
  auto busy = HttpRequest("POST", Port(), "/x", std::string("follow"), false, 10s);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "503 service unavailable: every handler is busy\n");
  gate_.Release();
  auto r = held.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "followed\n");
}

// Whatever a follow-up throws ends only its own request, with a 500.
TEST_F(ServerFixture, AFollowUpThatThrowsIsAnswered500) {
  Start([](const RequestHeader&, BodyReader&, std::stop_token) -> Outcome {
    return [](std::stop_token) -> Response { throw std::runtime_error("boom"); };
  });
  for (int i = 0; i < 2; ++i) {
    auto r = HttpRequest("POST", Port(), "/x", std::string("{}"), false, 10s);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "internal error\n");
  }
}

TEST_F(ServerFixture, SlowBodiesHoldNoHandlerThread) {
  std::atomic<int> calls{0};
  Start(
      [&](const RequestHeader& req, BodyReader& body, std::stop_token st) {
        ++calls;
        return echo(req, body, st);
      },
      {.bodyTimeout = 3s, .handlerThreads = 1, .handlerWait = 200ms});
  std::vector<int> slow;
  const std::string half = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf.";
  for (int i = 0; i < 4; ++i) {
    slow.push_back(Connect(Port()));
    ::send(slow.back(), half.data(), half.size(), 0);
  }
  // With a handler thread per waiting body, this one would find the only thread taken.
  auto r = HttpRequest("POST", Port(), "/x", std::string("whole"), false, 10s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "whole");
  EXPECT_EQ(calls, 1) << "no handler ran for a body still on its way";
  for (int fd : slow) {
    std::string all = ReadAll(fd, 10s);
    EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << all;
    EXPECT_NE(all.find("error: http: request body read timeout"), std::string::npos) << all;
    ::close(fd);
  }
  EXPECT_EQ(calls, 5);
}

TEST_F(ServerFixture, UnroutedRequestsAreAnsweredWithoutAHandlerThread) {
  std::atomic<int> calls{0};
  Start(
      [&](const RequestHeader& req, BodyReader&, std::stop_token st) {
        ++calls;
        gate_.Wait(st);
        return Response(http::status::ok, req.version());
      },
      {.handlerThreads = 1,
       .handlerWait = 60s,
       .routed = [](const RequestHeader& req) { return req.target() == "/x"; }});
  auto held = std::async(std::launch::async, [this] { return HttpRequest("POST", Port(), "/x"); });
  gate_.WaitForWaiters(1);

  // The only handler thread is taken: a 404 that needed one would wait for a minute.
  for (const char* method : {"GET", "POST"}) {
    auto r = HttpRequest(method, Port(), "/nothing", std::string("{}"), false, 5s);
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(calls, 1);
  gate_.Release();
  EXPECT_EQ(held.get().status, 200);
}

TEST_F(ServerFixture, AnExceptionOnTheIoThreadEndsOnlyItsConnection) {
  Start(echo, {.routed = [](const RequestHeader& req) {
          if (req.target() == "/boom") throw std::runtime_error("boom");
          return true;
        }});
  EXPECT_EQ(HttpRequest("GET", Port(), "/boom", std::nullopt, false, 5s).status, 0);
  EXPECT_EQ(HttpRequest("POST", Port(), "/x", std::string("still here")).body, "still here");
}

// A writable mapping of this process that may hold the program's data.
struct Writable {
  uintptr_t lo, hi;
  std::string line;  // as /proc/self/smaps names it
};

// The sanitizers reserve their shadow and metadata as writable mappings of terabytes, marked to
// be left out of core dumps ("dd"); they hold the runtime's bookkeeping, never a copy of the
// program's data. A page the runtime maps inside one splits it, and the pieces can be of any
// size: they are told by the mark, not by their size. Reading them through /proc would take
// hours. The program itself marks nothing so.
std::vector<Writable> writableMappings() {
  std::ifstream smaps("/proc/self/smaps");
  std::vector<Writable> found;
  std::optional<Writable> current;
  std::string line;
  while (std::getline(smaps, line)) {
    if (line.starts_with("VmFlags:")) {
      if (current && (line + ' ').find(" dd ") == std::string::npos) found.push_back(*current);
      current.reset();
      continue;
    }
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    const size_t dash = range.find('-');
    if (dash == std::string::npos || range.find(':') != std::string::npos) continue;  // a field
    current.reset();
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    current = Writable{std::stoull(range.substr(0, dash), nullptr, 16),
                       std::stoull(range.substr(dash + 1), nullptr, 16), line};
  }
  return found;
}

// Counts the copies of `sought` (`m` bytes, each to be found lowered by one) in [lo, hi) of this
// process, read through `mem` (its /proc/self/mem) into `buf`; `first` gets the first's address.
// Uninstrumented, and so holding no object of its own: the sanitizers would check every byte
// of the scan, and AddressSanitizer would leave the scopes of its objects marked on the stack.
__attribute__((no_sanitize("address", "thread", "undefined"))) int countCopies(
    int mem, uintptr_t lo, uintptr_t hi, unsigned char* buf, size_t bufSize,
    const unsigned char* sought, size_t m, uintptr_t& first) {
  int count = 0;
  // Chunks overlap by the secret's length so that no copy is cut in two.
  for (uintptr_t at = lo; at < hi; at += bufSize - m) {
    const size_t asked = hi - at < bufSize ? hi - at : bufSize;
    const ssize_t got = ::pread(mem, buf, asked, static_cast<off_t>(at));
    if (got <= 0) break;
    for (size_t i = 0; i + m <= static_cast<size_t>(got); ++i) {
      size_t j = 0;
      while (j < m && buf[i + j] + 1 == sought[j]) ++j;
      if (j < m) continue;
      if (count++ == 0) first = at + i;
    }
    if (static_cast<size_t>(got) < asked || at + asked >= hi) break;
  }
  return count;
}

// Where copies of a secret were found: their number, and the mapping of the first.
struct Copies {
  int count = 0;
  std::string firstIn;  // the mapping, and the copy's offset in it
};

// Finds the copies of a secret in this process's writable memory. The secret is given with
// every byte raised by one, so the search itself holds no copy of it. The error says why the
// memory could not be searched.
std::expected<Copies, std::string> copiesInMemory(const std::string& raised) {
  // Far more than the program's own memory here: a scan past it has met a mapping it should
  // not read, and fails at once instead of exhausting the machine.
  const uintptr_t kMaxScan = uintptr_t{4} << 30;
  const std::vector<Writable> regions = writableMappings();
  uintptr_t total = 0;
  for (const Writable& r : regions) total += r.hi - r.lo;
  if (total > kMaxScan) {
    auto largest =
        std::ranges::max_element(regions, {}, [](const Writable& r) { return r.hi - r.lo; });
    return std::unexpected(
        fmt::format("{} MiB to scan, the largest {}", total >> 20, largest->line));
  }
  // The scan's own buffer is mapped after the list is taken, so it is never searched.
  const size_t kChunk = 1 << 20;
  void* buf = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buf == MAP_FAILED) return std::unexpected("no room to scan");
  UniqueFd mem(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
  if (!mem.Valid()) {
    const int err = errno;
    ::munmap(buf, kChunk);
    return std::unexpected(fmt::format("/proc/self/mem: {}", std::strerror(err)));
  }
  Copies found;
  for (const Writable& r : regions) {
    uintptr_t first = 0;
    const int n =
        countCopies(mem.Get(), r.lo, r.hi, static_cast<unsigned char*>(buf), kChunk,
                    reinterpret_cast<const unsigned char*>(raised.data()), raised.size(), first);
    if (n > 0 && found.count == 0) found.firstIn = fmt::format("{} +{:#x}", r.line, first - r.lo);
    found.count += n;
  }
  ::munmap(buf, kChunk);
  return found;
}

// Over TLS too: neither the stream nor OpenSSL keeps what it decrypted.
TEST_P(OverTlsOrNot, TheServerKeepsNoCopyOfTheBody) {
  std::mt19937 rng(std::random_device{}());
  std::string raised;
  for (int i = 0; i < 24; ++i) raised.push_back(static_cast<char>('b' + rng() % 26));
  std::atomic<int> seen{0};
  Start(
      [&](const RequestHeader& req, BodyReader& body, std::stop_token) {
        if (req.target() == "/read") {
          auto text = body.Read();
          if (text && text->size() > 100) ++seen;
          if (text) WipeString(*text);
        }
        return Response(http::status::ok, req.version());
      },
      Options({.early = [](const RequestHeader& req) -> std::optional<Response> {
        if (req.target() != "/early") return std::nullopt;
        return Response(http::status::ok, req.version());
      }}));
  struct Case {
    const char* target;
    bool keepAlive = false;  // the memory is searched while the connection waits for more
  } cases[] = {
      {"/read"},
      {"/unread"},  // a handler that never reads the body the server read for it
      {"/early"},   // answered before the body is read, like a 409
      {"/early", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}", c.target, c.keepAlive ? ", kept alive" : ""));
    // Built in place, in room reserved before, so that no growth leaves a copy behind.
    std::string request;
    request.reserve(1024);
    request += "POST ";
    request += c.target;
    request += " HTTP/1.1\r\nHost: x\r\n";
    if (!c.keepAlive) request += "Connection: close\r\n";
    request += "Content-Length: 160\r\n\r\n";
    const size_t bodyStart = request.size();
    request += R"({"username":"u","password":")";
    for (char r : raised) request.push_back(static_cast<char>(r - 1));
    request += R"("})";
    request.append(160 - (request.size() - bodyStart), ' ');
    std::optional<Client> client(Connect());
    ASSERT_TRUE(client->Send(request));
    WipeString(request);
    EXPECT_EQ(client->ReadUntil({"\r\n\r\n"}).rfind("HTTP/1.1 200", 0), 0u);
    // The server closes once it has answered, unless kept alive.
    if (!c.keepAlive) {
      EXPECT_TRUE(client->Closed());
      client.reset();
    }
    // The connection ends on the I/O thread: its copies may outlive the answer a moment.
    auto copies = copiesInMemory(raised);
    for (int i = 0; i < 50 && copies && copies->count > 0; ++i) {
      std::this_thread::sleep_for(100ms);
      copies = copiesInMemory(raised);
    }
    ASSERT_TRUE(copies) << copies.error();
    EXPECT_EQ(copies->count, 0) << "the first in " << copies->firstIn;
  }
  EXPECT_EQ(seen, 1) << "the handler got the body";
}

// The server writes its answers as WireText: byte for byte what Beast's serializer makes.
TEST(WireTextTest, IsWhatBeastsSerializerWrites) {
  auto answer = [](http::status status, unsigned version, std::string body) {
    Response res(status, version);
    res.set(http::field::content_type, "text/plain");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  };
  struct Case {
    const char* name;
    Response res;
  } cases[] = {
      {"404, HTTP/1.1", NotFound(RequestHeader())},
      {"HTTP/1.0", answer(http::status::conflict, 10, "{\"code\":901}\n")},
      {"no body", answer(http::status::ok, 11, "")},
      {"a body of every byte", answer(http::status::bad_request, 11,
                                      [] {
                                        std::string all;
                                        for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
                                        return all + "\r\n\r\nHTTP/1.1 200 OK\r\n";
                                      }())},
      {"a code without a reason", answer(static_cast<http::status>(599), 11, "x")},
      {"a reason of its own",
       [&] {
         Response res = answer(http::status::ok, 11, "y");
         res.reason("Fine Indeed");
         return res;
       }()},
      {"closing, fields of other names",
       [&] {
         Response res = answer(http::status::service_unavailable, 11, "busy");
         res.keep_alive(false);
         res.set("X-Content-Type-Options", "nosniff");
         res.set(http::field::retry_after, "5");
         res.insert("X-Twice", "1");
         res.insert("X-Twice", "2");
         return res;
       }()},
      {"HEAD: the length without the body",
       [&] {
         Response res = answer(http::status::not_found, 11, "404 page not found\n");
         res.body().clear();
         return res;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream beast;
    beast << c.res;
    EXPECT_EQ(WireText(c.res), beast.str());
  }
}

TEST(HttpServerListenTest, ThePortAcceptsOnceListenReturns) {
  HttpServer srv({.address = "127.0.0.1:0"}, echo);
  ASSERT_FALSE(srv.Listen());
  // Before Serve: the kernel queues the connection already.
  int fd = testing::ConnectTcp(srv.Port());
  ASSERT_GE(fd, 0);
  auto serve = std::async(std::launch::async, [&] { return srv.Serve(); });
  const std::string req = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok";
  ::send(fd, req.data(), req.size(), 0);
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 200", 0), 0u);
  ::close(fd);
  std::stop_source ctx;  // not stopped: waits until the answer's write has ended
  EXPECT_FALSE(srv.Shutdown(ctx.get_token()));
  EXPECT_EQ(serve.get(), ErrServerClosed);
}

TEST(HttpServerListenTest, ABusyPortFailsListenAndServeReturnsTheSameError) {
  HttpServer first({.address = "127.0.0.1:0"}, echo);
  ASSERT_FALSE(first.Listen());
  HttpServer second({.address = fmt::format("127.0.0.1:{}", first.Port())}, echo);
  Error err = second.Listen();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            fmt::format("listen tcp 127.0.0.1:{}: Address already in use", first.Port()));
  EXPECT_EQ(second.Serve(), err);
  EXPECT_EQ(second.ListenAndServe(), err);
}

// Runs a server whose user has no task left to start, sends it one request and exits 0 when
// the answer is 503. Switching to a user of its own needs root.
[[noreturn]] void serveWithoutThreads() {
  HttpServer srv({.address = "127.0.0.1:0", .handlerWait = 200ms}, echo);
  if (srv.Listen()) std::_Exit(10);
  std::thread serve([&] { (void)srv.Serve(); });
  const auto tasks = static_cast<rlim_t>(threadCount());
  constexpr uid_t kNobodyElse = 61'234;  // a user id with no other task on the host
  if (::setresuid(kNobodyElse, kNobodyElse, kNobodyElse) != 0) std::_Exit(11);
  rlimit lim{tasks, tasks};
  if (::setrlimit(RLIMIT_NPROC, &lim) != 0) std::_Exit(12);
  bool limited = false;
  try {
    std::thread probe([] {});
    probe.join();
  } catch (const std::system_error&) {
    limited = true;
  }
  if (!limited) std::_Exit(13);  // the limit does not hold here: nothing to test
  int fd = testing::ConnectTcp(srv.Port());
  const std::string req = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok";
  ::send(fd, req.data(), req.size(), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  std::string answer = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  std::_Exit(answer.rfind("HTTP/1.1 503", 0) == 0 ? 0 : 14);
}

TEST(HandlerPoolLimitTest, NoThreadForAHandlerIsA503NotACrash) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run under a user of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serveWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

TEST(LoadKeyPairTest, MissingAndMismatchedFilesAreErrors) {
  testing::TempDir dir;
  auto [cert, key] = testing::MakeCertificate(dir.Path());
  testing::TempDir other;
  auto [cert2, key2] = testing::MakeCertificate(other.Path());
  EXPECT_TRUE(LoadKeyPair(cert, key));
  auto missing = LoadKeyPair((dir / "none.crt").string(), key);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "open " + (dir / "none.crt").string() + ": No such file or directory");
  EXPECT_FALSE(LoadKeyPair(cert, key2)) << "the key must match the certificate";
  EXPECT_FALSE(LoadKeyPair(key, key)) << "a key is no certificate";
}

// A file without a CA certificate is an error, and leaves the context serving any client.
TEST(RequireClientCertificatesTest, FileMustHoldACertificate) {
  testing::TempDir dir;
  auto [cert, key] = testing::MakeCertificate(dir.Path());
  const std::string empty = (dir / "empty.pem").string();
  testing::WriteFile(empty, "");
  struct Case {
    std::string file;
    std::string error;  // empty: accepted
  } cases[] = {
      {cert, ""},
      {(dir / "none.pem").string(),
       "open " + (dir / "none.pem").string() + ": No such file or directory"},
      {empty, "tls: no CA certificate in " + empty},
      {key, "tls: no CA certificate in " + key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto tls = LoadKeyPair(cert, key);
    ASSERT_TRUE(tls) << tls.error().Text();
    Error err = RequireClientCertificates(**tls, c.file);
    const int mode = ::SSL_CTX_get_verify_mode((*tls)->native_handle());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(mode, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    } else {
      EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
      EXPECT_EQ(mode, SSL_VERIFY_NONE);
    }
  }
}

}  // namespace
}  // namespace plimo::server
