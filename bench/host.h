#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/stats.h"
#include "support/daemon.h"
#include "support/pam_account.h"
#include "support/plimo_server_fixture.h"
#include "support/raw_http.h"
#include "support/runtime_dir.h"
#include "support/temp_dir.h"

namespace plimo::bench {

using namespace std::chrono_literals;

/// The account the benchmarks' sessions run as, created and removed by each run.
inline constexpr char kUser[] = "plimobench";
/// How long a session's programs and X server may take to go.
inline constexpr auto kTeardownLimit = 30s;

/// The options every benchmark program takes (bench/run.sh passes them all to each); each reads
/// the ones of its subject.
struct Options {
  int runs = 5;                          // session starts per kind and column (start)
  std::string modeArgs = "-fast_start";  // the second start column's daemon options (start)
  int idle = 60;                         // seconds of each footprint window (footprint)
  int sessions = 50;                     // sessions in a row for the growth check (footprint)
  int duration = 10;                     // seconds of each wrk run (load)
  bool trace = false;                    // the first start's records with their times (start)
};

/// The host of a benchmark: the bench account, its runtime folder, the fixture streaming server,
/// a free display :99 and the built daemon. Everything it set up is removed on destruction.
class Host {
 public:
  Host() = default;
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  /// Everything a session needs; the reason when something is missing, empty when all is there.
  std::string Prepare();

  /// Starts the daemon with the common options and `extra`, over HTTPS when `tls` (plain HTTP
  /// otherwise); false when it does not come up (an option it refuses).
  bool StartDaemon(const std::vector<std::string>& extra, bool debug, bool tls = false);
  /// Stops the daemon, if one runs, and ends what its sessions left.
  void StopDaemon();
  /// Ends what a session left: the user's processes and the X server of :99; false when they
  /// outlive kTeardownLimit.
  bool Clean();
  /// Waits until the session's programs have gone by themselves; false after the limit.
  bool WaitSessionGone(std::chrono::milliseconds limit = kTeardownLimit) const;

  /// Request bodies of a desktop session (xfce4-session) and an application session (xterm).
  std::string DesktopBody() const;
  std::string AppBody() const;

  /// One POST on a new connection, timed from the connect to the answer's last byte.
  testing::RawAnswer Post(const std::string& target, const std::string& body,
                          std::chrono::milliseconds limit = 90s) const;
  /// Reports a status of the remote user's connection, as the streaming server would.
  bool Report(const std::string& status) const;

  /// How many records with this message the daemon has written.
  size_t Count(const std::string& message) const;
  /// Waits until `message` has been written `count` times; the milliseconds since `t0`.
  std::optional<double> WaitCount(const std::string& message, size_t count, Clock::time_point t0,
                                  std::chrono::milliseconds limit = kTeardownLimit) const;
  /// The number of processes the last teardown found registered.
  size_t LastRegistered() const;
  /// The size of the daemon's log so far, and the log from `offset` on.
  size_t LogSize() const;
  std::string LogFrom(size_t offset) const;

  pid_t Pid() const { return daemon_->Pid(); }
  /// The daemon's certificate and key files, made by the first StartDaemon.
  const std::string& CertFile() const { return cert_; }
  const std::string& KeyFile() const { return key_; }
  int Port() const { return port_; }
  uid_t Uid() const { return uid_; }

  /// One session and its teardown; false when either fails.
  bool Session(const std::string& target, const std::string& body);

 private:
  std::string socketPath() const { return (dir_.Path() / "status.s").string(); }

  testing::TempDir dir_;
  testing::PamServiceFile pam_;
  testing::TestAccount account_{kUser};
  std::optional<testing::RuntimeDir> runtime_;
  testing::PlimoServerFixture server_;
  std::optional<testing::Daemon> daemon_;
  std::jthread drain_;  // reads the notify socket while the daemon runs
  std::string password_, cert_, key_;
  uid_t uid_ = 0;
  int port_ = 0;
};

/// The main of one benchmark program `name`: reads the options, prepares the host and runs
/// `run`; its exit status (1 when the host cannot be prepared, 2 for a usage error).
int BenchMain(int argc, char** argv, const char* name, int (*run)(Host&, const Options&));

}  // namespace plimo::bench
