// Sessions in control groups, end to end, as a hostile session user: a fork bomb under a task
// limit, programs that change their uid or leave their session to outlive the teardown, a
// program that forks on its first line, a memory hog under a memory limit, and a daemon killed
// under a running session. The session's programs are the escaper fixture, run as the
// application of an application session. Needs root, a real PAM account, xvfb-run, and for the
// desktop start Xorg with the dummy driver and a system D-Bus (started when missing).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "services/utils/cgroup.h"
#include "support/session_suite.h"
#include "support/system_bus.h"

namespace plimo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kUser[] = "plimocgroup";
constexpr char kPassword[] = "Plimo-Cgroup-Secret-5128";
constexpr auto kRequestLimit = 90s;

// The lines the escaper wrote, by their first word.
std::multimap<std::string, std::string> reportOf(const fs::path& report) {
  std::multimap<std::string, std::string> lines;
  std::istringstream in(ReadFile(report));
  for (std::string line; std::getline(in, line);) {
    const size_t blank = line.find(' ');
    lines.emplace(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1));
  }
  return lines;
}

std::optional<pid_t> reportedPid(const fs::path& report, const std::string& name) {
  const auto lines = reportOf(report);
  auto it = lines.find(name);
  if (it == lines.end()) return std::nullopt;
  return static_cast<pid_t>(std::stol(it->second));
}

// The process's group in the unified hierarchy, as a path of the host.
std::string unifiedGroupOf(pid_t pid) {
  return services::FindCgroups(ReadFile("/proc/self/mounts"),
                               ReadFile(fmt::format("/proc/{}/cgroup", pid)))
      .unified;
}

// Whether this process has the capability in its effective set.
bool hasCapability(int capability) {
  std::istringstream in(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("CapEff:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> capability & 1U) != 0;
    }
  }
  return false;
}

class ContainmentTest : public SessionSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpAccount(kUser, kPassword, "needs root for PAM accounts, runuser, control groups");
    PrepareApplicationHost();
  }

  void SetUp() override {
    SessionSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (services::OwnCgroups().unified.empty()) GTEST_SKIP() << "no unified control group";
    // The session's user writes the report.
    report_ = dir_ / "report";
    WriteFile(report_, "");
    ::chmod(report_.c_str(), 0666);
    escaper_ = CopyFixture("escaper", "escaper", 0755);
    ASSERT_NE(escaper_, "");
  }

  void TearDown() override {
    // A root process of the session that survived (only a failing test leaves one).
    if (std::optional<pid_t> root = reportedPid(report_, "root")) {
      if (RealUid(*root) == 0 && ProcName(*root) == "escaped-root") ::kill(*root, SIGKILL);
    }
    SessionSuite::TearDown();
  }

  HttpReply PostApp(const std::string& args) {
    return Post("/app", AppBody(escaper_ + " " + report_.string() + " " + args), kRequestLimit);
  }

  std::optional<pid_t> WaitReported(const std::string& name) {
    std::optional<pid_t> pid;
    Eventually([&] { return (pid = reportedPid(report_, name)).has_value(); }, 30s);
    return pid;
  }

  HttpReply GetUnknown() { return HttpRequest("GET", port_, "/no-such-path", "", false, 10s); }

  fs::path report_;
  std::string escaper_;
};

TEST_F(ContainmentTest, ForkBombStaysWithinTheTaskLimitAndEndsWithTheSession) {
  if (std::string err = EnsureSystemBus(); !err.empty()) FAIL() << err;
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}, {"-session_max_tasks", "300"}));
  HttpReply r = PostApp("bomb 1000");
  ASSERT_EQ(r.status, 200) << r.body;
  WriteFile(report_.string() + ".go", "");
  ASSERT_TRUE(Eventually([&] { return reportOf(report_).contains("forked"); }, 60s))
      << daemon_->Stderr();
  const long forked = std::stol(reportOf(report_).find("forked")->second);
  EXPECT_LT(forked, 300);
  EXPECT_LE(LiveProcessesOf(uid_).size(), 300U);

  // The daemon still answers, beside a session at its limit.
  EXPECT_EQ(GetUnknown().status, 404);

  Report("USER_DISCONNECTED");
  ASSERT_TRUE(TornDown());
  // Written once the group is removed, which may come after its last process has gone.
  EXPECT_TRUE(WaitForCount("session cost", 1, 10s));

  r = Post("/auth", DesktopBody(), kRequestLimit);
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(ContainmentTest, ProgramsThatChangeTheirUidOrLeaveTheirSessionEndWithIt) {
  const std::string root = CopyFixture("escaper", "escaper-root", 04755);
  ASSERT_NE(root, "");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = PostApp("escape " + root);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::optional<pid_t> escaped = WaitReported("escaped");
  const std::optional<pid_t> asRoot = WaitReported("root");
  ASSERT_TRUE(escaped && asRoot) << ReadFile(report_);
  const ProcessRef escapedRef = RefOf(*escaped);
  const ProcessRef rootRef = RefOf(*asRoot);
  ASSERT_EQ(ProcName(*escaped), "escaped");
  ASSERT_EQ(RealUid(*asRoot), 0U);
  ASSERT_TRUE(IgnoresTerm(*escaped));

  Report("USER_DISCONNECTED");
  EXPECT_TRUE(Eventually([&] { return !Running(escapedRef) && !Running(rootRef); }, 20s))
      << "left: " << Describe({escapedRef, rootRef});
  EXPECT_TRUE(TornDown());

  ASSERT_TRUE(WaitForCount("session cost", 1, 10s));
  const std::vector<nlohmann::json> cost = WithMessage("session cost");
  ASSERT_EQ(cost.size(), 1U);
  EXPECT_EQ(cost[0].value("user", ""), kUser);
  EXPECT_EQ(cost[0].value("kind", ""), "app");
  EXPECT_TRUE(cost[0].contains("duration_s"));
  EXPECT_TRUE(cost[0].contains("cpu_s"));
  EXPECT_TRUE(cost[0].contains("tasks_peak"));
  EXPECT_TRUE(cost[0].contains("memory_peak_bytes"));
}

TEST_F(ContainmentTest, ProgramThatForksOnItsFirstLineIsInTheSessionsGroupWithItsChild) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = PostApp("forkfirst");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::optional<pid_t> parent = WaitReported("parent");
  const std::optional<pid_t> child = WaitReported("child");
  ASSERT_TRUE(parent && child) << ReadFile(report_);

  const std::string group = unifiedGroupOf(*parent);
  EXPECT_TRUE(fs::path(group).filename().string().starts_with("session-")) << group;
  EXPECT_EQ(unifiedGroupOf(*child), group);
  // Every program of the session, and nothing of the daemon.
  for (const ProcessRef& p : LiveProcessesOf(uid_)) {
    const std::string its = unifiedGroupOf(p.pid);
    if (!its.empty()) {  // empty: it has just ended
      EXPECT_EQ(its, group) << ProcName(p.pid);
    }
  }
  const std::string own = unifiedGroupOf(daemon_->Pid());
  EXPECT_TRUE(fs::path(own).filename().string().starts_with("daemon-")) << own;
  EXPECT_EQ(fs::path(own).parent_path(), fs::path(group).parent_path());
  // Session programs start at the default OOM score, not the daemon's protected one (which
  // takes CAP_SYS_RESOURCE: some containers lack it, and the daemon only warns then).
  EXPECT_EQ(ReadFile(fmt::format("/proc/{}/oom_score_adj", *parent)), "0\n");
  if (hasCapability(CAP_SYS_RESOURCE)) {
    EXPECT_EQ(ReadFile(fmt::format("/proc/{}/oom_score_adj", daemon_->Pid())), "-900\n");
  } else {
    EXPECT_EQ(WithMessage("the daemon's OOM score is not lowered").size(), 1U);
  }

  Report("USER_DISCONNECTED");
  EXPECT_TRUE(TornDown());
  EXPECT_TRUE(Eventually([&] { return !fs::exists(group); }, 10s)) << group;
}

TEST_F(ContainmentTest, MemoryHogIsKilledInsideItsSession) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}, {"-session_max_memory", "64"}));
  HttpReply r = PostApp("hog 256");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::optional<pid_t> parent = WaitReported("parent");
  ASSERT_TRUE(parent);
  const std::string group = unifiedGroupOf(*parent);
  // With memory.oom.group the kernel ends the session as one; on a hybrid host only the hog.
  const bool asOne = ReadFile(group + "/memory.oom.group") == "1\n";
  if (asOne) {
    EXPECT_TRUE(Eventually([&] { return LiveProcessesOf(uid_).empty(); }, 60s));
  } else {
    ASSERT_TRUE(Eventually([&] { return reportOf(report_).contains("hog"); }, 60s));
    EXPECT_TRUE(Eventually(
        [&] {
          const auto lines = reportOf(report_);
          auto [from, to] = lines.equal_range("hog");
          for (auto it = from; it != to; ++it) {
            if (it->second == "signal 9") return true;
          }
          return false;
        },
        60s))
        << ReadFile(report_);
    const auto lines = reportOf(report_);
    auto [from, to] = lines.equal_range("hog");
    for (auto it = from; it != to; ++it) {
      EXPECT_NE(it->second, "allocated") << "256 MiB fit under a limit of 64";
    }
    EXPECT_EQ(ProcName(*parent), "escaper") << "the session's other programs keep running";
    EXPECT_EQ(RunningServers().size(), 1U);
  }
  EXPECT_EQ(GetUnknown().status, 404);
  EXPECT_EQ(daemon_->WaitExit(0ms), std::nullopt) << "the daemon keeps running";
}

TEST_F(ContainmentTest, DaemonKilledUnderASessionLeavesItsGroupToTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = PostApp("escape");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::optional<pid_t> escaped = WaitReported("escaped");
  ASSERT_TRUE(escaped);
  const ProcessRef escapedRef = RefOf(*escaped);
  // Recorded with the registrations, 2 s after each start.
  ASSERT_TRUE(Eventually(
      [] {
        return ReadFile("/run/plimo-launcher/session.json").find("session-") != std::string::npos;
      },
      10s));

  daemon_->Signal(SIGKILL);
  ASSERT_TRUE(daemon_->WaitExit(10s));
  ASSERT_TRUE(Running(escapedRef));

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_TRUE(Running(escapedRef)) << "ended by the next start, not by the daemon's start-up";
  r = Post("/app", AppBody(ClientForTheUser()), kRequestLimit);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Eventually([&] { return !Running(escapedRef); }, 20s));
  Report("USER_DISCONNECTED");
  EXPECT_TRUE(TornDown());
}

TEST_F(ContainmentTest, KeptDesktopStaysInItsGroupAndItsNextStreamingServerJoinsIt) {
  if (std::string err = EnsureSystemBus(); !err.empty()) FAIL() << err;
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = Post("/auth", DesktopBody(true), kRequestLimit);
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<PlimoServerStart> servers = RunningServers();
  ASSERT_EQ(servers.size(), 1U);
  const std::string group = unifiedGroupOf(servers[0].pid);
  ASSERT_TRUE(fs::path(group).filename().string().starts_with("session-")) << group;
  const std::vector<pid_t> desktops = Named("xfce4-session", uid_);
  ASSERT_EQ(desktops.size(), 1U);
  const ProcessRef desktop = RefOf(desktops[0]);
  EXPECT_EQ(unifiedGroupOf(desktop.pid), group);

  Report("USER_DISCONNECTED");
  ASSERT_TRUE(Eventually([&] { return RunningServers().empty(); }, 20s));
  EXPECT_TRUE(Running(desktop));
  EXPECT_EQ(unifiedGroupOf(desktop.pid), group);
  EXPECT_TRUE(WithMessage("session cost").empty());

  r = Post("/auth", DesktopBody(true), kRequestLimit);
  ASSERT_EQ(r.status, 200) << r.body;
  servers = RunningServers();
  ASSERT_EQ(servers.size(), 1U);
  EXPECT_EQ(unifiedGroupOf(servers[0].pid), group);
  EXPECT_TRUE(Running(desktop));
}

}  // namespace
}  // namespace plimo::testing
