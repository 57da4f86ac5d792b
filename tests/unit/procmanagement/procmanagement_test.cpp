#include "services/procmanagement/procmanagement.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "support/processes.h"

namespace plimo::services {
namespace {

using namespace std::chrono_literals;

TEST(KillAllGuardTest, NeverForRootOrNoUser) {
  struct Case {
    std::string user;
    bool refused;
  } cases[] = {
      {"", true},
      {"root", true},
      {"0", true},
      {"000", true},
      {"nobody,root", true},
      {"nobody", false},
      {"65534", false},
      {"no-such-user-plimo", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(refuseKillAll(c.user)), c.refused) << '"' << c.user << '"';
  }
}

// A process the daemon did not start as a session program may be some other waiter's child:
// terminating it must leave its exit status to that waiter. Here the test is the waiter.
TEST(TerminateProcessTest, LeavesTheExitStatusToItsOwner) {
  struct Case {
    const char* name;
    bool endsAtOnce;  // already a zombie when it is terminated, else it waits for a signal
  } cases[] = {
      {"ended", true},
      {"running", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << "fork: " << errno;
    if (pid == 0) {
      if (c.endsAtOnce) ::_exit(7);
      for (;;) ::pause();
    }
    testing::ChildGuard guard(pid);
    if (c.endsAtOnce) {
      ASSERT_TRUE(testing::Eventually([&] { return testing::ProcState(pid) == 'Z'; }));
    }

    std::expected<bool, Error> gone = terminateProcess(pid);
    ASSERT_TRUE(gone) << gone.error().Text();
    EXPECT_FALSE(*gone) << "an unreaped process still exists for its parent";

    // Blocks only until the signalled one has ended; fails at once when its status is gone.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << "the status was taken: " << std::strerror(errno);
    guard.Release();
    if (c.endsAtOnce) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
  }
}

}  // namespace
}  // namespace plimo::services
