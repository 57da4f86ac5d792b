#include "runtime/handler_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/processes.h"

namespace plimo {
namespace {

// Jobs that stay busy until released, and what the pool's threads did.
class Gate {
 public:
  // The returned function keeps a pointer to this Gate, so the Gate must outlive every thread that
  // runs it. Once the gate is open the wait falls through, and jobs made later finish without
  // blocking.
  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      // Room for the longest thread name Linux keeps: 15 characters and the terminating null.
      char buf[16] = {};
      ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
      names_.insert(buf);
      ++started_;
      cv_.notify_all();
      // The wait releases the mutex while it blocks, which lets the second job register itself and
      // WaitStarted read the count.
      cv_.wait(lock, [this] { return open_; });
      ++finished_;
    };
  }
  void WaitStarted(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  int Finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::set<std::string> Names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int started_ = 0;
  int finished_ = 0;
  std::set<std::thread::id> threads_;
  std::set<std::string> names_;
};

// Lets the gate's busy threads go, whatever fails, before the pool joins them.
struct Opener {
  Gate& gate;
  ~Opener() { gate.Open(); }
};

// Hands `n` of the gate's jobs to the pool, each to a thread of its own, and waits until they run.
::testing::AssertionResult runOnGate(HandlerPool& pool, Gate& gate, int n) {
  for (int i = 0; i < n; ++i) {
    std::function<void()> job = gate.Job();
    if (!pool.TryRun(job)) return ::testing::AssertionFailure() << "job " << i << " refused";
  }
  gate.WaitStarted(n);
  return ::testing::AssertionSuccess();
}

TEST(HandlerPoolTest, BusyPoolRefusesAndKeepsTheJobThenReusesItsThreads) {
  Gate gate;
  std::mutex freeMutex;
  std::condition_variable freed;
  int frees = 0;
  HandlerPool pool("test-pool", 2, [&] {
    std::lock_guard lock(freeMutex);
    ++frees;
    freed.notify_all();
  });
  Opener opener{gate};
  ASSERT_TRUE(runOnGate(pool, gate, 2));

  bool ranRefused = false;
  std::function<void()> refused = [&] { ranRefused = true; };
  EXPECT_FALSE(pool.TryRun(refused)) << "every thread is busy";
  ASSERT_TRUE(refused) << "a refused job stays with the caller";
  refused();
  EXPECT_TRUE(ranRefused);

  gate.Open();
  {
    std::unique_lock lock(freeMutex);
    freed.wait(lock, [&] { return frees == 2; });
  }
  for (int i = 0; i < 2; ++i) {
    std::function<void()> job = gate.Job();
    ASSERT_TRUE(pool.TryRun(job)) << "a free thread takes the next job";
  }
  pool.Stop();
  EXPECT_EQ(gate.Finished(), 4);
  EXPECT_EQ(gate.Threads().size(), 2u) << "no thread beyond the capacity";
  EXPECT_EQ(gate.Names(), std::set<std::string>{"test-pool"});
}

// A job that throws must not cost the pool its thread: one that ended would still count
// against the bound, and a pool of one would refuse every job after it.
TEST(HandlerPoolTest, ThreadServesOnAfterAJobThrows) {
  std::mutex freeMutex;
  std::condition_variable freed;
  int frees = 0;
  HandlerPool pool("test-pool", 1, [&] {
    std::lock_guard lock(freeMutex);
    ++frees;
    freed.notify_all();
  });
  std::function<void()> throwing = [] { throw 42; };  // not even a std::exception
  ASSERT_TRUE(pool.TryRun(throwing));
  {
    std::unique_lock lock(freeMutex);
    // The time limit turns a lost thread into a failed test instead of one that hangs.
    ASSERT_TRUE(freed.wait_for(lock, std::chrono::seconds(10), [&] { return frees == 1; }))
        << "the thread is free again";
  }
  std::atomic<bool> ran{false};
  std::function<void()> next = [&] { ran = true; };
  ASSERT_TRUE(pool.TryRun(next));
  pool.Stop();
  EXPECT_TRUE(ran.load());
}

TEST(HandlerPoolTest, StopRunsHandedOverJobsAndRefusesLaterOnes) {
  std::atomic<int> ran{0};
  HandlerPool pool("test-pool", 1, [] {});
  std::function<void()> first = [&] {
    // The pause makes it likely that Stop is called while this job still runs, so a count of 1
    // afterwards shows that Stop waited for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++ran;
  };
  ASSERT_TRUE(pool.TryRun(first));
  pool.Stop();
  EXPECT_EQ(ran.load(), 1);
  std::function<void()> late = [&] { ++ran; };
  EXPECT_FALSE(pool.TryRun(late));
  EXPECT_TRUE(late);
  pool.Stop();  // a second stop changes nothing
  EXPECT_EQ(ran.load(), 1);
}

// The threads of this process named `name`.
int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Threads left without work end, and the pool's bound comes back with them: a burst leaves no
// threads behind, and the next burst gets the whole capacity again.
TEST(HandlerPoolTest, ThreadsLeftWithoutWorkEndAndTheBoundComesBack) {
  HandlerPool pool(
      "idle-pool", 2, [] {}, std::chrono::milliseconds(50));
  {
    Gate gate;
    Opener opener{gate};
    ASSERT_TRUE(runOnGate(pool, gate, 2));
    gate.Open();
    ASSERT_TRUE(testing::Eventually([] { return threadsNamed("idle-pool") == 0; }))
        << threadsNamed("idle-pool") << " threads still wait";
  }
  Gate gate;
  Opener opener{gate};
  ASSERT_TRUE(runOnGate(pool, gate, 2)) << "the ended threads no longer count against the bound";
  EXPECT_EQ(threadsNamed("idle-pool"), 2);
  gate.Open();
  pool.Stop();
  EXPECT_EQ(gate.Finished(), 2);
}

}  // namespace
}  // namespace plimo
