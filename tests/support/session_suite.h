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
#include "support/x_display.h"

namespace plimo::testing {

/// The base of the end-to-end session suites (root, a real PAM account, the built daemon).
/// The account lives for the suite; each test gets a scratch folder, the fixture streaming
/// server reporting on that folder's status socket, and a daemon that StartDaemon starts.
/// Every test starts on a free display :99 with nothing of the account running, and ends with
/// neither left. A suite runs its tests in both start modes through InBothModes and ModeName.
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
  /// Removes the account (ending what still runs as it), the PAM file if it was ours, the
  /// account's files in /tmp and /tmp/.ICE-unix, and the X socket folder, when empty, if it was
  /// missing before the suite.
  static void TearDownTestSuite();

  /// Skips or fails as the suite set-up decided; fails when display :99 is held or a process of
  /// the account runs (either would be taken for the session's). Then removes what an ended X
  /// server left on :99 and installs the streaming server.
  void SetUp() override;
  /// Ends the daemon and every program below it (on failure prints the end of its log; the
  /// password must not be in it), then whatever runs as the account and, when :99 was free at
  /// the start, its X servers; fails when something of either is left after kTeardownLimit.
  void TearDown() override;

  /// Starts the daemon with its own settings (PLIMO_LAUNCHER_ADDR, SENTRY_DSN) in its
  /// environment, which no session program may inherit (see DaemonVariables), and `extraArgs`
  /// after the usual options.
  void StartDaemon(std::vector<std::string> unset = {}, std::vector<std::string> extraArgs = {});
  HttpReply Post(const std::string& target, const std::string& body, std::chrono::seconds limit);
  /// The account's request bodies: an application session of 1024 x 768 running `app`, and a
  /// desktop session (xfce4-session) of 1280 x 1024.
  static std::string AppBody(const std::string& app);
  static std::string DesktopBody(bool keepAlive = false);
  /// Reports a status of the remote user's connection as root, as the streaming server would.
  void Report(const std::string& status);
  /// Every record of the daemon with this message, oldest first.
  std::vector<nlohmann::json> WithMessage(const std::string& message) const;
  /// The streaming server starts recorded so far whose process still runs.
  std::vector<PlimoServerStart> RunningServers() const;
  /// Waits until `count` records carry this message; the time the last of them was seen.
  std::optional<std::chrono::steady_clock::time_point> WaitForCount(
      const std::string& message, size_t count, std::chrono::milliseconds timeout) const;
  /// Waits until nothing of the session is left: no process of the account, no X server on :99,
  /// no streaming server.
  ::testing::AssertionResult TornDown() const;
  std::string SocketPath() const { return (dir_ / "status.s").string(); }
  /// A copy of the fixture program `fixture` in the scratch folder as `name`, owned by root
  /// with `mode`, that the account may run (the build tree may be closed to it); empty when the
  /// copy failed.
  std::string CopyFixture(const std::string& fixture, const std::string& name, mode_t mode) const;
  /// A copy of the fixed-size client fixture that the account may run; empty when the copy
  /// failed. Its kernel name is kClientName.
  std::string ClientForTheUser() const;
  static constexpr const char* kClientName = "fixed_size_clie";

  // The desktop's agents (dbus-launch, ssh-agent, gpg-agent) take a few seconds to follow it.
  static constexpr std::chrono::seconds kTeardownLimit{20};

  static inline std::string skip_;
  static inline std::string failure_;
  static inline std::string password_;
  static inline PamServiceFile* pam_ = nullptr;
  static inline TestAccount* account_ = nullptr;
  static inline uid_t uid_ = 0;
  static inline std::string user_;
  static inline bool madeSocketDir_ = false;  // the X socket folder was missing at a start

  bool fastStart_ = false;    // StartDaemon passes -fast_start
  bool ownsDisplay_ = false;  // :99 was free when the test began
  TempDir dir_;
  PlimoServerFixture server_;
  int port_ = 0;
  std::optional<Daemon> daemon_;
};

/// Runs the tests of `Suite` with fixed pauses (false) and with the fast start (true).
template <typename Suite>
class InBothModes : public Suite, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    this->fastStart_ = this->GetParam();
    Suite::SetUp();
  }
};

/// The entries of a session program's environment that only the daemon may hold: systemd's
/// socket and the daemon's own settings.
std::vector<std::string> DaemonVariables(const std::vector<std::string>& env);

/// Names the two start modes of a suite that runs in both: "Paused" and "FastStart".
std::string ModeName(const ::testing::TestParamInfo<bool>& info);

}  // namespace plimo::testing
