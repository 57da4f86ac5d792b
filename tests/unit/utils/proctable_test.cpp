/*
 * Checks the search of a process table on a made-up table, then the reading of the real one by
 * looking for the test's own process in it.
 */
#include "services/utils/proctable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "support/processes.h"

namespace plimo::services {
namespace {

using namespace std::chrono_literals;

TEST(ProcTableTest, LastMatchOfNameAndOwner) {
  const std::vector<ProcEntry> table = {
      {10, "plimo-server", 0}, {20, "plimo-server", 1000}, {30, "plimo-server", 0},
      {40, "fly-wm", 1000},    {50, "a b) c", 1000},
  };
  // A pid of 0 means no match. Names must match whole and in case, and no owner means any owner:
  // "plimo-server" gives 30, but 20 for owner 1000.
  struct Case {
    std::string name;
    std::optional<uid_t> owner;
    int64_t pid;
  } cases[] = {
      {"plimo-server", std::nullopt, 30},
      {"plimo-server", 1000, 20},
      {"plimo-server", 0, 30},
      {"plimo-server", 1001, 0},
      {"fly-wm", 0, 0},
      {"fly-wm", 1000, 40},
      {"Fly-wm", std::nullopt, 0},
      {"fly-w", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"a b) c", 1000, 50},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lastWithName(table, c.name, c.owner), c.pid) << c.name;
  }
}

TEST(ProcTableTest, ReadsThisProcessInAscendingOrder) {
  auto table = ReadProcTable();
  ASSERT_TRUE(table) << table.error().Text();
  // In a table sorted by pid, the last match is also the one with the highest pid.
  EXPECT_TRUE(std::is_sorted(table->begin(), table->end(),
                             [](const ProcEntry& a, const ProcEntry& b) { return a.pid < b.pid; }));
  auto self = std::find_if(table->begin(), table->end(),
                           [](const ProcEntry& p) { return p.pid == ::getpid(); });
  // Fatal, because self is dereferenced next.
  ASSERT_NE(self, table->end());
  EXPECT_EQ(self->name, testing::ProcName(::getpid()));
  EXPECT_EQ(self->uid, ::getuid());
}

}  // namespace
}  // namespace plimo::services
