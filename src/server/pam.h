#pragma once

#include <string>

#include "runtime/error.h"

namespace plimo::server {

/// The PAM service whose stack decides every login.
inline constexpr const char* kPamService = "plimo-service";

/// Checks the user's password against the PAM stack of kPamService, after resetting the user's
/// login-failure counter. Only authenticates: no account check, credentials or session.
/// Returns none when PAM accepts; an error carrying gatewayerrors::ErrWrongCreds when
/// pam_authenticate fails for any reason; any other error when the transaction cannot start.
/// The password is taken by value so the caller can move it in; it is wiped from memory before
/// this returns. Safe to call from several threads at once: nothing is shared between calls.
Error pamAuth(const std::string& username, std::string password);

/// Resets the user's login-failure counter with "sudo faillog -r -u <username>", the child
/// writing to our own standard output and error. A start failure or non-zero exit is the error.
Error clearFaillog(const std::string& username);

}  // namespace plimo::server
