#include "server/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/daemon.h"

namespace plimo::server {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;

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
      server_->Shutdown(done.get_token());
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

  std::unique_ptr<HttpServer> server_;
  std::future<Error> serve_;
};

Response Echo(const RequestHeader& req, BodyReader& body, std::stop_token) {
  auto text = body.Read();
  Response res(http::status::ok, req.version());
  res.body() = text ? *text : "error: " + text.error().Text();
  return res;
}

TEST_F(ServerFixture, HandlerReadsTheBodyAndAnswers) {
  Start(Echo);
  auto r = HttpRequest("POST", Port(), "/x", std::string("hello"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_FALSE(r.Header("Date").empty());
}

TEST_F(ServerFixture, BodyOverTheLimitIsAnErrorForTheHandler) {
  Start(Echo, {.body_limit = 16});
  auto r = HttpRequest("POST", Port(), "/x", std::string(17, 'a'));
  EXPECT_EQ(r.body, "error: http: request body too large");
  EXPECT_EQ(HttpRequest("POST", Port(), "/x", std::string(16, 'a')).body, std::string(16, 'a'));
}

TEST_F(ServerFixture, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start(Echo);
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
    return Echo(req, body, st);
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
  Start(Echo);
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

TEST_F(ServerFixture, HandlerThatNeverReadsTheBodyClosesTheConnectionAfterAnswering) {
  Start([](const RequestHeader& req, BodyReader&, std::stop_token) { return NotFound(req); });
  int fd = Connect(Port());
  const std::string req =
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";  // body never sent
  ::send(fd, req.data(), req.size(), 0);
  std::string all;
  char buf[512];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  EXPECT_NE(all.find("404 page not found\n"), std::string::npos);
  EXPECT_EQ(n, 0) << "closed, not kept for a body that would be read as the next request";
  ::close(fd);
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

}  // namespace
}  // namespace plimo::server
