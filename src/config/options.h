#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace plimo::config {

/// The daemon's command-line options; a default-constructed value holds the defaults.
struct Options {
  std::string addr = "0.0.0.0:7778";
  std::string socket = "/tmp/plimo_launcher_service.s";
  bool debug = false;
  bool fastStart = false;
  bool sentry = false;
  bool tlsOff = false;
  std::string tlsCert = "/etc/plimo-launcher/tls/server.crt";
  std::string tlsKey = "/etc/plimo-launcher/tls/server.key";
  std::string tlsClientCa;  // empty: any client may connect
  // Open HTTP connections at most; the descriptor limit may lower it further.
  std::int64_t maxConns = 512;
  // Per session, 0 for none: processes and threads, and memory in MiB.
  std::int64_t sessionMaxTasks = 4096;
  std::int64_t sessionMaxMemory = 8192;

  bool operator==(const Options&) const = default;
};

/// Why parsing ended without options: help was asked for (exit status 0), or the command line
/// is bad (exit status 2) and `error` says why.
struct ParseStop {
  bool help = false;
  std::string error;

  bool operator==(const ParseStop&) const = default;
};

/// Parses the arguments that follow the program name. Options take one or two dashes; a string
/// option takes "=value" or the next argument; a switch is on when named alone and takes only
/// "=true"/"=false" (and the other spellings strconv.ParseBool knows); a number option takes a
/// decimal integer within its range. Parsing stops at the
/// first argument that is not an option, at a lone "-" or after "--"; the rest is ignored.
/// A client CA with tls_off is a bad command line: plain HTTP has no client certificates.
/// The error texts are those of Go's flag package, which the daemon's unit files were written
/// against.
[[nodiscard]] std::expected<Options, ParseStop> ParseOptions(const std::vector<std::string>& args);

/// The usage summary written to standard error on -h/-help and on a bad command line:
/// "Usage of plimo-launcher:" and each option in name order with its kind, help text and
/// non-empty default, laid out as Go's flag.PrintDefaults does.
const std::string& Usage();

}  // namespace plimo::config
