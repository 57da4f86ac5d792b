#pragma once

#include <curl/curl.h>

#include <expected>

#include "runtime/error.h"

namespace plimo::sentry {

/// The libcurl functions the client calls. The library is mapped only when a client that
/// reports first needs it: with the thirty libraries it pulls in (Kerberos, LDAP, GnuTLS, SSH)
/// it costs every process that maps them over half a MiB of its own memory, which a daemon
/// without error reporting, and its network worker, never use.
struct CurlLibrary {
  decltype(&curl_global_init) globalInit;
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_cleanup) easyCleanup;
  decltype(&curl_easy_setopt) easySetopt;
  decltype(&curl_easy_getinfo) easyGetinfo;
  decltype(&curl_easy_strerror) easyStrerror;
  decltype(&curl_easy_header) easyHeader;
  decltype(&curl_multi_init) multiInit;
  decltype(&curl_multi_cleanup) multiCleanup;
  decltype(&curl_multi_add_handle) multiAddHandle;
  decltype(&curl_multi_remove_handle) multiRemoveHandle;
  decltype(&curl_multi_perform) multiPerform;
  decltype(&curl_multi_info_read) multiInfoRead;
  decltype(&curl_multi_poll) multiPoll;
  decltype(&curl_multi_wakeup) multiWakeup;
  decltype(&curl_multi_strerror) multiStrerror;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
};

/// Maps libcurl on the first call and keeps it for the life of the process; every later call
/// returns the same table, or the same error when the library or one of its functions is
/// missing. Any thread may call it.
[[nodiscard]] std::expected<const CurlLibrary*, Error> LoadCurl();

}  // namespace plimo::sentry
