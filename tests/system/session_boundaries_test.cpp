// The seams between sessions, end to end through the running daemon: one user's kept desktop
// and a second account's application session, a disconnect after the streaming server has
// gone, a start whose X server never shows its socket, a stop in the middle of a start, and a
// daemon killed while its session runs. Needs root, two PAM accounts, Xorg with the dummy
// driver, xvfb-run with xterm, and the desktop that /etc/X11/xinit/xinitrc starts.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "runtime/process.h"
#include "support/session_suite.h"
#include "support/status_socket.h"
#include "support/system_bus.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

namespace plimo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kUser[] = "plimobound";
constexpr char kPassword[] = "Plimo-Bound-Secret-3391";
constexpr char kOther[] = "plimoboundb";
constexpr char kOtherPassword[] = "Plimo-Bound-Other-5527";
constexpr char kRecord[] = "/run/plimo-launcher/session.json";
constexpr auto kRequestLimit = 90s;

struct Desktop {
  bool keepAlive = false;
  bool gpu = false;
};

bool runsOn99(const char* server) {
  const std::vector<pid_t> x = XServersOn99();
  return x.size() == 1 && ProcName(x[0]) == server;
}

class SessionBoundariesTest : public SessionSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpAccount(kUser, kPassword, "needs root for PAM accounts, runuser and X servers");
    PrepareApplicationHost();
    if (!skip_.empty() || !failure_.empty()) return;
    failure_ = EnsureSystemBus();
    if (!failure_.empty()) return;
    other_ = new TestAccount(kOther);
    if (Error err = other_->Create(kOtherPassword)) {
      failure_ = err.Text();
      return;
    }
    const passwd* pw = ::getpwnam(kOther);
    if (pw == nullptr) {
      failure_ = fmt::format("no account {}", kOther);
      return;
    }
    otherUid_ = pw->pw_uid;
  }
  static void TearDownTestSuite() {
    delete other_;
    other_ = nullptr;
    SessionSuite::TearDownTestSuite();
  }

  void SetUp() override {
    fastStart_ = true;  // the seams, not the pauses, are under test
    SessionSuite::SetUp();
  }
  void TearDown() override {
    SessionSuite::TearDown();
    if (otherUid_ == 0) return;
    const bool ended = Eventually(
        [&] {
          std::vector<ProcessRef> left = LiveProcessesOf(otherUid_);
          if (!left.empty()) EndProcesses(left, 1s);
          return LiveProcessesOf(otherUid_).empty();
        },
        kTeardownLimit);
    EXPECT_TRUE(ended) << "left as " << kOther << ": " << Describe(LiveProcessesOf(otherUid_));
  }

  HttpReply StartDesktop(const char* user, const char* password, Desktop d) {
    nlohmann::json body = {{"username", user},
                           {"password", password},
                           {"width", 1280},
                           {"height", 800},
                           {"depth", 24},
                           {"desktop", "xfce4-session"},
                           {"keep_alive", d.keepAlive},
                           {"hardware_accelerated", d.gpu}};
    return Post("/auth", body.dump(), kRequestLimit);
  }
  HttpReply StartApp(const char* user, const char* password) {
    nlohmann::json body = {{"username", user}, {"password", password}, {"width", 1024},
                           {"height", 768},    {"depth", 24},          {"app", "xterm"}};
    return Post("/app", body.dump(), kRequestLimit);
  }
  // The kept-alive disconnect: only the streaming side ends.
  void DisconnectKept() {
    ASSERT_NO_FATAL_FAILURE(Report("USER_DISCONNECTED"));
    ASSERT_TRUE(Eventually([&] { return RunningServers().empty(); }, 10s));
    ASSERT_TRUE(runsOn99("Xorg"));
  }
  // A new daemon starts a desktop for kUser and records its X server.
  void StartRecordedDesktop(bool keepAlive) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    HttpReply r = StartDesktop(kUser, kPassword, {.keepAlive = keepAlive});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(Eventually([] { return recorded("Xorg"); }, 10s));
  }
  // The daemon dies as under kill -9 (its programs stay), and a new one starts.
  void RestartAfterKill() {
    daemon_->Signal(SIGKILL);
    ASSERT_TRUE(daemon_->WaitExit(10s));
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
  }
  // The record names `program` among the running session's programs.
  static bool recorded(const std::string& program) {
    const nlohmann::json record = nlohmann::json::parse(ReadFile(kRecord), nullptr, false);
    if (!record.is_object() || !record.contains("programs")) return false;
    for (const auto& p : record["programs"]) {
      if (p.value("name", "") == program) return true;
    }
    return false;
  }

  // The remote user's status as the record keeps it; -1 without one.
  static int recordedStatus() {
    const nlohmann::json record = nlohmann::json::parse(ReadFile(kRecord), nullptr, false);
    if (!record.is_object()) return -1;
    return record.value("conn_status", -1);
  }

  static inline TestAccount* other_ = nullptr;
  static inline uid_t otherUid_ = 0;
};

TEST_F(SessionBoundariesTest, KeptDesktopIsNeverResumedOverAnotherUsersSession) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = StartDesktop(kUser, kPassword, {.keepAlive = true});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_NO_FATAL_FAILURE(DisconnectKept());

  // The second account's application replaces the kept desktop.
  r = StartApp(kOther, kOtherPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(Eventually([] { return runsOn99("Xvfb"); }, 10s));

  // The first user's keep-alive request gets a desktop of its own, never that application.
  r = StartDesktop(kUser, kPassword, {.keepAlive = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Eventually([] { return runsOn99("Xorg"); }, 10s));
  EXPECT_TRUE(Eventually([&] { return LiveProcessesOf(otherUid_).empty(); }, kTeardownLimit))
      << Describe(LiveProcessesOf(otherUid_));
  const std::vector<PlimoServerStart> running = RunningServers();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].uid, uid_);
  // The application's X watcher ended with its session: it tore nothing down afterwards.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(WithMessage("session is closed").empty());
}

TEST_F(SessionBoundariesTest, ApplicationThatEndsAfterAnEarlierDisconnectEndsItsSession) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = StartApp(kUser, kPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_NO_FATAL_FAILURE(Report("USER_DISCONNECTED"));
  ASSERT_TRUE(TornDown());

  // The status still says USER_DISCONNECTED, from the session before.
  r = StartApp(kUser, kPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<pid_t> app;
  ASSERT_TRUE(Eventually([&] { return !(app = Named("xterm", uid_)).empty(); }, 10s));
  for (pid_t pid : app) ::kill(pid, SIGTERM);
  EXPECT_TRUE(TornDown());
  // The disconnect's and the watcher's.
  EXPECT_TRUE(WaitForCount("session is closed", 2, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(WithMessage("session is closed").size(), 2u);
}

// The listener reads one connection at a time: a disconnect that waited behind a silent one is
// read while the next start runs. It belongs to the session during which it was accepted, which
// has ended, so the start and its session go on until the session's own disconnect.
TEST_F(SessionBoundariesTest, LateDisconnectOfAnEarlierSessionLeavesTheNextStartAlone) {
  struct Case {
    const char* name;
    const char* startRecord;
    std::function<HttpReply()> start;
    const char* server;
  } cases[] = {
      {"desktop", "Starting desktop session", [this] { return StartDesktop(kUser, kPassword, {}); },
       "Xorg"},
      {"GPU desktop", "Starting desktop session with GPU",
       [this] { return StartDesktop(kUser, kPassword, {.gpu = true}); }, "Xorg"},
      {"application", "Starting application session", [this] { return StartApp(kUser, kPassword); },
       "Xvfb"},
  };
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_TRUE(daemon_->WaitForMessage("Waiting for connection"));  // the status socket listens
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t accepted = WithMessage("Conn returns").size();
    const size_t begun = WithMessage(c.startRecord).size();
    const size_t closed = WithMessage("session is closed").size();
    const size_t dropped = WithMessage("user status of an ended session dropped").size();

    // Root's silent connection holds the reader (for the read deadline); the disconnect is
    // accepted behind it, before the start begins.
    UniqueFd hold = ConnectUnix(SocketPath());
    ASSERT_TRUE(hold.Valid());
    UniqueFd late = ConnectUnix(SocketPath());
    ASSERT_TRUE(late.Valid());
    ASSERT_TRUE(WriteAll(late, "USER_DISCONNECTED"));
    ASSERT_TRUE(WaitForCount("Conn returns", accepted + 2, 10s));
    auto answer = std::async(std::launch::async, c.start);
    ASSERT_TRUE(WaitForCount(c.startRecord, begun + 1, 30s));
    hold.Reset();
    ASSERT_TRUE(Eventually(
        [&] {
          return WithMessage("user status of an ended session dropped").size() > dropped ||
                 WithMessage("session is closed").size() > closed;
        },
        60s));
    // Read while the start ran, as the hold meant it to be.
    std::vector<std::string> order;
    for (const nlohmann::json& r : daemon_->Records()) {
      const std::string message = r.value("message", "");
      if (message == c.startRecord ||
          (message == "Check sata from soket" && r.value("buf data", "") == "USER_DISCONNECTED")) {
        order.push_back(message);
      }
    }
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[order.size() - 2], c.startRecord) << "the hold ended before the start began";

    HttpReply r = answer.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(WithMessage("session is closed").size(), closed);
    EXPECT_TRUE(runsOn99(c.server));
    EXPECT_EQ(RunningServers().size(), 1u);

    ASSERT_NO_FATAL_FAILURE(Report("USER_DISCONNECTED"));
    EXPECT_TRUE(TornDown());
    // Written at the teardown's end, after the last of the session is gone.
    ASSERT_TRUE(WaitForCount("session is closed", closed + 1, 10s));
  }
}

TEST_F(SessionBoundariesTest, KeptDesktopWhoseXServerHasGoneStartsAnew) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = StartDesktop(kUser, kPassword, {.keepAlive = true});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_NO_FATAL_FAILURE(DisconnectKept());
  const pid_t crashed = XServersOn99()[0];
  ASSERT_EQ(::kill(crashed, SIGKILL), 0);
  ASSERT_TRUE(Eventually([] { return XServersOn99().empty(); }, 10s));

  r = StartDesktop(kUser, kPassword, {.keepAlive = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Eventually([] { return runsOn99("Xorg"); }, 10s));
  EXPECT_EQ(RunningServers().size(), 1u);
}

TEST_F(SessionBoundariesTest, DisconnectAfterTheStreamingServerEndedKeepsTheDesktop) {
  // With the pauses its entry is written 2 s after its start, when it has gone: id 0.
  fastStart_ = false;
  ASSERT_FALSE(server_.SetMode(PlimoServerMode::ReadyThenExit));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = StartDesktop(kUser, kPassword, {.keepAlive = true});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(Eventually([&] { return RunningServers().empty(); }, 10s));
  std::this_thread::sleep_for(3s);

  ASSERT_NO_FATAL_FAILURE(Report("USER_DISCONNECTED"));
  EXPECT_FALSE(daemon_->WaitExit(3s)) << "the daemon stopped";
  EXPECT_TRUE(runsOn99("Xorg"));
  EXPECT_TRUE(WithMessage("Server stoped").empty());
}

TEST_F(SessionBoundariesTest, GPUStartWhoseXSocketNeverComesEndsItsXServer) {
  // Xorg cannot make its socket file here: it serves on its abstract socket alone, and the
  // start's wait for the file fails while Xorg runs.
  const fs::path aside = dir_.Path() / "x11-unix";
  std::error_code ec;
  fs::rename(kXSocketDir, aside, ec);
  ASSERT_FALSE(ec) << ec.message();
  WriteFile(kXSocketDir, "");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());

  HttpReply r = StartDesktop(kUser, kPassword, {.gpu = true});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("x-server not started"), std::string::npos) << r.body;
  EXPECT_TRUE(Eventually([] { return XServersOn99().empty() && !AbstractXSocketBound(99); }, 10s))
      << XServersOn99().size() << " X servers on :99";

  fs::remove(kXSocketDir, ec);
  fs::rename(aside, kXSocketDir, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(SessionBoundariesTest, StopDuringAStartLeavesNothingBehind) {
  fastStart_ = false;
  // The streaming server never reports in time: the request waits until the stop.
  ASSERT_FALSE(server_.SetDelay(120s));
  struct Case {
    const char* name;
    bool waitForServer;
  } cases[] = {
      {"while the start launches its programs", false},
      {"while the request waits for the streaming server", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    auto answer =
        std::async(std::launch::async, [&] { return StartDesktop(kUser, kPassword, {}); });
    if (c.waitForServer) {
      ASSERT_TRUE(Eventually([&] { return !RunningServers().empty(); }, 60s));
    } else {
      ASSERT_TRUE(daemon_->WaitForMessage("Starting desktop session", 30s));
    }
    daemon_->Signal(SIGTERM);
    const std::optional<int> status = daemon_->WaitExit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(TornDown());
    // Answered or closed, never left waiting.
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const std::vector<nlohmann::json> records = daemon_->Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().value("message", ""), "kavra agent shutdown");
    daemon_.reset();
  }
}

TEST_F(SessionBoundariesTest, SessionOfAKilledDaemonIsEndedByTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(StartRecordedDesktop(false));
  // The record is root's alone.
  struct stat st {};
  ASSERT_EQ(::lstat(kRecord, &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_NO_FATAL_FAILURE(RestartAfterKill());
  EXPECT_EQ(WithMessage("taken over the session of an earlier run").size(), 1u);

  HttpReply r = StartApp(kOther, kOtherPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Eventually([] { return runsOn99("Xvfb"); }, 10s));
  EXPECT_TRUE(Eventually([&] { return LiveProcessesOf(uid_).empty(); }, kTeardownLimit))
      << Describe(LiveProcessesOf(uid_));
}

// The record reaches the disk before the answer: a daemon killed the moment it has answered
// leaves the next one the session to take over, and that one's next start ends it.
TEST_F(SessionBoundariesTest, SessionOfADaemonKilledAtItsAnswerIsTakenOver) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = StartDesktop(kUser, kPassword, {});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_NO_FATAL_FAILURE(RestartAfterKill());
  const std::vector<nlohmann::json> taken = WithMessage("taken over the session of an earlier run");
  ASSERT_EQ(taken.size(), 1u);
  // The fast start registers each wrapper as it starts it, before the answer.
  for (const char* program : {"start-xorg", "start-desktop", "start-plimo"}) {
    EXPECT_TRUE(taken[0]["processes"].contains(program)) << program << ": " << taken[0].dump();
  }

  HttpReply app = StartApp(kOther, kOtherPassword);
  ASSERT_EQ(app.status, 200) << app.body;
  EXPECT_TRUE(Eventually([&] { return LiveProcessesOf(uid_).empty(); }, kTeardownLimit))
      << Describe(LiveProcessesOf(uid_));
}

TEST_F(SessionBoundariesTest, UserOfATakenOverSessionDisconnectsIt) {
  ASSERT_NO_FATAL_FAILURE(StartRecordedDesktop(false));
  ASSERT_NO_FATAL_FAILURE(RestartAfterKill());

  // The session's streaming server reports as its user, to the new daemon.
  ASSERT_TRUE(ReportAs(uid_, SocketPath(), "USER_DISCONNECTED"));
  EXPECT_TRUE(TornDown());
  EXPECT_TRUE(Eventually([] { return !fs::exists(kRecord); }, 10s)) << "nothing of it runs";
}

// A user who is still connected keeps the host across a restart of the daemon: other requests
// get 409 until the user's disconnect, which then ends the session.
TEST_F(SessionBoundariesTest, ConnectedUserKeepsTheHostAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(StartRecordedDesktop(false));
  ASSERT_TRUE(ReportAs(uid_, SocketPath(), "USER_CONNECTED"));
  EXPECT_TRUE(Eventually([] { return recordedStatus() == 2; }, 10s));
  ASSERT_NO_FATAL_FAILURE(RestartAfterKill());

  HttpReply r = StartApp(kOther, kOtherPassword);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_TRUE(runsOn99("Xorg"));
  EXPECT_EQ(RunningServers().size(), 1u);

  ASSERT_TRUE(ReportAs(uid_, SocketPath(), "USER_DISCONNECTED"));
  EXPECT_TRUE(TornDown());
  r = StartApp(kOther, kOtherPassword);
  EXPECT_EQ(r.status, 200) << r.body;
}

// An application session taken over after a restart still ends when its application does.
TEST_F(SessionBoundariesTest, ApplicationOfATakenOverSessionStillEndsIt) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = StartApp(kUser, kPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(Eventually([] { return recorded("xvfb-run"); }, 10s));
  ASSERT_NO_FATAL_FAILURE(RestartAfterKill());
  ASSERT_EQ(WithMessage("taken over the session of an earlier run").size(), 1u);

  std::vector<pid_t> app;
  ASSERT_TRUE(Eventually([&] { return !(app = Named("xterm", uid_)).empty(); }, 10s));
  for (pid_t pid : app) ::kill(pid, SIGKILL);
  EXPECT_TRUE(TornDown());
  EXPECT_TRUE(WaitForCount("session is closed", 1, 10s));
}

TEST_F(SessionBoundariesTest, KeptDesktopOutlivesADaemonRestart) {
  ASSERT_NO_FATAL_FAILURE(StartRecordedDesktop(true));
  ASSERT_NO_FATAL_FAILURE(DisconnectKept());
  const pid_t kept = XServersOn99()[0];
  ASSERT_NO_FATAL_FAILURE(RestartAfterKill());

  HttpReply r = StartDesktop(kUser, kPassword, {.keepAlive = true});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<pid_t> x = XServersOn99();
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0], kept) << "the kept desktop was replaced";
  const std::vector<PlimoServerStart> running = RunningServers();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].uid, uid_);
}

}  // namespace
}  // namespace plimo::testing
