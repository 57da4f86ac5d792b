// A real Xorg on the dummy driver, started from the generated configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "runtime/process.h"
#include "runtime/unique_fd.h"
#include "support/system_bus.h"
#include "support/temp_dir.h"
#include "utils/xorgconfig/dummy_template.h"
#include "utils/xorgconfig/monitors.h"

namespace plimo::xorgconfig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kXorg[] = "/usr/bin/Xorg";

// One Xorg on a free display, stopped and cleaned up on destruction.
class XServer {
 public:
  XServer() : hadSocketDir_(fs::exists(kSocketDir)) {
    for (int n = 57; n < 80; ++n) {
      if (!fs::exists(lockPath(n)) && !fs::exists(fs::symlink_status(socketPath(n)))) {
        display_ = n;
        break;
      }
    }
  }
  ~XServer() { stop(); }

  /// Writes the configuration and starts Xorg; an empty text on success.
  std::string Start(int64_t width, int64_t height) {
    if (display_ < 0) return "no free display";
    config_ = dir_ / "plimo-launcher-xorg.conf";
    if (Error err = GenerateDummyXorgConf(SystemCommands(), config_, width, height, 24, 60)) {
      return "generate: " + err.Text();
    }
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    UniqueFd out(::open((dir_ / "Xorg.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    // -noreset: a session's server always has its desktop as a client. Without it every
    // xrandr run here would be the last client to leave, and the reset would undo its work.
    auto pid = Spawn({.path = kXorg,
                      .argv = {kXorg, Name(), "-config", config_, "-nolisten", "tcp", "-logfile",
                               dir_ / "Xorg.log", "-noreset"},
                      .stdinFd = null.Get(),
                      .stdoutFd = out.Get(),
                      .stderrFd = out.Get()});
    if (!pid) return "spawn Xorg: " + pid.error().Text();
    pid_ = *pid;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline;) {
      if (fs::exists(socketPath(display_))) return {};
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "Xorg ended (" + StatusError(status).Text() + "); log:\n" + Log();
      }
      std::this_thread::sleep_for(100ms);
    }
    return "no socket " + socketPath(display_) + " after 30s; log:\n" + Log();
  }

  std::string Name() const { return ":" + std::to_string(display_); }
  std::vector<std::string> Env() const { return {"DISPLAY=" + Name()}; }
  std::string Log() const { return testing::ReadFile(dir_ / "Xorg.log"); }

 private:
  static std::string lockPath(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
  static constexpr char kSocketDir[] = "/tmp/.X11-unix";
  static std::string socketPath(int n) {
    return std::string(kSocketDir) + "/X" + std::to_string(n);
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      bool reaped = false;
      for (int i = 0; i < 100 && !reaped; ++i) {
        reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!reaped) std::this_thread::sleep_for(100ms);
      }
      if (!reaped) {
        ADD_FAILURE() << "Xorg ignored SIGTERM for 10s";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    // The display was free when chosen: what is left there now is this server's.
    if (display_ >= 0) {
      std::error_code ec;
      fs::remove(lockPath(display_), ec);
      fs::remove(socketPath(display_), ec);
    }
    // A new host has no socket folder until a server makes one; leave none behind then.
    if (!hadSocketDir_) {
      std::error_code ec;
      fs::remove(kSocketDir, ec);  // only when empty
    }
  }

  const bool hadSocketDir_;
  testing::TempDir dir_;
  fs::path config_;
  int display_ = -1;
  pid_t pid_ = -1;
};

class XorgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root to start Xorg";
    } else if (::access(kXorg, X_OK) != 0) {
      skip_ = "no Xorg";
    } else if (std::string bus = testing::EnsureSystemBus(); !bus.empty()) {
      failure_ = bus;
    } else {
      server_ = new XServer();
      failure_ = server_->Start(1920, 1080);
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(failure_, "");
  }

  // One xrandr run: its outcome and what it printed either way.
  struct XrandrRun {
    Error err;
    CommandResult output;
  };

  // xrandr as the launcher runs it: only the display in its environment.
  XrandrRun Xrandr(std::vector<std::string> args) {
    args.insert(args.begin(), "xrandr");
    XrandrRun run;
    run.err = RunCommandWithOutput({.argv = args, .env = server_->Env(), .err = Output::Merge},
                                   run.output);
    return run;
  }

  static inline std::string skip_;
  static inline std::string failure_;
  static inline XServer* server_ = nullptr;
};

std::string contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos ? std::string()
                                              : "missing \"" + part + "\" in:\n" + text;
}

TEST_F(XorgTest, ServerRunsTheGeneratedModeAndSwitchesModes) {
  XrandrRun query = Xrandr({});
  ASSERT_FALSE(query.err) << query.err.Text() << query.output.out;
  EXPECT_EQ(contains(query.output.out, "current 1920 x 1080,"), "");
  EXPECT_EQ(contains(query.output.out, "DUMMY0 connected primary 1920x1080+0+0"), "");
  EXPECT_EQ(contains(query.output.out, "   1920x1080_60.00  59.96*+"), "");

  struct Step {
    const char* mode;
    const char* current;
  } steps[] = {{"1280x1024", "current 1280 x 1024,"}, {"1920x1080", "current 1920 x 1080,"}};
  for (const Step& step : steps) {
    XrandrRun run = Xrandr({"-s", step.mode});
    EXPECT_FALSE(run.err) << step.mode << ": " << run.err.Text() << " " << run.output.out;
    query = Xrandr({});
    EXPECT_EQ(contains(query.output.out, step.current), "");
  }
  XrandrRun bad = Xrandr({"-s", "7x7"});
  EXPECT_TRUE(bad.err) << bad.output.out;
}

TEST_F(XorgTest, VirtualMonitorsAreSetInOrderUntilOneFails) {
  models::AuthData req;
  req.Orientation = {{.X = 0, .Y = 0, .Width = 960, .Height = 1080},
                     {.X = 960, .Y = 0, .Width = 960, .Height = 1080}};
  Error err = SetVirtualMonitors(SystemCommands(), server_->Env(), req);
  ASSERT_FALSE(err) << err.Text();
  XrandrRun list = Xrandr({"--listmonitors"});
  EXPECT_EQ(contains(list.output.out, " Monitor0 960/254x1080/286+0+0  DUMMY0\n"), "");
  EXPECT_EQ(contains(list.output.out, " Monitor1 960/254x1080/286+960+0 \n"), "");

  // This server refuses to redefine a monitor that exists: with Monitor0 gone and Monitor1
  // still there, the second run fails, the first stays set and the third is never tried.
  ASSERT_FALSE(Xrandr({"--delmonitor", "Monitor0"}).err);
  req.Orientation.push_back({.X = 0, .Y = 1080, .Width = 1920, .Height = 1080});
  err = SetVirtualMonitors(SystemCommands(), server_->Env(), req);
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.Text().starts_with("failed to run xrandr --setmonitor Monitor1 "
                             "960/254x1080/286+960+0 none: exit status 1, output: "))
      << err.Text();
  EXPECT_EQ(contains(err.Text(), "BadValue"), "");
  list = Xrandr({"--listmonitors"});
  EXPECT_EQ(contains(list.output.out, " Monitor0 960/254x1080/286+0+0  DUMMY0\n"), "");
  EXPECT_EQ(list.output.out.find("Monitor2"), std::string::npos) << list.output.out;
}

}  // namespace
}  // namespace plimo::xorgconfig
