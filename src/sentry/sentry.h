#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace plimo::sentry {

/// The name and version the client reports as itself.
inline constexpr std::string_view kSdkName = "plimo-launcher.sentry";
inline constexpr std::string_view kSdkVersion = "1.0.0";

struct Options {
  /// Empty: the client is set up but reports nothing.
  std::string dsn;
  /// Writes the client's own diagnostics to standard error as "[sentry] ..." lines.
  bool debug = false;
  /// Kept for the record; the client does no tracing.
  double tracesSampleRate = 0.0;
  /// Added to every event when not empty.
  std::string release;
  std::string environment;
};

/// Sets up the process-wide client, replacing (and closing) any earlier one. An invalid DSN
/// is an error and leaves no client. Call it from one thread, before the captures.
[[nodiscard]] Error Init(const Options& options);

/// Queues an event of level "error" whose exceptions are `err` and the errors it wraps.
/// Never blocks on the network; any thread may call it.
void CaptureException(const Error& err);

/// Queues an event of level "info" carrying `message`. Any thread may call it.
void CaptureMessage(std::string_view message);

/// Waits until every queued event has been sent (or given up on) or `timeout` passes.
/// True when nothing is left to send.
bool Flush(std::chrono::milliseconds timeout);

/// Stops the sender, dropping what is still queued and cutting a send in flight short.
/// Blocks for at most about a second; also runs at static destruction.
void Close();

}  // namespace plimo::sentry
