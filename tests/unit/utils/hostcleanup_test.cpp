/*
 * Checks which commands the host cleanup runs, in what order, and which errors it hands back,
 * without touching the host's services. FakeCommands stands in for the command runner: it records
 * each command line and answers with the status a test chose. Clearing shared folders also looks
 * at the real file system, so those tests build their folder in a temporary directory; closing the
 * XRDP session is judged by its commands and errors alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "services/utils/hostcleanup.h"
#include "support/fake_commands.h"
#include "support/temp_dir.h"

namespace plimo::services {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeCommands;
using ::testing::IsEmpty;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Fails every command with "exit status N" when `status` is not 0.
void exitWith(FakeCommands& commands, int status) {
  // An empty Error means success, so status 0 lets commands pass.
  commands.FailWith(status == 0 ? Error{} : Errorf("exit status {}", status));
}

class ClearSharedFoldersTest : public ::testing::Test {
 protected:
  // A user name that leads from /home into the test's directory, so the folder can be made
  // there without root: the joined path is cleaned before use.
  std::string userInDir() const { return "../" + dir_.Path().lexically_relative("/").string(); }

  FakeCommands commands_;
  TempDir dir_;
};

TEST_F(ClearSharedFoldersTest, NoFolderRunsNothing) {
  // With failure set, a command run by mistake would also show up as a returned error. The first
  // user has no home at all, the second a directory without the shared folder.
  exitWith(commands_, 1);
  EXPECT_FALSE(ClearSharedFolders(commands_, "plimo-no-such-user"));
  EXPECT_FALSE(ClearSharedFolders(commands_, userInDir()));
  EXPECT_THAT(commands_.Lines(), IsEmpty());
}

TEST_F(ClearSharedFoldersTest, UnmountsAnExistingFolderAsTheUser) {
  fs::create_directory(dir_ / "Shared_Folder");
  const std::string user = userInDir();
  for (int status : {0, 1}) {
    // A new fake for each status, so Lines() holds the one command of this round.
    FakeCommands commands;
    exitWith(commands, status);
    EXPECT_EQ(ClearSharedFolders(commands, user).Text(), status == 0 ? "" : "exit status 1");
    EXPECT_THAT(commands.Lines(), ElementsAre(fmt::format("sudo -u {} fusermount -u {}", user,
                                                          (dir_ / "Shared_Folder").string())));
  }
}

TEST_F(ClearSharedFoldersTest, UnreadableStatusIsReturned) {
  // A regular file in the middle of the path makes stat fail with "Not a directory", which must be
  // reported, unlike a folder that is simply absent.
  WriteFile(dir_ / "file", "");
  Error err = ClearSharedFolders(commands_, userInDir() + "/file");
  EXPECT_EQ(err.Text(),
            fmt::format("stat {}: Not a directory", (dir_ / "file" / "Shared_Folder").string()));
  EXPECT_THAT(commands_.Lines(), IsEmpty());
}

TEST(CloseXRDPSessionTest, StopsTheManagerThenStartsXrdp) {
  const std::vector<std::string> both = {"systemctl stop xrdp-sesman.service",
                                         "systemctl start xrdp.service"};
  // When the stop fails, the start must not be tried, so the second case expects a single call.
  struct Case {
    int stopStatus, startStatus;
    std::string error;
    std::vector<std::string> calls;
  } cases[] = {
      {0, 0, "", both},
      {5,
       0,
       "failed to stop xrdp-sesman.service: exit status 5",
       {"systemctl stop xrdp-sesman.service"}},
      {0, 6, "failed to start xrdp.service: exit status 6", both},
  };
  for (const Case& c : cases) {
    FakeCommands commands;
    commands.OnRun([&c](const Command& cmd, CommandResult&) -> Error {
      // The word after systemctl picks the status, so stop and start can fail separately.
      const int status = cmd.argv.at(1) == "stop" ? c.stopStatus : c.startStatus;
      if (status != 0) return Errorf("exit status {}", status);
      return {};
    });
    Error err = CloseXRDPSession(commands);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(commands.Lines(), c.calls) << c.error;
    // The command's own error is kept inside, not only its text.
    if (err) {
      // At most one status per case is not 0, so their sum is the one that failed: 5 + 0 = 5, 0 +
      // 6 = 6.
      ASSERT_EQ(err.Unwrap().size(), 1u);
      EXPECT_EQ(err.Unwrap()[0].Text(),
                fmt::format("exit status {}", c.stopStatus + c.startStatus));
    }
  }
}

}  // namespace
}  // namespace plimo::services
