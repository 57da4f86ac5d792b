#pragma once

#include <chrono>
#include <string>

#include "runtime/error.h"

namespace plimo::server {

/// The PAM service whose stack decides every login.
inline constexpr const char* kPamService = "plimo-service";

/// The reason given when the account's password must be changed before it may log in.
inline constexpr const char* kPasswordChangeRequired =
    "the account's password has expired and must be changed before a session can start";

/// Checks the user's password against the PAM stack of kPamService, after resetting the user's
/// login-failure counter, then whether the account may log in (its account stack). No
/// credentials or session. Returns none when PAM accepts both; an error carrying
/// gatewayerrors::ErrWrongCreds when pam_authenticate or pam_acct_mgmt fails for any reason
/// (with kPasswordChangeRequired when only a new password would do); any other error when the
/// transaction cannot start.
/// The caller's own password buffer is wiped (and left empty) before this returns, on every way
/// out, so no copy of it outlives the call. Safe to call from several threads at once: nothing
/// is shared between calls.
/// The delay the stack asks for after a failed authentication (pam_unix's 2 s, varied by
/// libpam) is not slept here: it is stored in `failDelay` (zero on success and when none was
/// asked) for the caller to apply before it answers, without holding a thread for it.
Error pamAuth(const std::string& username, std::string& password,
              std::chrono::microseconds& failDelay);

/// Resets the login-failure counter of the account `username` names with
/// "sudo faillog -r -u <login name>", the child writing to our own standard output and error.
/// A name that is no account of the host's account database, or begins with '-', runs nothing
/// (faillog would read it as a range of uids): a debug record, and no error. A start failure
/// or non-zero exit is the error.
Error clearFaillog(const std::string& username);

}  // namespace plimo::server
