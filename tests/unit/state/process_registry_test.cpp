#include "services/state/process_registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/process.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace plimo::services {
namespace {

using namespace std::chrono_literals;

// A registration falls due about 2 seconds after the start, never before; one still pending
// when the registry goes is dropped.
TEST(ProcessRegistryTest, DirectEntryIsWrittenAfterTheDelay) {
  ProcessRegistry registry;
  const auto start = std::chrono::steady_clock::now();
  registry.RegisterLater("start-x", 4242);
  EXPECT_FALSE(registry.Find("start-x"));
  ASSERT_TRUE(testing::Eventually([&] { return registry.Find("start-x").has_value(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, ProcessRegistry::kRegisterDelay);
  EXPECT_EQ(registry.Find("start-x"), 4242);
  EXPECT_EQ(registry.PendingRegistrations(), 0u);
  {
    ProcessRegistry gone;
    gone.RegisterLater("late", 1);
    EXPECT_EQ(gone.PendingRegistrations(), 1u);
  }
}

// The lookup finds this test's own process under its kernel name and its own user only.
TEST(ProcessRegistryTest, LookupEntryIsTheLastProcessOfTheOwner) {
  // A name of this test's own: another test process may run beside this one.
  testing::TempDir dir;
  const std::string name = fmt::format("plk-{}", ::getpid()).substr(0, 15);
  auto older = Spawn({.path = testing::CopySleeper(dir.Path(), name), .argv = {name}});
  ASSERT_TRUE(older) << older.error().Text();
  testing::ChildGuard endOlder(*older);
  auto newer = Spawn({.path = dir / name, .argv = {name}});
  ASSERT_TRUE(newer) << newer.error().Text();
  testing::ChildGuard endNewer(*newer);

  ProcessRegistry registry;
  registry.RegisterLookupLater(name, ::getuid());
  registry.RegisterLookupLater("plimo-nothing-x", ::getuid());
  ASSERT_TRUE(testing::Eventually([&] { return registry.Snapshot().size() == 2; }, 10s));
  EXPECT_EQ(registry.Find(name), std::max(*older, *newer));
  EXPECT_EQ(registry.Find("plimo-nothing-x"), 0);
}

}  // namespace
}  // namespace plimo::services
