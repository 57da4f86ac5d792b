#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "server/gatewayerrors/launcher_error.h"
#include "server/guess_limit.h"
#include "server/http_server.h"
#include "services/launcherservice/launch_service.h"
#include "services/socketlistener/socketlistener.h"

namespace plimo::server {

/// The HTTP handler object: the two session endpoints and their router. It holds no state of
/// its own and is read-only after start-up, so any number of requests may use it at once.
class LauncherServer {
 public:
  /// Failed authentications of one account, from all addresses together, within a window of
  /// GuessLimiter::kWindow, past which the account is refused (429) until the window ends.
  static constexpr std::size_t kAccountLimit = 100;

  /// The host clean-up before a start runs through `commands`.
  LauncherServer(std::shared_ptr<services::LaunchService> launcService,
                 std::shared_ptr<services::SocketListener> sListener, CommandRunner& commands)
      : launcService(std::move(launcService)), sListener(std::move(sListener)), commands_(commands) {}

  const std::shared_ptr<services::LaunchService> launcService;
  const std::shared_ptr<services::SocketListener> sListener;

  /// The first steps of POST /auth and POST /app, as soon as the header is in and before the
  /// body is read: the 409 answer while a user is connected, else none and the request goes on
  /// to Route. Never blocks; runs on the HTTP server's I/O thread.
  std::optional<Response> Admit(const RequestHeader& req);

  /// The rest of an admitted request, once its body is read: POST /auth and POST /app, 404 for
  /// everything else. Runs on the server's handler pool, which any client can keep busy, so it
  /// only decodes and authenticates; the session start of an authenticated request is the
  /// follow-up it returns.
  Outcome Route(const RequestHeader& req, BodyReader& body);

  /// POST /auth after Admit: decodes the body and authenticates the user; the follow-up
  /// starts the desktop session and answers once the streaming server is ready.
  Outcome AuthHandler(const RequestHeader& req, BodyReader& body);
  /// AuthHandler, or AuthAppHandler when `app`, for a body another process decoded (and this
  /// one checked again) that `client` sent; 409 while a user is connected, whatever that
  /// process admitted. The password is wiped either way.
  Outcome HandleDecoded(const RequestHeader& req, models::AuthData& data, bool app,
                        const std::string& client);
  /// Waits up to 30 s for the streaming server's start-up report: true when it reports ready,
  /// false when it reports a failure, when no report comes, or when `stop` ends the wait.
  bool isPlimoServReady(std::stop_token stop);

  /// POST /app after Admit: decodes the body, authenticates the user and checks the
  /// application name; the follow-up starts the application in a virtual display.
  Outcome AuthAppHandler(const RequestHeader& req, BodyReader& body);

 private:
  Outcome authDecoded(const RequestHeader& req, models::AuthData& data, const std::string& client);
  Outcome appDecoded(const RequestHeader& req, models::AuthData& data, const std::string& client);
  /// Authenticates the request's user (password, then account) unless `client` has guessed
  /// this account's password, or while the guessing table is full any account's, too often
  /// (429 at once, no PAM call; see GuessLimiter); the error answer when PAM
  /// refuses or fails, a wrong password's held back by the stack's failure delay. The
  /// request's password buffer is wiped either way.
  std::optional<Reply> authenticate(const RequestHeader& req, models::AuthData& data,
                                    const std::string& client);
  Response startDesktop(const RequestHeader& req, const models::AuthData& data,
                        std::stop_token stop);
  Response startApp(const RequestHeader& req, const models::AuthData& data,
                    std::stop_token stop);

  CommandRunner& commands_;
  GuessLimiter guesses_;
  // Failures of an account from every address together: a bound that no supply of addresses
  // (a network worker can make up any) gets past.
  GuessLimiter accountGuesses_{kAccountLimit, GuessLimiter::kWindow};
};

/// Admit's answer for a request when the connection status is `connStatus`: its records, and
/// the 409 while a user is connected. Never blocks.
std::optional<Response> AdmitRequest(const RequestHeader& req, int32_t connStatus);

/// Reads and decodes the request body (unmarshalAndWipe); the error answer when that fails.
std::expected<models::AuthData, Response> DecodeRequestBody(const RequestHeader& req,
                                                            BodyReader& body);

/// Host clean-up before a session start; failures are only logged.
void preparingEnviroment(CommandRunner& commands, const models::AuthData& data);

/// A JSON error answer with the given status; the only writer of JSON error bodies.
Response writeLauncherError(const RequestHeader& req, const gatewayerrors::LauncherError& err,
                            http::status status);

}  // namespace plimo::server
