#include "services/state/process_registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/event_loop.h"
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

// The lookup finds the program in the wrapper's own tree, never another process of that name,
// though it is of the same account and started later (the last of that name on the host); a
// program that has ended, or runs as another account, gives 0.
TEST(ProcessRegistryTest, ProgramEntryIsTheWrappersOwnProgram) {
  // A name of this test's own: another test process may run beside this one.
  testing::TempDir dir;
  const std::string name = fmt::format("plk-{}", ::getpid()).substr(0, 15);
  const std::string path = testing::CopySleeper(dir.Path(), name);
  struct Case {
    const char* what;
    const char* script;  // the wrapper's; $1 is the program
    uid_t owner;
    bool found;
  } cases[] = {
      {"runs", "\"$1\" & wait", ::getuid(), true},
      {"ended", "\"$1\" --exit-after-ms 0; sleep 30", ::getuid(), false},
      {"another account's", "\"$1\" & wait", ::getuid() + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto wrapper = Spawn({.path = "/bin/sh", .argv = {"sh", "-c", c.script, "sh", path}});
    ASSERT_TRUE(wrapper) << wrapper.error().Text();
    testing::ChildGuard endWrapper(*wrapper);
    pid_t program = 0;
    if (c.found) {
      ASSERT_TRUE(testing::Eventually([&] {
        for (const testing::ProcessRef& p : testing::Descendants(*wrapper)) {
          if (testing::ProcName(p.pid) == name) program = p.pid;
        }
        return program != 0;
      }));
    }
    auto stranger = Spawn({.path = path, .argv = {name}});
    ASSERT_TRUE(stranger) << stranger.error().Text();
    testing::ChildGuard endStranger(*stranger);

    ProcessRegistry registry;
    registry.RegisterProgramLater(name, ProcessHandle::OfChild(*wrapper), c.owner);
    ASSERT_TRUE(testing::Eventually([&] { return registry.PendingRegistrations() == 0; }, 10s));
    EXPECT_EQ(registry.Find(name), program);
  }
}

// WaitPending returns once the registrations have been written, not before: a deadline that
// has passed while one is still pending gives false.
TEST(ProcessRegistryTest, WaitPendingReturnsOnceTheRegistrationsAreWritten) {
  ProcessRegistry registry;
  registry.RegisterLater("start-x", 4242);
  registry.RegisterLater("start-y", 4243);
  EXPECT_FALSE(registry.WaitPending(std::chrono::steady_clock::now()));
  ASSERT_TRUE(registry.WaitPending(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(registry.PendingRegistrations(), 0u);
  EXPECT_EQ(registry.Find("start-x"), 4242);
  EXPECT_EQ(registry.Find("start-y"), 4243);
  // Nothing pending: at once.
  EXPECT_TRUE(registry.WaitPending(std::chrono::steady_clock::now()));
}

// Changes reach the OnChange function on the event loop, never on the caller's thread: while
// the loop is busy, the caller goes on, and the changes made meanwhile are handed over in one
// call, with the entries as the last of them left them. SyncChanges waits for that call.
TEST(ProcessRegistryTest, ChangesAreHandedOverTogetherOnTheEventLoop) {
  std::mutex mutex;
  std::vector<ProcessRegistry::Map> seen;  // guarded by mutex
  ProcessRegistry registry;                // after them: its hand-overs end first
  registry.OnChange([&](const ProcessRegistry::Entries& entries) {
    std::lock_guard lock(mutex);
    seen.push_back(ProcessRegistry::Ids(entries));
  });
  // The loop runs this first, and nothing else until the gate opens (at the latest when the
  // test ends).
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;  // guarded by mutex
    void Open() {
      std::lock_guard lock(mutex);
      open = true;
      opened.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  Events().After(std::chrono::seconds(0), [gate] {
    std::unique_lock lock(gate->mutex);
    gate->opened.wait(lock, [&] { return gate->open; });
  });
  struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.Open(); }
  } openOnExit{*gate};

  registry.Set("a", 0);
  registry.Set("b", -1);
  registry.Erase("a");
  EXPECT_FALSE(registry.SyncChanges(std::chrono::steady_clock::now()))
      << "handed over on the caller's thread";
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(seen.empty());
  }
  gate->Open();
  ASSERT_TRUE(registry.SyncChanges(std::chrono::steady_clock::now() + 10s));
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (ProcessRegistry::Map{{"b", -1}}));
}

}  // namespace
}  // namespace plimo::services
