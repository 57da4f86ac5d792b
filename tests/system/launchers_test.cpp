// The session launchers and the X readiness operations against a real Xorg on display :99,
// real runuser and sudo, and a real test account.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "logger/logger.h"
#include "runtime/process.h"
#include "services/execproc/program_starter.h"
#include "services/launcherservice/launch_service.h"
#include "services/launcherservice/xwatcher.h"
#include "services/utils/xauthority.h"
#include "services/utils/xdisplay.h"
#include "support/launch_parts.h"
#include "support/log_capture.h"
#include "support/pam_account.h"
#include "support/processes.h"
#include "support/system_bus.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

namespace plimo::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const logger::Logger& kLog = logger::Get(true);  // debug records included

constexpr char kLock[] = "/tmp/.X99-lock";
constexpr char kSocketDir[] = "/tmp/.X11-unix";
constexpr char kSocket[] = "/tmp/.X11-unix/X99";
constexpr char kConfig[] = "/tmp/plimo-launcher-xorg.conf";
constexpr char kUser[] = "plimotest2";
const std::vector<std::string> kSessionEnv = {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                              "DISPLAY=:99"};

void removeXFiles() {
  std::error_code ec;
  fs::remove(kLock, ec);
  fs::remove(kSocket, ec);
  fs::remove(kConfig, ec);
}

// Ends an Xorg that a test started: SIGTERM, and SIGKILL only if it ignores that for 10 s.
void stopXorg(pid_t pid) {
  if (pid <= 0 || testing::ProcName(pid) != "Xorg") return;
  ::kill(pid, SIGTERM);
  if (!testing::Eventually([&] { return testing::ProcName(pid).empty(); }, 10s)) {
    ADD_FAILURE() << "Xorg " << pid << " ignored SIGTERM for 10s";
    ::kill(pid, SIGKILL);
    testing::Eventually([&] { return testing::ProcName(pid).empty(); }, 10s);
  }
}

// A client that stays connected: without one the server resets when xrandr, its last client,
// leaves, and the reset undoes the mode.
class XClient {
 public:
  explicit XClient(const std::optional<XCookie>& cookie)
      : conn_(testing::ConnectX(":99", cookie ? &*cookie : nullptr, nullptr)) {}
  bool Connected() const { return xcb_connection_has_error(conn_.get()) == 0; }

 private:
  XcbConnection conn_;
};

// The mode xrandr reports, run as root with the server's own authority file.
std::string currentMode(const std::string& serverAuthority) {
  CommandResult output;
  std::vector<std::string> env = kSessionEnv;
  env.push_back("XAUTHORITY=" + serverAuthority);
  Error err = RunCommandWithOutput({.argv = {"xrandr"}, .env = env}, output);
  const size_t at = output.out.find("current ");
  if (err || at == std::string::npos) return "xrandr: " + err.Text() + output.out;
  return output.out.substr(at, output.out.find(',', at) - at);
}

std::optional<int64_t> registered(testing::LaunchParts& s, const std::string& name) {
  return s.registry.Find(name);
}

std::string cmdlineOf(pid_t pid) {
  std::string text = testing::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  if (!text.empty()) text.pop_back();
  return text;
}

class LaunchersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root for sudo, runuser and Xorg";
      return;
    }
    if (pid_t other = testing::LockPid(); other > 0 && !testing::ProcName(other).empty()) {
      failure_ = "display :99 is in use by process " + std::to_string(other);
      return;
    }
    removeXFiles();  // stale files of an ended server would keep Xorg from starting
    hadSocketDir_ = fs::exists(kSocketDir);
    failure_ = testing::EnsureSystemBus();
    if (!failure_.empty()) return;
    account_ = new testing::TestAccount(kUser);
    if (Error err = account_->Create("Plimo-test-2-password")) failure_ = err.Text();
  }
  static void TearDownTestSuite() {
    delete account_;
    account_ = nullptr;
    // A new host has no socket folder until a server makes one; leave none behind then.
    std::error_code ec;
    if (!hadSocketDir_) fs::remove(kSocketDir, ec);  // only when empty
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(failure_, "");
    auto cfg = std::make_shared<config::Config>();
    cfg->Distr = std::string(config::kDistrAstraLinux);
    service_ = std::make_shared<testing::LaunchParts>(cfg);
    std::vector<std::string> env = kSessionEnv;
    env.push_back("XAUTHORITY=" + userXAuthority(kUser));
    service_->session.setCustomEnv(env);
  }

  void TearDown() override {
    if (service_) stopXorg(static_cast<pid_t>(registered(*service_, "Xorg").value_or(0)));
    stopXorg(testing::LockPid());
    removeXFiles();
    // Whatever the test started as the user ends with it, also when it failed halfway.
    if (const passwd* pw = ::getpwnam(kUser); pw != nullptr && pw->pw_uid != 0) {
      testing::EndProcesses(testing::ProcessesOf(pw->pw_uid));
    }
    service_.reset();  // joins the registration tasks
  }

  // Starts Xorg as the desktop session does, with the user's cookie, and waits for its socket
  // and its registration.
  void StartXorg(const models::AuthData& req) {
    ASSERT_FALSE(fs::exists(kSocket));
    const passwd* pw = ::getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    const Account account{
        .Uid = std::to_string(pw->pw_uid), .Gid = std::to_string(pw->pw_gid), .Username = kUser};
    Error err = service_->starter.addXAuthCookie(account, userXAuthority(kUser));
    ASSERT_FALSE(err) << err.Text();
    err = service_->starter.startXorg(req);
    ASSERT_FALSE(err) << err.Text();
    err = service_->starter.waitXServer();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(testing::Eventually(
        [&] { return registered(*service_, "Xorg") && registered(*service_, "start-xorg"); }));
  }

  models::AuthData Request(int64_t width, int64_t height) const {
    models::AuthData req;
    req.Username = kUser;
    req.Width = width;
    req.Height = height;
    req.Depth = 24;
    return req;
  }

  static inline std::string skip_;
  static inline std::string failure_;
  static inline bool hadSocketDir_ = true;
  static inline testing::TestAccount* account_ = nullptr;
  std::shared_ptr<testing::LaunchParts> service_;
};

TEST_F(LaunchersTest, XorgStartsRegistersAndTakesTheUsersModes) {
  ASSERT_NO_FATAL_FAILURE(StartXorg(Request(1920, 1080)));
  const int64_t xorg = *registered(*service_, "Xorg");
  const int64_t sudo = *registered(*service_, "start-xorg");
  EXPECT_EQ(testing::ProcName(static_cast<pid_t>(xorg)), "Xorg");
  EXPECT_EQ(testing::ProcName(static_cast<pid_t>(sudo)), "sudo");
  EXPECT_EQ(testing::ParentOf(static_cast<pid_t>(xorg)), sudo);
  EXPECT_EQ(testing::LockPid(), xorg);
  // /usr/bin/Xorg may be a wrapper that runs the server under another path: the arguments
  // are what counts.
  const std::string cmdline = cmdlineOf(static_cast<pid_t>(xorg));
  const std::string& auth = service_->starter.serverAuthority();
  EXPECT_TRUE(cmdline.ends_with(
      "/Xorg :99 -config /tmp/plimo-launcher-xorg.conf -nolisten tcp -auth " + auth))
      << cmdline;

  // Only the session's cookie opens the display, also to root.
  EXPECT_FALSE(XClient(std::nullopt).Connected());
  XClient holder(service_->starter.sessionCookie());
  ASSERT_TRUE(holder.Connected());
  EXPECT_EQ(currentMode(auth), "current 1920 x 1080");
  for (auto [width, height, mode] : {std::tuple{1280, 1024, "current 1280 x 1024"},
                                     std::tuple{1920, 1080, "current 1920 x 1080"}}) {
    // As the user, through the user's own file.
    Error err = service_->starter.setScreenResolution(Request(width, height));
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(currentMode(auth), mode);
  }
  Error err = service_->starter.setScreenResolution(Request(7, 7));
  EXPECT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("xrandr -s 7x7: exit status ")) << err.Text();
  EXPECT_EQ(currentMode(auth), "current 1920 x 1080");
}

TEST_F(LaunchersTest, XWatcherTearsTheSessionDownWhenXorgEnds) {
  ASSERT_NO_FATAL_FAILURE(StartXorg(Request(1280, 1024)));
  const auto xorg = static_cast<pid_t>(*registered(*service_, "Xorg"));
  testing::StdoutCapture capture;
  std::atomic<bool> returned{false};
  const uint64_t serial = service_->session.beginSession();
  std::jthread watcher([&](std::stop_token stop) {
    checkXserverActive(stop, service_->registry.FindEntry("Xorg")->process, service_->session,
                       service_->teardown, serial);
    returned = true;
  });
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(returned);  // Xorg still runs
  EXPECT_EQ(service_->service.ConnStatus(), -1);

  ::kill(xorg, SIGTERM);
  EXPECT_TRUE(testing::Eventually([&] { return returned.load(); }, 30s));
  EXPECT_EQ(service_->service.ConnStatus(), 3);
  EXPECT_FALSE(registered(*service_, "Xorg"));
  EXPECT_FALSE(registered(*service_, "start-xorg"));
  EXPECT_TRUE(capture.WaitFor("session is closed", 1s));
  stopXorg(xorg);  // only if the watcher missed its end
}

TEST_F(LaunchersTest, WaitXServerGivesUpWhenNoServerStarts) {
  ASSERT_FALSE(fs::exists(kSocket));
  const auto start = std::chrono::steady_clock::now();
  Error err = service_->starter.waitXServer();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "x-server not started in 5s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
}

// runuser starts, the program it should run is missing: the launcher still succeeds, and only
// the wrapper is found.
TEST_F(LaunchersTest, StreamingServerThatIsMissingRegistersZero) {
  if (fs::exists("/opt/plimo-server/plimo-server")) GTEST_SKIP() << "the host has plimo-server";
  std::expected<Account, Error> account = LookupAccount(kUser);
  ASSERT_TRUE(account) << account.error().Text();
  ASSERT_FALSE(service_->starter.startPlimo(*account));
  ASSERT_TRUE(testing::Eventually([&] {
    return registered(*service_, "plimo-server") && registered(*service_, "start-plimo");
  }));
  EXPECT_EQ(registered(*service_, "plimo-server"), 0);
  EXPECT_GT(*registered(*service_, "start-plimo"), 0);
}

TEST_F(LaunchersTest, ScreenDaemonIsFoundByItsProcessName) {
  CommandResult ps;
  static_cast<void>(RunCommandWithOutput({.argv = {"ps", "-eo", "comm"}}, ps));
  if (findScreenDaemon(ps.out)) GTEST_SKIP() << "a screen daemon already runs";
  testing::TempDir dir;
  auto daemon =
      Spawn({.path = testing::CopySleeper(dir.Path(), "xfsettingsd"), .argv = {"xfsettingsd"}});
  ASSERT_TRUE(daemon) << daemon.error().Text();
  testing::ChildGuard endDaemon(*daemon);
  testing::StdoutCapture capture;
  service_->starter.waitScreenDaemon();
  capture.Stop();
  ::kill(endDaemon.Release(), SIGTERM);
  ::waitpid(*daemon, nullptr, 0);
  EXPECT_EQ(
      testing::Messages(capture.Records()),
      (std::vector<std::string>{"Waiting for screen daemons...", "screen daemon found: xfsettingsd",
                                "screen daemon found, applying mode after 1 second"}));
}

}  // namespace
}  // namespace plimo::services
