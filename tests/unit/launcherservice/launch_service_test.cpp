#include "services/launcherservice/launch_service.h"

#include <gtest/gtest.h>

#include "support/launch_parts.h"

namespace plimo::services {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace plimo::services
