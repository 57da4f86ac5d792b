#include "services/launcherservice/launch_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/process_handle.h"
#include "services/state/session_record.h"
#include "support/launch_parts.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace plimo::services {
namespace {

using namespace std::chrono_literals;

// The display's files in the test's folder: no host's server is ever looked at.
XDisplayFiles displayFilesIn(const testing::TempDir& dir) {
  return {.lock = (dir / ".X99-lock").string(),
          .socket = (dir / "X99").string(),
          .abstractSocket = (dir / "X99").string()};
}

// A new service knows no session: no status, no kept session, nothing registered, nobody's
// environment or account.
TEST(LaunchServiceTest, StartsEmpty) {
  auto service = NewLaunchService(std::make_shared<SocketListener>("/unused"),
                                  std::make_shared<const config::Config>());
  ASSERT_TRUE(service);
  EXPECT_EQ((*service)->displayNumber, 99);
  EXPECT_EQ((*service)->ConnStatus(), -1);
  EXPECT_FALSE((*service)->IsSessionActive("alice"));
  EXPECT_FALSE((*service)->IsSessionActive(""));

  testing::LaunchParts s;
  EXPECT_EQ(s.starter.displayNumberID(), ":99");
  EXPECT_TRUE(s.registry.Snapshot().empty());
  EXPECT_TRUE(s.session.sessions().empty());
  EXPECT_TRUE(s.session.customEnv().empty());
  EXPECT_EQ(s.session.tx(), nullptr);
  EXPECT_FALSE(s.session.user());
  s.session.setKeepAlive("alice", true);
  s.session.setKeepAlive("bob", false);
  EXPECT_TRUE(s.service.IsSessionActive("alice"));
  EXPECT_FALSE(s.service.IsSessionActive("bob"));
}

// The record follows the registry, but a change that leaves what it says as it was writes
// nothing: the file is replaced (a new inode) only when the record changes.
TEST(LaunchServiceTest, SessionRecordIsRewrittenOnlyWhenItChanges) {
  testing::TempDir dir;
  const std::string path = (dir / "run" / "session.json").string();
  auto cfg = std::make_shared<const config::Config>();
  SessionState session;
  ProcessRegistry registry;
  ProgramStarter starter(SystemCommands(), registry, session, cfg->Distr,
                         LaunchService::displayNumber, cfg->FastStart, (dir / "xauth").string());
  LaunchService service(cfg, SystemCommands(), std::make_shared<SocketListener>("/unused"), session,
                        registry, starter, displayFilesIn(dir), path);
  auto inode = [](const std::string& at) {
    struct stat st {};
    return ::stat(at.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  // Written on the event loop: each look at the file waits for the changes before it.
  auto synced = [&registry] {
    return registry.SyncChanges(std::chrono::steady_clock::now() + 10s);
  };
  session.setUsrChan("alice");
  registry.Set("daemon", ::getpid());  // a process that runs for the whole test
  ASSERT_TRUE(synced());
  // A second link keeps the first file's inode in use, so that no new file can get its number.
  const std::string kept = (dir / "first").string();
  ASSERT_EQ(::link(path.c_str(), kept.c_str()), 0);
  const ino_t first = inode(kept);
  ASSERT_NE(first, ino_t{0});

  registry.Touch();
  registry.Set("daemon", ::getpid());
  registry.Erase("nothing");
  ASSERT_TRUE(synced());
  EXPECT_EQ(inode(path), first) << "rewritten with nothing changed";

  registry.Set("again", ::getpid());
  ASSERT_TRUE(synced());
  EXPECT_NE(inode(path), first);
  std::expected<std::optional<SessionRecord>, Error> loaded = LoadSessionRecord(path);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->programs.size(), 2u);

  registry.Erase("again");
  registry.Erase("daemon");
  ASSERT_TRUE(synced());
  EXPECT_EQ(inode(path), ino_t{0}) << "a record without programs is removed";
}

// A restarted daemon takes over only the very processes recorded: a recorded id that a process
// started at another time holds now (the id was reused) is somebody else's, and a record of
// nothing but such processes is removed.
TEST(LaunchServiceTest, RecordedSessionIsTakenOverOnlyWhereItsProgramsStillRun) {
  const std::optional<uint64_t> start = ProcessStartTime(::getpid());
  ASSERT_TRUE(start);
  struct Case {
    std::string name;
    uint64_t recordedStart;
    bool takenOver;
  } cases[] = {
      {"the recorded process itself", *start, true},
      {"its id reused by a process started later", *start - 1, false},
      {"a start time the id's process never had", *start + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = (dir / "run" / "session.json").string();
    ASSERT_FALSE(SaveSessionRecord(
        path, {.user = "nobody",
               .uid = 65534,
               .programs = {{.name = "Xorg", .pid = ::getpid(), .start = c.recordedStart}}}));
    auto cfg = std::make_shared<const config::Config>();
    SessionState session;
    ProcessRegistry registry;
    ProgramStarter starter(SystemCommands(), registry, session, cfg->Distr,
                           LaunchService::displayNumber, cfg->FastStart, (dir / "xauth").string());
    LaunchService service(cfg, SystemCommands(), std::make_shared<SocketListener>("/unused"),
                          session, registry, starter, displayFilesIn(dir), path);
    testing::StdoutCapture capture;
    service.TakeOverRecordedSession();
    const bool logged =
        testing::FindRecord(capture.Records(), "taken over the session of an earlier run")
            .has_value();
    EXPECT_EQ(registry.Find("Xorg").has_value(), c.takenOver);
    EXPECT_EQ(session.usrChan(), c.takenOver ? "nobody" : "");
    EXPECT_EQ(std::filesystem::exists(path), c.takenOver);
    EXPECT_EQ(logged, c.takenOver);
  }
}

// A user recorded as connected keeps the host (409) after a restart while the streaming server
// that will report the disconnect still runs; without it nobody could end the refusal.
TEST(LaunchServiceTest, RecordedConnectionOutlivesARestartWhileItsReporterRuns) {
  const std::optional<uint64_t> start = ProcessStartTime(::getpid());
  ASSERT_TRUE(start);
  struct Case {
    std::string name;
    int32_t recorded;
    const char* program;  // what the running process is recorded as
    int32_t status;       // after the take-over
  } cases[] = {
      {"connected, its streaming server runs", 2, "plimo-server", 2},
      {"connected, no streaming server", 2, "Xorg", -1},
      {"disconnected", 3, "plimo-server", -1},
      {"never connected", -1, "plimo-server", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = (dir / "run" / "session.json").string();
    ASSERT_FALSE(SaveSessionRecord(
        path, {.user = "nobody",
               .uid = 65534,
               .connStatus = c.recorded,
               .programs = {{.name = c.program, .pid = ::getpid(), .start = *start}}}));
    auto cfg = std::make_shared<const config::Config>();
    SessionState session;
    ProcessRegistry registry;
    ProgramStarter starter(SystemCommands(), registry, session, cfg->Distr,
                           LaunchService::displayNumber, cfg->FastStart, (dir / "xauth").string());
    LaunchService service(cfg, SystemCommands(), std::make_shared<SocketListener>("/unused"),
                          session, registry, starter, displayFilesIn(dir), path);
    service.TakeOverRecordedSession();
    ASSERT_EQ(session.usrChan(), "nobody") << "the account nobody is needed";
    EXPECT_EQ(service.ConnStatus(), c.status);
    // And the record keeps it for the next restart.
    std::expected<std::optional<SessionRecord>, Error> kept = LoadSessionRecord(path);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->connStatus, c.status);
  }
}

}  // namespace
}  // namespace plimo::services
