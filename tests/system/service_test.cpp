// The built daemon as a process: readiness, exit statuses, routes, TLS, signals.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "runtime/process.h"
#include "support/daemon.h"
#include "support/open_fds.h"
#include "support/pam_account.h"
#include "support/processes.h"
#include "support/raw_http.h"
#include "support/status_socket.h"
#include "support/temp_dir.h"

namespace plimo::testing {
namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(cert_, key_) = MakeCertificate(dir_.Path());
    port_ = FreePort();
  }

  // Options for a daemon on the test's port with the test's key pair.
  Daemon::Options Opts(bool tlsOff = true, std::vector<std::string> extra = {}) {
    Daemon::Options o;
    o.args = {"-addr",
              fmt::format("127.0.0.1:{}", port_),
              "-tls_cert=" + cert_,
              "--tls_key",
              key_,
              "-socket",
              (dir_ / "status.s").string(),
              "-debug"};
    if (tlsOff) o.args.push_back("-tls_off");
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    return o;
  }

  static bool HasMessage(const std::vector<nlohmann::json>& records, const std::string& msg) {
    for (const auto& r : records) {
      if (r.value("message", "") == msg) return true;
    }
    return false;
  }

  TempDir dir_;
  std::string cert_, key_;
  int port_ = 0;
};

int taskCount(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// The daemon's task count once it has stayed the same for half a second: some of its threads
// start only after it has reported ready.
int steadyTaskCount(pid_t pid) {
  int count = taskCount(pid);
  for (int still = 0, i = 0; still < 10 && i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    const int now = taskCount(pid);
    still = now == count ? still + 1 : 0;
    count = now;
  }
  return count;
}

// What a raw client gets for `bytes`: everything the server sends until it closes, and whether
// waiting for that close ran into `limit` first.
RawAnswer sendRaw(int port, const std::string& bytes, std::chrono::seconds limit = 5s) {
  RawAnswer r = RawExchange(port, bytes, limit, RawRead::UntilClose);
  EXPECT_TRUE(r.connected);
  if (r.connected) {
    EXPECT_TRUE(r.sent);
  }
  return r;
}

TEST_F(ServiceTest, SendsExactlyReadyAndServes) {
  Daemon d(Opts());
  auto msg = d.WaitNotify();
  ASSERT_TRUE(msg) << d.Stderr();
  // One try, at once: the port is bound before readiness is reported.
  int fd = ConnectTcp(port_);
  EXPECT_GE(fd, 0) << "the port accepts the moment READY=1 arrives";
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(*msg, "READY=1");
  ASSERT_TRUE(WaitForPort(port_));
  EXPECT_FALSE(d.WaitNotify(300ms)) << "only one notification is ever sent";
}

TEST_F(ServiceTest, AbstractNotifySocket) {
  NotifyReceiver receiver(dir_.Path(), /*abstract=*/true);
  Daemon::Options o = Opts();
  o.notify = false;
  o.env.emplace_back("NOTIFY_SOCKET", receiver.Address());
  Daemon d(o);
  auto msg = receiver.Receive(10s);
  ASSERT_TRUE(msg) << d.Stderr();
  EXPECT_EQ(*msg, "READY=1");
}

TEST_F(ServiceTest, WithoutNotifySocketExitsOneWithFatalRecord) {
  Daemon::Options o = Opts();
  o.notify = false;
  Daemon d(o);
  ASSERT_EQ(d.WaitExit(), 1);
  auto records = d.Records(/*fromStderr=*/true);
  ASSERT_FALSE(records.empty()) << d.Stderr();
  const auto& last = records.back();
  EXPECT_EQ(last["Level"], "fatal");
  EXPECT_EQ(last["message"], "failed to notify systemd");
  EXPECT_EQ(last["error"], "NOTIFY_SOCKET environment variable not set");
  EXPECT_FALSE(last.contains("caller"));
}

TEST_F(ServiceTest, UnreachableNotifySocketExitsOne) {
  Daemon::Options o = Opts();
  o.notify = false;
  o.env.emplace_back("NOTIFY_SOCKET", (dir_ / "nobody-listens").string());
  Daemon d(o);
  ASSERT_EQ(d.WaitExit(), 1);
  auto records = d.Records(true);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["error"].get<std::string>().rfind("failed to dial unix socket: ", 0),
            0u);
}

TEST_F(ServiceTest, KeyPairProblemsExitTwoInBothModes) {
  struct Case {
    const char* name;
    bool tlsOff;
    std::string cert, key;
  } cases[] = {
      {"missing files, tls", false, (dir_ / "none.crt").string(), (dir_ / "none.key").string()},
      {"missing files, tls_off", true, (dir_ / "none.crt").string(), (dir_ / "none.key").string()},
      {"key given as certificate", true, key_, key_},
  };
  for (const auto& c : cases) {
    Daemon::Options o = Opts(c.tlsOff);
    o.args.push_back("-tls_cert=" + c.cert);
    o.args.push_back("-tls_key=" + c.key);
    Daemon d(o);
    EXPECT_EQ(d.WaitExit(), 2) << c.name;
    EXPECT_FALSE(d.Stderr().empty()) << c.name;
  }
}

TEST_F(ServiceTest, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-nosuch"}, 2}, {{"-debug=maybe"}, 2}, {{"-addr"}, 2},
      {{"-h"}, 0},      {{"-help"}, 0},        {{"-tls_off", "-tls_client_ca=/ca.pem"}, 2},
  };
  for (const auto& c : cases) {
    Daemon d({.args = c.args});
    EXPECT_EQ(d.WaitExit(), c.status) << c.args[0];
    EXPECT_NE(d.Stderr().find("-addr"), std::string::npos) << "usage names the options";
  }
}

TEST_F(ServiceTest, RoutesAnswer404ExactlyForAnythingButTheTwoPosts) {
  Daemon d(Opts());
  ASSERT_TRUE(d.WaitNotify());
  ASSERT_TRUE(WaitForPort(port_));
  struct Case {
    std::string method, target;
  } cases[] = {{"GET", "/auth"}, {"POST", "/auth/"},  {"PUT", "/app"},
               {"POST", "/"},    {"GET", "/nothing"}, {"DELETE", "/auth"}};
  for (const auto& c : cases) {
    HttpReply r = HttpRequest(c.method, port_, c.target, std::string("{}"));
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

// `json` followed by blanks up to `size` bytes.
std::string padded(std::string json, size_t size) {
  json.resize(size, ' ');
  return json;
}

TEST_F(ServiceTest, BadBodiesGetTheExact400Answer) {
  Daemon d(Opts());
  ASSERT_TRUE(d.WaitNotify());
  ASSERT_TRUE(WaitForPort(port_));
  struct Case {
    std::string target, body, answer;
  } cases[] = {
      {"/auth", "", R"({"code":901,"message":"failed to deserealize the request body: EOF"})"},
      {"/app", R"({"username":"u"})",
       R"({"code":901,"message":"failed to deserealize the request body: invalid username or password"})"},
      {"/auth", R"({"username":"u","password":"p","hardware_accelerated":2})",
       R"({"code":901,"message":"failed to deserealize the request body: hardware_accelerated: int value must be 0 or 1, got 2"})"},
      {"/auth?x=1", std::string(2 << 20, ' '),
       R"({"code":901,"message":"failed to deserealize the request body: http: request body too large"})"},
      // The cap is exactly 1 MiB: that much is read and decoded, one byte more is not.
      {"/app", padded(R"({"username":"u"})", 1 << 20),
       R"({"code":901,"message":"failed to deserealize the request body: invalid username or password"})"},
      {"/app", padded(R"({"username":"u"})", (1 << 20) + 1),
       R"({"code":901,"message":"failed to deserealize the request body: http: request body too large"})"},
  };
  for (const auto& c : cases) {
    HttpReply r = HttpRequest("POST", port_, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 60);
    EXPECT_EQ(r.body, c.answer + "\n");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
}

TEST_F(ServiceTest, TlsServesHttpsAndRefusesPlainHttp) {
  Daemon d(Opts(/*tlsOff=*/false));
  ASSERT_TRUE(d.WaitNotify());
  ASSERT_TRUE(WaitForPort(port_));
  EXPECT_EQ(HttpRequest("GET", port_, "/x", std::nullopt, /*tls=*/true).status, 404);
  HttpReply plain = HttpRequest("POST", port_, "/auth", std::string("{}"), /*tls=*/false, 5s);
  EXPECT_NE(plain.status, 400);
  EXPECT_NE(plain.status, 200);
  // Byte for byte: the plain request fails the handshake, and the connection ends with at most
  // a TLS alert record, never an HTTP answer.
  const RawAnswer raw =
      sendRaw(port_, "POST /auth HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  const std::string& reply = raw.bytes;
  const bool timedOut = raw.timedOut;
  EXPECT_FALSE(timedOut) << "the server ends the connection";
  EXPECT_EQ(reply.find("HTTP/"), std::string::npos) << reply;
  if (!reply.empty()) {
    EXPECT_EQ(reply[0], '\x15') << "only a TLS alert";
  }
  EXPECT_FALSE(HasMessage(d.Records(), "session start request received"))
      << "no handler runs for plain HTTP on the TLS port";
  EXPECT_TRUE(HasMessage(d.Records(), "run https server"));
}

TEST_F(ServiceTest, TlsOffServesPlainHttp) {
  Daemon d(Opts(/*tlsOff=*/true));
  ASSERT_TRUE(d.WaitNotify());
  ASSERT_TRUE(WaitForPort(port_));
  EXPECT_EQ(HttpRequest("GET", port_, "/x").status, 404);
  auto records = d.Records();
  EXPECT_TRUE(HasMessage(records, "setup server withou tls"));
  EXPECT_TRUE(HasMessage(records, "run http server"));
}

// A key pair in `dir` (name.crt, name.key) for the subject CN=`cn`: a client's, issued by the
// CA `issuer` ({cert, key}), or a self-signed CA's when there is none.
std::pair<std::string, std::string> issue(
    const std::filesystem::path& dir, const std::string& name, const std::string& cn,
    const std::optional<std::pair<std::string, std::string>>& issuer = std::nullopt) {
  std::string cert = (dir / (name + ".crt")).string(), key = (dir / (name + ".key")).string();
  std::vector<std::string> argv = {
      "openssl", "req",      "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
      "-nodes",  "-keyout",  key,     "-out",    cert, "-days",    "2",
      "-subj",   "/CN=" + cn};
  if (issuer) {
    argv.insert(argv.end(),
                {"-CA", issuer->first, "-CAkey", issuer->second, "-addext",
                 "basicConstraints=critical,CA:FALSE", "-addext", "extendedKeyUsage=clientAuth"});
  }
  auto r = RunCommand({.argv = argv});
  EXPECT_TRUE(r) << name << ": " << r.error().Text();
  return {cert, key};
}

// What a client with the pair `client` (none when empty) gets for POST /auth over TLS
// `version` exactly: curl's output (the answer's head and body) and its error.
CommandResult postAuth(int port, const std::string& version,
                       const std::optional<std::pair<std::string, std::string>>& client) {
  std::vector<std::string> argv = {
      "curl",      "-sS",   "-i",     "-k", "--max-time", "10", "--tlsv" + version,
      "--tls-max", version, "--data", "{}"};
  if (client) argv.insert(argv.end(), {"--cert", client->first, "--key", client->second});
  argv.push_back(fmt::format("https://127.0.0.1:{}/auth", port));
  CommandResult out;
  (void)RunCommandWithOutput({.argv = argv}, out);
  return out;
}

// As an outsider would try it, against the daemon: no certificate, or one from a CA of its own
// that bears the brokers' CA's name, over TLS 1.2 (refused in the handshake) and 1.3 (where the
// client sends its request before it learns of the refusal). Neither gets an HTTP answer;
// a broker with a certificate from the brokers' CA does, before and after them.
TEST_F(ServiceTest, ClientCaAnswersOnlyClientsWithItsCertificates) {
  const auto brokersCa = issue(dir_.Path(), "brokers-ca", "plimo brokers");
  const auto otherCa = issue(dir_.Path(), "other-ca", "plimo brokers");
  const auto broker = issue(dir_.Path(), "broker", "broker", brokersCa);
  const auto impostor = issue(dir_.Path(), "impostor", "broker", otherCa);
  Daemon d(Opts(/*tlsOff=*/false, {"-tls_client_ca", brokersCa.first}));
  ASSERT_TRUE(d.WaitNotify()) << d.Stderr();
  ASSERT_TRUE(WaitForPort(port_));

  struct Case {
    const char* client;
    std::optional<std::pair<std::string, std::string>> pair;
    const char* version;
    bool answered;
  } cases[] = {
      {"broker", broker, "1.3", true},
      {"no certificate", std::nullopt, "1.2", false},
      {"no certificate", std::nullopt, "1.3", false},
      {"another CA", impostor, "1.2", false},
      {"another CA", impostor, "1.3", false},
      {"broker", broker, "1.2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, TLS {}", c.client, c.version));
    const CommandResult got = postAuth(port_, c.version, c.pair);
    if (c.answered) {
      EXPECT_TRUE(got.out.starts_with("HTTP/1.1 400 ")) << got.out << got.err;
    } else {
      EXPECT_EQ(got.out, "");
      // Refused by TLS, not timed out or unreachable: curl's 35 (handshake) or 56 (receive)
      // with the server's alert. Under TLS 1.3 the request may already wait unread at the
      // server when it refuses; closing then resets the connection, which can overtake the
      // alert (curl 55 or 56, reset or no longer connected).
      const std::string refused = R"(^curl: \((35|56)\) .*alert)";
      const std::string reset = R"(|^curl: \((55|56)\) .*(reset|not connected))";
      const bool tls13 = std::string_view(c.version) == "1.3";
      EXPECT_THAT(got.err, ::testing::ContainsRegex(tls13 ? refused + reset : refused)) << got.err;
    }
  }
}

// A broker that reconnects offers to resume its TLS session: a server that asks for
// certificates takes the offer or makes a new session, and never ends the handshake over it.
TEST_F(ServiceTest, ClientCaLetsABrokerResumeItsSession) {
  const auto brokersCa = issue(dir_.Path(), "brokers-ca", "plimo brokers");
  const auto broker = issue(dir_.Path(), "broker", "broker", brokersCa);
  Daemon d(Opts(/*tlsOff=*/false, {"-tls_client_ca", brokersCa.first}));
  ASSERT_TRUE(d.WaitNotify()) << d.Stderr();
  ASSERT_TRUE(WaitForPort(port_));
  for (const char* version : {"1.2", "1.3"}) {
    SCOPED_TRACE(version);
    const std::string url = fmt::format("https://127.0.0.1:{}/x", port_);
    std::vector<std::string> argv = {"curl"};
    for (int i = 0; i < 2; ++i) {
      if (i > 0) argv.emplace_back("--next");
      argv.insert(argv.end(), {"-sSk", "--max-time", "10", "--tlsv" + std::string(version),
                               "--tls-max", version, "--cert", broker.first, "--key", broker.second,
                               "-H", "Connection: close", "-o", "/dev/null", "-w",
                               "%{http_code} %{num_connects}\n", url});
    }
    CommandResult got;
    Error err = RunCommandWithOutput({.argv = argv}, got);
    EXPECT_FALSE(err) << err.Text() << ": " << got.err;
    // Two connections, each answered.
    EXPECT_EQ(got.out, "404 1\n404 1\n");
  }
}

TEST_F(ServiceTest, ClientCaFileProblemsExitTwo) {
  const std::string empty = (dir_ / "empty.pem").string();
  WriteFile(empty, "");
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  } cases[] = {
      {"missing", (dir_ / "none.pem").string(),
       "open " + (dir_ / "none.pem").string() + ": No such file or directory\n"},
      {"empty", empty, "tls: no CA certificate in " + empty},
      {"a key, no certificate", key_, "tls: no CA certificate in " + key_},
  };
  for (const auto& c : cases) {
    Daemon d(Opts(/*tlsOff=*/false, {"-tls_client_ca", c.file}));
    EXPECT_EQ(d.WaitExit(), 2) << c.name;
    EXPECT_THAT(d.Stderr(), ::testing::HasSubstr(c.error)) << c.name;
  }
}

TEST_F(ServiceTest, EnvironmentAddressWinsOverOption) {
  int envPort = FreePort();
  Daemon::Options o = Opts();
  o.env.emplace_back("PLIMO_LAUNCHER_ADDR", fmt::format("127.0.0.1:{}", envPort));
  Daemon d(o);
  ASSERT_TRUE(d.WaitNotify());
  ASSERT_TRUE(WaitForPort(envPort));
  EXPECT_EQ(HttpRequest("GET", envPort, "/").status, 404);
  EXPECT_EQ(HttpRequest("GET", port_, "/", std::nullopt, false, 2s).status, 0);
}

TEST_F(ServiceTest, WatchedSignalsShutDownWithTheirRecords) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {
      {SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGQUIT, "quit"}, {SIGHUP, "hangup"}};
  for (const auto& c : cases) {
    port_ = FreePort();
    Daemon d(Opts());
    ASSERT_TRUE(d.WaitNotify());
    ASSERT_TRUE(WaitForPort(port_));
    d.Signal(c.sig);
    ASSERT_EQ(d.WaitExit(), 0) << c.name << d.Stderr();

    std::vector<std::string> messages;
    for (const auto& r : d.Records()) {
      if (r.contains("message")) messages.push_back(r["message"]);
      if (r.value("message", "") == "signal received") {
        EXPECT_EQ(r["signal"], c.name);
      }
      if (r.value("message", "") == "Server stoped") {
        // Whichever task ended first: the server, closed, or the listener, whose stop always
        // ends with an error of its own.
        std::string listenerError;
        for (const auto& l : d.Records()) {
          if (l.value("message", "") == "run listener error") listenerError = l["error"];
        }
        EXPECT_THAT(r["stoping reason"].get<std::string>(),
                    ::testing::AnyOf("http: Server closed", listenerError));
        EXPECT_EQ(r["Level"], "error");
      }
    }
    // The signal watcher and the tasks run apart, so only each one's own order is fixed.
    for (const std::vector<std::string>& expected : std::vector<std::vector<std::string>>{
             {"signal received", "ctx cancel"},
             {"gracefully shuts down the server", "gracefully shuts down the server: succsesfuly",
              "Server stoped", "kavra agent shutdown"}}) {
      auto it = messages.begin();
      for (const auto& e : expected) {
        it = std::find(it, messages.end(), e);
        EXPECT_NE(it, messages.end()) << c.name << ": missing or out of order: " << e;
      }
    }
    EXPECT_TRUE(HasMessage(d.Records(), "run listener error"));
    EXPECT_TRUE(HasMessage(d.Records(), "listenAndServe error"));
  }
}

TEST_F(ServiceTest, SecondSignalDuringShutdownChangesNothing) {
  Daemon d(Opts());
  ASSERT_TRUE(d.WaitNotify());
  d.Signal(SIGTERM);
  d.Signal(SIGTERM);
  d.Signal(SIGHUP);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(ServiceTest, BusyPortEndsTheRunWithStatusZero) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Daemon d(Opts());
  EXPECT_EQ(d.WaitExit(), 0);
  ::close(fd);
  EXPECT_FALSE(d.WaitNotify(500ms)) << "no readiness for a server that could not listen";
  bool logged = false;
  for (const auto& r : d.Records()) {
    if (r.value("message", "") == "listenAndServe error") {
      logged = r["error"].get<std::string>().find("in use") != std::string::npos;
    }
  }
  EXPECT_TRUE(logged) << d.Stdout();
}

TEST_F(ServiceTest, ThousandIdleConnectionsDoNotBlockAnotherClient) {
  const rlimit lim = RaiseOpenFileLimit();
  ASSERT_GE(lim.rlim_cur, 1100u) << "the test needs 1100 descriptors";

  Daemon d(Opts());
  ASSERT_TRUE(d.WaitNotify());
  ASSERT_TRUE(WaitForPort(port_));
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = ConnectTcp(port_);
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) {
      const char partial[] = "POST /auth HTTP/1.1\r\nHost: x\r\n";  // a slow header
      ASSERT_GT(::send(fd, partial, sizeof partial - 1, 0), 0);
    }
    idle.push_back(fd);
  }
  HttpReply r = HttpRequest("GET", port_, "/auth", std::nullopt, false, 5s);
  EXPECT_EQ(r.status, 404);
  for (int fd : idle) ::close(fd);
}

TEST_F(ServiceTest, SlowHeaderIsCutAfterTenSeconds) {
  Daemon d(Opts());
  ASSERT_TRUE(d.WaitNotify());
  ASSERT_TRUE(WaitForPort(port_));
  int fd = ConnectTcp(port_);
  ASSERT_GE(fd, 0);
  const auto connected = std::chrono::steady_clock::now();
  // A byte every 400 ms: each read is quick, only the whole header is late.
  const std::string header = "GET /auth HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
  pollfd pfd{fd, POLLIN, 0};
  size_t sent = 0;
  while (sent < header.size() && ::poll(&pfd, 1, 400) == 0) {
    ASSERT_EQ(::send(fd, &header[sent++], 1, MSG_NOSIGNAL), 1);
  }
  ASSERT_LT(sent, header.size()) << "never cut";
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  // The server closes without an answer: end of stream, not a timeout of ours.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  const auto cut = std::chrono::steady_clock::now() - connected;
  EXPECT_GE(cut, 9500ms);
  EXPECT_LE(cut, 11500ms);
  ::close(fd);
}

// Needs root for the launcher's PAM service file; without it PAM falls back to the host's
// default service, which refuses a wrong password all the same.
TEST_F(ServiceTest, ThousandSlowBodiesHoldNoThreadAndAllGetTheirTimeout) {
  const rlimit lim = RaiseOpenFileLimit();
  ASSERT_GE(lim.rlim_cur, 1100u) << "the test needs 1100 descriptors";
  constexpr int kPool = 16;  // the daemon's handler threads
  PamServiceFile pam;
  if (::geteuid() == 0) {
    ASSERT_FALSE(pam.Ensure());
  }

  // Above the default bound: here every slow body is a request in progress, which no
  // connection bound may cut.
  Daemon d(Opts(true, {"-max_conns", "1100"}));
  ASSERT_TRUE(d.WaitNotify());
  ASSERT_TRUE(WaitForPort(port_));
  const int idleTasks = steadyTaskCount(d.Pid());

  // Each announces 64 bytes and sends 32.
  const std::string half =
      "POST /auth HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n" + std::string(32, ' ');
  struct Slow {
    int fd;
    std::chrono::steady_clock::time_point sent;
    std::string reply;
    std::optional<std::chrono::steady_clock::duration> closed;  // after `sent`
  };
  std::vector<Slow> slow;
  for (int i = 0; i < 1000; ++i) {
    int fd = ConnectTcp(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));
    slow.push_back({fd, std::chrono::steady_clock::now(), {}, {}});
  }

  // A request that needs no handler is answered at once, whatever the pool does.
  HttpReply r = HttpRequest("GET", port_, "/auth", std::nullopt, false, 5s);
  EXPECT_EQ(r.status, 404);
  // No slow body holds a handler thread: a whole request is served during the flood.
  HttpReply auth = HttpRequest(
      "POST", port_, "/auth",
      std::string(R"({"username":"plimo-no-such-user","password":"not-the-password"})"), false,
      5s);
  EXPECT_EQ(auth.status, 401) << auth.body;
  EXPECT_THAT(auth.body, ::testing::StartsWith("wrong credentials"));

  // Collect every answer; the connection closes after each.
  int maxTasks = taskCount(d.Pid());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  size_t open = slow.size();
  std::vector<pollfd> pfds;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    pfds.clear();
    std::vector<Slow*> owners;
    for (Slow& s : slow) {
      if (s.closed) continue;
      pfds.push_back({s.fd, POLLIN, 0});
      owners.push_back(&s);
    }
    ::poll(pfds.data(), pfds.size(), 100);
    maxTasks = std::max(maxTasks, taskCount(d.Pid()));
    for (size_t i = 0; i < pfds.size(); ++i) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[1024];
      ssize_t n = ::recv(pfds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        owners[i]->reply.append(buf, static_cast<size_t>(n));
        continue;
      }
      owners[i]->closed = std::chrono::steady_clock::now() - owners[i]->sent;
      --open;
    }
  }
  for (const Slow& s : slow) ::close(s.fd);
  EXPECT_EQ(open, 0u) << "every connection got its answer and was closed";
  EXPECT_LE(maxTasks, idleTasks + kPool + 2) << "threads of the daemon stay bounded";

  // Every body runs out of time on its own, and every request then gets its handler's 400.
  const std::string timeoutAnswer =
      R"({"code":901,"message":"failed to deserealize the request body: http: request body read timeout"})"
      "\n";
  std::map<int, int> statuses;
  for (const Slow& s : slow) {
    int status = s.reply.size() > 12 ? std::stoi(s.reply.substr(9, 3)) : 0;
    ++statuses[status];
    if (status != 400) continue;
    EXPECT_EQ(s.reply.substr(s.reply.find("\r\n\r\n") + 4), timeoutAnswer);
    ASSERT_TRUE(s.closed);
    EXPECT_GE(*s.closed, 9500ms);
    EXPECT_LE(*s.closed, 12500ms);  // a thousand answers and closes, on a loaded machine
  }
  EXPECT_EQ(statuses[400], 1000) << "503: " << statuses[503] << ", none: " << statuses[0];
}

TEST_F(ServiceTest, ConnectedUserGets409WithoutReadingTheBody) {
  Daemon d(Opts());
  ASSERT_TRUE(d.WaitNotify());
  ASSERT_TRUE(WaitForPort(port_));
  const std::string statusPath = (dir_ / "status.s").string();
  UniqueFd conn;
  for (int i = 0; i < 100 && !conn.Valid(); ++i) {
    conn = ConnectUnix(statusPath);
    if (!conn.Valid()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(conn.Valid());
  ASSERT_TRUE(WriteAll(conn, "USER_CONNECTED"));
  std::this_thread::sleep_for(1500ms);  // the listener reads 1 s after accepting

  // The body is garbage: were it read, the answer would be 400.
  const std::string conflict =
      R"({"code":901,"message":"one session is already running, connection is not possible"})"
      "\n";
  for (const char* target : {"/auth", "/app"}) {
    HttpReply r = HttpRequest("POST", port_, target, std::string("not json"));
    EXPECT_EQ(r.status, 409) << target;
    EXPECT_EQ(r.body, conflict);
  }
  // A body announced and never sent: the answer comes without waiting for it, and without a
  // 100 Continue that would ask for it.
  for (const char* target : {"/auth", "/app"}) {
    const std::string reply =
        sendRaw(port_, fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                   "Content-Length: 64\r\n\r\n",
                                   target))
            .bytes;
    EXPECT_EQ(reply.rfind("HTTP/1.1 409", 0), 0u) << target << ": " << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + conflict)) << target << ": " << reply;
  }
  // The I/O thread writes its records at the end of its pass, which may be just after the
  // answer has gone out.
  const auto refusals = [&] {
    int n = 0;
    for (const auto& r : d.Records()) {
      n += r.value("message", "") == "attempting to create another session";
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return refusals() == 4; }, 5s)) << refusals();
  int connStatusRecords = 0, pamRecords = 0;
  for (const auto& r : d.Records()) {
    if (r.contains("conn status")) {
      EXPECT_EQ(r["conn status"], "USER_CONNECTED");
      ++connStatusRecords;
    }
    if (r.value("message", "") == "error during PAM authentication") ++pamRecords;
  }
  EXPECT_EQ(connStatusRecords, 2) << "only /auth writes the conn status record";
  EXPECT_EQ(pamRecords, 0);
}

}  // namespace
}  // namespace plimo::testing
