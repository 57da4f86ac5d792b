/*
 * Checks how the daemon finds its control groups, sets up a subtree for sessions, and makes,
 * adopts, measures and ends session groups. FindCgroups is tested on text alone; the other tests
 * run on FakeTree, ordinary folders that take the place of cgroupfs. There, writing to a control
 * file merely stores the text, so the tests read back what was written, and write themselves what
 * the kernel would report. The usual path is Setup on a layout, then Make, then Cost or End on the
 * group that Make returned.
 */
#include "services/utils/cgroup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>

#include "support/temp_dir.h"

namespace plimo::services {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// /proc/self/mounts of a hybrid host (this project's CI) and of a pure cgroup2 host.
constexpr char kHybridMounts[] =
    "tmpfs /sys/fs/cgroup tmpfs rw,relatime,mode=755 0 0\n"
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,relatime,cpu,cpuacct 0 0\n"
    "cgroup /sys/fs/cgroup/memory cgroup rw,relatime,memory 0 0\n"
    "cgroup /sys/fs/cgroup/pids cgroup rw,relatime,pids 0 0\n"
    "cgroup /sys/fs/cgroup/systemd cgroup rw,relatime,name=systemd 0 0\n"
    "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,relatime 0 0\n";
// Lines are hierarchy id, controllers and path, and the unified hierarchy is the one with id 0 and
// no controllers. Here only memory has a path below its root, so its group is the mount point plus
// /process_api/c5cd, while a path of "/" gives the bare mount point.
constexpr char kHybridCgroup[] =
    "9:name=systemd:/\n8:pids:/\n4:memory:/process_api/c5cd\n2:cpu,cpuacct:/\n0::/\n";
constexpr char kV2Mounts[] = "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec 0 0\n";
// Joined to the mount point above, this gives /sys/fs/cgroup/system.slice/plimo-launcher.service.
constexpr char kV2Cgroup[] = "0::/system.slice/plimo-launcher.service\n";

// Layout members that a case does not name must stay empty, so a hierarchy found by mistake fails
// it as well.
TEST(FindCgroupsTest, Table) {
  struct Case {
    const char* name;
    const char* mounts;
    const char* cgroup;
    CgroupLayout want;
  };
  // Joined unchecked, the climbing path would lead to /sys/fs/etc, outside the mount. Only the
  // first two colons of a line separate fields, so "0::/a:b" keeps the path /a:b. Malformed lines
  // are passed over and do not spoil the good one after them.
  const Case cases[] = {
      {"hybrid",
       kHybridMounts,
       kHybridCgroup,
       {.unified = "/sys/fs/cgroup/unified",
        .pids = "/sys/fs/cgroup/pids",
        .memory = "/sys/fs/cgroup/memory/process_api/c5cd"}},
      {"unified only, in a unit",
       kV2Mounts,
       kV2Cgroup,
       {.unified = "/sys/fs/cgroup/system.slice/plimo-launcher.service"}},
      {"v1 only",
       "cgroup /sys/fs/cgroup/pids cgroup rw,pids 0 0\n",
       "3:pids:/a\n",
       {.pids = "/sys/fs/cgroup/pids/a"}},
      {"no mounts", "", kHybridCgroup, {}},
      {"a path that climbs is not ours", kV2Mounts, "0::/a/../../etc\n", {}},
      {"a relative path is not ours", kV2Mounts, "0::a\n", {}},
      {"a path with colons", kV2Mounts, "0::/a:b\n", {.unified = "/sys/fs/cgroup/a:b"}},
      {"garbage lines", kV2Mounts, "junk\n0:\n::\n0::/x\n", {.unified = "/sys/fs/cgroup/x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindCgroups(c.mounts, c.cgroup), c.want) << c.name;
  }
}

// A fake cgroupfs: the daemon's groups as plain folders with the files Setup reads.
struct FakeTree {
  // The layout holds plain path strings into this folder, so a test keeps the whole FakeTree for
  // as long as it uses the groups.
  TempDir dir;
  CgroupLayout layout;

  // `procs` lists who shares the daemon's own group and `controllers` what the unified hierarchy
  // offers. With `v1`, pids and memory get hierarchies of their own; without it their layout paths
  // stay empty, meaning that there are none.
  FakeTree(const std::string& procs, const std::string& controllers, bool v1) {
    layout.unified = (dir / "unified/own").string();
    std::filesystem::create_directories(layout.unified);
    WriteFile(layout.unified + "/cgroup.procs", procs);
    WriteFile(layout.unified + "/cgroup.controllers", controllers);
    // The kernel fills a new group with control files, but an ordinary folder stays empty. The
    // subtree that Setup may choose therefore gets its controller list beforehand.
    std::filesystem::create_directories(layout.unified + "/plimo-launcher");
    WriteFile(layout.unified + "/plimo-launcher/cgroup.controllers", controllers);
    if (v1) {
      layout.pids = (dir / "pids/own").string();
      layout.memory = (dir / "memory/own").string();
      std::filesystem::create_directories(layout.pids);
      std::filesystem::create_directories(layout.memory);
    }
  }
};

// Setup is told this id instead of the test's own, and 4242 in the procs texts marks the daemon.
constexpr pid_t kSelf = 4242;
// 64 MiB is 64 * 1024 * 1024 = 67108864 bytes, the figure expected in the memory files below.
constexpr SessionLimits kLimits{.maxTasks = 300, .maxMemoryMiB = 64};

// Keeps the order of the list, so a case that expects both limits names tasks before memory.
std::vector<std::string> unenforcedNames(const SessionGroups& groups) {
  std::vector<std::string> names;
  for (const auto& u : groups.unenforced()) names.push_back(u.limit);
  return names;
}

// Alone in its group, the daemon uses that group as the base; with others in it, such as 1 and 77,
// it goes one level down to plimo-launcher. In cgroup2 a group below the root can hand domain
// controllers such as memory to its children only while it holds no processes itself.
TEST(SessionGroupsTest, SetupChoosesTheSubtreeAndTheControllers) {
  struct Case {
    const char* name;
    std::string procs;
    std::string controllers;
    bool v1;
    SessionLimits limits;
    std::string base;  // relative to the daemon's own unified group
    std::vector<std::string> unenforced;
  };
  // A limit counts as unenforced when it was asked for and no controller can apply it. With pids
  // alone, the memory limit is reported; with no limits asked for, nothing is, even without
  // controllers.
  const Case cases[] = {
      {"alone in a delegated unit, unified controllers",
       "4242\n",
       "cpu pids memory\n",
       false,
       kLimits,
       "",
       {}},
      {"started among others",
       "1\n4242\n77\n",
       "pids memory\n",
       false,
       kLimits,
       "/plimo-launcher",
       {}},
      {"hybrid: the v1 hierarchies", "1\n4242\n", "", true, kLimits, "/plimo-launcher", {}},
      {"no controller at all",
       "4242\n",
       "",
       false,
       kLimits,
       "",
       {"session_max_tasks", "session_max_memory"}},
      {"only pids", "4242\n", "pids\n", false, kLimits, "", {"session_max_memory"}},
      {"no limits asked for", "4242\n", "", false, {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree(c.procs, c.controllers, c.v1);
    std::expected<std::unique_ptr<SessionGroups>, Error> groups =
        SessionGroups::Setup(tree.layout, c.limits, kSelf);
    ASSERT_TRUE(groups) << groups.error().Text();
    const std::string base = tree.layout.unified + c.base;
    EXPECT_EQ((*groups)->unifiedBase(), base);
    EXPECT_EQ(unenforcedNames(**groups), c.unenforced);

    // The daemon moved itself into a leaf of its subtree.
    int leaves = 0;
    // The leaf's full name is not known here, so it is looked for by its prefix.
    for (const auto& entry : std::filesystem::directory_iterator(base)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("daemon-")) continue;
      ++leaves;
      // In cgroupfs this write would move the process; here the bare id stays in the file as proof
      // of it.
      EXPECT_EQ(ReadFile(entry.path() / "cgroup.procs"), "4242");
    }
    EXPECT_EQ(leaves, 1);
    // FakeTree makes no such folder in the v1 hierarchies, so these two come from Setup.
    if (c.v1) {
      EXPECT_TRUE(std::filesystem::is_directory(tree.layout.pids + "/plimo-launcher"));
      EXPECT_TRUE(std::filesystem::is_directory(tree.layout.memory + "/plimo-launcher"));
    }
  }
}

TEST(SessionGroupsTest, SetupWithoutAUnifiedHierarchyFails) {
  FakeTree tree("4242\n", "", true);
  // The v1 hierarchies are still there, and they are not enough by themselves.
  tree.layout.unified.clear();
  EXPECT_FALSE(SessionGroups::Setup(tree.layout, kLimits, kSelf));
}

TEST(SessionGroupsTest, SetupRemovesOnlyEmptyLeavesOfEarlierDaemons) {
  FakeTree tree("4242\n", "", false);
  std::filesystem::create_directories(tree.layout.unified + "/daemon-0000000000000001");
  // A live one (a plain folder with a file stands for a group with processes).
  std::filesystem::create_directories(tree.layout.unified + "/daemon-0000000000000002");
  // The file keeps the folder from being removed by rmdir, as processes keep a live group.
  WriteFile(tree.layout.unified + "/daemon-0000000000000002/cgroup.procs", "9\n");
  // Empty like the first leaf, yet it must stay: Setup clears away daemon leaves, not sessions.
  std::filesystem::create_directories(tree.layout.unified + "/session-0000000000000003");
  ASSERT_TRUE(SessionGroups::Setup(tree.layout, kLimits, kSelf));
  EXPECT_FALSE(std::filesystem::exists(tree.layout.unified + "/daemon-0000000000000001"));
  EXPECT_TRUE(std::filesystem::exists(tree.layout.unified + "/daemon-0000000000000002"));
  EXPECT_TRUE(std::filesystem::exists(tree.layout.unified + "/session-0000000000000003"));
}

TEST(SessionGroupsTest, MakeSetsTheLimitsWhereTheControllersAre) {
  struct Case {
    const char* name;
    std::string controllers;
    bool v1;
    // A "pids:" or "memory:" prefix picks the v1 group that holds the file; a name without one
    // lies in the unified group.
    std::vector<std::pair<std::string, std::string>> files;  // under the session group
  };
  // The v1 memsw limit covers memory and swap together, so setting it to the memory limit leaves
  // no extra room for swap, as memory.swap.max 0 does in the unified hierarchy. memory.oom.group
  // makes the kernel treat the session as one unit when it runs out of memory.
  const Case cases[] = {
      {"unified",
       "pids memory",
       false,
       {{"pids.max", "300"},
        {"memory.max", "67108864"},
        {"memory.oom.group", "1"},
        {"memory.swap.max", "0"}}},
      {"hybrid",
       "",
       true,
       {{"pids:pids.max", "300"},
        {"memory:memory.limit_in_bytes", "67108864"},
        {"memory:memory.memsw.limit_in_bytes", "67108864"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree("4242\n", c.controllers, c.v1);
    auto groups = SessionGroups::Setup(tree.layout, kLimits, kSelf);
    ASSERT_TRUE(groups);
    std::expected<std::unique_ptr<SessionGroup>, Error> group = (*groups)->Make("desktop", "ann");
    ASSERT_TRUE(group) << group.error().Text();
    const std::vector<std::string> paths = (*group)->Paths();
    // The order is fixed: unified first, then pids, then memory. The indexes below and the Adopt
    // cases rely on it.
    ASSERT_EQ(paths.size(), c.v1 ? 3U : 1U);
    EXPECT_EQ(std::filesystem::path(paths[0]).parent_path(), (*groups)->unifiedBase());
    // Adopt accepts this same shape of name, so the two have to change together.
    EXPECT_THAT(std::filesystem::path(paths[0]).filename().string(),
                MatchesRegex("session-[0-9a-f]{16}"));
    for (const auto& [file, want] : c.files) {
      std::string dir = paths[0];
      std::string name = file;
      // Cuts off the prefix, 5 characters for "pids:" and 7 for "memory:" below.
      if (file.starts_with("pids:")) dir = paths[1], name = file.substr(5);
      if (file.starts_with("memory:")) dir = paths[2], name = file.substr(7);
      EXPECT_EQ(ReadFile(std::filesystem::path(dir) / name), want) << file;
    }
    // On a hybrid host the limit belongs in the v1 group alone, not in the unified one as well.
    EXPECT_FALSE(std::filesystem::exists(paths[0] + "/pids.max") && c.v1);
    const Placement placement = (*group)->placement();
    EXPECT_GE(placement.cgroupFd, 0);
    // The unified group is handed over as an open descriptor, and the v1 groups through joinProcs:
    // one entry for pids and one for memory.
    EXPECT_EQ(placement.joinProcs.size(), c.v1 ? 2U : 0U);
    EXPECT_EQ((*group)->kind(), "desktop");
    EXPECT_EQ((*group)->user(), "ann");
  }
}

TEST(SessionGroupsTest, AdoptTakesOnlySessionGroupsOfThisSubtree) {
  FakeTree tree("1\n4242\n", "", true);
  auto groups = SessionGroups::Setup(tree.layout, kLimits, kSelf);
  ASSERT_TRUE(groups);
  auto made = (*groups)->Make("desktop", "ann");
  ASSERT_TRUE(made);
  const std::vector<std::string> good = (*made)->Paths();
  const std::string base = (*groups)->unifiedBase();
  // There, so that only the names and places refuse them.
  for (const char* name : {"daemon-0123456789abcdef", "session-0123456789abcdeg", "session-1"}) {
    std::filesystem::create_directories(std::filesystem::path(base) / name);
  }
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool ok;
  };
  // The unified group is required and the v1 groups are optional. "0123456789abcdeg" has the right
  // length, but its last character is not hexadecimal. In the last case the unified path is good,
  // yet one foreign v1 path refuses the whole list, so nothing is adopted in part.
  const Case cases[] = {
      {"what Make gave", good, true},
      {"the unified group alone", {good[0]}, true},
      {"no unified group", {good[1], good[2]}, false},
      {"nothing", {}, false},
      {"the daemon's own group", {tree.layout.unified}, false},
      {"the subtree itself", {base}, false},
      {"a climbing name", {base + "/session-../../x"}, false},
      {"a name of another kind", {base + "/daemon-0123456789abcdef"}, false},
      {"not hexadecimal", {base + "/session-0123456789abcdeg"}, false},
      {"too short", {base + "/session-1"}, false},
      {"elsewhere", {"/sys/fs/cgroup/unified/session-0123456789abcdef"}, false},
      {"a v1 group of a foreign tree",
       {good[0], "/sys/fs/cgroup/pids/session-0123456789abcdef"},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((*groups)->Adopt(c.paths, "ann").has_value(), c.ok) << c.name;
  }
}

TEST(SessionGroupsTest, CostComesFromTheGroupsFiles) {
  struct Case {
    const char* name;
    std::string controllers;
    bool v1;
    std::vector<std::pair<std::string, std::string>> files;
    SessionCost want;
  };
  // CPU time is usage_usec, the total, not user_usec: 2500000 rather than 2000000. It comes from
  // the unified group on a hybrid host too, while the peaks come from the v1 groups. In the last
  // case cpu.stat lacks usage_usec and the peak files are missing, so all three figures keep their
  // defaults.
  const Case cases[] = {
      {"unified",
       "pids memory",
       false,
       {{"cpu.stat", "usage_usec 2500000\nuser_usec 2000000\n"},
        {"memory.peak", "1048576\n"},
        {"pids.peak", "17\n"}},
       {.cpuUsec = 2'500'000, .memoryPeak = 1'048'576, .tasksPeak = 17}},
      {"hybrid",
       "",
       true,
       {{"cpu.stat", "usage_usec 5\n"},
        {"memory:memory.max_usage_in_bytes", "4096\n"},
        {"pids:pids.peak", "3\n"}},
       {.cpuUsec = 5, .memoryPeak = 4096, .tasksPeak = 3}},
      {"unreadable figures are absent", "", false, {{"cpu.stat", "user_usec 1\n"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree("4242\n", c.controllers, c.v1);
    auto groups = SessionGroups::Setup(tree.layout, kLimits, kSelf);
    ASSERT_TRUE(groups);
    auto group = (*groups)->Make("app", "ann");
    ASSERT_TRUE(group);
    const std::vector<std::string> paths = (*group)->Paths();
    // Written after Make, because the group's path is not known before, and read when Cost is
    // called.
    for (const auto& [file, text] : c.files) {
      if (file.starts_with("pids:")) {
        WriteFile(paths[1] + "/" + file.substr(5), text);
      } else if (file.starts_with("memory:")) {
        WriteFile(paths[2] + "/" + file.substr(7), text);
      } else {
        WriteFile(paths[0] + "/" + file, text);
      }
    }
    const SessionCost cost = (*groups)->Cost(**group);
    EXPECT_EQ(cost.cpuUsec, c.want.cpuUsec);
    EXPECT_EQ(cost.memoryPeak, c.want.memoryPeak);
    EXPECT_EQ(cost.tasksPeak, c.want.tasksPeak);
  }
}

// End kills (through cgroup.kill, or frozen where there is none) and is woken by cgroup.events;
// here the test plays the kernel. A plain folder keeps its files, where cgroupfs lets the group
// go, so End never succeeds here: its error tells how far it came.
TEST(SessionGroupsTest, EndKillsAndWaitsForAnEmptyGroup) {
  struct Case {
    const char* name;
    const char* procs;
    bool hasKill;  // the kernel has cgroup.kill
    const char* events;
    const char* emptied;  // cgroup.events once the kill is asked for; none: it stays populated
    std::chrono::milliseconds bound;
    // The error has to contain errorBefore, the group's path and errorAfter in a row. "remove "
    // before the path shows that End got past the wait; the text about cgroup.events shows that it
    // gave up there.
    std::string errorBefore, errorAfter;  // the error names the group between the two
    std::vector<std::pair<std::string, std::optional<std::string>>> after;  // none: missing
  };
  // Only the first case has an event that empties the group. The last one reports frozen 1 from
  // the start, since no kernel is here to answer the freeze.
  const Case cases[] = {
      // Far longer than the test may take: a missed wake-up shows as the bound's error.
      {"killed, then woken by the event of an empty group",
       "100\n101\n",
       true,
       "populated 1\nfrozen 0\n",
       "populated 0\nfrozen 0\n",
       60s,
       "remove ",
       "",
       {{"cgroup.kill", "1"}}},
      {"a group that stays populated fails at the bound",
       "100\n",
       true,
       "populated 1\n",
       nullptr,
       50ms,
       "",
       "/cgroup.events is not populated 0",
       {{"cgroup.kill", "1"}}},
      // No process of that id can be ours to kill: beyond the largest pid_max.
      {"without cgroup.kill, frozen, killed and thawed",
       "2147483000\n",
       false,
       "populated 1\nfrozen 1\n",
       nullptr,
       50ms,
       "",
       "/cgroup.events is not populated 0",
       {{"cgroup.freeze", "0"}, {"cgroup.kill", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree("4242\n", "", false);
    auto groups = SessionGroups::Setup(tree.layout, kLimits, kSelf);
    ASSERT_TRUE(groups);
    auto group = (*groups)->Make("desktop", "ann");
    ASSERT_TRUE(group);
    const std::string path = (*group)->Paths()[0];
    WriteFile(path + "/cgroup.procs", c.procs);
    // Whether this file exists decides which way End kills.
    if (c.hasKill) WriteFile(path + "/cgroup.kill", "");
    WriteFile(path + "/cgroup.events", c.events);

    std::jthread kernel;
    if (c.emptied != nullptr) {
      // Holds references to path and c, so the thread has to be joined before this pass of the
      // loop ends.
      kernel = std::jthread([&path, &c](const std::stop_token& stop) {
        // Only once End has asked for the kill.
        while (!stop.stop_requested() && ReadFile(path + "/cgroup.kill") != "1") {
          std::this_thread::sleep_for(5ms);
        }
        // Written after the kill request, so End meets a populated group first and has to notice
        // the change. If the loop ended through a stop instead, End has already returned and the
        // write no longer affects it.
        WriteFile(path + "/cgroup.events", c.emptied);
      });
    }
    std::expected<size_t, Error> ended = (*groups)->End(**group, c.bound);
    // Assigning an empty jthread requests the stop and joins, so a kill that was never asked for
    // cannot leave the loop running, and nothing writes during the checks below.
    kernel = {};  // stopped and joined
    ASSERT_FALSE(ended);
    EXPECT_THAT(ended.error().Text(), HasSubstr(c.errorBefore + path + c.errorAfter));
    // Only the last text written to a file is visible: cgroup.freeze at "0" means that the group
    // was left thawed. cgroup.kill must still be missing where the test did not provide it, so End
    // may not create it.
    for (const auto& [file, want] : c.after) {
      const std::filesystem::path at = std::filesystem::path(path) / file;
      if (want) {
        EXPECT_EQ(ReadFile(at), *want) << file;
      } else {
        EXPECT_FALSE(std::filesystem::exists(at)) << file;
      }
    }
  }
}

}  // namespace
}  // namespace plimo::services
