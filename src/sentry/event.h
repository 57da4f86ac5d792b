#pragma once

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace plimo::sentry {

/// What every event says about the machine, read once when the client is set up.
struct HostInfo {
  std::string serverName;     // the host name
  std::string osName;         // uname's system name
  std::string kernelVersion;  // uname's release

  static HostInfo Detect();
};

/// 32 lower-case hex digits from the kernel's secure random source.
[[nodiscard]] std::expected<std::string, Error> NewEventId();

/// "2006-01-02T15:04:05.000000Z".
std::string Rfc3339Utc(std::chrono::system_clock::time_point at);

/// The members every event has: event_id, timestamp, platform, level, server_name, sdk,
/// contexts.os, and release and environment when they are not empty.
nlohmann::json BaseEvent(std::string_view eventId, std::string_view level, const HostInfo& host,
                         std::string_view release, std::string_view environment);

/// The "exception" member for err: one entry per error in its chain, the innermost first and
/// err itself last, at most 10 entries.
nlohmann::json ExceptionOf(const Error& err);

/// One event as an envelope: the envelope header, the item header and the payload, each
/// ended by a newline.
std::string Envelope(std::string_view eventId, std::string_view publicDsn,
                     std::string_view payload, std::chrono::system_clock::time_point sentAt);

/// JSON text that never throws: invalid UTF-8 in error texts is replaced.
std::string Dump(const nlohmann::json& value);

}  // namespace plimo::sentry
