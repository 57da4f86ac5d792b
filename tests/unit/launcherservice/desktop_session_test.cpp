#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "logger/logger.h"
#include "runtime/process.h"
#include "runtime/unique_fd.h"
#include "server/gatewayerrors/errors.h"
#include "services/launcherservice/launch_service.h"
#include "support/fake_commands.h"
#include "support/launch_parts.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/registry_fill.h"
#include "support/temp_dir.h"
#include "support/unix_listener.h"

namespace plimo::services {
namespace {

// Whether the previous session is closed, by the request's keep_alive, the recorded sessions
// and whether the kept desktop's X server still runs. A closed session loses its registered
// processes and every recorded session; only the user's own kept desktop, still running,
// is continued.
TEST(DesktopSessionTest, ClosePrevSessionDecision) {
  struct Case {
    bool keepAlive;
    std::map<std::string, bool> sessions;
    bool xorgRuns;
    bool closed;
  } cases[] = {
      {false, {}, true, true},
      {false, {{"nobody", true}}, true, true},
      {true, {}, true, true},
      {true, {{"nobody", true}}, true, false},
      {true, {{"nobody", true}}, false, true},
      {true, {{"nobody", false}}, true, true},
      {true, {{"bob", true}}, true, true},
      {true, {{"nobody", true}, {"bob", false}}, true, false},
  };
  testing::TempDir dir;
  const std::filesystem::path sleeper = testing::CopySleeper(dir.Path(), "Xorg");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "keep_alive " << c.keepAlive << ", "
                                      << c.sessions.size() << " sessions, Xorg runs "
                                      << c.xorgRuns);
    testing::FakeCommands commands;
    // The start stops at its first program, after the decision.
    commands.OnStart([](const SpawnOptions&) -> std::expected<pid_t, Error> {
      return std::unexpected(New("no programs here"));
    });
    commands.Answer("cvt", "Modeline \"800x600_60.00\" 38.25 800 832 912 1024 600 603 607 624\n");
    auto s = testing::NewLaunchParts(commands);
    for (const auto& [user, keep] : c.sessions) s->session.setKeepAlive(user, keep);
    s->session.setUsrChan("nobody");
    std::expected<pid_t, Error> xorg = 0;
    if (c.xorgRuns) {
      xorg = Spawn({.path = sleeper, .argv = {"Xorg"}});
      ASSERT_TRUE(xorg) << xorg.error().Text();
    }
    testing::Fill(s->registry, {{"start-desktop", 0}, {"Xorg", *xorg}});
    models::AuthData request;
    request.Username = "nobody";
    request.KeepAlive = c.keepAlive;
    request.Width = 800;
    request.Height = 600;
    request.Depth = 24;

    testing::StdoutCapture capture;
    EXPECT_TRUE(s->service.StartDesktopSession(nullptr, request));
    EXPECT_EQ(s->registry.Snapshot().empty(), c.closed);
    EXPECT_EQ(s->session.sessions().empty(), c.closed);
    const bool pkill = std::ranges::any_of(
        commands.Calls(),
        [](const std::vector<std::string>& argv) { return !argv.empty() && argv[0] == "pkill"; });
    EXPECT_EQ(pkill, c.closed);  // the teardown's
    if (*xorg > 0) {
      ::kill(*xorg, SIGKILL);
      ::waitpid(*xorg, nullptr, 0);
    }
  }
}

// A request for an account the host does not know is an error of that request: the daemon
// goes on, and nothing is terminated or started.
TEST(DesktopSessionTest, UnknownAccountIsAnErrorNotTheEnd) {
  enum Kind { Desktop, GPU, App };
  for (Kind kind : {Desktop, GPU, App}) {
    SCOPED_TRACE(kind == Desktop ? "desktop session" : kind == GPU ? "GPU session" : "app session");
    testing::FakeCommands commands;
    auto s = testing::NewLaunchParts(commands);
    models::AuthData request;
    request.Username = "plimo-no-such-user";
    testing::StdoutCapture capture;
    request.App = "xterm";
    Error err = kind == Desktop ? s->service.StartDesktopSession(nullptr, request)
                : kind == GPU   ? s->service.StartGPUSession(nullptr, request)
                                : s->service.StartAppSession(request);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "user: unknown user plimo-no-such-user");
    auto record = testing::FindRecord(capture.Records(), "failed to get user info");
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["Level"], "error");
    EXPECT_EQ((*record)["error"], err.Text());
    EXPECT_TRUE(commands.Calls().empty());
    EXPECT_TRUE(commands.Started().empty());
    EXPECT_FALSE(s->session.user());
    EXPECT_EQ(s->session.usrChan(), "");
  }
}

// The session user may report on the status socket as soon as its start begins: its
// streaming server reports before the start is over.
TEST(DesktopSessionTest, SessionUserMayReportFromTheStart) {
  testing::FakeCommands commands;
  // Nothing starts: the first program fails, after the user is known.
  commands.OnStart([](const SpawnOptions&) -> std::expected<pid_t, Error> {
    return std::unexpected(New("no programs here"));
  });
  commands.Answer("cvt", "Modeline \"800x600_60.00\" 38.25 800 832 912 1024 600 603 607 624\n");
  auto listener = std::make_shared<SocketListener>("/unused");
  auto s = std::make_shared<testing::LaunchParts>(std::make_shared<const config::Config>(),
                                                  commands, listener);
  models::AuthData request;
  request.Username = "nobody";
  request.Width = 800;
  request.Height = 600;
  request.Depth = 24;
  EXPECT_FALSE(listener->peerAllowed(65534));
  testing::StdoutCapture capture;
  Error err = s->service.StartGPUSession(nullptr, request);
  EXPECT_TRUE(err);
  EXPECT_TRUE(listener->peerAllowed(65534));
  ASSERT_FALSE(commands.Started().empty());
}

// An X server whose authority file is missing or empty lets every local account in: no
// server starts without its cookie. Xorg needs the daemon's file, Xvfb the user's.
TEST(DesktopSessionTest, NoXServerStartsWithoutItsCookie) {
  enum Kind { Desktop, GPU, App };
  for (Kind kind : {Desktop, GPU, App}) {
    SCOPED_TRACE(kind == Desktop ? "desktop session" : kind == GPU ? "GPU session" : "app session");
    testing::FakeCommands commands;
    // Recorded, never run.
    commands.OnStart([](const SpawnOptions&) -> std::expected<pid_t, Error> {
      return std::unexpected(New("no programs here"));
    });
    commands.Answer("cvt", "Modeline \"800x600_60.00\" 38.25 800 832 912 1024 600 603 607 624\n");
    // The user's xauth fails: "nobody" has no home for the file.
    commands.Answer("runuser", "", New("exit status 1"));
    auto s = testing::NewLaunchParts(commands);
    // The server's folder can no longer be trusted.
    ASSERT_EQ(::chmod(s->authDir.Path().c_str(), 0777), 0);
    models::AuthData request;
    request.Username = "nobody";
    request.App = "xterm";
    request.Width = 800;
    request.Height = 600;
    request.Depth = 24;
    testing::StdoutCapture capture;
    Error err = kind == Desktop ? s->service.StartDesktopSession(nullptr, request)
                : kind == GPU   ? s->service.StartGPUSession(nullptr, request)
                                : s->service.StartAppSession(request);
    EXPECT_TRUE(Is(err, kind == App ? gatewayerrors::ErrFailedToStartXServerWithApp
                                    : gatewayerrors::ErrFailedToStartXServer))
        << err.Text();
    EXPECT_TRUE(commands.Started().empty());
    EXPECT_TRUE(
        testing::FindRecord(capture.Records(), "Error setting the xauth cookie for display 99"));
  }
}

// Another server on the display, found by its lock (naming a process that listens on the
// display's socket file) or by its abstract socket alone: no start joins it, and its files stay.
TEST(DesktopSessionTest, NoStartOnADisplayThatIsHeld) {
  enum Kind { Desktop, GPU, App };
  enum Holder { Lock, AbstractSocket };
  struct Case {
    Kind kind;
    Holder holder;
  } cases[] = {{Desktop, Lock}, {GPU, AbstractSocket}, {App, AbstractSocket}};
  for (const Case& c : cases) {
    const char* kind = c.kind == Desktop ? "desktop" : c.kind == GPU ? "GPU" : "app";
    SCOPED_TRACE(::testing::Message()
                 << kind << " session, "
                 << (c.holder == Lock ? "a listening process's lock" : "a server on its socket"));
    testing::FakeCommands commands;
    commands.OnStart([](const SpawnOptions&) -> std::expected<pid_t, Error> {
      return std::unexpected(New("no programs here"));
    });
    commands.Answer("cvt", "Modeline \"800x600_60.00\" 38.25 800 832 912 1024 600 603 607 624\n");
    auto s = testing::NewLaunchParts(commands);
    const XDisplayFiles& files = s->displayFiles;
    UniqueFd server;
    if (c.holder == Lock) {
      server = testing::ListenOnFile(files.socket);
      testing::WriteFile(files.lock, fmt::format("{:10}\n", ::getpid()));
    } else {
      testing::WriteFile(files.socket, "");
      server = testing::ListenOnAbstract(files.abstractSocket);
    }
    ASSERT_TRUE(server.Valid());
    models::AuthData request;
    request.Username = "nobody";
    request.App = "xterm";
    request.Width = 800;
    request.Height = 600;
    request.Depth = 24;
    testing::StdoutCapture capture;
    Error err = c.kind == Desktop ? s->service.StartDesktopSession(nullptr, request)
                : c.kind == GPU   ? s->service.StartGPUSession(nullptr, request)
                                  : s->service.StartAppSession(request);
    EXPECT_TRUE(Is(err, gatewayerrors::ErrDisplayInUse)) << err.Text();
    EXPECT_TRUE(commands.Started().empty());
    EXPECT_TRUE(std::filesystem::exists(files.socket));
    EXPECT_EQ(std::filesystem::exists(files.lock), c.holder == Lock);
  }
}

}  // namespace
}  // namespace plimo::services
