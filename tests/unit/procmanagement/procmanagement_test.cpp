#include "services/procmanagement/procmanagement.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace plimo::services
