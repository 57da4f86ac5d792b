// The fixture streaming server that the session tests install at /opt/plimo-server: what it
// sends on the status socket when started as a session user the way the daemon starts it,
// its report mode, and that its installer leaves the host as it found it. Runs as root with a
// local test account.
#include "support/plimo_server_fixture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "runtime/process.h"
#include "runtime/unique_fd.h"
#include "support/pam_account.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace plimo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kUser[] = "plimofixture";

// A bare status socket: no daemon code, so what is checked is only what the fixture sends.
class StatusSocket {
 public:
  StatusSocket() {
    // Reachable by the session user, as the daemon's socket is (mode 0777 in /tmp).
    ::chmod(dir_.Path().c_str(), 0755);
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, Path().c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.Get(), 8) != 0 || ::chmod(Path().c_str(), 0777) != 0) {
      fd_ = UniqueFd();
    }
  }
  bool Valid() const { return fd_.Valid(); }
  std::string Path() const { return (dir_ / "status.s").string(); }

  struct Report {
    uid_t uid = 0;
    std::string bytes;
  };
  /// The sender and everything it wrote up to its close, from the next connection; nothing
  /// when none comes within `timeout`.
  std::optional<Report> Next(std::chrono::milliseconds timeout) {
    pollfd p{.fd = fd_.Get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    UniqueFd conn(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.Valid()) return std::nullopt;
    Report report;
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(conn.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0) report.uid = peer.uid;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (char buf[256];;) {
      pollfd c{.fd = conn.Get(), .events = POLLIN, .revents = 0};
      if (std::chrono::steady_clock::now() >= deadline || ::poll(&c, 1, 100) < 0) break;
      if (c.revents == 0) continue;
      ssize_t n = ::read(conn.Get(), buf, sizeof buf);
      if (n <= 0) break;
      report.bytes.append(buf, static_cast<size_t>(n));
    }
    return report;
  }

 private:
  TempDir dir_;
  UniqueFd fd_;
};

class PlimoServerFixtureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    account_ = new TestAccount(kUser);
    if (Error err = account_->Create("fixture-pw-1")) failure_ = err.Text();
  }
  static void TearDownTestSuite() {
    delete account_;
    account_ = nullptr;
  }
  void SetUp() override {
    PLIMO_SKIP_UNLESS_ROOT();
    ASSERT_EQ(failure_, "");
    const passwd* pw = ::getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    ASSERT_TRUE(socket_.Valid());
  }

  // The daemon's way: runuser with the session environment, no arguments.
  pid_t StartAsUser() {
    std::vector<std::string> env = CurrentEnvironment();
    env.push_back("XDG_RUNTIME_DIR=/run/user/" + std::to_string(uid_));
    env.push_back("DISPLAY=:99");
    auto pid = Spawn({.path = "/usr/sbin/runuser",
                      .argv = {"runuser", "-u", kUser, kPlimoServerPath.string()},
                      .env = env});
    EXPECT_TRUE(pid.has_value()) << pid.error().Text();
    return pid.value_or(-1);
  }

  // The fixture process below runuser, once it has recorded its start.
  std::optional<PlimoServerStart> StartOf(pid_t runuser) {
    std::optional<PlimoServerStart> found;
    Eventually([&] {
      for (const PlimoServerStart& s : server_.Starts()) {
        if (s.ppid == runuser) found = s;
      }
      return found.has_value();
    });
    return found;
  }

  static inline TestAccount* account_ = nullptr;
  static inline std::string failure_;
  uid_t uid_ = 0;
  StatusSocket socket_;
  PlimoServerFixture server_;
};

TEST_F(PlimoServerFixtureTest, ReportsItsStartAsTheSessionUserAndRunsUntilTerminated) {
  struct Case {
    PlimoServerMode mode;
    std::optional<std::string> sent;  // nothing: no connection at all
  } cases[] = {
      {PlimoServerMode::Ready, "SERVER_READY"},
      {PlimoServerMode::Fail, "SERVER_START_FAIL"},
      {PlimoServerMode::Silent, std::nullopt},
  };
  ASSERT_FALSE(server_.Install(socket_.Path(), PlimoServerMode::Ready));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.value_or("silent"));
    ASSERT_FALSE(server_.SetMode(c.mode));
    const pid_t runuserPid = StartAsUser();
    ASSERT_GT(runuserPid, 0);
    ChildGuard guard(runuserPid);  // ends runuser and the fixture if the case fails

    // Exactly the status name, no newline, from the session user's account: what the
    // daemon's sender check and its exact comparison see.
    std::optional<StatusSocket::Report> report = socket_.Next(c.sent ? 15s : 3s);
    if (c.sent) {
      ASSERT_TRUE(report.has_value());
      EXPECT_EQ(report->bytes, *c.sent);
      EXPECT_EQ(report->uid, uid_);
    } else {
      EXPECT_FALSE(report.has_value()) << report->bytes;
    }

    std::optional<PlimoServerStart> start = StartOf(runuserPid);
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->uid, uid_);
    EXPECT_EQ(start->euid, uid_);
    EXPECT_EQ(start->args, std::vector<std::string>{kPlimoServerPath.string()});
    EXPECT_NE(std::find(start->env.begin(), start->env.end(), "DISPLAY=:99"), start->env.end());

    // Still there after its report, under the name the daemon registers, until one SIGTERM.
    const ProcessRef process = RefOf(start->pid);
    EXPECT_TRUE(Running(process));
    EXPECT_EQ(ProcName(start->pid), "plimo-server");
    ASSERT_EQ(::kill(start->pid, SIGTERM), 0);
    EXPECT_TRUE(Eventually([&] { return !Running(process); }, 5s));
    // runuser passes the signal on as 128 + SIGTERM.
    EXPECT_EQ(WaitChild(guard.Release()).Text(), "exit status 143");
  }
}

TEST_F(PlimoServerFixtureTest, ReportModeSendsOneStatus) {
  for (const char* status : {"USER_CONNECTED", "USER_DISCONNECTED"}) {
    SCOPED_TRACE(status);
    auto run = std::async(std::launch::async, [&] {
      return RunCommand(
          {.argv = {PlimoServerFixtureBinary().string(), "report", status, socket_.Path()}});
    });
    std::optional<StatusSocket::Report> report = socket_.Next(15s);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->bytes, status);
    EXPECT_EQ(report->uid, 0u);
    auto result = run.get();
    EXPECT_TRUE(result.has_value()) << result.error().Text();
  }
}

TEST_F(PlimoServerFixtureTest, InstallerPutsBackWhatWasThere) {
  // A host's own streaming server for the installer to find; made here when the host has
  // none, and removed again with its folder.
  std::error_code ec;
  const bool hostHadDir = fs::exists(kPlimoServerDir);
  const bool hostHadServer = fs::exists(fs::symlink_status(kPlimoServerPath));
  struct Cleanup {
    bool removeDir, removeServer;
    ~Cleanup() {
      std::error_code ec;
      if (removeDir) {
        fs::remove_all(kPlimoServerDir, ec);
      } else if (removeServer) {
        fs::remove(kPlimoServerPath, ec);
      }
    }
  } cleanup{!hostHadDir, !hostHadServer};
  if (!hostHadServer) {
    fs::create_directories(kPlimoServerDir, ec);
    WriteFile(kPlimoServerPath, "#!/bin/sh\nexit 0\n");
    ::chmod(kPlimoServerPath.c_str(), 0700);
  }
  const std::string hostServer = ReadFile(kPlimoServerPath);
  const bool hostHadControl = fs::exists(kPlimoServerControl);
  const std::string hostControl = ReadFile(kPlimoServerControl);

  {
    PlimoServerFixture fixture;
    ASSERT_FALSE(fixture.Install(socket_.Path(), PlimoServerMode::Fail));
    EXPECT_EQ(ReadFile(kPlimoServerPath), ReadFile(PlimoServerFixtureBinary()));
    struct stat st {};
    ASSERT_EQ(::stat(kPlimoServerPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(kPlimoServerControl.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(ReadFile(kPlimoServerControl).find("\"fail\""), std::string::npos);
  }
  EXPECT_EQ(ReadFile(kPlimoServerPath), hostServer);
  struct stat st {};
  ASSERT_EQ(::stat(kPlimoServerPath.c_str(), &st), 0);
  if (!hostHadServer) {
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  EXPECT_EQ(fs::exists(kPlimoServerControl), hostHadControl);
  EXPECT_EQ(ReadFile(kPlimoServerControl), hostControl);

  // With no folder at all, the installer's folder goes with it.
  if (!hostHadDir) {
    fs::remove_all(kPlimoServerDir, ec);
    {
      PlimoServerFixture fixture;
      ASSERT_FALSE(fixture.Install(socket_.Path(), PlimoServerMode::Ready));
      EXPECT_TRUE(fs::exists(kPlimoServerPath));
    }
    EXPECT_FALSE(fs::exists(kPlimoServerDir));
  }
}

}  // namespace
}  // namespace plimo::testing
