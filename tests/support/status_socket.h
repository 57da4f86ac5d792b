#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "runtime/error.h"
#include "runtime/unique_fd.h"
#include "services/socketlistener/socketlistener.h"

namespace plimo::testing {

/// A client connection to the Unix stream socket at `path`; invalid when it cannot connect.
UniqueFd ConnectUnix(const std::string& path);

/// Writes all of `data` to a socket; false on failure (a closed peer included).
bool WriteAll(const UniqueFd& fd, const std::string& data);

/// Connects as the account `uid` (with its primary group) from a child process
/// and reports `message`, as a process of that account would; whether it could write it all (a
/// refused peer may find its connection closed before it writes). Needs root.
bool ReportAs(uid_t uid, const std::string& path, const std::string& message);

/// A status listener running RunListener on a thread of its own until Stop. Outside root
/// the test's own account stands for the session user.
class RunningListener {
 public:
  explicit RunningListener(
      const std::string& path,
      std::chrono::milliseconds limit = services::SocketListener::kHandoverLimit,
      bool fastStart = false);
  ~RunningListener();
  RunningListener(const RunningListener&) = delete;
  RunningListener& operator=(const RunningListener&) = delete;

  /// Waits until the socket file is there.
  bool WaitReady();
  /// Stops the listener and gives what RunListener returned.
  Error Stop();

  services::SocketListener listener;

 private:
  std::stop_source stop_;
  Error result_;
  std::jthread thread_;
};

}  // namespace plimo::testing
