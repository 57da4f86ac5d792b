#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace plimo::sentry {

/// The parts of a client key:
/// {scheme}://{public_key}[:{secret}]@{host}[:{port}]/{path-prefix/}{project_id}.
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string publicKey;
  std::string secret;       // empty when the key has none
  std::string host;         // an IPv6 literal keeps its brackets
  std::string port;         // empty when the scheme's default applies
  std::string pathPrefix;  // "" or "/a/b"
  std::string projectId;

  /// Where events are posted: {scheme}://{host}[:{port}]{path-prefix}/api/{project_id}/envelope/.
  std::string EnvelopeUrl() const;

  /// The key without its secret, fit for envelope headers and diagnostics.
  std::string Public() const;

  /// The value of the X-Sentry-Auth header for a client named `client` ("name/version").
  std::string AuthHeader(std::string_view client) const;
};

/// Parses a client key. Errors read "sentry: invalid dsn: <why>"; the text never repeats the
/// key's secret.
[[nodiscard]] std::expected<Dsn, Error> ParseDsn(std::string_view text);

}  // namespace plimo::sentry
