/*
 * Fills a table of libcurl function pointers at run time with dlopen and dlsym, so the program
 * itself needs no link to the library. LoadCurl runs load once and keeps its outcome; load opens
 * the library and has resolve fill one field per function. The table is handed out only when every
 * lookup succeeded.
 */
#include "sentry/curl_library.h"

#include <dlfcn.h>

namespace plimo::sentry {
namespace {

// The soname of libcurl's ABI, the same since libcurl 7.16.
constexpr const char* kLibrary = "libcurl.so.4";

// Fn is deduced from the table's field, whose type comes from curl's own header, so the cast
// follows that declaration. The name is not checked against the field: a new entry must pair the
// two correctly.
template <typename Fn>
Error resolve(void* handle, const char* name, Fn& fn) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) return Errorf("sentry: {} has no {}", kLibrary, name);
  fn = reinterpret_cast<Fn>(sym);
  return {};
}

std::expected<const CurlLibrary*, Error> load() {
  // Never closed: handles and curl's exit-time clean-up outlive every client.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();  // NOLINT(concurrency-mt-unsafe): once, under the static's lock
    return std::unexpected(Errorf("sentry: load {}: {}", kLibrary, why ? why : "unknown error"));
  }
  // Static, because callers keep the pointer returned below.
  static CurlLibrary lib{};
  // All lookups run before the loop starts; the first error in list order is the one returned.
  for (const Error& err : {resolve(handle, "curl_global_init", lib.globalInit),
                           resolve(handle, "curl_easy_init", lib.easyInit),
                           resolve(handle, "curl_easy_cleanup", lib.easyCleanup),
                           resolve(handle, "curl_easy_setopt", lib.easySetopt),
                           resolve(handle, "curl_easy_getinfo", lib.easyGetinfo),
                           resolve(handle, "curl_easy_strerror", lib.easyStrerror),
                           resolve(handle, "curl_easy_header", lib.easyHeader),
                           resolve(handle, "curl_multi_init", lib.multiInit),
                           resolve(handle, "curl_multi_cleanup", lib.multiCleanup),
                           resolve(handle, "curl_multi_add_handle", lib.multiAddHandle),
                           resolve(handle, "curl_multi_remove_handle", lib.multiRemoveHandle),
                           resolve(handle, "curl_multi_perform", lib.multiPerform),
                           resolve(handle, "curl_multi_info_read", lib.multiInfoRead),
                           resolve(handle, "curl_multi_poll", lib.multiPoll),
                           resolve(handle, "curl_multi_wakeup", lib.multiWakeup),
                           resolve(handle, "curl_multi_strerror", lib.multiStrerror),
                           resolve(handle, "curl_slist_append", lib.slistAppend),
                           resolve(handle, "curl_slist_free_all", lib.slistFreeAll)}) {
    if (err) return std::unexpected(err);
  }
  return &lib;
}

}  // namespace

std::expected<const CurlLibrary*, Error> LoadCurl() {
  // The language runs this initialiser once even when threads arrive together, the others waiting
  // for it. A failure is stored too, so it is not retried.
  static const std::expected<const CurlLibrary*, Error> loaded = load();
  return loaded;
}

}  // namespace plimo::sentry
