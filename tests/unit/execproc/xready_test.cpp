#include "services/utils/xdisplay.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "logger/logger.h"
#include "runtime/process.h"
#include "services/launcherservice/launch_service.h"
#include "services/launcherservice/xwatcher.h"
#include "support/launch_parts.h"
#include "support/fake_commands.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/registry_fill.h"
#include "support/temp_dir.h"

namespace plimo::services {
namespace {

using namespace std::chrono_literals;

size_t registered(testing::LaunchParts& s) { return s.registry.Snapshot().size(); }

TEST(XReadyTest, SocketPathOfTheDisplay) {
  EXPECT_EQ(xSocketPath(99), "/tmp/.X11-unix/X99");
  EXPECT_EQ(xSocketPath(0), "/tmp/.X11-unix/X0");
}

TEST(XReadyTest, WaitForXSocketSeesAFileThatIsThereOrComes) {
  testing::TempDir dir;
  const std::string present = dir / "X1";
  testing::WriteFile(present, "");
  EXPECT_FALSE(waitForXSocket(present));

  // Anything whose status can be read counts, a directory as well as a socket.
  const std::string later = dir / "X2";
  std::jthread maker([&] {
    std::this_thread::sleep_for(1200ms);
    std::filesystem::create_directory(later);
  });
  Error err = waitForXSocket(later);
  EXPECT_FALSE(err) << err.Text();
}

TEST(XReadyTest, FindScreenDaemon) {
  struct Case {
    std::string output;
    std::optional<std::string_view> found;
  } cases[] = {
      {"", std::nullopt},
      {"COMMAND\nsystemd\nbash\n", std::nullopt},
      {"COMMAND\nxfsettingsd\n", "xfsettingsd"},
      {"COMMAND\nsystemd\nxfsettingsd", "xfsettingsd"},  // last line without a line feed
      {"kscreen_backend\n", "kscreen_backend"},
      // Lines first: the earlier line wins over a preferred name later on.
      {"bash\nxfsettingsd\nkscreen_backend\n", "xfsettingsd"},
      // Within one line the order of preference decides.
      {"xfsettingsd kscreen_backend\n", "kscreen_backend"},
      {"lxqt-config-monitor gnome-settings-daemon\n", "gnome-settings-daemon"},
      // Anywhere inside a line.
      {"/usr/bin/xfsettingsd --replace\n", "xfsettingsd"},
      // The process table cuts names to 15 bytes: these are not finds.
      {"gnome-settings-\nmate-settings-d\nlxqt-config-mon\n", std::nullopt},
      {"xfsettings\n", std::nullopt},
      {"XFSETTINGSD\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findScreenDaemon(c.output), c.found) << c.output;
  }
}

TEST(XReadyTest, ScreenResolutionRunsXrandrAsTheUserInANewSession) {
  testing::FakeCommands fake;
  auto s = testing::NewLaunchParts(fake);
  s->session.setCustomEnv({"DISPLAY=:99", "HOME=/home/alice"});
  models::AuthData req;
  req.Username = "alice";
  req.Width = 1920;
  req.Height = 1080;

  EXPECT_FALSE(s->starter.setScreenResolution(req));
  const Error failure = New("exit status 1");
  fake.FailWith(failure);
  req.Width = 1280;
  req.Height = 1024;
  Error err = s->starter.setScreenResolution(req);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, failure));
  EXPECT_EQ(err.Text(), "xrandr -s 1280x1024: exit status 1");

  std::vector<Command> commands = fake.Commands();
  ASSERT_EQ(commands.size(), 2u);
  for (const auto& [cmd, mode] :
       {std::pair{commands[0], "1920x1080"}, {commands[1], "1280x1024"}}) {
    EXPECT_EQ(cmd.argv,
              (std::vector<std::string>{"runuser", "-u", "alice", "--", "xrandr", "-s", mode}));
    EXPECT_EQ(cmd.env, s->session.customEnv());
    EXPECT_TRUE(cmd.newSession);
    EXPECT_EQ(cmd.out, Output::Inherit);
    EXPECT_EQ(cmd.err, Output::Inherit);
    EXPECT_FALSE(cmd.input);
  }
}

// The daemon shows up only from the `showFrom`-th look (never at 0): each look is one ps run,
// and the wait ends at the first look that finds it or after the last attempt.
TEST(XReadyTest, ScreenDaemonWaitLooksAgainUntilItsLastAttempt) {
  struct Case {
    int showFrom;
    size_t runs;
    std::vector<std::string> messages;
  } cases[] = {
      {3,
       3,
       {"Waiting for screen daemons...", "screen daemon found: xfsettingsd",
        "screen daemon found, applying mode after 1 second"}},
      {0,
       50,
       {"Waiting for screen daemons...", "screen daemon not found, applying mode immediately"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.showFrom);
    testing::FakeCommands fake;
    int looks = 0;
    fake.OnRun([&](const Command&, CommandResult& output) -> Error {
      ++looks;
      output.out = "COMMAND\nbash\n";
      if (c.showFrom > 0 && looks >= c.showFrom) output.out += "xfsettingsd\n";
      return {};
    });
    auto s = testing::NewLaunchParts(fake);
    testing::StdoutCapture capture;
    s->starter.waitScreenDaemon();
    EXPECT_EQ(fake.Lines(), std::vector<std::string>(c.runs, "sh -c ps -eo comm"));
    std::vector<std::string> messages = testing::Messages(capture.Records());
    std::erase_if(messages, [](const std::string& m) { return m.starts_with("ran: "); });
    EXPECT_EQ(messages, c.messages);
  }
}

// The watched display is gone from the start (a pid that was never found is 0): the session
// is torn down at once, unless that session was torn down already or a later one began. A
// status that an earlier session left decides nothing.
TEST(XReadyTest, WatcherTearsDownItsOwnSessionOnce) {
  enum class Before { Nothing, TornDown, NextStarted };
  struct Case {
    const char* name;
    int32_t status;  // left by an earlier session
    Before before;
    bool tornDown;
  } cases[] = {
      {"no report yet", -1, Before::Nothing, true},
      {"an earlier session's user connected", 2, Before::Nothing, true},
      {"an earlier session's user disconnected", 3, Before::Nothing, true},
      {"its own user disconnected", 3, Before::TornDown, false},
      {"a later session began", -1, Before::NextStarted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeCommands fake;
    auto s = testing::NewLaunchParts(fake);
    s->session.setConnStatus(static_cast<models::Status>(c.status));
    const uint64_t serial = s->session.beginSession();
    if (c.before == Before::TornDown) {
      ASSERT_FALSE(s->teardown.TerminateAllProcesses());
    }
    if (c.before == Before::NextStarted) s->session.beginSession();
    testing::Fill(s->registry, {{"start-xvfbrun", 0}, {"xvfb-run", 0}});
    testing::StdoutCapture capture;
    const size_t commands = fake.Commands().size();
    checkXserverActive(std::stop_token(), ProcessHandle(), s->session, s->teardown, serial);
    EXPECT_EQ(registered(*s), c.tornDown ? 0u : 2u);
    if (c.tornDown) {
      EXPECT_EQ(s->service.ConnStatus(), 3);
    }
    EXPECT_EQ(testing::FindRecord(capture.Records(), "session is closed").has_value(), c.tornDown);
    // The teardown restores linger.
    EXPECT_EQ(fake.Commands().size() == commands, !c.tornDown);
  }
}

TEST(XReadyTest, WatcherFollowsTheProcessUntilItIsReaped) {
  testing::TempDir dir;
  auto pid = Spawn({.path = testing::CopySleeper(dir.Path(), "xvfb-run"), .argv = {"xvfb-run"}});
  ASSERT_TRUE(pid) << pid.error().Text();
  testing::FakeCommands fake;
  auto s = testing::NewLaunchParts(fake);
  testing::Fill(s->registry, {{"xvfb-run", *pid}});
  testing::StdoutCapture capture;
  const ProcessHandle xvfb = s->registry.FindEntry("xvfb-run")->process;
  const uint64_t serial = s->session.beginSession();
  std::jthread watcher([&](std::stop_token) {
    checkXserverActive(std::stop_token(), xvfb, s->session, s->teardown, serial);
  });

  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  ASSERT_TRUE(testing::Eventually([&] { return testing::ProcState(*pid) == 'Z'; }));
  // A process that ended but was not reaped still has its /proc entry.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(s->service.ConnStatus(), -1);
  EXPECT_EQ(registered(*s), 1u);

  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(testing::Eventually([&] { return s->service.ConnStatus() == 3; }));
  watcher.join();
  EXPECT_EQ(registered(*s), 0u);
  EXPECT_TRUE(testing::FindRecord(capture.Records(), "session is closed"));
}

TEST(XReadyTest, WatcherEndsWithTheDaemonWithoutATeardown) {
  testing::FakeCommands fake;
  auto s = testing::NewLaunchParts(fake);
  testing::Fill(s->registry, {{"xvfb-run", ::getpid()}});
  std::atomic<bool> returned{false};
  const uint64_t serial = s->session.beginSession();
  std::jthread watcher([&](std::stop_token stop) {
    // This process outlives the watch.
    checkXserverActive(stop, ProcessHandle::Of(::getpid()), s->session, s->teardown, serial);
    returned = true;
  });
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(returned);
  watcher.request_stop();
  EXPECT_TRUE(testing::Eventually([&] { return returned.load(); }));
  watcher.join();
  EXPECT_EQ(s->service.ConnStatus(), -1);
  EXPECT_EQ(registered(*s), 1u);
  EXPECT_TRUE(fake.Commands().empty());
}

}  // namespace
}  // namespace plimo::services
