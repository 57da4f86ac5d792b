#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "domain/models/auth.h"
#include "runtime/error.h"

namespace plimo::server {

/// Bounds of a decoded body's fields, in bytes or monitors. A user name past LOGIN_NAME_MAX is
/// no account's; the others are far past what a remote screen or a command line needs.
inline constexpr std::size_t kMaxUsername = 256;
inline constexpr std::size_t kMaxPassword = 4096;
inline constexpr std::size_t kMaxDesktop = 256;
inline constexpr std::size_t kMaxApp = 4096;
inline constexpr std::size_t kMaxMonitors = 64;

/// What every decoded body holds: a user name and a password (else
/// gatewayerrors::ErrBadAuthData); a user name and desktop without a control character (C0,
/// NUL included, or DEL) and a password and app without NUL, so that every later step sees the
/// name PAM sees; a width, height, depth and desktop other than zero or empty; every field
/// within its bound. Checked on the body the worker decoded and again on what the monitor is
/// sent. Any thread may call it.
[[nodiscard]] Error CheckRequestFields(const models::AuthData& data);

/// Decodes a session request body: the first JSON value in it (the rest is ignored), through
/// models::UnmarshalJSON; logs it at debug level without the password; requires a user name and
/// a password (else gatewayerrors::ErrBadAuthData); fills in the defaults: desktop "fly-wm",
/// 1280 x 1024, depth 24, each only where the body left it empty or zero; then refuses what
/// CheckRequestFields refuses. An empty body is the error "EOF". Any thread may call it.
std::expected<models::AuthData, Error> unmarshalJSON(std::string_view body);

/// unmarshalJSON on the raw body as read from the request, which holds the password: the text
/// is wiped in place, its spare capacity included, and left empty before this returns, whatever
/// the outcome.
std::expected<models::AuthData, Error> unmarshalAndWipe(std::string& body);

}  // namespace plimo::server
