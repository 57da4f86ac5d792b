#include <gtest/gtest.h>

#include <string>

#include "runtime/process.h"

namespace plimo {
namespace {

// The daemon's set-up in a process of its own (SIGCHLD must be blocked before any thread
// starts, which a test program cannot promise): the fixture checks it from inside.
TEST(AdoptionTest, OrphansAreReapedAndOwnChildrenLeftToTheirWaiters) {
  CommandResult output;
  const Error err = RunCommandWithOutput(
      {.argv = {std::string(PLIMO_FIXTURE_DIR) + "/adopter"}, .err = Output::Merge}, output);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(output.out, "ok\n");
}

}  // namespace
}  // namespace plimo
