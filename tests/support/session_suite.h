#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/pam_account.h"
#include "support/plimo_server_fixture.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace plimo::testing {

/// The NUL-separated entries of /proc/<pid>/<file> (cmdline, environ).
std::vector<std::string> ProcList(pid_t pid, const char* file);

/// The real user of a process; -1 when it is gone.
uid_t RealUid(pid_t pid);

/// Every running process on the host with this kernel name (and real user, when given).
std::vector<pid_t> Named(const std::string& name, std::optional<uid_t> uid = std::nullopt);

/// The X servers (Xvfb or Xorg) of display :99, whoever started them.
std::vector<pid_t> XServersOn99();

/// The processes of the account that have not ended.
std::vector<ProcessRef> LiveProcessesOf(uid_t uid);

/// "pid(name) " for each process, for failure messages.
std::string Describe(const std::vector<ProcessRef>& processes);

/// The base of the end-to-end session suites (root, a real PAM account, the built daemon).
/// The account lives for the suite; each test gets a scratch folder, the fixture streaming
/// server reporting on that folder's status socket, and a daemon that StartDaemon starts.
/// A suite runs its tests in both start modes through `StartModes` and ModeName.
class SessionSuite : public ::testing::Test {
 protected:
  /// For SetUpTestSuite: installs the PAM service file and creates the account. Without root
  /// the suite is skipped with `needsRoot` as the reason; other failures fail every test.
  static void SetUpAccount(const std::string& user, const std::string& password,
                           const std::string& needsRoot);
  /// For SetUpTestSuite of application sessions, after SetUpAccount: xvfb-run, Xvfb and xterm
  /// must be installed, and the X socket folder is made as a host makes it at boot (Xvfb, run
  /// as the user, could not make it right).
  static void PrepareApplicationHost();
  /// For TearDownTestSuite: removes the account (ending what still runs as it), the PAM file
  /// if it was ours, the account's files in /tmp and /tmp/.ICE-unix, and an X socket folder
  /// that PrepareApplicationHost made, when empty.
  static void TearDownAccount();

  /// Skips or fails as the suite set-up decided, then installs the streaming server.
  void SetUp() override;
  /// Ends the daemon and every program below it; on failure prints the end of its log. The
  /// password must not be in the log.
  void TearDown() override;

  void StartDaemon(std::vector<std::string> unset = {});
  HttpReply Post(const std::string& target, const std::string& body, std::chrono::seconds limit);
  /// Reports a status of the remote user's connection as root, as the streaming server would.
  void Report(const std::string& status);
  /// Every record of the daemon with this message, oldest first.
  std::vector<nlohmann::json> WithMessage(const std::string& message) const;
  /// The streaming server starts recorded so far whose process still runs.
  std::vector<PlimoServerStart> RunningServers() const;
  std::string SocketPath() const { return (dir_ / "status.s").string(); }

  static inline std::string skip_;
  static inline std::string failure_;
  static inline std::string password_;
  static inline PamServiceFile* pam_ = nullptr;
  static inline TestAccount* account_ = nullptr;
  static inline uid_t uid_ = 0;
  static inline bool madeSocketDir_ = false;

  bool fastStart_ = false;  // StartDaemon passes -fast_start
  TempDir dir_;
  PlimoServerFixture server_;
  int port_ = 0;
  std::optional<Daemon> daemon_;
};

/// Names the two start modes of a suite that runs in both: "Paused" and "FastStart".
std::string ModeName(const ::testing::TestParamInfo<bool>& info);

}  // namespace plimo::testing
