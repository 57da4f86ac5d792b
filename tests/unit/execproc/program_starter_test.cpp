#include "services/execproc/program_starter.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "logger/logger.h"
#include "runtime/child_reaper.h"
#include "runtime/text.h"
#include "server/gatewayerrors/errors.h"
#include "services/launcherservice/launch_service.h"
#include "support/fake_commands.h"
#include "support/launch_parts.h"
#include "support/log_capture.h"
#include "support/open_fds.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "utils/xorgconfig/common.h"

namespace plimo::services {
namespace {

using namespace std::chrono_literals;
namespace ge = gatewayerrors;

std::optional<int64_t> registered(testing::LaunchParts& s, const std::string& name) {
  return s.registry.Find(name);
}

TEST(ProgramStarterTest, DistributionChoosesConfigurationAndScript) {
  struct Case {
    std::string distr;
    std::string conf;
    std::string script;
  } cases[] = {
      {"RED OS", "/etc/X11/plimo-launcher-xorg.conf", "/etc/X11/xinit/xinitrc"},
      {"Astra Linux", "/tmp/plimo-launcher-xorg.conf", "/etc/X11/Xsession"},
      // Only the exact names count.
      {"", "/tmp/plimo-launcher-xorg.conf", "/etc/X11/xinit/xinitrc"},
      {"red os", "/tmp/plimo-launcher-xorg.conf", "/etc/X11/xinit/xinitrc"},
      {"RED OS ", "/tmp/plimo-launcher-xorg.conf", "/etc/X11/xinit/xinitrc"},
      {"astra linux", "/tmp/plimo-launcher-xorg.conf", "/etc/X11/xinit/xinitrc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xorgConfPath(c.distr), c.conf) << '"' << c.distr << '"';
    EXPECT_EQ(sessionScript(c.distr), c.script) << '"' << c.distr << '"';
  }
}

TEST(ProgramStarterTest, LaunchesOfTheSessionPrograms) {
  struct Case {
    ProgramStarter::ProcLaunch launch;
    std::vector<std::string> args;
    Error sentinel;
    std::string failMessage;
    std::string lookupName;
    std::string startName;
    uid_t owner;
  } cases[] = {
      {xorgLaunch(":99", "/tmp/plimo-launcher-xorg.conf", "/run/plimo-launcher/xauth/X99"),
       {"sudo", "/usr/bin/Xorg", ":99", "-config", "/tmp/plimo-launcher-xorg.conf", "-nolisten",
        "tcp", "-auth", "/run/plimo-launcher/xauth/X99"},
       ge::ErrFailedToStartXServer,
       "error when starting Xorg",
       "Xorg",
       "start-xorg",
       0},
      {xorgLaunch(":99", "/etc/X11/plimo-launcher-xorg.conf", "/elsewhere/X99"),
       {"sudo", "/usr/bin/Xorg", ":99", "-config", "/etc/X11/plimo-launcher-xorg.conf", "-nolisten",
        "tcp", "-auth", "/elsewhere/X99"},
       ge::ErrFailedToStartXServer,
       "error when starting Xorg",
       "Xorg",
       "start-xorg",
       0},
      {desktopLaunch("alice", 1001, "/etc/X11/Xsession", "fly-wm"),
       {"runuser", "-u", "alice", "bash", "/etc/X11/Xsession"},
       ge::ErrFailedToStartSession,
       "error when starting desktop",
       "fly-wm",
       "start-desktop",
       1001},
      {desktopLaunch("bob", 1002, "/etc/X11/xinit/xinitrc", ""),
       {"runuser", "-u", "bob", "bash", "/etc/X11/xinit/xinitrc"},
       ge::ErrFailedToStartSession,
       "error when starting desktop",
       "",
       "start-desktop",
       1002},
      {plimoLaunch("alice", 1001),
       {"runuser", "-u", "alice", "/opt/plimo-server/plimo-server"},
       ge::ErrFailedToStartPlimoServer,
       "error when starting plimo-server",
       "plimo-server",
       "start-plimo",
       1001},
      {pulseaudioLaunch("alice", 1001),
       {"runuser", "-u", "alice", "/usr/bin/pulseaudio"},
       ge::ErrFailedToStartPulseAudio,
       "error when starting pulseaudio",
       "pulseaudio",
       "start-pulseaudio",
       1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startName + " " + c.args.back());
    EXPECT_EQ(c.launch.args, c.args);
    EXPECT_TRUE(c.launch.sentinel == c.sentinel) << c.launch.sentinel.Text();
    EXPECT_EQ(c.launch.failMessage, c.failMessage);
    EXPECT_EQ(c.launch.lookupName, c.lookupName);
    EXPECT_EQ(c.launch.startName, c.startName);
    EXPECT_EQ(c.launch.owner, c.owner);
  }
}

TEST(ProgramStarterTest, XvfbRunsTheApplicationsWordsAsTheUser) {
  using Args = std::vector<std::string>;
  const Args head = {"runuser",
                     "-u",
                     "alice",
                     "--",
                     "/usr/bin/xvfb-run",
                     "--error-file",
                     "/tmp/Xvfb-alice-errors.log",
                     "-f",
                     "/home/alice/.Xauthority",
                     "-s",
                     ":99 -auth /home/alice/.Xauthority -screen 0 1280x800x24"};
  struct Case {
    std::string app;
    Args words;
  } cases[] = {
      {"xterm", {"xterm"}},
      {"/usr/bin/xterm -fullscreen", {"/usr/bin/xterm", "-fullscreen"}},
      {"   ", {}},
      // A command line is never given to a shell: these stay words of the program.
      {"xterm -e 'rm -rf /'; reboot", {"xterm", "-e", "'rm", "-rf", "/';", "reboot"}},
  };
  for (const Case& c : cases) {
    models::AuthData req;
    req.Username = "alice";
    req.Width = 1280;
    req.Height = 800;
    req.Depth = 24;
    req.App = c.app;
    Args expected = head;
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(xvfbArguments(":99", req), expected) << c.app;
  }
}

// Every X server of a session reads a cookie: Xorg from the daemon's own file, Xvfb from the
// user's. Access control is never turned off.
TEST(ProgramStarterTest, XServersStartWithAnAuthorityFile) {
  EXPECT_EQ(xorgGPUArguments(":99", "/run/plimo-launcher/xauth/X99"),
            (std::vector<std::string>{"sudo", "/usr/bin/Xorg", ":99", "-config",
                                      "/tmp/plimo-launcher-gpu-xorg.conf", "-nolisten", "tcp",
                                      "-novtswitch", "-auth", "/run/plimo-launcher/xauth/X99"}));
  EXPECT_EQ(userXAuthority("bob"), "/home/bob/.Xauthority");
  models::AuthData req;
  req.Username = "bob";
  req.App = "xterm -ac";
  const std::vector<std::string> xvfb = xvfbArguments(":99", req);
  const std::vector<std::string> server =
      SplitFields(xvfb.at(std::distance(xvfb.begin(), std::ranges::find(xvfb, "-s")) + 1));
  EXPECT_THAT(server, ::testing::Not(::testing::Contains("-ac")));
  const auto auth = std::ranges::find(server, "-auth");
  ASSERT_NE(auth, server.end());
  ASSERT_NE(auth + 1, server.end());
  EXPECT_EQ(*(auth + 1), "/home/bob/.Xauthority");
  EXPECT_EQ(*(std::ranges::find(xvfb, "-f") + 1), "/home/bob/.Xauthority");
}

TEST(ProgramStarterTest, OwnerOfTheSessionUser) {
  EXPECT_EQ(accountUid("root"), 0u);
  EXPECT_EQ(accountUid("no-such-user-plimo"), kNoOwner);
  EXPECT_EQ(accountUid(""), kNoOwner);

  struct Case {
    std::string text;
    uid_t uid;
  } cases[] = {{"0", 0},         {"1000", 1000},   {"", kNoOwner},           {"10x", kNoOwner},
               {"-1", kNoOwner}, {" 5", kNoOwner}, {"99999999999", kNoOwner}};
  for (const Case& c : cases)
    EXPECT_EQ(parseAccountId(c.text).value_or(kNoOwner), c.uid) << '"' << c.text << '"';
}

// A failed start is logged, wrapped in the launcher's own error and registers nothing; a good
// one registers the program under both names about 3 seconds after its start, with customEnv.
TEST(ProgramStarterTest, LaunchWrapsFailuresAndRegistersStartedPrograms) {
  testing::TempDir dir;
  auto s = testing::NewLaunchParts("Astra Linux");
  s->session.setCustomEnv({"PLIMO_A=1", "DISPLAY=:99"});

  testing::StdoutCapture capture;
  Error err = s->starter.launchProc({.args = {(dir / "missing-program").string()},
                                       .sentinel = ge::ErrFailedToStartPlimoServer,
                                       .failMessage = "error when starting plimo-server",
                                       .lookupName = "missing-program",
                                       .startName = "start-missing",
                                       .owner = ::geteuid()});
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ge::ErrFailedToStartPlimoServer));
  EXPECT_EQ(err.Text(), "failed to start plimo-server: fork/exec " +
                            (dir / "missing-program").string() + ": No such file or directory");
  std::vector<nlohmann::json> records = capture.Records();
  ASSERT_EQ(
      testing::Messages(records),
      (std::vector<std::string>{"error when starting proc", "error when starting plimo-server"}));
  EXPECT_EQ(records[1]["Level"], "error");
  EXPECT_EQ(records[1]["error"],
            "fork/exec " + (dir / "missing-program").string() + ": No such file or directory");

  // Two programs of ours: one looked up as our own account, one as an account nobody has.
  const std::string own = testing::CopySleeper(dir.Path(), "plimo-own");
  const std::string other = testing::CopySleeper(dir.Path(), "plimo-other");
  const std::string report = dir / "report";
  ASSERT_FALSE(s->starter.launchProc({.args = {own, "--report", report},
                                        .sentinel = ge::ErrFailedToStartPulseAudio,
                                        .failMessage = "unused",
                                        .lookupName = "plimo-own",
                                        .startName = "start-own",
                                        .owner = ::geteuid()}));
  ASSERT_FALSE(s->starter.launchProc({.args = {other},
                                        .sentinel = ge::ErrFailedToStartPulseAudio,
                                        .failMessage = "unused",
                                        .lookupName = "plimo-other",
                                        .startName = "start-other",
                                        .owner = kNoOwner}));
  ASSERT_TRUE(testing::Eventually(
      [&] { return registered(*s, "plimo-own") && registered(*s, "start-other"); }));
  const int64_t ownPid = *registered(*s, "start-own");
  const int64_t otherPid = *registered(*s, "start-other");
  EXPECT_EQ(testing::ProcName(static_cast<pid_t>(ownPid)), "plimo-own");
  EXPECT_EQ(testing::ProcName(static_cast<pid_t>(otherPid)), "plimo-other");
  EXPECT_EQ(registered(*s, "plimo-own"), ownPid);
  ASSERT_TRUE(testing::Eventually([&] { return registered(*s, "plimo-other").has_value(); }));
  EXPECT_EQ(registered(*s, "plimo-other"), 0);
  // The failed start left no task behind: its names would have been written first.
  EXPECT_FALSE(registered(*s, "missing-program"));
  EXPECT_FALSE(registered(*s, "start-missing"));

  const std::string text = testing::ReadFile(report);
  EXPECT_NE(text.find("leader=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("env=PLIMO_A=1\nenv=DISPLAY=:99\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("env=PATH="), std::string::npos) << text;

  for (int64_t pid : {ownPid, otherPid}) {
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(Children().WaitReaped(static_cast<pid_t>(pid), 5s));
  }
}

TEST(ProgramStarterTest, XorgIsNotStartedWithoutItsConfiguration) {
  testing::FakeCommands commands;
  commands.Answer("cvt", "");  // prints no Modeline
  auto s = testing::NewLaunchParts("Astra Linux", commands);
  testing::StdoutCapture capture;
  models::AuthData req;
  req.Width = 1920;
  req.Height = 1080;
  req.Depth = 24;
  Error err = s->starter.startXorg(req);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, xorgconfig::ErrParseModeline));
  EXPECT_FALSE(Is(err, ge::ErrFailedToStartXServer));
  EXPECT_EQ(err.Text(), "failed to create xorg conf: failed to parse modeline");
  for (const std::string& message : testing::Messages(capture.Records())) {
    EXPECT_NE(message, "prepare start Xorg command");
    EXPECT_NE(message, "error when starting proc");
  }
}

// The launches of these tests: runuser runs a program of ours as root; the runner hands the
// start to `wrapper`, a shell script standing in for runuser ($1: the program's path).
struct FastLaunch {
  testing::FakeCommands commands;
  std::string program;
  std::vector<pid_t> wrappers;

  FastLaunch(const testing::TempDir& dir, const std::string& script) {
    program = testing::CopySleeper(dir.Path(), "plimo-prog");
    commands.OnStart([this, script](const SpawnOptions&) -> std::expected<pid_t, Error> {
      auto pid = Spawn({.path = "/bin/sh", .argv = {"sh", "-c", script, "sh", program}});
      if (pid) wrappers.push_back(*pid);
      return pid;
    });
  }
  ~FastLaunch() {
    for (pid_t pid : wrappers) {
      std::vector<testing::ProcessRef> all = testing::Descendants(pid);
      all.push_back(testing::RefOf(pid));
      testing::EndProcesses(all, 1s);
    }
  }
  ProgramStarter::ProcLaunch Launch() const {
    return {.args = {"runuser", "-u", "root", "--", program},
            .sentinel = ge::ErrFailedToStartPlimoServer,
            .failMessage = "error when starting plimo-server",
            .lookupName = "plimo-prog",
            .startName = "start-prog",
            .owner = ::getuid()};
  }
};

// A wrapper that cannot be executed at all is a failed start in both modes. One that runs and
// ends without its program in sight counts as started in both: a program that ran and ended at
// once looks the same, and the paused start counts it as started after its second.
TEST(ProgramStarterTest, WrapperThatNeverExecutesItsProgram) {
  struct Case {
    bool fast;
    const char* script;  // none: the wrapper itself cannot be started
    bool fails;
  } cases[] = {
      {false, nullptr, true},
      {true, nullptr, true},
      {false, "exit 1", false},
      {true, "exit 1", false},
      // The program runs and ends at once, before any look can see it.
      {false, "\"$1\" --exit-after-ms 0; exit 1", false},
      {true, "\"$1\" --exit-after-ms 0; exit 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("fast {} script {}", c.fast, c.script ? c.script : "none"));
    testing::TempDir dir;
    FastLaunch fake(dir, c.script ? c.script : "");
    if (!c.script)
      fake.commands.OnStart([](const SpawnOptions&) -> std::expected<pid_t, Error> {
        return std::unexpected(New("fork/exec /usr/sbin/runuser: No such file or directory"));
      });
    auto s = testing::NewLaunchParts("Astra Linux", fake.commands, c.fast);
    testing::StdoutCapture capture;
    Error err = s->starter.launchProc(fake.Launch());
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
    if (!err) continue;
    EXPECT_TRUE(Is(err, ge::ErrFailedToStartPlimoServer));
    EXPECT_TRUE(testing::FindRecord(capture.Records(), "error when starting plimo-server"));
    EXPECT_TRUE(s->registry.Snapshot().empty());
    EXPECT_EQ(s->registry.PendingRegistrations(), 0u);
  }
}

// The fast start writes both entries at once, the program's from the wrapper's own tree;
// one that executes after its second is registered when its entry falls due.
TEST(ProgramStarterTest, FastStartRegistersTheWrappersOwnProgram) {
  struct Case {
    const char* script;
    bool atOnce;
  } cases[] = {
      {"\"$1\" & wait", true},
      {"sleep 1.5; \"$1\" & wait", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    testing::TempDir dir;
    FastLaunch fake(dir, c.script);
    auto s = testing::NewLaunchParts("Astra Linux", fake.commands, true);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(s->starter.launchProc(fake.Launch()));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(fake.wrappers.size(), 1u);
    const pid_t wrapper = fake.wrappers[0];
    EXPECT_EQ(registered(*s, "start-prog"), wrapper);
    if (c.atOnce) {
      EXPECT_LT(took, 1s);
      ASSERT_TRUE(registered(*s, "plimo-prog"));
    } else {
      EXPECT_GE(took, 1s);  // the bound of the wait
      EXPECT_FALSE(registered(*s, "plimo-prog"));
      ASSERT_TRUE(testing::Eventually([&] { return registered(*s, "plimo-prog").has_value(); }));
    }
    const auto program = static_cast<pid_t>(*registered(*s, "plimo-prog"));
    EXPECT_EQ(testing::ProcName(program), "plimo-prog");
    EXPECT_EQ(testing::ParentOf(program), wrapper);
  }
}

// Another process of the program's name and account, started after the wrapper's own and so
// the last of that name on the host, is not the session's: in both start modes the program is
// the one in the wrapper's tree.
TEST(ProgramStarterTest, RegistersTheWrappersOwnProgramNotAnotherOfTheSameName) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast start" : "paused start");
    testing::TempDir dir;
    FastLaunch fake(dir, "\"$1\" & wait");
    std::optional<testing::ChildGuard> decoy;
    fake.commands.OnStart([&](const SpawnOptions&) -> std::expected<pid_t, Error> {
      auto pid =
          Spawn({.path = "/bin/sh", .argv = {"sh", "-c", "\"$1\" & wait", "sh", fake.program}});
      if (!pid) return pid;
      fake.wrappers.push_back(*pid);
      // The decoy starts once the wrapper's own program runs: its id comes later.
      testing::Eventually([&] { return !testing::Descendants(*pid).empty(); });
      auto other = Spawn({.path = fake.program, .argv = {"plimo-prog"}});
      if (other) decoy.emplace(*other);
      return pid;
    });
    auto s = testing::NewLaunchParts("Astra Linux", fake.commands, fast);
    ASSERT_FALSE(s->starter.launchProc(fake.Launch()));
    ASSERT_TRUE(decoy);
    const pid_t wrapper = fake.wrappers.at(0);
    ASSERT_TRUE(testing::Eventually([&] { return s->registry.PendingRegistrations() == 0; }));
    ASSERT_TRUE(registered(*s, "plimo-prog"));
    const auto program = static_cast<pid_t>(*registered(*s, "plimo-prog"));
    EXPECT_EQ(testing::ParentOf(program), wrapper);
    EXPECT_EQ(testing::ProcName(program), "plimo-prog");
  }
}

// The request names the desktop, and the registry keeps one process per name: a desktop named
// like a program of the launcher's own must not replace that program's entry, which then would
// never be ended. Its wrapper is still registered; any other name registers the desktop.
TEST(ProgramStarterTest, DesktopNamedLikeTheLaunchersOwnProgramIsNotRegistered) {
  const std::string warning =
      "[PROC MANAGEMENT]:> the desktop name is taken by a program of the launcher, the desktop "
      "is not registered";
  struct Case {
    const char* desktop;
    bool taken;
  } cases[] = {
      {"Xorg", true},          {"start-xorg", true},    {"runuser", true},
      {"plimo-server", true},  {"start-plimo", true},   {"pulseaudio", true},
      {"xvfb-run", true},      {"start-xvfbrun", true}, {"mediapipe_serve", true},
      {"start-desktop", true}, {"plimo-prog", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop);
    testing::TempDir dir;
    FastLaunch fake(dir, "\"$1\" & wait");
    // The launcher's own program, registered under that name before the desktop starts.
    auto own = Spawn({.path = testing::CopySleeper(dir.Path(), "own"), .argv = {"own"}});
    ASSERT_TRUE(own) << own.error().Text();
    testing::ChildGuard endOwn(*own);
    auto s = testing::NewLaunchParts("Astra Linux", fake.commands);
    const Account account{.Uid = std::to_string(::getuid()),
                          .Gid = std::to_string(::getgid()),
                          .Username = "plimo-nobody-x"};
    if (std::string(c.desktop) != "start-desktop") s->registry.Set(c.desktop, *own);

    testing::StdoutCapture capture;
    ASSERT_FALSE(s->starter.startDesktop(account, models::AuthData{.Desktop = c.desktop}));
    ASSERT_TRUE(testing::Eventually([&] { return s->registry.PendingRegistrations() == 0; }));
    ASSERT_EQ(fake.wrappers.size(), 1u);
    EXPECT_EQ(registered(*s, "start-desktop"), fake.wrappers[0]);
    if (!c.taken) {
      const auto desktop = static_cast<pid_t>(registered(*s, c.desktop).value_or(0));
      EXPECT_EQ(testing::ParentOf(desktop), fake.wrappers[0]) << "the wrapper's own program";
    } else if (std::string(c.desktop) != "start-desktop") {
      EXPECT_EQ(registered(*s, c.desktop), *own) << "the launcher's entry was replaced";
    }
    auto warned = testing::FindRecord(capture.Records(), warning);
    EXPECT_EQ(warned.has_value(), c.taken);
    if (c.taken && warned) {
      EXPECT_EQ((*warned)["Level"], "warn");
      EXPECT_EQ((*warned)["desktop"], c.desktop);
    }
  }
}

// A session program must not inherit the daemon's listener or a client's connection, even
// when the library that opened them left out close-on-exec.
TEST(StartProcTest, ProgramGetsOnlyTheStandardStreams) {
  testing::InheritableFds open;
  ASSERT_TRUE(open.Ready());
  testing::TempDir dir;
  const std::string report = dir / "fds";
  auto pid = startProc(SystemCommands(), {std::string(PLIMO_FIXTURE_DIR) + "/list_fds", report},
                       {}, false);
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_TRUE(Children().WaitReaped(*pid, 10s));
  EXPECT_EQ(testing::ReadFile(report), "0\n1\n2\n");
}

}  // namespace
}  // namespace plimo::services
