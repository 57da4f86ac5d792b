#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "logger/logger.h"
#include "server/gatewayerrors/errors.h"
#include "services/utils/mediapipe.h"
#include "services/launcherservice/launch_service.h"
#include "support/launch_parts.h"
#include "support/fake_commands.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace plimo::services {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeCommands;
using testing::FindRecord;
using ::testing::IsEmpty;
using testing::MakeEntryKinds;
using testing::Messages;
using testing::StdoutCapture;
using testing::TempDir;
using testing::WriteFile;

// The account of the session these tests run the server for.
const Account kNobody{.Uid = "65534", .Gid = "65534", .Username = "nobody"};

// Only a clear "not there" counts as not installed. A path below a regular file or a loop of links
// gives a different error, and the program is then taken as possibly present.
TEST(MediaPipeAvailableTest, OnlyAMissingFileMeansNotInstalled) {
  TempDir dir;
  MakeEntryKinds(dir);
  struct Case {
    fs::path path;
    bool available;
  } cases[] = {
      {dir / "file", true},
      {dir / "link", true},
      {dir / "missing", false},
      {dir / "dangling", false},
      {dir / "missing-dir" / "server", false},
      // The status cannot be read, but not because the file is missing.
      {dir / "file" / "below", true},
      {dir / "loop", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(programMayExist(c.path.string()), c.available) << c.path;
  }
  // Compared with the host's real state, so the test holds whether or not the server is installed.
  EXPECT_EQ(IsMediaPipeAvailable(), fs::exists(std::string(kMediaPipeServerPath)));
}

TEST(ConfigMediaPipeTest, CommandsInOrderAsRoot) {
  FakeCommands runner;
  std::shared_ptr<testing::LaunchParts> service = testing::NewLaunchParts(runner);
  service->session.setCustomEnv({"SESSION=only"});  // not for these commands: they get ours
  StdoutCapture out;
  // An Error converts to true when it holds a failure, so false means success.
  EXPECT_FALSE(service->service.ConfigMediaPipe());

  std::vector<Command> cmds = runner.Commands();
  // Stops the test here on a wrong count, as the lines below index up to cmds[4].
  ASSERT_EQ(cmds.size(), 5u);
  // fuser -k ends the processes that hold the device open; a module still in use could not be
  // unloaded by the next command.
  EXPECT_THAT(cmds[0].argv, ElementsAre("fuser", "/dev/video8", "-k"));
  EXPECT_THAT(cmds[1].argv, ElementsAre("modprobe", "-r", "v4l2loopback"));
  // The module is loaded afresh because its parameters are read at load time. video_nr=8 is what
  // makes the device /dev/video8, the path the other commands use.
  EXPECT_THAT(cmds[2].argv, ElementsAre("modprobe", "v4l2loopback", "video_nr=8",
                                        "card_label=Video-Loopback", "exclusive_caps=1"));
  // Root's alone until a session's user gets it; never open to every account.
  EXPECT_THAT(cmds[3].argv, ElementsAre("chown", "root:root", "/dev/video8"));
  EXPECT_THAT(cmds[4].argv, ElementsAre("chmod", "600", "/dev/video8"));
  for (const Command& cmd : cmds) {
    // An empty list stands for the daemon's own environment; the SESSION entry set above must not
    // turn up here.
    EXPECT_THAT(cmd.env, IsEmpty());
    EXPECT_FALSE(cmd.input);
    EXPECT_EQ(cmd.out, Output::Inherit);
    EXPECT_EQ(cmd.err, Output::Inherit);
  }
  for (const nlohmann::json& r : out.Records()) EXPECT_NE(r.value("Level", ""), "error") << r;
}

TEST(ConfigMediaPipeTest, EveryFailureIsLoggedAndEveryStepRuns) {
  FakeCommands runner;
  std::shared_ptr<testing::LaunchParts> service = testing::NewLaunchParts(runner);
  runner.FailWith(New("exec: \"x\": executable file not found in $PATH"));
  StdoutCapture out;
  // Still no error although all five commands fail: the setup reports its failures only in the
  // log.
  EXPECT_FALSE(service->service.ConfigMediaPipe());

  EXPECT_EQ(runner.Commands().size(), 5u);
  std::vector<nlohmann::json> errors;
  for (const nlohmann::json& r : out.Records()) {
    if (r.value("Level", "") == "error") errors.push_back(r);
  }
  // One message per command, in command order; the last two, for chown and chmod, share their
  // text.
  EXPECT_THAT(Messages(errors), ElementsAre("fuser failed", "run 'modprobe -r v4l2loopback' failed",
                                            "run 'modprobe v4l2loopback video_nr=8...' failed",
                                            "config mediapipe failed",
                                            "config mediapipe failed"));
  for (const nlohmann::json& r : errors) {
    EXPECT_EQ(r.value("error", ""), "exec: \"x\": executable file not found in $PATH");
  }
}

// The camera goes to the session's user before the server starts as that user; a failure to
// give it is logged and the server still starts.
TEST(RunMediaPipeTest, GivesTheCameraToTheUserThenStartsTheServer) {
  for (const bool chownFails : {false, true}) {
    FakeCommands runner;
    std::shared_ptr<testing::LaunchParts> service = testing::NewLaunchParts(runner);
    service->session.setUser(kNobody);
    service->session.setUsrChan("nobody");
    if (chownFails) runner.FailWith(New("exit status 1"));
    size_t runBeforeStart = 0;
    runner.OnStart([&](const SpawnOptions&) -> std::expected<pid_t, Error> {
      runBeforeStart = runner.Calls().size();
      return std::unexpected(New("not started here"));
    });
    StdoutCapture out;
    EXPECT_TRUE(service->service.RunMediaPipe("nobody"));
    EXPECT_THAT(runner.Calls(),
                ElementsAre(ElementsAre("chown", "--", "nobody", "/dev/video8")));
    EXPECT_EQ(runBeforeStart, 1u);
    ASSERT_EQ(runner.Started().size(), 1u);
    EXPECT_THAT(runner.Started()[0].argv,
                ElementsAre("runuser", "-u", "nobody", "/opt/mediapipe-server/mediapipe_server"));
    const std::optional<nlohmann::json> failed =
        FindRecord(out.Records(), "camera device not given to the user");
    EXPECT_EQ(failed.has_value(), chownFails);
    if (failed) {
      EXPECT_EQ(failed->value("error", ""), "exit status 1");
    }
  }
}

TEST(RunMediaPipeTest, StartFailureIsErrFailedToRunMediaPipeAndRegistersNothing) {
  std::shared_ptr<testing::LaunchParts> service = testing::NewLaunchParts();
  service->session.setUser(kNobody);
  service->session.setUsrChan("nobody");
  // More than the kernel takes for one environment string: the exec itself fails.
  service->session.setCustomEnv({"BIG=" + std::string(200000, 'x')});
  StdoutCapture out;
  Error err = service->service.RunMediaPipe("nobody");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, gatewayerrors::ErrFailedToRunMediaPipe));
  EXPECT_EQ(err.Text(),
            "failed to run mediapipe: fork/exec /usr/sbin/runuser: Argument list too long");

  std::vector<nlohmann::json> records = out.Records();
  std::optional<nlohmann::json> start = FindRecord(records, "error when starting proc");
  std::optional<nlohmann::json> run = FindRecord(records, "run mediapipe failed");
  ASSERT_TRUE(start);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->value("Level", ""), "error");
  EXPECT_EQ(run->value("error", ""), "fork/exec /usr/sbin/runuser: Argument list too long");
  EXPECT_FALSE(FindRecord(records, "run mediapipe succsess"));

  EXPECT_EQ(service->registry.PendingRegistrations(), 0u);
  EXPECT_THAT(service->registry.Snapshot(), IsEmpty());
}

// The readiness wait lets other starts run: by its end the session may be another user's, or
// the daemon may be stopping. Nothing of the old session starts then.
TEST(RunMediaPipeTest, ReplacedOrStoppedSessionGetsNoServer) {
  struct Case {
    const char* name;
    const char* current;
    bool stopping;
    const Error* sentinel;
  } cases[] = {
      {"another user's session", "bob", false, &gatewayerrors::ErrFailedToRunMediaPipe},
      {"no session any more", "", false, &gatewayerrors::ErrFailedToRunMediaPipe},
      {"the daemon stops", "nobody", true, &gatewayerrors::ErrLauncherStopping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommands runner;
    std::shared_ptr<testing::LaunchParts> service = testing::NewLaunchParts(runner);
    service->session.setUser({.Uid = "65533", .Gid = "65533", .Username = c.current});
    service->session.setUsrChan(c.current);
    if (c.stopping) service->service.Stop();
    StdoutCapture out;
    Error err = service->service.RunMediaPipe("nobody");
    EXPECT_TRUE(Is(err, *c.sentinel)) << err.Text();
    EXPECT_THAT(runner.Calls(), IsEmpty());
    EXPECT_THAT(runner.Started(), IsEmpty());
  }
}

}  // namespace
}  // namespace plimo::services
