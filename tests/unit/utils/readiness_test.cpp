/*
 * Checks the waits that tell when a launched program, a socket or a named process is ready. The
 * first two tests need no processes: they work out the program's name from a command line and
 * search a made-up process table for it. The others start real shells, sockets and program copies,
 * often from a second thread after a delay, and time the wait from both sides: it must not return
 * before the event, nor long after its limit.
 */
#include "services/utils/readiness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "runtime/process.h"
#include "runtime/unique_fd.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace plimo::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ReadinessTest, LaunchedProgramAndItsKernelName) {
  // A leading runuser or sudo is skipped with its options and their values, and so is "--"; the
  // next word is the program, and what follows it is ignored. With no wrapper the first word is
  // the program. If nothing is left, both names are empty.
  struct Case {
    std::vector<std::string> args;
    std::string program;
    std::string kernel;
  } cases[] = {
      {{"runuser", "-u", "alice", "/opt/plimo-server/plimo-server"},
       "/opt/plimo-server/plimo-server",
       "plimo-server"},
      {{"runuser", "-u", "alice", "--", "/usr/bin/xvfb-run", "-s", "x"},
       "/usr/bin/xvfb-run",
       "xvfb-run"},
      {{"runuser", "-u", "alice", "bash", "/etc/X11/xinit/xinitrc"}, "bash", "bash"},
      {{"sudo", "/usr/bin/Xorg", ":99"}, "/usr/bin/Xorg", "Xorg"},
      {{"/opt/tools/a-program-with-a-long-name"},
       "/opt/tools/a-program-with-a-long-name",
       "a-program-with-"},  // the kernel keeps 15 bytes
      {{"runuser", "-u"}, "", ""},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launchedProgram(c.args), c.program) << c.program;
    EXPECT_EQ(kernelName(launchedProgram(c.args)), c.kernel) << c.program;
  }
}

TEST(ReadinessTest, FindProgramTakesTheNearestLiveOneBelowTheRoot) {
  const std::vector<ProcEntry> table = {
      {.pid = 10, .name = "runuser", .ppid = 1, .state = 'S'},
      {.pid = 11, .name = "runuser", .ppid = 10, .state = 'S'},
      {.pid = 12, .name = "prog", .ppid = 11, .state = 'S'},
      {.pid = 13, .name = "prog", .ppid = 10, .state = 'Z'},  // ended
      {.pid = 20, .name = "prog", .ppid = 1, .state = 'S'},   // not below the root
      {.pid = 30, .name = "prog", .ppid = 1, .state = 'S'},
  };
  // Found through 11, a level deeper than 13, which has the right name but has ended. 20 runs
  // under that name elsewhere and must not be taken.
  EXPECT_EQ(findProgram(table, 10, "prog"), 12);
  EXPECT_EQ(findProgram(table, 30, "prog"), 30);  // the wrapper may become the program
  EXPECT_EQ(findProgram(table, 11, "runuser"), 11);
  EXPECT_EQ(findProgram(table, 10, "other"), std::nullopt);
  EXPECT_EQ(findProgram(table, 99, "prog"), std::nullopt);  // no such root
}

// A wrapper in a shell: `script` runs in `sh -c`, with $1 the path of a program copy.
pid_t startWrapper(const std::string& script, const std::string& program) {
  // After the script, sh takes the next word as $0, so the second "sh" is needed for the program
  // to become $1.
  auto pid = Spawn({.path = "/bin/sh", .argv = {"sh", "-c", script, "sh", program}});
  EXPECT_TRUE(pid) << pid.error().Text();
  // A failed spawn gives -1. The check above is an EXPECT because a fatal assertion cannot be used
  // in a function that returns a value.
  return pid.value_or(-1);
}

TEST(ReadinessTest, WaitForExecSeesTheProgramTheEndOrTheLimit) {
  testing::TempDir dir;
  const std::string program = testing::CopySleeper(dir.Path(), "plimo-prog");
  // In the first case the shell starts the program in the background, and its wait keeps the
  // wrapper alive as the parent. In the last neither event comes within 300 ms, so both results
  // stay unset.
  struct Case {
    const char* script;
    std::chrono::milliseconds limit;
    bool program, ended;
  } cases[] = {
      {"sleep 0.2; \"$1\" & wait", 5s, true, false},
      {"exit 3", 5s, false, true},
      {"sleep 0.2; exit 0", 5s, false, true},
      {"sleep 10", 300ms, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const pid_t wrapper = startWrapper(c.script, program);
    testing::ChildGuard guard(wrapper);
    const Clock::time_point start = Clock::now();
    const ExecWait wait = waitForExec(wrapper, "plimo-prog", c.limit);
    // The 2 s on top leave room for a busy machine.
    EXPECT_LT(Clock::now() - start, c.limit + 2s);
    EXPECT_EQ(wait.program.has_value(), c.program);
    EXPECT_EQ(wait.wrapperEnded, c.ended);
    if (wait.program) {
      EXPECT_EQ(testing::ProcName(*wait.program), "plimo-prog");
      EXPECT_EQ(testing::ParentOf(*wait.program), wrapper);
    }
    if (!c.program && !c.ended) {
      // Giving up before the limit would be as wrong as overrunning it.
      EXPECT_GE(Clock::now() - start, c.limit);
    }
  }
}

// Binds a Unix socket at `path`, listening only when `listen` is set.
UniqueFd bindSocket(const std::string& path, bool listen) {
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The + 1 copies the closing zero too, so the path with it must fit in sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  // Until listen is called the socket file exists, but connections to it are refused.
  if (listen) {
    EXPECT_EQ(::listen(sock.Get(), 4), 0);
  }
  return sock;
}

TEST(ReadinessTest, SocketCountsOnlyOnceItAcceptsConnections) {
  testing::TempDir dir;
  // Folder and socket come later; the socket refuses for a while after it appears.
  const fs::path folder = dir / "x11";
  const std::string path = (folder / "X5").string();
  // Declared outside the thread so the socket stays open after the thread ends. Nobody calls
  // accept: once it listens, the kernel completes connections into the backlog.
  UniqueFd server;
  std::thread maker([&] {
    std::this_thread::sleep_for(200ms);
    fs::create_directory(folder);
    std::this_thread::sleep_for(100ms);
    server = bindSocket(path, false);
    std::this_thread::sleep_for(200ms);
    ::listen(server.Get(), 4);
  });
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(waitForSocketAccept(path, 5s));
  // The thread listens after 200 + 100 + 200 = 500 ms; the clock starts slightly later than the
  // thread, hence 450.
  EXPECT_GE(Clock::now() - start, 450ms);  // not before it listens
  maker.join();

  // A socket file that nobody listens on is never ready.
  const std::string dead = (dir / "dead").string();
  UniqueFd deadServer = bindSocket(dead, false);
  EXPECT_FALSE(waitForSocketAccept(dead, 300ms));
  // A missing folder is waited for like a missing socket, and gives false at the limit.
  EXPECT_FALSE(waitForSocketAccept((dir / "missing" / "X1").string(), 300ms));
}

TEST(ReadinessTest, WaitForProcessEndsWhenOneRuns) {
  testing::TempDir dir;
  // The second wait asks for "sdaemon" and is met by this longer name; it returns the name asked
  // for, not the process's own.
  const std::string name = "plimo-sdaemon";
  EXPECT_EQ(waitForProcess({"plimo-nothing"}, 200ms), std::nullopt);
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    auto pid = Spawn({.path = testing::CopySleeper(dir.Path(), name), .argv = {name}});
    ASSERT_TRUE(pid);
    testing::ChildGuard guard(*pid);
    // Keeps the process running long enough for the wait to notice it before the guard goes out of
    // scope.
    std::this_thread::sleep_for(2s);
  });
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(waitForProcess({"plimo-nothing", "sdaemon"}, 10s), "sdaemon");
  EXPECT_GE(Clock::now() - start, 300ms);
  later.join();
}

}  // namespace
}  // namespace plimo::services
