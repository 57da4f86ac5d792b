// The daemon under faults, end to end: streaming servers that die or never answer, clients that
// leave, a stop in the middle of a request, session programs killed under it, many sessions in
// a row, floods and garbage on the status socket, and request bodies built to break the decoder.
// Each test checks that the daemon keeps serving and that the next real request or status is
// handled. Needs root, a real PAM account, xvfb-run with xterm, and for the desktop case Xorg
// with the dummy driver, a system D-Bus (started when missing) and the host's desktop.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/open_fds.h"
#include "support/raw_http.h"
#include "support/session_suite.h"
#include "support/status_socket.h"
#include "support/system_bus.h"

namespace plimo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kUser[] = "plimofault";
constexpr char kPassword[] = "Plimo-Fault-Secret-7406";

// A desktop start takes 7 to 12 s, an application start about 4.2 s plus the teardown of the
// session before it; the answer then waits up to 30 s for the streaming server.
constexpr auto kRequestLimit = 90s;

// What the kernel says of the daemon's own use of the host.
struct Footprint {
  int fds = 0;
  int threads = 0;
  long rssKiB = 0;
  std::string threadNames;
};

int entries(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The names of the daemon's threads, sorted, for failure messages.
std::string threadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::string name = ReadFile(entry.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) out += name + " ";
  return out;
}

Footprint footprintOf(pid_t pid) {
  return {entries(fmt::format("/proc/{}/fd", pid)), entries(fmt::format("/proc/{}/task", pid)),
          StatusField(pid, "VmRSS"), threadNames(pid)};
}

// The footprint once descriptors and threads have stayed the same for a second: connections
// and helper threads of the last request close on their own time.
Footprint settledFootprint(pid_t pid) {
  Footprint last = footprintOf(pid);
  for (int still = 0, i = 0; still < 10 && i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    const Footprint now = footprintOf(pid);
    still = now.fds == last.fds && now.threads == last.threads ? still + 1 : 0;
    last = now;
  }
  return last;
}

// Children of `parent` that have ended and that nobody has reaped.
std::vector<pid_t> zombiesOf(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t pid : ProcessIds()) {
    if (ParentOf(pid) == parent && ProcState(pid) == 'Z') out.push_back(pid);
  }
  return out;
}

class FaultTest : public SessionSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpAccount(kUser, kPassword, "needs root for PAM accounts, runuser, sudo and X servers");
    PrepareApplicationHost();
  }

  HttpReply PostApp(const std::string& app = "xterm") {
    return Post("/app", AppBody(app),
                std::chrono::duration_cast<std::chrono::seconds>(kRequestLimit));
  }

  // Exactly one session is up: one X server on :99, one streaming server, and `program` once.
  ::testing::AssertionResult OneSession(const std::string& program) const {
    const size_t xServers = XServersOn99().size();
    const size_t servers = RunningServers().size();
    const size_t programs = Named(program, uid_).size();
    if (xServers == 1 && servers == 1 && programs == 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "X servers on :99: " << xServers << ", streaming servers: " << servers << ", "
           << program << ": " << programs << "; the user's: " << Describe(LiveProcessesOf(uid_));
  }
};

TEST_F(FaultTest, StreamingServerThatDiesBeforeItsReportIsNotReadyAndTheNextStartIs) {
  ASSERT_FALSE(server_.SetMode(PlimoServerMode::Exit));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  auto answer = std::async(std::launch::async, [&] { return PostApp(); });
  // The readiness wait begins 400 ms after PulseAudio's start.
  const std::optional<Clock::time_point> started =
      WaitForCount("starting pulseaudio finished", 1, kRequestLimit);
  ASSERT_TRUE(started);
  HttpReply r = answer.get();
  const auto waited = Clock::now() - *started;
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"code":104,"message":"plimo-server is not ready"})"
                    "\n");
  EXPECT_GE(waited, 29s);
  EXPECT_LE(waited, 33s);
  EXPECT_EQ(WithMessage("check plimo-server: timeout").size(), 1u);
  ASSERT_EQ(server_.Starts().size(), 1u) << "the server did start, and ended";
  EXPECT_TRUE(RunningServers().empty());

  // The next request replaces what the failed one left and is answered as usual.
  const std::vector<pid_t> oldTerms = Named("xterm", uid_);
  ASSERT_FALSE(server_.SetMode(PlimoServerMode::Ready));
  r = PostApp();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(server_.Starts().size(), 2u);
  EXPECT_TRUE(OneSession("xterm"));
  for (pid_t pid : oldTerms) EXPECT_NE(Named("xterm", uid_), std::vector<pid_t>{pid});
}

TEST_F(FaultTest, ClientThatLeavesDuringTheReadinessWaitChangesNothingForTheNext) {
  // The report comes well after the wait has begun, and after the client has gone.
  ASSERT_FALSE(server_.SetDelay(4s));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const std::string request = PostRequest("/app", AppBody("xterm"));
  UniqueFd client(ConnectTcp(port_));
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(WriteAll(client, request));
  ASSERT_TRUE(WaitForCount("starting pulseaudio finished", 1, kRequestLimit));
  // A reset rather than an orderly close: the answer then meets a dead socket at once.
  linger reset{.l_onoff = 1, .l_linger = 0};
  ASSERT_EQ(::setsockopt(client.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  client = UniqueFd();

  // The waiting request still takes its report, so that the report answers no later request.
  ASSERT_TRUE(WaitForCount("plimo server ready", 1, 15s));
  std::this_thread::sleep_for(500ms);  // the answer is written to the dead connection
  ASSERT_FALSE(daemon_->WaitExit(0ms)) << "the daemon ended";
  EXPECT_TRUE(OneSession("xterm"));

  ASSERT_FALSE(server_.SetDelay(0ms));
  HttpReply r = PostApp();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(server_.Starts().size(), 2u);
  EXPECT_TRUE(OneSession("xterm"));
  EXPECT_EQ(WithMessage("plimo server ready").size(), 2u);
}

TEST_F(FaultTest, StopWhileARequestWaitsEndsTheSessionAndExitsZero) {
  ASSERT_FALSE(server_.SetMode(PlimoServerMode::Silent));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  auto answer = std::async(std::launch::async, [&] { return PostApp(); });
  ASSERT_TRUE(WaitForCount("starting pulseaudio finished", 1, kRequestLimit));
  std::this_thread::sleep_for(1s);  // into the readiness wait
  ASSERT_TRUE(OneSession("xterm"));
  std::vector<ProcessRef> session;
  for (pid_t pid : XServersOn99()) session.push_back(RefOf(pid));
  for (pid_t pid : Named("xterm", uid_)) session.push_back(RefOf(pid));
  for (const PlimoServerStart& s : RunningServers()) session.push_back(RefOf(s.pid));

  daemon_->Signal(SIGTERM);
  const std::optional<int> status = daemon_->WaitExit(15s);
  ASSERT_TRUE(status) << "the daemon did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(answer.get().status, 0) << "the request's connection is closed";

  // The server's stop fails on the request in progress, and the session is torn down all the
  // same (by the stop, not by its X watcher).
  const std::vector<nlohmann::json> failed = WithMessage("gracefully shuts down the server: error");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].value("error", ""), "context canceled");
  EXPECT_TRUE(WithMessage("gracefully shuts down the server: succsesfuly").empty());
  EXPECT_TRUE(WithMessage("session is closed").empty());
  ASSERT_EQ(WithMessage("Server stoped").size(), 1u);
  const std::vector<nlohmann::json> records = daemon_->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().value("message", ""), "kavra agent shutdown");
  for (const ProcessRef& p : session) {
    EXPECT_FALSE(Running(p)) << p.pid << " " << ProcName(p.pid) << " outlived the daemon";
  }
  EXPECT_FALSE(fs::exists(SocketPath())) << "the status socket is removed";
}

TEST_F(FaultTest, KilledApplicationOrXvfbEndsTheSessionAndTheNextStartsClean) {
  const char* const victims[] = {"xterm", "Xvfb"};
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  size_t closed = 0;
  for (const char* victim : victims) {
    SCOPED_TRACE(victim);
    HttpReply r = PostApp();
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(OneSession("xterm"));
    ASSERT_NO_FATAL_FAILURE(Report("USER_CONNECTED"));
    ASSERT_TRUE(WaitForCount("User connection status received", closed + 1, 5s));
    std::this_thread::sleep_for(500ms);  // the connection watch takes it over from the listener
    const std::vector<pid_t> killed = Named(victim, uid_);
    ASSERT_EQ(killed.size(), 1u);
    ASSERT_EQ(::kill(killed[0], SIGKILL), 0);

    // The X watcher sees xvfb-run end under the connected user and tears the session down.
    EXPECT_TRUE(TornDown());
    ASSERT_TRUE(WaitForCount("session is closed", ++closed, 10s));
  }
  // A killed Xvfb leaves its lock and socket behind; they do not hinder the next start.
  HttpReply r = PostApp();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(OneSession("xterm"));
  EXPECT_EQ(server_.Starts().size(), 3u);
}

TEST_F(FaultTest, XorgKilledUnderADesktopLeavesNothingThatStopsTheNextOne) {
  if (std::string err = EnsureSystemBus(); !err.empty()) FAIL() << err;
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = Post("/auth", DesktopBody(), 90s);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<pid_t> first = XServersOn99();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(LockPid(), first[0]);
  const std::vector<pid_t> firstDesktop = Named("xfce4-session", uid_);
  ASSERT_EQ(firstDesktop.size(), 1u);
  const ProcessRef desktop = RefOf(firstDesktop[0]);

  // No chance to clean up: the lock and the socket stay.
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return XServersOn99().empty(); }, 10s));
  ASSERT_TRUE(fs::exists(kX99Lock));

  r = Post("/auth", DesktopBody(), 90s);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<pid_t> second = XServersOn99();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(LockPid(), second[0]);
  EXPECT_FALSE(Running(desktop)) << "the first desktop is ended";
  EXPECT_TRUE(Eventually([&] { return Named("xfce4-session", uid_).size() == 1u; }, 5s));
  EXPECT_EQ(server_.Starts().size(), 2u);
  EXPECT_EQ(RunningServers().size(), 1u);
}

// Application sessions are the quickest whole sessions, and still take about 5.5 s each here
// (4.2 s of fixed pauses plus the teardown of the one before). Fifteen keep the suite within its
// time; a leak of one descriptor or thread a session shows as fifteen, one of 40 KiB of memory
// as 600 KiB. The application is the fixture client, not xterm: in CI an xterm once outlived
// the teardown's SIGTERM and its own X server, which says nothing about the daemon.
constexpr int kWarmUp = 2;
constexpr int kSessions = 15;

TEST_F(FaultTest, ManySessionsInARowLeaveNoZombieAndNoGrowth) {
  const std::string client = ClientForTheUser();
  ASSERT_NE(client, "");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const pid_t daemon = daemon_->Pid();
  // Each start replaces the session before it; the disconnect ends the last one.
  auto sessions = [&](int from, int to) {
    for (int n = from; n <= to; ++n) {
      HttpReply r = PostApp(client + " --display :99 --resizable");
      ASSERT_EQ(r.status, 200) << "session " << n << ": " << r.body;
      auto started = [&] { return static_cast<bool>(OneSession(kClientName)); };
      ASSERT_TRUE(Eventually(started, 10s))
          << "session " << n << ": " << OneSession(kClientName).message();
      // Read what the session's commands sent to the notify socket, as systemd would: a
      // failing systemctl reports its errno there, and a full queue would block the next one.
      while (daemon_->WaitNotify(0ms)) {
      }
    }
    ASSERT_NO_FATAL_FAILURE(Report("USER_DISCONNECTED"));
    ASSERT_TRUE(TornDown()) << "after session " << to;
  };
  // The first sessions start the threads the daemon keeps (handler, registry, reaper).
  ASSERT_NO_FATAL_FAILURE(sessions(1, kWarmUp));
  const Footprint before = settledFootprint(daemon);
  ASSERT_NO_FATAL_FAILURE(sessions(kWarmUp + 1, kWarmUp + kSessions));
  const Footprint after = settledFootprint(daemon);

  EXPECT_EQ(server_.Starts().size(), static_cast<size_t>(kWarmUp + kSessions));
  EXPECT_TRUE(zombiesOf(daemon).empty()) << zombiesOf(daemon).size() << " unreaped children";
  EXPECT_EQ(after.fds, before.fds) << "open descriptors";
  // The last session's window fitting may still be trying (it gives up some 15 s after the
  // start) and so may the one before the first measure: two threads at most, where a thread
  // left by every session would make fifteen.
  EXPECT_LE(after.threads, before.threads + 2)
      << "threads before: " << before.threadNames << "\nafter: " << after.threadNames;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory in quarantine, so the resident size tells nothing;
  // its leak check at the daemon's exit does, through the exit status.
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->WaitExit(), 0) << daemon_->Stderr();
#else
  // The allocator keeps some freed memory; a leak of a few KiB a session is still far beyond it.
  EXPECT_LE(after.rssKiB, before.rssKiB + 512) << "resident KiB, before: " << before.rssKiB;
#endif
  std::cerr << fmt::format("daemon before/after {} sessions: {}/{} descriptors, {}/{} threads, "
                           "{}/{} KiB resident\n",
                           kSessions, before.fds, after.fds, before.threads, after.threads,
                           before.rssKiB, after.rssKiB);
}

// Connects to the status socket `count` times as the account `uid` and holds every connection
// open until the daemon closes it; the connections that the daemon closed.
int floodAs(uid_t uid, const std::string& path, int count) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    std::vector<int> conns;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::_exit(3);
      }
      conns.push_back(fd);
    }
    int closed = 0;
    for (int fd : conns) {
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char c;
      if (::recv(fd, &c, 1, 0) == 0) ++closed;
    }
    [[maybe_unused]] ssize_t n = ::write(pipeFds[1], &closed, sizeof closed);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  int closed = -1;
  if (child > 0 && ::read(pipeFds[0], &closed, sizeof closed) != sizeof closed) closed = -1;
  ::close(pipeFds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return closed;
}

TEST_F(FaultTest, FloodAndGarbageOnTheStatusSocketLeaveItServing) {
  const rlimit lim = RaiseOpenFileLimit();
  ASSERT_GE(lim.rlim_cur, 1100u) << "the flood needs 1100 descriptors";
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const Footprint before = settledFootprint(daemon_->Pid());

  // Any local account may connect; a thousand connections of one that may not report are all
  // closed unread, while the HTTP side answers as usual.
  auto flood = std::async(std::launch::async, [&] { return floodAs(uid_, SocketPath(), 1000); });
  EXPECT_EQ(HttpRequest("GET", port_, "/auth", std::nullopt, false, 5s).status, 404);
  EXPECT_EQ(flood.get(), 1000);
  EXPECT_EQ(WithMessage("[SOKET LISTENER]:> status sender is not permitted, connection closed").size(),
            1000u);

  // Garbage from a sender that may report: each is read once and leads nowhere.
  const std::vector<std::string> garbage = {
      std::string(5000, 'X'),
      "SERVER_READY\n",
      "USER_CONNECTEDUSER_DISCONNECTED",
      std::string("\0\xff\xfe\x01USER_CONNECTED", 18),
      "server_ready",
      "",  // connects and leaves without a word
  };
  std::vector<UniqueFd> held;
  for (const std::string& text : garbage) {
    UniqueFd conn = ConnectUnix(SocketPath());
    ASSERT_TRUE(conn.Valid());
    if (text.empty()) continue;  // closed at once, unsaid
    ASSERT_TRUE(WriteAll(conn, text));
    held.push_back(std::move(conn));
  }
  UniqueFd silent = ConnectUnix(SocketPath());  // says nothing and stays
  ASSERT_TRUE(silent.Valid());

  // The real status behind all of it is still read and acted on.
  ASSERT_NO_FATAL_FAILURE(Report("USER_CONNECTED"));
  ASSERT_TRUE(WaitForCount("User connection status received", 1, 30s));
  std::this_thread::sleep_for(500ms);  // the connection watch takes it over from the listener
  EXPECT_EQ(WithMessage("[SOKET LISTENER]:> no status within the read deadline, connection closed")
                .size(),
            1u);
  HttpReply r = PostApp();
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_TRUE(server_.Starts().empty());

  // Once their senders leave, the connections held for them are closed too.
  held.clear();
  silent = UniqueFd();
  const Footprint after = settledFootprint(daemon_->Pid());
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);
}

TEST_F(FaultTest, BadBodiesAreAClean400AndStartNothing) {
  const std::string credentials = fmt::format(R"("username":"{}","password":"{}","app":"xterm")",
                                              kUser, kPassword);
  auto with = [&](const std::string& member) { return "{" + credentials + "," + member + "}"; };
  auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  struct Case {
    std::string name, body, cause;  // cause: the start of the text after the decoder's prefix
  } cases[] = {
      // Every member of the wrong type, with the credentials right beside it.
      {"width string", with(R"("width":"1280")"), "json: cannot unmarshal string into field AuthData.width"},
      {"height fraction", with(R"("height":768.5)"), "json: cannot unmarshal number 768.5 into field AuthData.height"},
      {"depth bool", with(R"("depth":true)"), "json: cannot unmarshal bool into field AuthData.depth"},
      {"keep_alive string", with(R"("keep_alive":"yes")"), "json: cannot unmarshal string into field AuthData.keep_alive"},
      {"orientation object", with(R"("orientation":{"x":0})"), "json: cannot unmarshal object into field AuthData.orientation"},
      {"orientation member", with(R"("orientation":[{"x":"0"}])"), "json: cannot unmarshal string into field AuthData.orientation.x"},
      {"app list", with(R"("APP":["xterm"])"), "json: cannot unmarshal array into field AuthData.app"},
      {"hardware_accelerated list", with(R"("hardware_accelerated":[1])"), "hardware_accelerated: "},
      {"username number", fmt::format(R"({{"username":5,"password":"{}","app":"xterm"}})", kPassword),
       "json: cannot unmarshal number into field AuthData.username"},
      {"array body", "[" + with("\"a\":1") + "]", "json: cannot unmarshal array into value of type AuthData"},
      {"string body", "\"" + credentials + "\"", "json: cannot unmarshal string into value of type AuthData"},
      // Numbers no 64-bit field holds.
      {"width beyond int64", with(R"("width":9223372036854775808)"), "json: cannot unmarshal number 9223372036854775808"},
      {"height beyond uint64", with(R"("height":123456789012345678901234567890)"), "json: cannot unmarshal number 1234567890"},
      {"depth below int64", with(R"("depth":-9223372036854775809)"), "json: cannot unmarshal number -9223372036854775809"},
      {"exponent overflow", with(R"("width":1e400)"), "invalid JSON at byte "},
      {"hardware_accelerated huge", with(R"("hardware_accelerated":1e400)"), "invalid JSON at byte "},
      // Nesting far deeper than any request needs, where the decoder ignores the value.
      {"deep unknown member", with("\"extra\":" + nested(100'000)), "invalid JSON at byte "},
      {"deep just past the limit", with("\"extra\":" + nested(10'000)), "invalid JSON at byte "},
      {"deep orientation", with("\"orientation\":[" + nested(100'000) + "]"), ""},
      {"deep and cut short", with("\"extra\":" + std::string(200'000, '[')), ""},
      // Text that is not UTF-8, in each place a string can be.
      {"invalid byte in the user name",
       fmt::format("{{\"username\":\"{}\xff\",\"password\":\"{}\",\"app\":\"xterm\"}}", kUser, kPassword), ""},
      {"overlong slash in the app", with("\"desktop\":\"\xc0\xaf\""), ""},
      {"surrogate bytes in a key", with("\"\xed\xa0\x80\":1"), ""},
      {"lone surrogate escape", with(R"("app":"\ud800")"), ""},
      {"cut multibyte character", with("\"app\":\"\xe2\x82\""), ""},
  };
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const Footprint before = settledFootprint(daemon_->Pid());
  const std::string prefix = R"({"code":901,"message":"failed to deserealize the request body: )";
  for (const Case& c : cases) {
    for (const char* target : {"/auth", "/app"}) {
      SCOPED_TRACE(fmt::format("{} on {}", c.name, target));
      RawAnswer a = RawExchange(port_, PostRequest(target, c.body), 20s);
      EXPECT_EQ(a.status, 400);
      EXPECT_TRUE(a.body.starts_with(prefix + c.cause)) << a.body.substr(0, 300);
      EXPECT_TRUE(a.body.ends_with("\"}\n")) << a.body.substr(0, 300);
      EXPECT_EQ(a.body.find(kPassword), std::string::npos);
    }
  }
  // Over the size limit, by its length or sent in chunks with no length at all.
  const std::string big = with("\"pad\":\"" + std::string(1 << 20, 'a') + "\"");
  const std::string tooLarge =
      R"({"code":901,"message":"failed to deserealize the request body: http: request body too large"})"
      "\n";
  RawAnswer a = RawExchange(port_, PostRequest("/app", big), 20s);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, tooLarge);
  std::string chunked =
      "POST /app HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  for (size_t at = 0; at < big.size(); at += 65536) {
    const std::string piece = big.substr(at, 65536);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  chunked += "0\r\n\r\n";
  a = RawExchange(port_, chunked, 20s);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, tooLarge);

  // Nothing was authenticated or started, and the daemon holds no more than before.
  EXPECT_TRUE(WithMessage("Check data from body").empty());
  EXPECT_TRUE(WithMessage("error during PAM authentication").empty());
  EXPECT_TRUE(server_.Starts().empty());
  EXPECT_TRUE(XServersOn99().empty());
  EXPECT_TRUE(LiveProcessesOf(uid_).empty());
  const Footprint after = settledFootprint(daemon_->Pid());
  EXPECT_EQ(after.fds, before.fds);
  // Handler threads start on demand and stay for reuse; a request may come before the last
  // one is back in the pool, but fifty requests never make fifty threads.
  EXPECT_LE(after.threads, before.threads + 4);

  // And a good request after all of it starts its session.
  HttpReply r = PostApp();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(OneSession("xterm"));
}

}  // namespace
}  // namespace plimo::testing
