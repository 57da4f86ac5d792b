// The split between the root monitor and the network worker, looked at from outside as an
// attacker on the host would: which process holds a client's connection and what that process
// may still do, and what a worker's crash changes for a connected user.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/unique_fd.h"
#include "support/daemon.h"
#include "support/fake_http_server.h"
#include "support/processes.h"
#include "support/raw_http.h"
#include "support/session_suite.h"
#include "support/status_socket.h"
#include "support/temp_dir.h"

namespace plimo::testing {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's crash report needs calls the worker's filter forbids: the first ends it.
constexpr const char* kCrashEnd = "signal: Bad system call";
#else
constexpr const char* kCrashEnd = "signal: Segmentation fault";
#endif

// The ends the tests put the worker to, and the text of the record of each.
struct WorkerKill {
  int signal;
  std::string end;
};
const WorkerKill kWorkerKills[] = {{SIGSEGV, kCrashEnd}, {SIGKILL, "signal: Killed"}};

// Ends the daemon's worker as `kill` says and waits for the next one.
::testing::AssertionResult killWorker(pid_t daemon, const WorkerKill& kill) {
  const pid_t worker = NetworkWorkerOf(daemon);
  if (worker <= 0) return ::testing::AssertionFailure() << "no worker";
  if (::kill(worker, kill.signal) != 0) return ::testing::AssertionFailure() << "kill failed";
  if (!Eventually([&] {
        const pid_t next = NetworkWorkerOf(daemon);
        return next > 0 && next != worker;
      })) {
    return ::testing::AssertionFailure() << "no new worker after " << kill.end;
  }
  return ::testing::AssertionSuccess();
}

class PrivsepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the worker's account, its sandbox)";
    std::tie(cert_, key_) = MakeCertificate(dir_.Path());
    port_ = FreePort();
  }

  Daemon::Options Opts() {
    Daemon::Options o;
    o.args = {"-addr",     fmt::format("127.0.0.1:{}", port_),
              "-tls_cert", cert_,
              "-tls_key",  key_,
              "-socket",   SocketPath(),
              "-tls_off"};
    return o;
  }
  std::string SocketPath() const { return (dir_ / "status.s").string(); }

  // A connection to the daemon's port that has sent half a header, so that it stays open.
  UniqueFd holdConnection(uint16_t& localPort) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string half = "GET /x HTTP/1.1\r\nHost:";
    EXPECT_EQ(::send(fd.Get(), half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    EXPECT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    localPort = ntohs(local.sin_port);
    return fd;
  }

  TempDir dir_;
  std::string cert_, key_;
  int port_ = 0;
};

// The inode of the daemon's side of the TCP connection whose peer is 127.0.0.1:`clientPort`,
// from /proc/net/tcp; 0 while there is none.
unsigned long serverInode(int serverPort, uint16_t clientPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  const std::string local = fmt::format("0100007F:{:04X}", serverPort);
  const std::string remote = fmt::format("0100007F:{:04X}", clientPort);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, loc, rem, state, queues, timer, retrans, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> loc >> rem >> state >> queues >> timer >> retrans >> uid >> timeout >> inode;
    if (loc == local && rem == remote && state == "01") return inode;  // ESTABLISHED
  }
  return 0;
}

// Whether `pid` holds the socket `inode` among its descriptors.
bool holdsSocket(pid_t pid, unsigned long inode) {
  const std::string want = fmt::format("socket:[{}]", inode);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code rec;
    if (std::filesystem::read_symlink(it->path(), rec).string() == want) return true;
  }
  return false;
}

// Every process of the lane that holds the socket `inode`.
std::vector<pid_t> holdersOf(unsigned long inode) {
  std::vector<pid_t> holders;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (holdsSocket(std::stoi(name), inode)) holders.push_back(std::stoi(name));
  }
  return holders;
}

// The process that holds an accepted client connection is the worker, in its sandbox; the
// root monitor holds none.
TEST_F(PrivsepTest, TheProcessHoldingAClientConnectionHasNoPrivilege) {
  Daemon d(Opts());
  ASSERT_TRUE(d.WaitNotify());
  ASSERT_TRUE(WaitForPort(port_));
  uint16_t clientPort = 0;
  UniqueFd conn = holdConnection(clientPort);
  unsigned long inode = 0;
  ASSERT_TRUE(Eventually([&] { return (inode = serverInode(port_, clientPort)) != 0; }))
      << "no accepted connection in /proc/net/tcp";
  std::vector<pid_t> holders;
  ASSERT_TRUE(Eventually([&] { return !(holders = holdersOf(inode)).empty(); }));
  ASSERT_EQ(holders.size(), 1u);
  const pid_t holder = holders.front();
  EXPECT_NE(holder, d.Pid()) << "the root monitor holds a client connection";
  EXPECT_FALSE(holdsSocket(d.Pid(), inode));
  EXPECT_EQ(ParentOf(holder), d.Pid());

  std::map<std::string, std::string> status = ProcStatus(holder);
  EXPECT_FALSE(status["Uid"].starts_with("0\t")) << status["Uid"];
  EXPECT_EQ(status["Uid"].find("\t0"), std::string::npos) << status["Uid"];
  EXPECT_EQ(status["Groups"], "");
  EXPECT_EQ(status["CapEff"], "0000000000000000");
  EXPECT_EQ(status["CapPrm"], "0000000000000000");
  EXPECT_EQ(status["CapBnd"], "0000000000000000");
  EXPECT_EQ(status["NoNewPrivs"], "1");
  EXPECT_EQ(status["Seccomp"], "2");
  std::error_code ec;
  const std::filesystem::path root =
      std::filesystem::read_symlink(fmt::format("/proc/{}/root", holder), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_NE(root, "/");
  EXPECT_TRUE(std::filesystem::is_empty(root, ec)) << root;
}

// A worker that dies, by a crash or by SIGKILL, is replaced on the same port; the gate of a
// connected user holds through it, and the user's disconnect still opens the host again.
TEST_F(PrivsepTest, AWorkerThatDiesIsReplacedAndTheGateHolds) {
  Daemon d(Opts());
  ASSERT_TRUE(d.WaitNotify());
  ASSERT_TRUE(WaitForPort(port_));
  const std::string wrong = R"({"username":"plimo-nobody","password":"x"})";
  ASSERT_EQ(HttpRequest("POST", port_, "/auth", wrong, false, 10s).status, 401);

  // Root may report before any session: the user counts as connected.
  {
    UniqueFd report = ConnectUnix(SocketPath());
    ASSERT_TRUE(report.Valid());
    ASSERT_TRUE(WriteAll(report, "USER_CONNECTED"));
  }
  ASSERT_TRUE(Eventually(
      [&] { return HttpRequest("POST", port_, "/auth", wrong, false, 5s).status == 409; }));

  for (const WorkerKill& k : kWorkerKills) {
    ASSERT_TRUE(killWorker(d.Pid(), k)) << k.end;
    // Waiting connections sit in the listening socket's queue until the new worker accepts.
    EXPECT_EQ(HttpRequest("POST", port_, "/auth", wrong, false, 10s).status, 409) << k.end;
    EXPECT_EQ(HttpRequest("GET", port_, "/x", std::nullopt, false, 10s).status, 404) << k.end;
    std::string ends;
    for (const auto& rec : d.Records()) {
      if (rec.value("message", "") == "network worker ended" && rec.value("Level", "") == "error") {
        ends += rec.value("error", "") + "\n";
      }
    }
    EXPECT_NE(ends.find(k.end + "\n"), std::string::npos) << "the ends recorded:\n" << ends;
  }

  {
    UniqueFd report = ConnectUnix(SocketPath());
    ASSERT_TRUE(report.Valid());
    ASSERT_TRUE(WriteAll(report, "USER_DISCONNECTED"));
  }
  EXPECT_TRUE(Eventually(
      [&] { return HttpRequest("POST", port_, "/auth", wrong, false, 5s).status == 401; }));
}

// A worker that keeps dying is restarted at once, then after a delay that doubles up to about
// 10 s: never in a busy loop. Each death is one error record naming it; the last worker, left
// alone, answers.
TEST_F(PrivsepTest, ACrashLoopingWorkerIsRestartedWithAGrowingDelay) {
  Daemon d(Opts());
  ASSERT_TRUE(d.WaitNotify());
  ASSERT_TRUE(WaitForPort(port_));
  // Seven deaths in a row take the delay from none through doubling to its bound of 10 s.
  constexpr int kKills = 7;
  constexpr auto kSpawnSlack = 2s;  // a new worker's start under the sanitizer, on a busy host
  std::vector<std::chrono::steady_clock::duration> gaps;
  std::vector<ProcessRef> workers{RefOf(NetworkWorkerOf(d.Pid()))};
  ASSERT_GT(workers.back().pid, 0);
  for (int i = 0; i < kKills; ++i) {
    const ProcessRef old = workers.back();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(old.pid, SIGKILL), 0);
    ProcessRef next;
    ASSERT_TRUE(Eventually(
        [&] {
          next = RefOf(NetworkWorkerOf(d.Pid()));
          return next.pid > 0 && (next.pid != old.pid || next.start != old.start);
        },
        30s))
        << "no new worker after death " << i + 1;
    gaps.push_back(std::chrono::steady_clock::now() - killed);
    workers.push_back(next);
  }

  std::string seen;
  for (const auto& g : gaps) {
    seen += fmt::format("{} ms ", std::chrono::duration_cast<std::chrono::milliseconds>(g).count());
  }
  EXPECT_LT(gaps.front(), 1s) << "the first restart waited: " << seen;
  for (std::size_t i = 1; i < gaps.size(); ++i) {
    EXPECT_GT(gaps[i], gaps[i - 1]) << "restart " << i + 1 << " did not wait longer: " << seen;
  }
  for (const auto& g : gaps) EXPECT_LE(g, 10s + kSpawnSlack) << seen;
  EXPECT_GE(gaps.back(), 5s) << "the delay did not grow toward its bound: " << seen;

  // One record per death and one worker per restart: nothing restarted in between.
  std::vector<nlohmann::json> ends;
  for (const auto& rec : d.Records()) {
    if (rec.value("message", "") == "network worker ended") ends.push_back(rec);
  }
  ASSERT_EQ(ends.size(), static_cast<std::size_t>(kKills)) << d.Stdout();
  for (const auto& rec : ends) {
    EXPECT_EQ(rec.value("Level", ""), "error") << rec.dump();
    EXPECT_EQ(rec.value("error", ""), "signal: Killed") << rec.dump();
  }
  for (std::size_t i = 0; i + 1 < workers.size(); ++i) EXPECT_FALSE(Running(workers[i]));
  EXPECT_EQ(RefOf(NetworkWorkerOf(d.Pid())).start, workers.back().start);

  const std::string wrong = R"({"username":"plimo-nobody","password":"x"})";
  EXPECT_EQ(HttpRequest("POST", port_, "/auth", wrong, false, 20s).status, 401);
  EXPECT_EQ(HttpRequest("GET", port_, "/x", std::nullopt, false, 10s).status, 404);
}

// The worker ends with its monitor: no orphan keeps the port.
TEST_F(PrivsepTest, TheWorkerEndsWithItsMonitor) {
  auto d = std::make_unique<Daemon>(Opts());
  ASSERT_TRUE(d->WaitNotify());
  const pid_t worker = NetworkWorkerOf(d->Pid());
  ASSERT_GT(worker, 0);
  d->Signal(SIGKILL);
  d.reset();
  EXPECT_TRUE(Eventually([&] {
    const char s = ProcState(worker);
    return s == 0 || s == 'Z';
  })) << "the worker outlived it";
}

// What reaches Sentry of a worker's end: a fake Sentry server of the test's own, on the lane's
// loopback, is the DSN's host, and the daemon runs with reports on (the parameter) or off.
class PrivsepSentryTest : public PrivsepTest, public ::testing::WithParamInterface<bool> {
 protected:
  Daemon::Options SentryOpts() {
    Daemon::Options o = Opts();
    if (GetParam()) o.args.push_back("-sentry");
    o.env = {{"SENTRY_DSN", fmt::format("http://plimopublic@127.0.0.1:{}/7", sentry_.Port())},
             {"no_proxy", "*"}};
    return o;
  }

  // The headlines of the error events that name a worker's end, in the order they came.
  std::vector<std::string> WorkerEndReports() {
    std::vector<std::string> out;
    for (const Request& req : sentry_.Requests()) {
      // An envelope: its header, the item's header, then the event.
      const std::size_t item = req.body.find('\n');
      const std::size_t event = item == std::string::npos ? item : req.body.find('\n', item + 1);
      if (event == std::string::npos) continue;
      const auto e = nlohmann::json::parse(req.body.substr(event + 1), nullptr, false);
      if (!e.is_object() || !e.contains("exception")) continue;
      const nlohmann::json& values = e["exception"]["values"];
      if (!values.is_array() || values.empty()) continue;
      const std::string headline = values.back().value("value", "");
      if (!headline.starts_with("network worker ended")) continue;
      EXPECT_EQ(e.value("level", ""), "error") << req.body;
      out.push_back(headline);
    }
    return out;
  }

  FakeHttpServer sentry_{FakeHttpServer::Answer(200)};
};

constexpr char kClientPassword[] = "Plimo-Sentry-Canary-8142";

// Each end of the worker (a crash, SIGKILL) is reported once, with the text of its record, and
// the new worker serves. A client's password that crossed to the monitor before the end, in a
// request answered and in one still held there when the worker died, is in no report. Without
// -sentry nothing reaches the server at all.
TEST_P(PrivsepSentryTest, AWorkerEndIsReportedOnceWithoutTheClientsPassword) {
  Daemon d(SentryOpts());
  ASSERT_TRUE(d.WaitNotify()) << d.Stderr();
  ASSERT_TRUE(WaitForPort(port_));
  const std::string body =
      nlohmann::json{{"username", "plimo-nobody"}, {"password", kClientPassword}}.dump();
  auto pamFailures = [&] {
    std::size_t n = 0;
    for (const auto& rec : d.Records()) {
      if (rec.value("message", "") == "error during PAM authentication") ++n;
    }
    return n;
  };

  std::vector<std::string> expected;
  for (const WorkerKill& k : kWorkerKills) {
    ASSERT_EQ(HttpRequest("POST", port_, "/auth", body, false, 10s).status, 401) << k.end;
    // The next one is in the monitor, its answer held back by PAM's failure delay, when the
    // worker dies.
    const std::size_t failures = pamFailures();
    UniqueFd inFlight(ConnectTcp(port_));
    ASSERT_TRUE(inFlight.Valid());
    ASSERT_TRUE(WriteAll(inFlight, PostRequest("/auth", body)));
    ASSERT_TRUE(Eventually([&] { return pamFailures() > failures; })) << k.end;

    ASSERT_TRUE(killWorker(d.Pid(), k)) << k.end;
    EXPECT_EQ(HttpRequest("GET", port_, "/x", std::nullopt, false, 10s).status, 404) << k.end;
    EXPECT_EQ(HttpRequest("POST", port_, "/auth", body, false, 10s).status, 401) << k.end;

    std::string ended;
    for (const auto& rec : d.Records()) {
      if (rec.value("message", "") == "network worker ended") ended = rec.value("error", "");
    }
    EXPECT_EQ(ended, k.end);
    if (GetParam()) {
      expected.push_back("network worker ended: " + ended);
      EXPECT_TRUE(Eventually([&] { return WorkerEndReports().size() >= expected.size(); }, 20s))
          << "no report of " << k.end << "; the client said:\n"
          << d.Stderr();
    }
  }

  // The daemon sends what it queued before it exits: then every report has come.
  d.Signal(SIGTERM);
  ASSERT_EQ(d.WaitExit(), 0);
  EXPECT_EQ(WorkerEndReports(), expected);
  const std::vector<Request> sent = sentry_.Requests();
  if (GetParam()) {
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const Request& r) {
      return r.body.find("kavra agent shutdown") != std::string::npos;
    })) << "the reports were not all sent";
  } else {
    EXPECT_TRUE(sent.empty()) << sent.front().body;
  }
  for (const Request& req : sent) {
    EXPECT_EQ(req.body.find(kClientPassword), std::string::npos) << req.body;
    for (const auto& [name, value] : req.headers) {
      EXPECT_EQ(value.find(kClientPassword), std::string::npos) << name;
    }
  }
  EXPECT_EQ(d.Stdout().find(kClientPassword), std::string::npos);
  EXPECT_EQ(d.Stderr().find(kClientPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Reports, PrivsepSentryTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SentryOn" : "SentryOff";
                         });

constexpr char kSessionUser[] = "plimoprivsep";
constexpr char kSessionPassword[] = "Plimo-Privsep-Secret-5271";

class PrivsepSessionTest : public SessionSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpAccount(kSessionUser, kSessionPassword, "needs root for PAM accounts and runuser");
    PrepareApplicationHost();
  }

  HttpReply Start(const std::string& user, const std::string& password) {
    const nlohmann::json body = {{"username", user}, {"password", password}, {"width", 1280},
                                 {"height", 800},    {"depth", 24},          {"app", "xterm"}};
    return Post("/app", body.dump(), 60s);
  }
};

// A worker that dies while a real session runs and its user is connected leaves the session's
// programs alone; the new worker refuses every start until the user disconnects, and then the
// session ends and a new one starts.
TEST_F(PrivsepSessionTest, AWorkerKilledMidSessionLeavesTheSessionAndItsGate) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = Start(kSessionUser, kSessionPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_NO_FATAL_FAILURE(Report("USER_CONNECTED"));
  ASSERT_TRUE(
      Eventually([&] { return !WithMessage("User connection status received").empty(); }, 5s));
  std::this_thread::sleep_for(500ms);  // the connection watch takes it over from the listener
  ASSERT_EQ(Start(kSessionUser, kSessionPassword).status, 409);
  const std::vector<ProcessRef> programs = LiveProcessesOf(uid_);
  ASSERT_FALSE(programs.empty());
  const std::vector<pid_t> xServers = XServersOn99();
  ASSERT_EQ(xServers.size(), 1u);

  for (const WorkerKill& k : kWorkerKills) {
    ASSERT_TRUE(killWorker(daemon_->Pid(), k)) << k.end;
    EXPECT_EQ(Start(kSessionUser, kSessionPassword).status, 409) << k.end;
    EXPECT_EQ(Start("plimo-nobody", "x").status, 409) << k.end;
    for (const ProcessRef& p : programs) {
      EXPECT_TRUE(Running(p)) << "session program " << p.pid << " ended after " << k.end;
    }
    EXPECT_EQ(XServersOn99(), xServers) << k.end;
    std::string ends;
    for (const auto& rec : WithMessage("network worker ended")) {
      if (rec.value("Level", "") == "error") ends += rec.value("error", "") + "\n";
    }
    EXPECT_NE(ends.find(k.end + "\n"), std::string::npos) << "the ends recorded:\n" << ends;
  }
  EXPECT_EQ(server_.Starts().size(), 1u) << "a refused request started something";

  ASSERT_NO_FATAL_FAILURE(Report("USER_DISCONNECTED"));
  EXPECT_TRUE(TornDown());
  r = Start(kSessionUser, kSessionPassword);
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace plimo::testing
