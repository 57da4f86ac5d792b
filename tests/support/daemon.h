#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace plimo::testing {

using namespace std::chrono_literals;

/// A Unix datagram socket standing in for systemd's notify socket.
class NotifyReceiver {
 public:
  /// Binds a socket file in `dir`, or an abstract name when `abstract` is set.
  NotifyReceiver(const std::filesystem::path& dir, bool abstract = false);
  ~NotifyReceiver();
  /// The value for NOTIFY_SOCKET ("@name" for an abstract socket).
  const std::string& Address() const { return address_; }
  /// The next datagram, or nothing after the timeout.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string address_;
};

/// The built daemon run as a child process with its standard streams captured to files.
class Daemon {
 public:
  struct Options {
    std::vector<std::string> args;                         // after the program name
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing) ours
    std::vector<std::string> unset;                        // removed from ours
    bool notify = true;                                    // give it a NOTIFY_SOCKET
  };
  explicit Daemon(Options options);
  ~Daemon();  // kills the daemon if it still runs, and every program it started

  /// Waits for READY=1 (or whatever it sends first) on the notify socket.
  std::optional<std::string> WaitNotify(std::chrono::milliseconds timeout = 10s);
  void Signal(int sig);
  /// The exit status, or -1 - signal for death by a signal; nothing after the timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 20s);
  std::string Stdout() const;
  std::string Stderr() const;
  /// The JSON records written so far to standard output (or error).
  std::vector<nlohmann::json> Records(bool fromStderr = false) const;
  /// Waits until a record with this message appears on standard output.
  bool WaitForMessage(const std::string& message, std::chrono::milliseconds timeout = 10s) const;
  pid_t Pid() const { return pid_; }

 private:
  TempDir dir_;
  std::optional<NotifyReceiver> notify_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

/// A self-signed certificate and key for localhost in `dir`: {cert, key}.
std::pair<std::string, std::string> MakeCertificate(const std::filesystem::path& dir);

struct HttpReply {
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // case-insensitive; empty if absent
};

/// One request through curl. `tls` uses https and accepts the self-signed certificate.
HttpReply HttpRequest(const std::string& method, int port, const std::string& target,
                      const std::optional<std::string>& body = std::nullopt, bool tls = false,
                      std::chrono::seconds timeout = 40s);

/// A TCP connection to 127.0.0.1:port, from the local IPv4 address `from` when one is given (any
/// of 127.0.0.0/8 in a lane): the descriptor, or -1 when it cannot be made.
int ConnectTcp(int port, const std::string& from = {});

/// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout = 10s);

}  // namespace plimo::testing
