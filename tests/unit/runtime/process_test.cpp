#include "runtime/process.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <sstream>

#include "support/open_fds.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace plimo {
namespace {

TEST(RunCommandTest, CapturesOutputAndFeedsInput) {
  auto r = RunCommand({.argv = {"cat"}, .input = std::string("hello")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "hello");
}

TEST(RunCommandTest, LargeInputAndOutputDoNotDeadlock) {
  std::string big(1 << 20, 'x');
  auto r = RunCommand({.argv = {"cat"}, .input = big});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), big.size());
}

TEST(RunCommandTest, FailuresAreErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string text;
  } cases[] = {
      {{"false"}, "exit status 1"},
      {{"sh", "-c", "exit 3"}, "exit status 3"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: Terminated"},
      {{"no-such-program-xyz"},
       "exec: \"no-such-program-xyz\": executable file not found in $PATH"},
      {{"/no/such/file"}, "fork/exec /no/such/file: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = RunCommand({.argv = c.argv});
    ASSERT_FALSE(r) << c.argv[0];
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(RunCommandTest, EnvironmentIsExactlyTheGivenList) {
  auto r = RunCommand({.argv = {"/usr/bin/env"}, .env = {"A=1", "B=two"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "A=1\nB=two\n");
}

TEST(RunCommandTest, EmptyEnvironmentMeansOurs) {
  ::setenv("PLIMO_TEST_MARK", "present", 1);
  auto r = RunCommand({.argv = {"/usr/bin/env"}});
  ASSERT_TRUE(r);
  EXPECT_NE(r->out.find("PLIMO_TEST_MARK=present"), std::string::npos);
}

TEST(RunCommandTest, MergedStreamsKeepTheOrderWritten) {
  auto r = RunCommand(
      {.argv = {"sh", "-c", "echo one; echo two >&2; echo three"}, .err = Output::Merge});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "one\ntwo\nthree\n");
  EXPECT_EQ(r->err, "");
}

TEST(RunCommandTest, NewSessionMakesTheCommandALeader) {
  for (bool leader : {false, true}) {
    // The shell prints its own id and the id of its session.
    auto r = RunCommand({.argv = {"sh", "-c", "echo $$ $(cat /proc/$$/stat | cut -d' ' -f6)"},
                         .newSession = leader});
    ASSERT_TRUE(r) << r.error().Text();
    std::istringstream ids(r->out);
    long pid = 0, sid = 0;
    ids >> pid >> sid;
    ASSERT_GT(pid, 0) << r->out;
    EXPECT_EQ(pid == sid, leader) << r->out;
  }
}

// A program that writes without end, or never ends, is ended with what it started in its
// group: the run fails with the output up to the bound, and nothing of it stays running or
// keeps the run waiting. The shell prints the id of a child that would outlive it.
TEST(RunCommandTest, OutputPastTheLimitOrARunPastItsDeadlineEndsTheProgram) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::string script;
    size_t limit;
    std::chrono::milliseconds deadline;
    std::string error;
  } cases[] = {
      {"output without end", "sleep 60 & echo $!; exec yes", 4096, 0ms,
       "more than 4096 bytes of output"},
      {"no end", "sleep 60 & echo $!; exec sleep 60", 4096, 300ms, "no end within 300 ms"},
      {"no end, its output closed", "sleep 60 >/dev/null 2>&1 & echo $!; exec sleep 60 >&-",
       4096, 300ms, "no end within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult output;
    const Error err = RunCommandWithOutput({.argv = {"sh", "-c", c.script},
                                            .newSession = true,
                                            .outputLimit = c.limit,
                                            .deadline = c.deadline},
                                           output);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_LE(output.out.size(), c.limit);
    std::istringstream first(output.out);
    pid_t left = 0;
    first >> left;
    ASSERT_GT(left, 0) << output.out.substr(0, 64);
    EXPECT_TRUE(testing::Eventually([&] {
      const char state = testing::ProcState(left);
      return state == 0 || state == 'Z';
    })) << "its child still runs";
  }
}

// The daemon blocks its signals and ignores some; what the calling thread blocks or ignores
// must not reach a child, which would then never see a SIGTERM sent to end it.
TEST(RunCommandTest, ChildStartsWithNoSignalBlockedOrIgnored) {
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  struct sigaction ignore = {};
  struct sigaction previous = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous), 0);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);

  auto r = RunCommand({.argv = {"cat", "/proc/self/status"}});

  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGUSR2, &previous, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  // A mask from /proc: one bit per signal, signal 1 lowest.
  auto mask = [&](const std::string& name) -> uint64_t {
    std::istringstream lines(r->out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(name + ":")) {
        return std::stoull(line.substr(name.size() + 1), nullptr, 16);
      }
    }
    ADD_FAILURE() << name << " missing: " << r->out;
    return 0;
  };
  EXPECT_EQ(mask("SigBlk"), 0u) << r->out;
  // The C library's own two real-time signals (32 and 33) are its business, not ours.
  EXPECT_EQ(mask("SigIgn") & ((uint64_t{1} << 31) - 1), 0u) << r->out;
}

TEST(RunCommandTest, FailedRunKeepsItsOutput) {
  CommandResult output;
  Error err = RunCommandWithOutput(
      {.argv = {"sh", "-c", "echo out; echo err >&2; exit 4"}, .err = Output::Merge}, output);
  EXPECT_EQ(err.Text(), "exit status 4");
  EXPECT_EQ(output.out, "out\nerr\n");

  err = RunCommandWithOutput({.argv = {"no-such-program-xyz"}}, output);
  EXPECT_TRUE(err);
  EXPECT_EQ(output.out, "");
}

// Whatever the daemon holds open without close-on-exec (a listener, a client's connection, a
// pipe), a child starts with its standard streams only, however they are wired.
TEST(RunCommandTest, ChildGetsOnlyItsStandardStreams) {
  testing::InheritableFds open;
  ASSERT_TRUE(open.Ready());
  testing::TempDir dir;
  const std::string lister = std::string(PLIMO_FIXTURE_DIR) + "/list_fds";
  struct Case {
    Output out;
    Output err;
  } cases[] = {
      {Output::Capture, Output::Capture},
      {Output::Discard, Output::Merge},
      {Output::Inherit, Output::Inherit},
      {Output::Capture, Output::Merge},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string report = dir / std::to_string(i++);
    auto r = RunCommand({.argv = {lister, report}, .out = c.out, .err = c.err});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(testing::ReadFile(report), "0\n1\n2\n") << i;
  }
}

}  // namespace
}  // namespace plimo
