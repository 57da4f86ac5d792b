// The teardown's end of the session's control group, on a fake cgroup tree: cgroupfs itself is
// the system tests' (tests/system/containment_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "services/utils/cgroup.h"
#include "support/fake_commands.h"
#include "support/launch_parts.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace plimo::services {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

constexpr pid_t kSelf = 4242;

// The daemon's unified group with the files Setup reads; session groups are plain folders,
// which keep their files, so that removing one always fails here.
struct FakeGroups {
  testing::TempDir dir;
  std::unique_ptr<SessionGroups> groups;

  FakeGroups() {
    const fs::path own = dir / "unified";
    fs::create_directories(own);
    WriteFile(own / "cgroup.procs", "4242\n");
    WriteFile(own / "cgroup.controllers", "");
    groups = std::move(*SessionGroups::Setup({.unified = own.string()}, {}, kSelf));
  }
};

// A group whose processes are gone according to its cgroup.events.
void empty(const std::string& group) {
  WriteFile(fs::path(group) / "cgroup.events", "populated 0\n");
}

TEST(SessionGroupTeardownTest, AGroupThatCannotBeRemovedIsKeptApartAndTriedAgain) {
  FakeGroups fake;
  testing::FakeCommands commands;
  auto s = testing::NewLaunchParts(commands);
  s->session.useGroups(fake.groups.get());
  s->session.setUsrChan("nobody");

  const std::shared_ptr<SessionGroup> first = s->session.sessionGroup("desktop");
  ASSERT_TRUE(first);
  const std::string firstPath = first->Paths().front();
  empty(firstPath);
  testing::StdoutCapture capture;
  EXPECT_FALSE(s->service.TerminateAllProcesses());
  EXPECT_TRUE(testing::FindRecord(capture.Records(), "the session's control group is not ended"));
  EXPECT_FALSE(testing::FindRecord(capture.Records(), "session cost"));

  // The next session never gets that group, and the record still names it.
  const std::shared_ptr<SessionGroup> second = s->session.sessionGroup("app");
  ASSERT_TRUE(second);
  const std::string secondPath = second->Paths().front();
  EXPECT_NE(secondPath, firstPath);
  EXPECT_EQ(s->session.sessionGroupPaths(), (std::vector<std::string>{secondPath, firstPath}));

  // The next teardown tries the first again (it still cannot go) and ends the second.
  empty(secondPath);
  EXPECT_FALSE(s->service.TerminateAllProcesses());
  EXPECT_EQ(s->session.sessionGroupPaths(), (std::vector<std::string>{firstPath, secondPath}));
}

TEST(SessionGroupTeardownTest, WithoutGroupsTheTeardownIsAsBefore) {
  testing::FakeCommands commands;
  auto s = testing::NewLaunchParts(commands);
  s->session.setUsrChan("nobody");
  EXPECT_FALSE(s->session.sessionGroup("desktop"));
  EXPECT_FALSE(s->service.TerminateAllProcesses());
  EXPECT_TRUE(s->session.sessionGroupPaths().empty());
}

}  // namespace
}  // namespace plimo::services
