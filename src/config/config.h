#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace plimo::config {

/// The two values `Config::Distr` can hold.
inline constexpr std::string_view kDistrAstraLinux = "Astra Linux";
inline constexpr std::string_view kDistrRedOs = "RED OS";

/// The service's configuration, filled once at start-up and shared read-only afterwards.
struct Config {
  std::string SrvAddr;     // listen address host:port of the HTTP(S) server
  std::string SentryDsn;   // DSN of the error-reporting server
  std::string SocketPath;  // path of the status socket
  std::string Distr;       // "Astra Linux" or "RED OS", nothing else
  bool DebugEnable = false;
  bool SentryEnable = false;
  bool TlsEnable = false;  // true means plain HTTP: the option is tls_off
  // Session starts wait for each program's readiness instead of the fixed pauses.
  bool FastStart = false;
  std::string TlsCertFile;
  std::string TlsKeyFile;
  // CA certificates a client's certificate must chain to; empty: no client certificate asked.
  std::string TlsClientCaFile;
  // Open HTTP connections at most (the option max_conns).
  std::size_t MaxConns = 512;
  // Limits of one session's control group, 0 for none (session_max_tasks, session_max_memory).
  std::int64_t SessionMaxTasks = 4096;
  std::int64_t SessionMaxMemoryMiB = 8192;
};

/// Reads the command line (main's argc and argv; the options start after the program name) and
/// the environment, and takes the daemon's own variables (PLIMO_LAUNCHER_ADDR, SENTRY_DSN) out
/// of the environment, so that no program it starts inherits them: call it before any thread
/// starts. Exits with status 2 on a bad option and 0 on -h/-help, after writing the
/// usage to standard error (see ParseOptions in config/options.h). A failed distribution
/// detection is not fatal: its error is logged through the default logger and `Distr` is
/// "Astra Linux".
std::shared_ptr<const Config> ReadConfig(int argc, char** argv);

/// The distribution name from `lsb_release -d -s` (found through PATH): "RED OS" when its
/// output names it, else "Astra Linux"; the run's error, or "unknown distr" when the output
/// names neither.
[[nodiscard]] std::expected<std::string, Error> getDistr();

}  // namespace plimo::config
