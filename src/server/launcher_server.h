#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "server/gatewayerrors/launcher_error.h"
#include "server/http_server.h"
#include "services/launcherservice.h"
#include "services/socketlistener.h"

namespace plimo::server {

/// The HTTP handler object: the two session endpoints and their router. It holds no state of
/// its own and is read-only after start-up, so any number of requests may use it at once.
class LauncherServer {
 public:
  LauncherServer(std::shared_ptr<services::LaunchService> launcService,
                 std::shared_ptr<services::SocketListener> sListener)
      : launcService(std::move(launcService)), sListener(std::move(sListener)) {}

  const std::shared_ptr<services::LaunchService> launcService;
  const std::shared_ptr<services::SocketListener> sListener;

  /// Routes one request: POST /auth and POST /app, 404 for everything else.
  Response Route(const RequestHeader& req, BodyReader& body, std::stop_token stop);

  /// POST /auth: a desktop session.
  Response AuthHandler(const RequestHeader& req, BodyReader& body, std::stop_token stop);
  /// POST /app: one application in a virtual display.
  Response AuthAppHandler(const RequestHeader& req, BodyReader& body, std::stop_token stop);

 private:
  /// The 409 answer when `connStatus`, the connection status the caller read, says a user is
  /// connected to the current session.
  std::optional<Response> refuseWhileConnected(const RequestHeader& req, int32_t connStatus);
};

/// The path a request target names, without its query: an origin-form target as it is, an
/// absolute-form one ("http://host:7778/auth") after its scheme and authority ("/" when it has
/// no path).
std::string_view requestPath(std::string_view target);

/// Host clean-up before a session start; failures are only logged.
void preparingEnviroment(const models::AuthData& data);

/// A JSON error answer with the given status; the only writer of JSON error bodies.
Response writeLauncherError(const RequestHeader& req, const gatewayerrors::LauncherError& err,
                            http::status status);

}  // namespace plimo::server
