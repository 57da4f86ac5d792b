#include "server/pam.h"

#include <security/pam_appl.h>
#include <string.h>

#include <cstdlib>
#include <expected>
#include <string_view>

#include "logger/logger.h"
#include "runtime/process.h"
#include "runtime/secret.h"
#include "server/gatewayerrors/errors.h"
#include "server/pam_conversation.h"
#include "services/utils/account.h"

namespace plimo::server {
namespace {

// A reply copied into malloc'ed memory: libpam frees the replies it is given.
char* mallocCopy(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());  // an empty view may be null
  copy[text.size()] = '\0';
  return copy;
}

// The answer to one message: the reply text, or the error that ends the conversation.
std::expected<std::string_view, Error> answer(const pam_message& msg, PamConversation& st) {
  const char* text = msg.msg != nullptr ? msg.msg : "";
  switch (msg.msg_style) {
    case PAM_PROMPT_ECHO_OFF:
      return std::string_view(*st.password);
    case PAM_ERROR_MSG:
      st.log->Error().Str("pam err", text).Send();
      st.lastError = text;
      return std::string_view();
    case PAM_TEXT_INFO:
      st.log->Debug().Str("pam info", text).Send();
      return std::string_view();
    default:
      // A visible prompt asks for something other than the password, which is all we have.
      return std::unexpected(Errorf("unknown PAM message style: {}", msg.msg_style));
  }
}

// Frees the first `count` replies, wiping them since some hold the password, and the array.
void freeReplies(pam_response* replies, int count) {
  for (int i = 0; i < count; ++i) {
    if (replies[i].resp != nullptr) {
      ::explicit_bzero(replies[i].resp, std::strlen(replies[i].resp));
      std::free(replies[i].resp);
    }
  }
  std::free(replies);
}

// Owns a started transaction and ends it with the status of the last PAM call on every path.
class Transaction {
 public:
  Transaction() = default;
  ~Transaction() {
    if (handle_ != nullptr) ::pam_end(handle_, status_);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  int Start(const std::string& username, const pam_conv& conv) {
    status_ = ::pam_start(kPamService, username.c_str(), &conv, &handle_);
    if (status_ != PAM_SUCCESS) handle_ = nullptr;  // libpam has released it: nothing to end
    return status_;
  }
  // The stack's failure delay goes to pamFailDelay instead of being slept on this thread.
  int KeepFailDelay() {
    // libpam keeps the delay function in an item of pointer type.
    const void* fn = reinterpret_cast<const void*>(&pamFailDelay);
    return status_ = ::pam_set_item(handle_, PAM_FAIL_DELAY, fn);
  }
  int Authenticate() { return status_ = ::pam_authenticate(handle_, 0); }
  int AccountValid() { return status_ = ::pam_acct_mgmt(handle_, 0); }
  /// libpam's text for the last status; the handle may be null, as after a failed start.
  const char* StatusText() const { return ::pam_strerror(handle_, status_); }

 private:
  pam_handle_t* handle_ = nullptr;
  int status_ = PAM_SUCCESS;
};

}  // namespace

int pamConversation(int numMsg, const pam_message** msgs, pam_response** resp, void* appdata) {
  if (resp == nullptr || appdata == nullptr) return PAM_CONV_ERR;
  *resp = nullptr;
  if (numMsg <= 0 || msgs == nullptr) return PAM_CONV_ERR;
  PamConversation& st = *static_cast<PamConversation*>(appdata);
  auto* replies =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(numMsg), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < numMsg; ++i) {
    // Linux-PAM passes an array of pointers to messages, not a pointer to an array.
    auto reply = answer(*msgs[i], st);
    if (!reply) {
      // libpam only learns PAM_CONV_ERR; the module decides the status the caller sees.
      st.failure = reply.error();
      freeReplies(replies, i);
      return PAM_CONV_ERR;
    }
    replies[i].resp = mallocCopy(*reply);
    if (replies[i].resp == nullptr) {
      freeReplies(replies, i);
      return PAM_BUF_ERR;
    }
  }
  *resp = replies;
  return PAM_SUCCESS;
}

void pamFailDelay(int status, unsigned int usecDelay, void* appdata) {
  // libpam calls this after every authentication, the successful ones too.
  if (appdata == nullptr) return;
  auto& st = *static_cast<PamConversation*>(appdata);
  st.failDelay = status == PAM_SUCCESS ? std::chrono::microseconds::zero()
                                       : std::chrono::microseconds(usecDelay);
}

Error pamAuth(const std::string& username, std::string& password,
              std::chrono::microseconds& failDelay) {
  failDelay = {};
  WipeOnExit wipe(password);
  const logger::Logger& log = logger::Get();

  if (Error err = clearFaillog(username)) {
    log.Debug().Err(err).Msg("clearFaillog failed");
  }

  PamConversation st{.password = &password, .log = &log};
  const pam_conv conv{.conv = pamConversation, .appdata_ptr = &st};
  // Modules may fork helpers and wait for them, up to pam_end: theirs, not adopted orphans.
  ForkHold forks;
  Transaction tx;
  if (tx.Start(username, conv) != PAM_SUCCESS || tx.KeepFailDelay() != PAM_SUCCESS) {
    Error pamErr = New(tx.StatusText());
    Error err = Wrapf(pamErr, "error during PAM authentication::{}", pamErr);
    log.Error().Err(err).Msg("run pam startFunc failed");
    return err;
  }
  int status = tx.Authenticate();
  WipeString(password);  // no prompt can come after this; libpam wipes its own copies at pam_end
  if (status != PAM_SUCCESS) {
    failDelay = st.failDelay;
    Error err = Wrap(gatewayerrors::ErrWrongCreds, tx.StatusText());
    log.Error().Err(err).Msg("pam_authenticate failed");
    return err;
  }
  // The right password of an account that the host has closed (expired, or refused by its
  // account rules) starts nothing either.
  st.lastError.clear();
  status = tx.AccountValid();
  if (status == PAM_NEW_AUTHTOK_REQD) {
    // Nothing here can change it: the user must, elsewhere, first.
    Error err = Wrap(gatewayerrors::ErrWrongCreds, kPasswordChangeRequired);
    log.Error().Err(err).Msg("pam_acct_mgmt failed");
    return err;
  }
  if (status != PAM_SUCCESS) {
    // The stack's result is often a plain "Authentication failure"; the module's own text
    // tells why.
    std::string reason = tx.StatusText();
    if (!st.lastError.empty()) reason += ": " + st.lastError;
    Error err = Wrap(gatewayerrors::ErrWrongCreds, reason);
    log.Error().Err(err).Msg("pam_acct_mgmt failed");
    return err;
  }
  return {};
}

Error clearFaillog(const std::string& username) {
  const logger::Logger& log = logger::Get();
  // faillog takes a name it cannot find as a range of uids ("0-" is every account) and one that
  // begins with '-' as a range too, so only an existing account's own login name reaches it.
  if (username.starts_with('-')) {
    log.Debug().Msg("clearFaillog skipped: user name begins with '-'");
    return {};
  }
  std::expected<services::Account, Error> account = services::LookupAccount(username);
  if (!account) {
    log.Debug().Err(account.error()).Msg("clearFaillog skipped: no such user");
    return {};
  }
  if (account->Username.starts_with('-')) {
    log.Debug().Msg("clearFaillog skipped: user name begins with '-'");
    return {};
  }
  auto result = RunCommand({.argv = {"sudo", "faillog", "-r", "-u", account->Username},
                            .out = Output::Inherit,
                            .err = Output::Inherit});
  return result ? Error() : result.error();
}

}  // namespace plimo::server
