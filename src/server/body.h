#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "domain/models/auth.h"
#include "runtime/error.h"

namespace plimo::server {

/// Decodes a session request body: the first JSON value in it (the rest is ignored), through
/// models::UnmarshalJSON; logs it at debug level without the password; requires a user name and
/// a password (else gatewayerrors::ErrBadAuthData); refuses a user name or desktop that holds a
/// control character (C0, NUL included, or DEL) and a password or app that holds NUL, so that
/// every later step sees the name PAM sees; then fills in the defaults: desktop "fly-wm",
/// 1280 x 1024, depth 24, each only where the body left it empty or zero. An empty body is the
/// error "EOF". Any thread may call it.
std::expected<models::AuthData, Error> unmarshalJSON(std::string_view body);

/// unmarshalJSON on the raw body as read from the request, which holds the password: the text
/// is wiped in place, its spare capacity included, and left empty before this returns, whatever
/// the outcome.
std::expected<models::AuthData, Error> unmarshalAndWipe(std::string& body);

}  // namespace plimo::server
