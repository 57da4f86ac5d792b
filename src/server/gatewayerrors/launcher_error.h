#pragma once

#include <cstdint>
#include <string>

#include "runtime/error.h"

namespace plimo::gatewayerrors {

/// The answer to a failed request: a failure class and the full error text.
/// As JSON: {"code":Code,"message":Message}.
struct LauncherError {
  int64_t Code = 0;
  std::string Message;

  /// "Error <code>: <message>".
  std::string Text() const;

  friend bool operator==(const LauncherError&, const LauncherError&) = default;
};

inline const LauncherError ErrPlimoServerNotReady{104, "plimo-server is not ready"};
inline const LauncherError ErrNoApplicationName{209, "no application name in the request"};

/// The code of the first sentinel `err` carries, in the order of the code table (901 when it
/// carries none), with the error's full text as the message.
LauncherError GenericLauncherError(const Error& err);

/// The JSON body of an error answer: {"code":N,"message":"..."} and a newline, with <, > and &
/// (and U+2028, U+2029) written as \u escapes and invalid UTF-8 as \ufffd.
std::string LauncherErrorBody(const LauncherError& e);

}  // namespace plimo::gatewayerrors
