/*
 * Tests two host cleanup steps, unmounting a user's shared folder and restarting the xrdp
 * services, without touching the host. Fake sudo and systemctl commands placed on the path log
 * their arguments and exit with a chosen status, so each test checks both the returned error and
 * the exact commands run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "services/hostprep.h"
#include "support/fake_path.h"
#include "support/temp_dir.h"

namespace plimo::services {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakePath;
using testing::RecordedLines;
using ::testing::IsEmpty;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;



class ClearSharedFoldersTest : public ::testing::Test {
 protected:
  // A user name that leads from /home into the test's directory, so the folder can be made
  // there without root: the joined path is cleaned before use.
  std::string userInDir() const { return "../" + dir_.Path().lexically_relative("/").string(); }

  FakePath path_;
  TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  fs::path log_ = dir_ / "commands";
};

TEST_F(ClearSharedFoldersTest, NoFolderRunsNothing) {
  // The fake would fail if run, so a stray call shows up in the returned error as well as in the
  // log.
  path_.AddRecorder("sudo", log_, 1);
  EXPECT_FALSE(ClearSharedFolders("plimo-no-such-user"));
  EXPECT_FALSE(ClearSharedFolders(userInDir()));
  EXPECT_THAT(RecordedLines(log_), IsEmpty());
}

TEST_F(ClearSharedFoldersTest, UnmountsAnExistingFolderAsTheUser) {
  fs::create_directory(dir_ / "Shared_Folder");
  // For a test directory /tmp/x the user is "../tmp/x", and /home/../tmp/x/Shared_Folder cleans to
  // /tmp/x/Shared_Folder. The sudo argument keeps the name as given; only the folder path is
  // cleaned.
  const std::string user = userInDir();
  for (int status : {0, 1}) {
    fs::remove(log_);
    path_.AddRecorder("sudo", log_, status);
    EXPECT_EQ(ClearSharedFolders(user).Text(), status == 0 ? "" : "exit status 1");
    EXPECT_THAT(RecordedLines(log_), ElementsAre(fmt::format("sudo -u {} fusermount -u {}", user,
                                                        (dir_ / "Shared_Folder").string())));
  }
}

TEST_F(ClearSharedFoldersTest, UnreadableStatusIsReturned) {
  path_.AddRecorder("sudo", log_, 0);
  // A regular file in the middle of the path makes stat fail with "Not a directory", which, unlike
  // a folder that does not exist, must be reported.
  WriteFile(dir_ / "file", "");
  Error err = ClearSharedFolders(userInDir() + "/file");
  EXPECT_EQ(err.Text(),
            fmt::format("stat {}: Not a directory", (dir_ / "file" / "Shared_Folder").string()));
  EXPECT_THAT(RecordedLines(log_), IsEmpty());
}

TEST(CloseXRDPSessionTest, StopsTheManagerThenStartsXrdp) {
  FakePath path;
  TempDir dir;
  const fs::path log = dir / "commands";
  const std::vector<std::string> both = {"systemctl stop xrdp-sesman.service",
                                         "systemctl start xrdp.service"};
  // A failed stop ends the sequence, so start is missing from the calls of the second case.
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
    fs::remove(log);
    path.AddScript("systemctl", fmt::format("echo \"systemctl $*\" >> '{}'\n"
                                            "[ \"$1\" = stop ] && exit {}\n"
                                            "exit {}\n",
                                            log.string(), c.stopStatus, c.startStatus));
    Error err = CloseXRDPSession();
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(RecordedLines(log), c.calls) << c.error;
    // The command's own error is kept inside, not only its text.
    if (err) {
      ASSERT_EQ(err.Unwrap().size(), 1u);
      // At most one status in a case is nonzero, so the sum is that of the failing command: 5 + 0
      // gives 5.
      EXPECT_EQ(err.Unwrap()[0].Text(),
                fmt::format("exit status {}", c.stopStatus + c.startStatus));
    }
    fs::remove(path.Dir() / "systemctl");
  }
}

}  // namespace
}  // namespace plimo::services
