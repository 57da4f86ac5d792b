/*
 * Turns an internal error into the numeric code and message of an error answer, and writes that
 * answer as JSON. GenericLauncherError searches the table from the top, and LauncherErrorBody
 * formats the result, or one of the ready-made LauncherError constants.
 */
#include "server/gatewayerrors/launcher_error.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "runtime/text.h"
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
    {&ErrDisplayInUse, 355},
    {&ErrFailedToCreateRunUserDir, 401},
    {&ErrFailedToStartPulseAudio, 151},
    {&ErrFailedToRunMediaPipe, 601},
    {&ErrLauncherStopping, 902},
};

constexpr int64_t kUnknownCode = 901;

}  // namespace

std::string LauncherError::Text() const { return fmt::format("Error {}: {}", Code, Message); }

LauncherError GenericLauncherError(const Error& err) {
  for (const auto& [sentinel, code] : kCodes) {
    // The first match wins: an error carrying both ErrXServerConn and ErrSocketNotFound gets 204,
    // not 301. The message is the text of err itself, not the sentinel's, so context added by
    // callers is kept.
    if (Is(err, *sentinel)) return {code, err.Text()};
  }
  return {kUnknownCode, err.Text()};
}

std::string LauncherErrorBody(const LauncherError& e) {
  // Doubled braces are fmt's escape for a single one. Code 301 gives {"code":301,"message": and
  // AppendJsonString then supplies the quoted, escaped text.
  std::string body = fmt::format("{{\"code\":{},\"message\":", e.Code);
  AppendJsonString(body, e.Message);
  body += "}\n";
  return body;
}

}  // namespace plimo::gatewayerrors
