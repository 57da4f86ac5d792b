// Desktop sessions end to end through the running daemon: POST /auth starts Xorg on :99, the
// host's real desktop, the fixture streaming server and PulseAudio as a real PAM account; the
// remote user's connection reports decide what stays. Needs root, a system D-Bus (started when
// missing), Xorg with the dummy driver and the desktop that /etc/X11/xinit/xinitrc starts.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/process.h"
#include "support/pam_account.h"
#include "support/runtime_dir.h"
#include "support/session_suite.h"
#include "support/status_socket.h"
#include "support/system_bus.h"

namespace plimo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kUser[] = "plimodesk";
constexpr char kPassword[] = "Plimo-Desktop-Secret-5521";
constexpr char kDesktop[] = "xfce4-session";

// A desktop start takes 7 to 12 s here; the answer also waits for the streaming server.
constexpr auto kRequestLimit = 90s;

template <typename T>
bool contains(const std::vector<T>& list, const std::type_identity_t<T>& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// What xrandr on :99 reports as the current size, "W x H". Run as root with the server's own
// authority file: the display takes no client without the session's cookie.
std::string currentMode() {
  CommandResult output;
  const Error err =
      RunCommandWithOutput({.argv = {"xrandr"},
                            .env = {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                    "DISPLAY=:99", fmt::format("XAUTHORITY={}", kServerAuthority)}},
                           output);
  const size_t at = output.out.find("current ");
  if (err || at == std::string::npos) return "xrandr: " + err.Text() + output.out + output.err;
  const size_t from = at + 8;
  return output.out.substr(from, output.out.find(',', from) - from);
}

struct Request {
  int width = 1600;
  int height = 900;
  bool keepAlive = false;
  bool gpu = false;
  std::string desktop = kDesktop;
};

std::string requestBody(const Request& r) {
  nlohmann::json body = {{"username", kUser},
                         {"password", kPassword},
                         {"width", r.width},
                         {"height", r.height},
                         {"depth", 24},
                         {"desktop", r.desktop},
                         {"keep_alive", r.keepAlive},
                         {"hardware_accelerated", r.gpu}};
  return body.dump();
}

class DesktopSessionTest : public SessionSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpAccount(kUser, kPassword, "needs root for PAM accounts, sudo, runuser and Xorg");
    if (!skip_.empty() || !failure_.empty()) return;
    failure_ = EnsureSystemBus();
  }

  HttpReply Post(const Request& r) {
    return SessionSuite::Post("/auth", requestBody(r),
                              std::chrono::duration_cast<std::chrono::seconds>(kRequestLimit));
  }

  std::optional<RuntimeDir> runtimeDir_;  // removed after TearDown has ended the session
};

// The same session with fixed pauses and with the fast start.
using DesktopSessionModes = InBothModes<DesktopSessionTest>;

INSTANTIATE_TEST_SUITE_P(Modes, DesktopSessionModes, ::testing::Bool(), ModeName);

TEST_P(DesktopSessionModes, StartsXorgTheDesktopAndTheStreamingServerAsTheUser) {
  // With the runtime folder of a logged-in user PulseAudio can run here, and shows as whom.
  runtimeDir_.emplace(uid_);
  ASSERT_TRUE(runtimeDir_->Ok());
  // Programs of these names that the host runs already are not the session's.
  const char* const programs[] = {kDesktop, "plimo-server", "pulseaudio"};
  std::map<std::string, std::vector<pid_t>> host;
  for (const char* name : programs) host[name] = Named(name);
  auto started = [&](const char* name) {
    std::vector<pid_t> ours;
    for (pid_t pid : Named(name)) {
      if (!contains(host[name], pid)) ours.push_back(pid);
    }
    return ours;
  };
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = Post({});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");

  // Xorg on :99 with the dummy configuration, in the requested mode.
  const std::vector<pid_t> xorgs = XServersOn99();
  ASSERT_EQ(xorgs.size(), 1u);
  const std::vector<std::string> xorgArgs = ProcList(xorgs[0], "cmdline");
  EXPECT_TRUE(contains(xorgArgs, kDummyConf)) << fmt::format("{}", fmt::join(xorgArgs, " "));
  EXPECT_FALSE(contains(xorgArgs, "-novtswitch"));
  EXPECT_EQ(LockPid(), xorgs[0]);
  EXPECT_EQ(currentMode(), "1600 x 900");

  // The desktop, the streaming server and PulseAudio run as the user.
  for (const char* name : programs) {
    EXPECT_TRUE(Eventually([&] { return !started(name).empty(); }, 5s)) << name;
    for (pid_t pid : started(name)) EXPECT_EQ(RealUid(pid), uid_) << name << " " << pid;
  }
  const std::vector<PlimoServerStart> starts = server_.Starts();
  ASSERT_EQ(starts.size(), 1u);
  const PlimoServerStart& s = starts[0];
  EXPECT_EQ(s.uid, uid_);
  EXPECT_EQ(s.euid, uid_);
  EXPECT_EQ(s.args, std::vector<std::string>{kPlimoServerPath.string()});
  EXPECT_TRUE(contains(s.env, "DISPLAY=:99"));
  EXPECT_THAT(DaemonVariables(s.env), ::testing::IsEmpty());
  EXPECT_TRUE(contains(s.env, fmt::format("XDG_RUNTIME_DIR=/run/user/{}", uid_)));
  EXPECT_TRUE(contains(s.env, fmt::format("XAUTHORITY=/home/{}/.Xauthority", kUser)));
  EXPECT_EQ(RunningServers().size(), 1u);
}

TEST_F(DesktopSessionTest, PulseAudioThatCannotRunDoesNotFailTheStart) {
  // No runtime folder: PulseAudio starts through runuser and ends at once. Only a start that
  // cannot be made at all is the launcher's failure.
  std::error_code ec;
  fs::remove_all(fmt::format("/run/user/{}", uid_), ec);
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = Post({});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(WithMessage("starting pulseaudio finished").size(), 1u);
  EXPECT_TRUE(WithMessage("error when starting pulseaudio").empty());
  EXPECT_TRUE(Eventually([&] { return Named("pulseaudio", uid_).empty(); }, 5s));
}

TEST_P(DesktopSessionModes, ConnectedUserKeepsTheHostAndItsDisconnectEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply first = Post({});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::vector<pid_t> xorgs = XServersOn99();
  ASSERT_EQ(xorgs.size(), 1u);

  ASSERT_NO_FATAL_FAILURE(Report("USER_CONNECTED"));
  ASSERT_TRUE(WaitForCount("User connection status received", 1, 5s));
  std::this_thread::sleep_for(500ms);  // the connection watch takes it over from the listener
  HttpReply second = Post({});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body,
            R"({"code":901,"message":"one session is already running, connection is not possible"})"
            "\n");
  EXPECT_EQ(server_.Starts().size(), 1u) << "nothing was started for the refused request";
  EXPECT_EQ(XServersOn99(), xorgs);

  ASSERT_NO_FATAL_FAILURE(Report("USER_DISCONNECTED"));
  EXPECT_TRUE(TornDown());
  EXPECT_TRUE(RunningServers().empty());
  ASSERT_TRUE(WaitForCount("session is closed", 1, 5s));
  const std::vector<nlohmann::json> checks = WithMessage("Check processes");
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks.back()["process"], nlohmann::json::object()) << "the registry is empty";
}

// A process of the user that outlives its session (a user service, one that ignores SIGTERM;
// here one started after the teardown) must not speak for the sessions after it: its
// USER_CONNECTED would have every later request refused.
TEST_F(DesktopSessionTest, UserOfAnEndedSessionCannotReport) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply first = Post({});
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_NO_FATAL_FAILURE(Report("USER_DISCONNECTED"));
  EXPECT_TRUE(TornDown());
  ASSERT_TRUE(WaitForCount("session is closed", 1, 5s));

  ReportAs(uid_, SocketPath(), "USER_CONNECTED");
  EXPECT_TRUE(WaitForCount(
      "[SOKET LISTENER]:> status sender is not permitted, connection closed", 1, 5s));
  HttpReply second = Post({});
  EXPECT_EQ(second.status, 200) << second.body;
}

TEST_P(DesktopSessionModes, KeptSessionOutlivesTheDisconnectUntilAnotherRequestClosesIt) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = Post({.keepAlive = true});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<pid_t> xorgs = XServersOn99();
  ASSERT_EQ(xorgs.size(), 1u);
  const ProcessRef xorg = RefOf(xorgs[0]);
  const std::vector<pid_t> desktops = Named(kDesktop, uid_);
  ASSERT_EQ(desktops.size(), 1u);
  const ProcessRef desktop = RefOf(desktops[0]);
  ASSERT_EQ(server_.Starts().size(), 1u);
  const ProcessRef firstServer = RefOf(server_.Starts()[0].pid);

  // The disconnect ends only the streaming side.
  ASSERT_NO_FATAL_FAILURE(Report("USER_DISCONNECTED"));
  EXPECT_TRUE(Eventually([&] { return !Running(firstServer); }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(Running(xorg));
  EXPECT_TRUE(Running(desktop));
  EXPECT_TRUE(WithMessage("session is closed").empty());

  // The same user comes back: the session goes on with a new streaming server.
  r = Post({.keepAlive = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(XServersOn99(), xorgs);
  EXPECT_TRUE(Running(xorg));
  EXPECT_TRUE(Running(desktop));
  std::vector<PlimoServerStart> starts = server_.Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[1].pid, firstServer.pid);
  EXPECT_EQ(starts[1].uid, uid_);
  EXPECT_EQ(RunningServers().size(), 1u);
  EXPECT_EQ(WithMessage("Starting desktop session").size(), 1u) << "continued, not started anew";

  // Without keep_alive the kept session is closed and a new one started.
  r = Post({.keepAlive = false});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Running(xorg));
  EXPECT_FALSE(Running(desktop));
  const std::vector<pid_t> now = XServersOn99();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], xorg.pid);
  EXPECT_EQ(server_.Starts().size(), 3u);
  EXPECT_EQ(RunningServers().size(), 1u);
}

TEST_F(DesktopSessionTest, StreamingServerThatFailsOrStaysSilentIsNotReady) {
  struct Case {
    PlimoServerMode mode;
    const char* record;
    std::chrono::milliseconds min, max;  // from the end of the start to the answer
  } cases[] = {
      {PlimoServerMode::Fail, "check plimo-server: failed", 0ms, 5s},
      {PlimoServerMode::Silent, "check plimo-server: timeout", 29s, 33s},
  };
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    ++n;
    ASSERT_FALSE(server_.SetMode(c.mode));
    auto answer = std::async(std::launch::async, [&] { return Post({}); });
    std::optional<Clock::time_point> started = WaitForCount("started processes", n, kRequestLimit);
    ASSERT_TRUE(started);
    HttpReply r = answer.get();
    const auto elapsed = Clock::now() - *started;
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"code":104,"message":"plimo-server is not ready"})"
                      "\n");
    EXPECT_GE(elapsed, c.min);
    EXPECT_LE(elapsed, c.max);
    EXPECT_EQ(WithMessage(c.record).size(), 1u);
    // The answer takes nothing down.
    EXPECT_EQ(XServersOn99().size(), 1u);
    EXPECT_EQ(RunningServers().size(), 1u);
  }
}

TEST_P(DesktopSessionModes, HardwareAcceleratedRequestRunsTheGPUSession) {
  // The daemon's own environment holds no runtime folder: the GPU session adds none.
  ASSERT_NO_FATAL_FAILURE(StartDaemon({"XDG_RUNTIME_DIR", "XAUTHORITY"}));
  HttpReply r = Post({.gpu = true});
  ASSERT_EQ(r.status, 200) << r.body;

  // No card here: the dummy format at the GPU path.
  const std::string conf = ReadFile(kGPUConf);
  EXPECT_NE(conf.find("\"dummy\""), std::string::npos) << conf;
  const std::vector<pid_t> xorgs = XServersOn99();
  ASSERT_EQ(xorgs.size(), 1u);
  const std::vector<std::string> xorgArgs = ProcList(xorgs[0], "cmdline");
  EXPECT_TRUE(contains(xorgArgs, kGPUConf)) << fmt::format("{}", fmt::join(xorgArgs, " "));
  EXPECT_TRUE(contains(xorgArgs, "-novtswitch"));
  EXPECT_EQ(currentMode(), "1600 x 900");

  // Xorg is registered through the sudo that started it, under "runuser".
  const std::vector<nlohmann::json> stage = WithMessage("[STAGES]:> Process id runuser");
  ASSERT_EQ(stage.size(), 1u);
  const auto sudo = stage[0].value("runuser pid", pid_t{0});
  EXPECT_EQ(ProcName(sudo), "sudo");
  EXPECT_EQ(ParentOf(xorgs[0]), sudo);

  // The streaming server gets the daemon's environment followed by XAUTHORITY and DISPLAY
  // (runuser then adds the user's own names after them).
  const std::vector<PlimoServerStart> starts = server_.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].uid, uid_);
  const std::string xauthority = fmt::format("XAUTHORITY=/home/{}/.Xauthority", kUser);
  const std::vector<std::string> given = ProcList(starts[0].ppid, "environ");
  ASSERT_GE(given.size(), 2u);
  EXPECT_EQ(given[given.size() - 2], xauthority);
  EXPECT_EQ(given.back(), "DISPLAY=:99");
  const auto& env = starts[0].env;
  const auto xauth = std::find(env.begin(), env.end(), xauthority);
  ASSERT_NE(xauth, env.end());
  ASSERT_NE(xauth + 1, env.end());
  EXPECT_EQ(*(xauth + 1), "DISPLAY=:99");
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("XDG_RUNTIME_DIR="); }),
            0);
  struct stat st {};
  ASSERT_EQ(::stat(fmt::format("/home/{}/.Xauthority", kUser).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);

  // The disconnect ends Xorg through that entry too.
  ASSERT_NO_FATAL_FAILURE(Report("USER_DISCONNECTED"));
  EXPECT_TRUE(TornDown());
}

TEST_F(DesktopSessionTest, DesktopNameOfARootProcessDoesNotEndThatProcess) {
  // A host process of root carrying the name the request gives as its desktop.
  const std::string name = "plimo-rootdesk";
  auto root = Spawn({.path = CopySleeper(dir_.Path(), name), .argv = {name}});
  ASSERT_TRUE(root) << root.error().Text();
  ChildGuard endRoot(*root);
  const ProcessRef rootProcess = RefOf(*root);

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = Post({.desktop = name});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_NO_FATAL_FAILURE(Report("USER_DISCONNECTED"));
  EXPECT_TRUE(TornDown());
  ASSERT_TRUE(WaitForCount("session is closed", 1, 5s));
  EXPECT_TRUE(Running(rootProcess));
  EXPECT_EQ(ProcName(rootProcess.pid), name);
}

// Another local account's X server on :99 keeps the display and its files, and the request
// starts nothing: the session would otherwise join that server (clients try its abstract
// socket first), which would then see and record all of it. The answer and the error record
// name the process that holds the display and its user, for the admin: the X server its lock
// names, or, with no lock, whatever listens on its abstract socket.
TEST_F(DesktopSessionTest, AnotherAccountsServerOn99IsLeftAloneAndNothingStarts) {
  const std::string name = "plimoxother";
  TestAccount other(name);
  ASSERT_FALSE(other.Create("Other-Account-Secret-7734"));
  const passwd* pw = ::getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t otherUid = pw->pw_uid;
  struct Case {
    std::string name;
    std::vector<std::string> program;
    std::string holds;  // the kernel name of the holder
    std::string how;
    bool lock;
  } cases[] = {
      {"an X server",
       {"/usr/bin/Xvfb", ":99", "-nolisten", "tcp"},
       "Xvfb",
       "its lock names the X server",
       true},
      {"a listener on the abstract socket alone",
       {"/usr/bin/socat", "ABSTRACT-LISTEN:/tmp/.X11-unix/X99,fork", "/dev/null"},
       "socat",
       "a server takes connections on its socket:",
       false},
  };
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"runuser", "-u", name, "--"};
    argv.insert(argv.end(), c.program.begin(), c.program.end());
    auto runuser = Spawn({.path = "/usr/sbin/runuser", .argv = argv});
    ASSERT_TRUE(runuser) << runuser.error().Text();
    ChildGuard endTheirs(*runuser);
    ASSERT_TRUE(Eventually([] { return AbstractXSocketBound(99); }, 10s));
    const std::vector<pid_t> holders = Named(c.holds, otherUid);
    ASSERT_EQ(holders.size(), 1u);
    const std::vector<pid_t> theirs = XServersHolding99();
    const std::string message =
        fmt::format("display :99 is held by another X server: {} process {} of user {} (uid {})",
                    c.how, holders[0], name, otherUid);

    // Closing a previous session first, and starting afresh with nothing to close.
    for (const bool keepAlive : {false, true}) {
      SCOPED_TRACE(keepAlive ? "keep_alive" : "no keep_alive");
      const size_t recorded = WithMessage("the display is held by another X server").size();
      HttpReply r = Post({.keepAlive = keepAlive});
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(r.body, nlohmann::json({{"code", 355}, {"message", message}}).dump() + "\n");
      const std::vector<nlohmann::json> records =
          WithMessage("the display is held by another X server");
      ASSERT_EQ(records.size(), recorded + 1);
      EXPECT_EQ(records.back()["error"], message);
      EXPECT_EQ(records.back()["holder pid"], holders[0]);
      EXPECT_EQ(records.back()["holder user"], name);
      EXPECT_EQ(XServersHolding99(), theirs);
      EXPECT_EQ(fs::exists("/tmp/.X99-lock"), c.lock);
      EXPECT_EQ(fs::exists("/tmp/.X11-unix/X99"), c.lock);
      EXPECT_TRUE(server_.Starts().empty());
      EXPECT_TRUE(LiveProcessesOf(uid_).empty()) << Describe(LiveProcessesOf(uid_));
    }
  }
}

// A root process named Xorg that starts just after the session's X server (another display's
// server, a display manager's) is the last of that name on the host, but not the session's: it
// is not registered, and the teardown leaves it alone.
TEST_P(DesktopSessionModes, RootXorgStartedAfterTheSessionsOwnSurvivesTheTeardown) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const fs::path impostorPath = CopySleeper(dir_.Path(), "Xorg");
  std::optional<ChildGuard> endImpostor;
  ProcessRef impostor;
  auto request = std::async(std::launch::async, [&] { return Post({}); });
  const bool seen = Eventually([] { return !XServersOn99().empty(); }, kRequestLimit);
  if (seen) {
    auto pid = Spawn({.path = impostorPath, .argv = {"Xorg"}});
    if (pid) {
      endImpostor.emplace(*pid);
      impostor = RefOf(*pid);
    }
  }
  HttpReply r = request.get();
  ASSERT_TRUE(seen);
  ASSERT_NE(impostor.pid, 0);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<pid_t> xorgs = XServersOn99();
  ASSERT_EQ(xorgs.size(), 1u);
  if (impostor.pid < xorgs[0]) GTEST_SKIP() << "the ids wrapped around between the two";

  ASSERT_NO_FATAL_FAILURE(Report("USER_DISCONNECTED"));
  EXPECT_TRUE(TornDown());
  ASSERT_TRUE(WaitForCount("session is closed", 1, 5s));
  EXPECT_TRUE(Running(impostor)) << "the teardown ended the other Xorg";
  const std::vector<nlohmann::json> ids = WithMessage("Processes ids");
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back()["processes"]["Xorg"], xorgs[0]);
}

// The request chooses the desktop's name; "Xorg" must not replace the X server's entry, through
// which the teardown ends it.
TEST_F(DesktopSessionTest, DesktopNamedXorgLeavesTheXServersEntry) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = Post({.desktop = "Xorg"});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<pid_t> xorgs = XServersOn99();
  ASSERT_EQ(xorgs.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(Report("USER_DISCONNECTED"));
  EXPECT_TRUE(TornDown());
  ASSERT_TRUE(WaitForCount("session is closed", 1, 5s));
  const std::vector<nlohmann::json> ids = WithMessage("Processes ids");
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back()["processes"]["Xorg"], xorgs[0]);
  const std::vector<nlohmann::json> status = WithMessage("Xorg process deletion status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back()["status"], true);
  const std::vector<nlohmann::json> warned = WithMessage(
      "[PROC MANAGEMENT]:> the desktop name is taken by a program of the launcher, "
      "the desktop is not registered");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["Level"], "warn");
  EXPECT_EQ(warned[0]["desktop"], "Xorg");
}

// The streaming server crashes during the session and its id goes to a root process (placed on
// it here). The entry held the server itself, so the disconnect's teardown leaves that process
// alone, and the records still show the server's id. On the fast start, whose entries are
// written at the start, so the server is registered before it crashes.
TEST_F(DesktopSessionTest, ProcessOnTheIdOfACrashedStreamingServerSurvivesTheTeardown) {
  fastStart_ = true;
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = Post({});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<PlimoServerStart> servers = RunningServers();
  ASSERT_EQ(servers.size(), 1u);
  const pid_t server = servers[0].pid;
  const std::vector<nlohmann::json> started = WithMessage("started processes");
  ASSERT_FALSE(started.empty());
  ASSERT_EQ(started.back()["processes"]["plimo-server"], server);

  ::kill(server, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return ProcState(server) == 0; }));
  const pid_t stranger = StartOnFreedId(server, CopySleeper(dir_.Path(), "stranger"));
  if (stranger < 0) GTEST_SKIP() << "cannot write /proc/sys/kernel/ns_last_pid";
  if (stranger == 0) GTEST_SKIP() << "could not start a process on the freed id " << server;
  ChildGuard endStranger(stranger);
  const ProcessRef strangerProcess = RefOf(stranger);

  ASSERT_NO_FATAL_FAILURE(Report("USER_DISCONNECTED"));
  EXPECT_TRUE(TornDown());
  ASSERT_TRUE(WaitForCount("session is closed", 1, 5s));
  EXPECT_TRUE(Running(strangerProcess)) << "the process on the freed id was signalled";
  const std::vector<nlohmann::json> ids = WithMessage("Processes ids");
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back()["processes"]["plimo-server"], server);
  const std::vector<nlohmann::json> status = WithMessage("Plimo process deletion status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back()["status"], true);
}

TEST_F(DesktopSessionTest, TwoRequestsAtOnceStartOneAfterTheOther) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  auto a = std::async(std::launch::async, [&] { return Post({}); });
  auto b = std::async(std::launch::async, [&] { return Post({}); });
  for (const HttpReply& reply : {a.get(), b.get()}) {
    EXPECT_TRUE(reply.status == 200 || reply.status == 400) << reply.status << " " << reply.body;
  }

  EXPECT_EQ(XServersOn99().size(), 1u);
  EXPECT_EQ(RunningServers().size(), 1u);
  EXPECT_EQ(server_.Starts().size(), 2u);

  // The second start began only once the first had started all of its programs.
  std::vector<size_t> starting, started;
  const std::vector<nlohmann::json> records = daemon_->Records();
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string message = records[i].value("message", "");
    if (message == "Starting desktop session") starting.push_back(i);
    if (message == "started processes") started.push_back(i);
  }
  ASSERT_EQ(starting.size(), 2u);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_LT(started[0], starting[1]);
}

}  // namespace
}  // namespace plimo::testing
