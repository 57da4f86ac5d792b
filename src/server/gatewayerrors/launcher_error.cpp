#include "server/gatewayerrors/launcher_error.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "server/gatewayerrors/errors.h"

namespace plimo::gatewayerrors {
namespace {

// In the order they are tested: 304 comes before 303, and 151 after 401.
const std::pair<const Error*, int64_t> kCodes[] = {
    {&ErrPlimoServerNotFound, 101},
    {&ErrFailedToStartPlimoServer, 102},
    {&ErrTerminatePlimoServer, 103},
    {&ErrFailedToStartXServer, 201},
    {&ErrFailedToStartXServerWithApp, 202},
    {&ErrTerminateXServer, 203},
    {&ErrXServerConn, 204},
    {&ErrGetChildWin, 205},
    {&ErrAppNotDisplayed, 206},
    {&ErrMaxWindow, 207},
    {&ErrFailedToCenterWindow, 208},
    {&ErrStartScriptNotFound, 251},
    {&ErrFailedToStartSession, 252},
    {&ErrSocketNotFound, 301},
    {&ErrCheckSocketExist, 302},
    {&ErrFailedRemoveSocket, 304},
    {&ErrFailedListenSocket, 303},
    {&ErrChmodSocket, 305},
    {&ErrConnWait, 306},
    {&ErrReadingMsgFromSocket, 307},
    {&ErrCheckUnixFileExist, 351},
    {&ErrCheckLockFileExist, 352},
    {&ErrRemoveX11UnixFile, 353},
    {&ErrRemoveX99LockFile, 354},
    {&ErrFailedToCreateRunUserDir, 401},
    {&ErrFailedToStartPulseAudio, 151},
    {&ErrFailedToRunMediaPipe, 601},
};

constexpr int64_t kUnknownCode = 901;

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF are not valid).
size_t utf8Length(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned char b = byte(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// A JSON string as the HTTP answers have always written it: HTML-safe, valid UTF-8.
void appendQuoted(std::string& out, std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8Length(s.substr(i));
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (s.substr(i, n) == "\u2028" || s.substr(i, n) == "\u2029") {
        // Line and paragraph separators break JavaScript string literals.
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace

std::string LauncherError::Text() const { return fmt::format("Error {}: {}", Code, Message); }

LauncherError GenericLauncherError(const Error& err) {
  for (const auto& [sentinel, code] : kCodes) {
    if (Is(err, *sentinel)) return {code, err.Text()};
  }
  return {kUnknownCode, err.Text()};
}

std::string LauncherErrorBody(const LauncherError& e) {
  std::string body = fmt::format("{{\"code\":{},\"message\":", e.Code);
  appendQuoted(body, e.Message);
  body += "}\n";
  return body;
}

}  // namespace plimo::gatewayerrors
