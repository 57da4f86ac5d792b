#pragma once

#include <stop_token>

#include "server/gatewayerrors/launcher_error.h"
#include "server/http_server.h"

namespace plimo::server {

/// The HTTP handler object: the two session endpoints and their router. It holds no state of
/// its own and is read-only after start-up, so any number of requests may use it at once.
class LauncherServer {
 public:
  LauncherServer() = default;

  /// Routes one request: POST /auth and POST /app, 404 for everything else.
  Response Route(const RequestHeader& req, BodyReader& body, std::stop_token stop);

  /// POST /auth: a desktop session.
  Response AuthHandler(const RequestHeader& req, BodyReader& body, std::stop_token stop);
  /// POST /app: one application in a virtual display.
  Response AuthAppHandler(const RequestHeader& req, BodyReader& body, std::stop_token stop);
};

/// A JSON error answer with the given status; the only writer of JSON error bodies.
Response writeLauncherError(const RequestHeader& req, const gatewayerrors::LauncherError& err,
                            http::status status);

}  // namespace plimo::server
