#pragma once

#include <security/pam_appl.h>

#include <chrono>
#include <string>

#include "logger/logger.h"
#include "runtime/error.h"

namespace plimo::server {

/// What the conversation answers with and where it writes its records. Owned by the caller of
/// pam_start for the whole transaction; one per transaction, never shared between threads.
struct PamConversation {
  const std::string* password = nullptr;
  const logger::Logger* log = nullptr;
  /// Why the conversation last failed, for the caller; libpam itself only learns PAM_CONV_ERR.
  Error failure;
  /// The last error text a module showed (its reason for a refusal, often).
  std::string lastError;
  /// The delay the stack asked for after a failed authentication, which pamFailDelay keeps
  /// here instead of sleeping it.
  std::chrono::microseconds failDelay{0};
};

/// The conversation callback given to pam_start with a PamConversation as its data. Answers
/// every password prompt with the password, logs error and info texts ("pam err" at error
/// level, "pam info" at debug level) with empty replies, and fails with PAM_CONV_ERR on any
/// other style. On success *resp holds one malloc'ed reply per message, which libpam frees; on
/// failure *resp is null and nothing is left allocated.
int pamConversation(int numMsg, const pam_message** msgs, pam_response** resp, void* appdata);

/// The delay function set as PAM_FAIL_DELAY, with the transaction's PamConversation as its data:
/// keeps the delay libpam computed for a failed authentication instead of sleeping it on the
/// caller's thread.
void pamFailDelay(int status, unsigned int usecDelay, void* appdata);

}  // namespace plimo::server
