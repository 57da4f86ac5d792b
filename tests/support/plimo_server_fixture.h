#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "support/temp_dir.h"

namespace plimo::testing {

/// Where the daemon starts the streaming server from, and the fixture's control file there.
inline const std::filesystem::path kPlimoServerDir = "/opt/plimo-server";
inline const std::filesystem::path kPlimoServerPath = "/opt/plimo-server/plimo-server";
inline const std::filesystem::path kPlimoServerControl = "/opt/plimo-server/fixture.json";

/// The built fixture program (tests/fixtures/plimo_server_fixture.cpp).
std::filesystem::path PlimoServerFixtureBinary();

/// What each start of the installed fixture does on the status socket.
enum class PlimoServerMode {
  Ready,   // reports SERVER_READY
  Fail,    // reports SERVER_START_FAIL
  Silent,  // reports nothing
  Exit,    // exits at once without a report, as a server that crashes on start
  ReadyThenExit,  // reports SERVER_READY, then exits, as a server that crashes at once
};

/// One start of the installed fixture, as it recorded itself.
struct PlimoServerStart {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t sid = 0;
  uid_t uid = 0;
  uid_t euid = 0;
  gid_t gid = 0;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

/// Installs the fixture as the streaming server for the object's life: the program at
/// kPlimoServerPath (mode 0755) and its control file (mode 0644, readable by any session user).
/// On destruction whatever was at those paths before is put back, and what this object made
/// (the folder included) is removed. A streaming server or control file set aside by an
/// earlier run that died is restored then too. Processes of the fixture are not ended here:
/// they belong to whoever started them. Needs root.
class PlimoServerFixture {
 public:
  PlimoServerFixture() = default;
  ~PlimoServerFixture();
  PlimoServerFixture(const PlimoServerFixture&) = delete;
  PlimoServerFixture& operator=(const PlimoServerFixture&) = delete;

  /// Installs the program and a control file that reports on `socketPath` in `mode`.
  Error Install(const std::string& socketPath, PlimoServerMode mode);
  /// Rewrites the control file; the next start of the fixture follows it.
  Error SetMode(PlimoServerMode mode);
  /// Makes the next starts wait this long before their report.
  Error SetDelay(std::chrono::milliseconds delay);

  /// Every start recorded so far, oldest first.
  std::vector<PlimoServerStart> Starts() const;
  /// The record folder (writable by every account, sticky).
  const std::filesystem::path& Records() const { return records_.Path(); }

 private:
  Error writeControl();
  void restore();

  bool installed_ = false;
  bool madeDir_ = false;
  std::string socketPath_;
  PlimoServerMode mode_ = PlimoServerMode::Ready;
  std::chrono::milliseconds delay_{0};
  TempDir records_;
};

}  // namespace plimo::testing
