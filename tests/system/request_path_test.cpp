// The request path under hostile clients, against the built daemon: clients that stop reading,
// floods of idle connections at the descriptor limits systemd gives, and headers built to cost
// more than their bytes.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/unique_fd.h"
#include "support/daemon.h"
#include "support/processes.h"
#include "support/raw_http.h"
#include "support/stalled_reader.h"
#include "support/temp_dir.h"

namespace plimo::testing {
namespace {

class RequestPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(cert_, key_) = MakeCertificate(dir_.Path());
    port_ = FreePort();
    client_.reset(::SSL_CTX_new(::TLS_client_method()));
    ::SSL_CTX_set_verify(client_.get(), SSL_VERIFY_NONE, nullptr);
  }

  Daemon::Options Opts(std::vector<std::string> extra = {}) {
    Daemon::Options o;
    o.args = {"-addr", fmt::format("127.0.0.1:{}", port_), "-tls_cert", cert_, "-tls_key", key_,
              "-socket", (dir_ / "status.s").string()};
    if (!tls_) o.args.push_back("-tls_off");
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    return o;
  }

  StalledReader Stall() {
    return StalledReader(port_, tls_ ? client_.get() : nullptr,
                         "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  }

  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { ::SSL_CTX_free(ctx); }
  };
  TempDir dir_;
  std::string cert_, key_;
  int port_ = 0;
  std::unique_ptr<SSL_CTX, CtxFree> client_;
  bool tls_ = false;
};

int socketCount(pid_t pid);

class StalledClients : public RequestPathTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RequestPathTest::SetUp();
    tls_ = GetParam();
  }
};

// Clients that pipeline requests and never read the answers fill every connection the daemon
// allows; a broker still gets its answers at once, and the stalled connections end.
TEST_P(StalledClients, ClientsThatStopReadingDoNotLockTheBrokerOut) {
  constexpr int kBound = 20;
  Daemon d(Opts({"-max_conns", std::to_string(kBound)}));
  ASSERT_TRUE(d.WaitNotify());
  ASSERT_TRUE(WaitForPort(port_));
  std::vector<StalledReader> attackers;
  for (int i = 0; i < kBound; ++i) {
    attackers.push_back(Stall());
    ASSERT_TRUE(attackers.back().Stalled()) << "attacker " << i << " never stalled the server";
  }

  // The broker: an unknown path, then a wrong password, each well within its limit.
  HttpReply probe = HttpRequest("GET", port_, "/x", std::nullopt, tls_, 5s);
  EXPECT_EQ(probe.status, 404) << "no answer while the attackers stall";
  HttpReply auth = HttpRequest("POST", port_, "/auth",
                               std::string(R"({"username":"plimo-nobody","password":"x"})"), tls_,
                               10s);
  EXPECT_EQ(auth.status, 401) << auth.body;

  // Whatever was not closed for room ends at the write limit: the daemon lets go of every
  // attacker's connection (a client that reads nothing may never see the close itself). The
  // monitor holds the listener, the status socket and its end of the channel; the worker the
  // listener and its end.
  auto heldByBoth = [&] {
    const pid_t worker = NetworkWorkerOf(d.Pid());
    return socketCount(d.Pid()) + (worker > 0 ? socketCount(worker) : 0);
  };
  int held = heldByBoth();
  for (int i = 0; i < 300 && held > 5; ++i) {
    std::this_thread::sleep_for(100ms);
    held = heldByBoth();
  }
  EXPECT_LE(held, 5) << "the listeners, the status socket and the channel's ends, and no "
                        "attacker's connection";
}

INSTANTIATE_TEST_SUITE_P(Transports, StalledClients, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

// "Max open files" of /proc/<pid>/limits: the soft limit.
std::string softFileLimit(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      std::string soft;
      fields >> soft;
      return soft;
    }
  }
  return {};
}

// The TCP connections the process holds (its sockets other than the listener and the status
// socket are the connections).
int socketCount(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code rec;
    if (std::filesystem::read_symlink(it->path(), rec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Under systemd's default descriptor limits (soft 1024, hard far higher) the bound is the
// default of 512, not what the hard limit would allow, and the soft limit the session programs
// inherit stays 1024. At the bound, the longest idle connections are closed for new ones.
TEST_F(RequestPathTest, TheDefaultBoundHoldsUnderSystemdsLimits) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 4096) GTEST_SKIP() << "needs a hard descriptor limit well above 1024";
  // The daemon inherits systemd's kind of limits; ours come back whatever the test's end.
  struct Restore {
    rlimit lim;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{lim};
  const rlimit systemd{1024, lim.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &systemd), 0);
  Daemon d(Opts());
  ASSERT_TRUE(d.WaitNotify());
  ASSERT_TRUE(WaitForPort(port_));
  EXPECT_EQ(softFileLimit(d.Pid()), "1024");

  // Kept-alive connections, each answered once: idle for the 75 s idle limit, not cut by the
  // 10 s header limit however slow the run.
  constexpr int kConnections = 600;
  constexpr int kBound = 512;
  const std::string get = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<UniqueFd> idle;
  for (int i = 0; i < kConnections; ++i) {
    idle.emplace_back(ConnectTcp(port_));
    ASSERT_TRUE(idle.back().Valid()) << i;
    ASSERT_EQ(::send(idle.back().Get(), get.data(), get.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(get.size()));
    timeval tv{10, 0};
    ::setsockopt(idle.back().Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buf[512];
    while (answer.find("404 page not found\n") == std::string::npos) {
      const ssize_t n = ::recv(idle.back().Get(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "connection " << i << " got no answer";
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  // The first ones are the first to go, and exactly as many as make room.
  int closed = 0;
  for (int i = 0; i < kConnections; ++i) {
    pollfd pfd{idle[i].Get(), POLLRDHUP, 0};
    const int timeout = i < kConnections - kBound ? 10'000 : 0;
    if (::poll(&pfd, 1, timeout) == 1) ++closed;
  }
  EXPECT_EQ(closed, kConnections - kBound);
  EXPECT_EQ(HttpRequest("GET", port_, "/x", std::nullopt, false, 5s).status, 404);
  EXPECT_LE(socketCount(d.Pid()), kBound + 3) << "the listener, the status socket, the bound";
}

// A header is bounded in fields and in bytes: what a broker or a proxy sends passes, a header
// of many tiny fields or of more than 16 KiB is answered 431 at once.
TEST_F(RequestPathTest, HeadersOfManyFieldsOrManyBytesAre431) {
  Daemon d(Opts());
  ASSERT_TRUE(d.WaitNotify());
  ASSERT_TRUE(WaitForPort(port_));
  auto get = [](int fields, size_t valueBytes) {
    std::string head = "GET /x HTTP/1.1\r\nHost: x\r\n";
    for (int i = 2; i < fields; ++i) {
      head += fmt::format("X-Forwarded-{}: {}\r\n", i, std::string(valueBytes, 'v'));
    }
    return head + "Connection: close\r\n\r\n";
  };
  std::string tiny = "POST /auth HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n";
  while (tiny.size() < 65000) tiny += "a:\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"a proxy's 100 fields", get(100, 100), 404},
      {"101 fields", get(101, 1), 431},
      {"64 KiB of tiny fields", tiny + "\r\n", 431},
      {"just under 16 KiB", get(10, 1950), 404},
      {"just over 16 KiB", get(10, 2100), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer answer = RawExchange(port_, c.request, 5s);
    EXPECT_EQ(answer.status, c.status) << answer.bytes;
  }
}

}  // namespace
}  // namespace plimo::testing
