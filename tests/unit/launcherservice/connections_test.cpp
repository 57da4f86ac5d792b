#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "logger/logger.h"
#include "server/gatewayerrors/errors.h"
#include "services/launcherservice/launch_service.h"
#include "support/fake_commands.h"
#include "support/launch_parts.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/processes.h"
#include "support/registry_fill.h"

namespace plimo::services {
namespace {

using models::Status;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(TeardownTest, EmptyRegistryRunsNothing) {
  testing::FakeCommands commands;
  auto s = testing::NewLaunchParts(commands);
  s->session.setUsrChan("nobody");
  testing::StdoutCapture capture;
  EXPECT_FALSE(s->service.TerminateAllProcesses());
  EXPECT_EQ(testing::Messages(capture.Records()), Strings{"proc list is empty"});
  EXPECT_TRUE(commands.Calls().empty());
}

TEST(TeardownTest, NoKillAllForRootOrNoUser) {
  for (const std::string user : {"root", ""}) {
    testing::FakeCommands commands;
    auto s = testing::NewLaunchParts(commands);
    s->session.setUsrChan(user);
    testing::Fill(s->registry, {{"start-desktop", 0}});
    testing::StdoutCapture capture;
    EXPECT_FALSE(s->service.TerminateAllProcesses());
    EXPECT_EQ(commands.Calls(), (std::vector<Strings>{{"loginctl", "enable-linger", user}}));
    auto refused = testing::FindRecord(capture.Records(),
                                       "refusing to kill all processes of the session user");
    ASSERT_TRUE(refused) << user;
    EXPECT_EQ((*refused)["Level"], "error");
    EXPECT_TRUE(s->registry.Snapshot().empty());
  }
}

// The streaming server goes first, so that the remote user sees the session end rather than a
// desktop falling apart; then the desktop, the X servers, the media pipe server, and only then
// the rest, in the registry's order.
TEST(TeardownTest, NamedProgramsEndFirstInTheirOrder) {
  testing::FakeCommands commands;
  auto s = testing::NewLaunchParts(commands);
  s->session.setUsrChan("nobody");
  testing::Fill(s->registry, {{"Xorg", 0},
                              {"a-other", 0},
                              {"fly-wm", 0},
                              {"mediapipe_serve", 0},
                              {"plimo-server", 0},
                              {"xvfb-run", 0}});
  testing::StdoutCapture capture;
  EXPECT_FALSE(s->service.TerminateAllProcesses());
  const Strings steps = {"------Start term plimo------", "desktop termination",
                         "------Start term Xorg------",  "xvfb-run termination",
                         "mediapipe_serve termination",  "deleting proc a-other"};
  Strings seen;
  for (const std::string& message : testing::Messages(capture.Records())) {
    if (std::find(steps.begin(), steps.end(), message) != steps.end()) seen.push_back(message);
  }
  EXPECT_EQ(seen, steps);
  EXPECT_TRUE(s->registry.Snapshot().empty());
}

TEST(TeardownTest, FailureOtherThanPermissionStopsIt) {
  testing::FakeCommands commands;
  auto s = testing::NewLaunchParts(commands);
  s->session.setUsrChan("nobody");
  const int64_t beyond = int64_t{1} << 40;  // no process can have it
  testing::Fill(s->registry, {{"a-entry", beyond}, {"b-entry", beyond + 1}});
  testing::StdoutCapture capture;
  Error err = s->service.TerminateAllProcesses();
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.Text().starts_with("error on a-entry process termination: error on check proc "
                             "exist: "))
      << err.Text();
  const auto records = capture.Records();
  EXPECT_TRUE(testing::FindRecord(records, "error on a-entry a-entry process termination"));
  EXPECT_FALSE(testing::FindRecord(records, "Check processes"));
  EXPECT_FALSE(testing::FindRecord(records, "All processes have been terminated"));
  EXPECT_EQ(s->registry.Snapshot().size(), 2u);
  // The lock is released on the way out.
  auto probe = std::async(std::launch::async, [&] { return s->registry.Snapshot().size(); });
  EXPECT_EQ(probe.wait_for(5s), std::future_status::ready);
}

// A session closed right after its start leaves registrations pending; they must not land in
// the registry of whatever comes next. With nothing registered the teardown does nothing, and
// the registrations of the running programs are kept.
TEST(TeardownTest, PendingRegistrationsGoWithTheSession) {
  for (bool registered : {true, false}) {
    SCOPED_TRACE(registered ? "a session was registered" : "nothing registered yet");
    testing::FakeCommands commands;
    auto s = testing::NewLaunchParts(commands);
    s->session.setUsrChan("nobody");
    if (registered) testing::Fill(s->registry, {{"start-desktop", 0}});
    s->registry.RegisterLater("start-pulseaudio", 4242);
    s->registry.RegisterProgramLater("pulseaudio", ProcessHandle(), 65534);
    EXPECT_FALSE(s->service.TerminateAllProcesses());
    ASSERT_TRUE(testing::Eventually([&] { return s->registry.PendingRegistrations() == 0; }, 10s));
    if (registered) {
      EXPECT_TRUE(s->registry.Snapshot().empty());
    } else {
      EXPECT_EQ(s->registry.Snapshot(),
                (ProcessRegistry::Map{{"pulseaudio", 0}, {"start-pulseaudio", 4242}}));
    }
  }
}

TEST(ConnWatchTest, RecordsStatusesAndStopsWithTheContext) {
  testing::FakeCommands commands;
  auto s = testing::NewLaunchParts(commands);
  const uint64_t session = s->session.beginSession();
  testing::StdoutCapture capture;
  std::stop_source stop;
  Error result = New("not returned");
  std::jthread watcher([&] { result = s->service.CheckUserConn(stop.get_token()); });
  auto& queue = s->listener->connQueue;
  ASSERT_TRUE(queue.Send({Status::UserConnected, session}, {}, 5s));
  ASSERT_TRUE(queue.Send({Status::UserConnected, session}, {}, 5s));
  // The hand-over returns once taken; the next one only once the last was handled.
  ASSERT_TRUE(queue.Send({Status::ServerReady, session}, {}, 5s));  // not a user status: ignored
  EXPECT_EQ(s->service.ConnStatus(), 2);
  stop.request_stop();
  watcher.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(testing::FindRecord(capture.Records(), "conn checker stoped: ctx Done"));
  EXPECT_TRUE(commands.Calls().empty());
}

TEST(ConnWatchTest, DisconnectWithoutKeepAliveClosesTheSession) {
  testing::FakeCommands commands;
  auto s = testing::NewLaunchParts(commands);
  const uint64_t session = s->session.beginSession();
  s->session.setUsrChan("nobody");
  s->session.setKeepAlive("nobody", false);
  testing::Fill(s->registry, {{"start-desktop", 0}});
  testing::StdoutCapture capture;
  std::stop_source stop;
  std::jthread watcher([&] { (void)s->service.CheckUserConn(stop.get_token()); });
  auto& queue = s->listener->connQueue;
  ASSERT_TRUE(queue.Send({Status::UserDisconnected, session}, {}, 5s));
  // Taken after the teardown; of a session that has ended by then.
  ASSERT_TRUE(queue.Send({Status::UserConnected, session}, {}, 30s));
  stop.request_stop();
  watcher.join();
  auto closed = testing::FindRecord(capture.Records(), "session is closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["Level"], "info");
  EXPECT_TRUE(s->registry.Snapshot().empty());
  EXPECT_EQ(commands.Calls(), (std::vector<Strings>{{"pkill", "-u", "nobody"},
                                                    {"loginctl", "enable-linger", "nobody"}}));
}

// A streaming server that was not found when it was registered (0) has nothing to end: the
// kept desktop's disconnect goes on, and the watch with it. Were the watch to end, the daemon
// would stop and its teardown would take the kept desktop with it.
TEST(ConnWatchTest, KeptAliveDisconnectOfAnEndedServerKeepsWatching) {
  testing::FakeCommands commands;
  auto s = testing::NewLaunchParts(commands);
  const uint64_t session = s->session.beginSession();
  s->session.setUsrChan("nobody");
  s->session.setKeepAlive("nobody", true);
  testing::Fill(s->registry, {{"plimo-server", 0}, {"Xorg", 0}});
  testing::StdoutCapture capture;
  std::stop_source stop;
  Error result = New("still watching");
  std::jthread watcher([&] { result = s->service.CheckUserConn(stop.get_token()); });
  ASSERT_TRUE(s->listener->connQueue.Send({Status::UserDisconnected, session}, {}, 5s));
  ASSERT_TRUE(testing::Eventually([&] { return !s->registry.Find("plimo-server"); }, 5s));
  EXPECT_EQ(s->service.ConnStatus(), 3);
  EXPECT_FALSE(testing::FindRecord(capture.Records(), "error on process termination"));
  EXPECT_EQ(s->registry.Snapshot(), (ProcessRegistry::Map{{"Xorg", 0}}));  // no teardown
  EXPECT_TRUE(s->service.IsSessionActive("nobody"));
  EXPECT_TRUE(commands.Calls().empty());
  // Still watching: the next disconnect is handled too.
  ASSERT_TRUE(s->listener->connQueue.Send({Status::UserDisconnected, session}, {}, 5s));
  stop.request_stop();
  watcher.join();
  EXPECT_FALSE(result) << result.Text();
}

// A status counts only for the session during which it was sent, and only while that session
// is the current one (or, before any session, while none has begun): one sent for a session that
// has ended is dropped and touches neither the connection status nor the session that runs now.
TEST(ConnWatchTest, StatusOfAnEndedSessionIsDropped) {
  struct Case {
    const char* name;
    int sessionsBegun;  // before the status
    uint64_t sentIn;
    bool endedSince;  // its session was torn down after the status was sent
    bool counts;
  } cases[] = {
      {"before any session", 0, 0, false, true},
      {"of the current session", 1, 1, false, true},
      {"of the session before", 2, 1, false, false},
      {"of a session torn down since", 1, 1, true, false},
  };
  for (Status status : {Status::UserConnected, Status::UserDisconnected}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", status " << static_cast<int>(status));
      testing::FakeCommands commands;
      auto s = testing::NewLaunchParts(commands);
      for (int i = 0; i < c.sessionsBegun; ++i) s->session.beginSession();
      if (c.endedSince) s->session.endSession();
      s->session.setUsrChan("nobody");
      testing::Fill(s->registry, {{"start-desktop", 0}});
      testing::StdoutCapture capture;
      std::stop_source stop;
      std::jthread watcher([&] { (void)s->service.CheckUserConn(stop.get_token()); });
      ASSERT_TRUE(s->listener->connQueue.Send({status, c.sentIn}, {}, 5s));
      // Taken once the one before has been handled.
      ASSERT_TRUE(s->listener->connQueue.Send({Status::ServerReady, 0}, {}, 30s));
      stop.request_stop();
      watcher.join();
      EXPECT_EQ(s->service.ConnStatus(), c.counts ? static_cast<int32_t>(status) : -1);
      const bool tornDown = c.counts && status == Status::UserDisconnected;
      EXPECT_EQ(s->registry.Snapshot().empty(), tornDown);
      const auto records = capture.Records();
      EXPECT_EQ(testing::FindRecord(records, "session is closed").has_value(), tornDown);
      const auto dropped = testing::FindRecord(records, "user status of an ended session dropped");
      EXPECT_EQ(dropped.has_value(), !c.counts);
    }
  }
}

// A status waits for a start in progress, which ends the session it was sent for and begins
// the next: the start and its session go on.
TEST(ConnWatchTest, DisconnectWaitsForTheStartInProgress) {
  testing::FakeCommands commands;
  auto s = testing::NewLaunchParts(commands);
  const uint64_t before = s->session.beginSession();
  s->session.setUsrChan("nobody");
  testing::StdoutCapture capture;
  std::stop_source stop;
  std::jthread watcher([&] { (void)s->service.CheckUserConn(stop.get_token()); });
  {
    // The start: from its first step to its last.
    auto start = s->session.lockSession();
    ASSERT_TRUE(s->listener->connQueue.Send({Status::UserDisconnected, before}, {}, 5s));
    static_cast<void>(s->service.TerminateAllProcesses());
    s->session.beginSession();
    testing::Fill(s->registry, {{"start-desktop", 0}});
  }
  ASSERT_TRUE(s->listener->connQueue.Send({Status::ServerReady, 0}, {}, 30s));
  stop.request_stop();
  watcher.join();
  EXPECT_EQ(s->registry.Snapshot(), (ProcessRegistry::Map{{"start-desktop", 0}}));
  EXPECT_EQ(s->service.ConnStatus(), -1);
  EXPECT_FALSE(testing::FindRecord(capture.Records(), "session is closed"));
}

}  // namespace
}  // namespace plimo::services
