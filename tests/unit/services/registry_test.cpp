/*
 * Exercises the launch service and the helpers beneath it: delayed callbacks, the registry of pids
 * by name, stoppable tasks, program start, and the search for a process by name and owner. A
 * registry entry appears only after a delay, holding either a pid given up front or the one a
 * lookup finds when it falls due. That work finishes on other threads, so the tests wait for a
 * condition with a 10-second limit instead of sleeping for a fixed time. Inner blocks end an
 * object's life early, so what its destructor drops or joins can be checked afterwards.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>

#include "runtime/process.h"
#include "services/children.h"
#include "services/connections.h"
#include "services/launcherservice.h"
#include "services/proctable.h"
#include "services/task_set.h"
#include "services/timers.h"
#include "support/open_fds.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace plimo::services {
namespace {

using namespace std::chrono_literals;

TEST(LaunchServiceTest, StartsEmpty) {
  auto listener = std::make_shared<SocketListener>("/unused");
  auto cfg = std::make_shared<const config::Config>();
  auto service = NewLaunchService(listener, cfg);
  ASSERT_TRUE(service);
  // The first dereference unwraps the result, the second the pointer it holds.
  LaunchService& s = **service;
  EXPECT_EQ(s.displayNumberID(), ":99");
  EXPECT_EQ(s.displayNumber, 99);
  EXPECT_EQ(s.ConnStatus(), -1);
  EXPECT_TRUE(s.registry().Snapshot().empty());
  EXPECT_TRUE(s.session().sessions().empty());
  EXPECT_TRUE(s.session().customEnv().empty());
  EXPECT_EQ(s.sListener(), listener);
  EXPECT_EQ(&s.cfg(), cfg.get());
  EXPECT_EQ(s.session().tx(), nullptr);
  EXPECT_FALSE(s.session().user());
  EXPECT_EQ(&s.commands(), &SystemCommands());
  EXPECT_FALSE(s.IsSessionActive("alice"));
  EXPECT_FALSE(s.IsSessionActive(""));
  // A keep-alive flag set to true makes a user active with no session present; an entry set to
  // false counts the same as no entry.
  s.session().setKeepAlive("alice", true);
  s.session().setKeepAlive("bob", false);
  EXPECT_TRUE(s.IsSessionActive("alice"));
  EXPECT_FALSE(s.IsSessionActive("bob"));
}

TEST(TimersTest, CallbacksRunInDueOrderAndPendingOnesAreDropped) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> ran;
  {
    Timers timers("test-timers");
    auto record = [&](int n) {
      // n is copied because record's parameter is gone by the time the callback runs; the mutex,
      // list and condition variable outlive the timers, so references do for them.
      return [&, n] {
        std::lock_guard lock(m);
        ran.push_back(n);
        cv.notify_all();
      };
    };
    // Queued as 3, 1, 2, so the result 1, 2, 3 can only come from ordering by due time, not by
    // insertion.
    timers.After(300ms, record(3));
    timers.After(100ms, record(1));
    timers.After(200ms, record(2));
    timers.After(1h, record(99));  // never due while the object lives
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ran.size() == 3; }));
    lock.unlock();
    // The third callback may still be returning when the wait above ends, and a running callback
    // is counted, so the count is polled until just the one-hour entry is left.
    EXPECT_TRUE(testing::Eventually([&] { return timers.Pending() == 1u; }, 10s));
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// Callers wait for Pending() to reach zero before they read what the callbacks wrote, so a
// callback still running counts.
TEST(TimersTest, RunningCallbackCountsAsPending) {
  Timers timers("test-timers");
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  timers.After(0ms, [&] {
    // Reports from inside the callback, so the count checked next is that of a running callback
    // and not of a queued one.
    started.set_value();
    released.wait();
  });
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(timers.Pending(), 1u);
  release.set_value();
  EXPECT_TRUE(testing::Eventually([&] { return timers.Pending() == 0u; }, 10s));
}

// A registration falls due about 2 seconds after the start, never before; one still pending
// when the registry goes is dropped.
TEST(ProcessRegistryTest, DirectEntryIsWrittenAfterTheDelay) {
  ProcessRegistry registry;
  // Taken before the registration, so the measured time cannot come out shorter than the real
  // delay.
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
  // Linux keeps at most 15 characters of a process name, so a longer one would never match. Pid
  // 12345 gives "plk-12345", 9 characters.
  const std::string name = fmt::format("plk-{}", ::getpid()).substr(0, 15);
  auto older = Spawn({.path = testing::CopySleeper(dir.Path(), name), .argv = {name}});
  ASSERT_TRUE(older) << older.error().Text();
  testing::ChildGuard endOlder(*older);
  // Runs the same copied file again: the kernel name comes from the executed file, so both
  // children share it.
  auto newer = Spawn({.path = dir / name, .argv = {name}});
  ASSERT_TRUE(newer) << newer.error().Text();
  testing::ChildGuard endNewer(*newer);

  ProcessRegistry registry;
  registry.RegisterLookupLater(name, ::getuid());
  // A lookup that finds nothing still writes an entry, with pid 0; that is why the snapshot
  // reaches two entries.
  registry.RegisterLookupLater("plimo-nothing-x", ::getuid());
  ASSERT_TRUE(testing::Eventually([&] { return registry.Snapshot().size() == 2; }, 10s));
  // The expected pid is the higher one, not simply the newer: once pids wrap around, an older
  // 32767 would win over a newer 301.
  EXPECT_EQ(registry.Find(name), std::max(*older, *newer));
  EXPECT_EQ(registry.Find("plimo-nothing-x"), 0);
}

TEST(LaunchServiceTest, SessionUserMayReportOnTheSocket) {
  auto listener = std::make_shared<SocketListener>("/unused");
  auto service = NewLaunchService(listener, std::make_shared<const config::Config>());
  ASSERT_TRUE(service);
  EXPECT_FALSE(listener->peerAllowed(4321));
  (*service)->setSessionUid(4321);
  EXPECT_TRUE(listener->peerAllowed(4321));
}

TEST(TaskSetTest, TasksAreStoppedAndJoinedWithTheSet) {
  std::atomic<int> stopped = 0;
  {
    TaskSet tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.Go([&](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is never true and nobody notifies, so a stop request is the one way out of
        // this wait.
        cv.wait(lock, stop, [] { return false; });
        ++stopped;
      });
    }
  }
  // Read straight after the block, with no polling: the count is sure to be 3 only if the
  // destructor both requests the stop and waits for each task to finish.
  EXPECT_EQ(stopped.load(), 3);
}

// A session program must not inherit the daemon's listener or a client's connection, even
// when the library that opened them left out close-on-exec.
TEST(StartProcTest, ProgramGetsOnlyTheStandardStreams) {
  testing::InheritableFds open;
  ASSERT_TRUE(open.Ready());
  testing::TempDir dir;
  const std::string report = dir / "fds";
  auto pid = startProc(SystemCommands(), {std::string(PLIMO_FIXTURE_DIR) + "/list_fds", report},
                       {}, false);
  ASSERT_TRUE(pid) << pid.error().Text();
  // The report is complete only once the program has ended, so it is read after the reaping.
  EXPECT_TRUE(Children().WaitReaped(*pid, 10s));
  EXPECT_EQ(testing::ReadFile(report), "0\n1\n2\n");
}

TEST(ProcTableTest, LastMatchOfNameAndOwner) {
  const std::vector<ProcEntry> table = {
      {10, "plimo-server", 0}, {20, "plimo-server", 1000}, {30, "plimo-server", 0},
      {40, "fly-wm", 1000},    {50, "a b) c", 1000},
  };
  // No owner means any user, and pid 0 means no match. For "plimo-server" owned by 1000 the search
  // passes over 30, which is root's, and gives 20. Names must match whole and in case, so "fly-w"
  // and "Fly-wm" find nothing.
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
  // Ascending order makes the last match in a table the one with the highest pid.
  EXPECT_TRUE(std::is_sorted(table->begin(), table->end(),
                             [](const ProcEntry& a, const ProcEntry& b) { return a.pid < b.pid; }));
  auto self = std::find_if(table->begin(), table->end(),
                           [](const ProcEntry& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, table->end());
  EXPECT_EQ(self->name, testing::ProcName(::getpid()));
  EXPECT_EQ(self->uid, ::getuid());
}

TEST(KillAllGuardTest, NeverForRootOrNoUser) {
  // Root is refused in every spelling tried: by name, as a number with extra zeros ("000" is uid
  // 0), or as one item of a list. An unknown user name is not refused here.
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
    // The quotes keep the empty user visible in a failure message.
    EXPECT_EQ(static_cast<bool>(refuseKillAll(c.user)), c.refused) << '"' << c.user << '"';
  }
}

}  // namespace
}  // namespace plimo::services
