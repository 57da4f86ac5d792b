#include "server/launcher_server.h"

#include "logger/logger.h"
#include "runtime/secret.h"
#include "server/body.h"
#include "server/gatewayerrors/errors.h"
#include "server/pam.h"

namespace plimo::server {
namespace {

std::string_view PathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// Reads and decodes the request body; the error answer when that fails.
std::expected<models::AuthData, Response> decodeBody(const RequestHeader& req, BodyReader& body) {
  const auto& log = logger::Get();
  auto text = body.Read();
  auto data = text ? unmarshalJSON(*text) : std::unexpected(text.error());
  if (data) return std::move(*data);
  log.Error().Err(data.error()).Msg(gatewayerrors::ErrDeserealizeBody.Text());
  // A text copy: the answer's code stays 901 whatever the cause carries.
  Error err = Errorf("{}: {}", gatewayerrors::ErrDeserealizeBody, data.error());
  return std::unexpected(writeLauncherError(req, gatewayerrors::GenericLauncherError(err),
                                            http::status::bad_request));
}

// Authenticates the request's user; the error answer when PAM refuses or fails. The password
// is wiped from the request either way.
std::optional<Response> authenticate(const RequestHeader& req, models::AuthData& data) {
  Error err = pamAuth(data.Username, std::move(data.Password));
  WipeString(data.Password);
  if (!err) return std::nullopt;
  logger::Get().Error().Err(err).Msg("error during PAM authentication");
  if (Is(err, gatewayerrors::ErrWrongCreds)) {
    return PlainText(req, http::status::unauthorized, err.Text() + "\n");
  }
  return writeLauncherError(req, {.Code = 451, .Message = err.Text()},
                            http::status::internal_server_error);
}

void logAuthData(const models::AuthData& data) {
  logger::Get().Debug().Json("auth data", models::WithoutPassword(data)).Msg("Check data from body");
}

Response notYet(const RequestHeader& req) {
  return PlainText(req, http::status::not_implemented, "session start is not available yet\n");
}

}  // namespace

Response writeLauncherError(const RequestHeader& req, const gatewayerrors::LauncherError& err,
                            http::status status) {
  Response res(status, req.version());
  res.set(http::field::content_type, "application/json");
  res.body() = gatewayerrors::LauncherErrorBody(err);
  return res;
}

Response LauncherServer::Route(const RequestHeader& req, BodyReader& body, std::stop_token stop) {
  if (req.method() == http::verb::post) {
    std::string_view path = PathOf(req.target());
    if (path == "/auth") return AuthHandler(req, body, stop);
    if (path == "/app") return AuthAppHandler(req, body, stop);
  }
  return NotFound(req);
}

Response LauncherServer::AuthHandler(const RequestHeader& req, BodyReader& body,
                                     std::stop_token) {
  logger::Get().Info().Msg("session start request received");
  auto data = decodeBody(req, body);
  if (!data) return std::move(data.error());
  logAuthData(*data);
  if (auto refused = authenticate(req, *data)) return std::move(*refused);
  return notYet(req);
}

Response LauncherServer::AuthAppHandler(const RequestHeader& req, BodyReader& body,
                                        std::stop_token) {
  const auto& log = logger::Get();
  log.Info().Msg("session start request received");
  auto data = decodeBody(req, body);
  if (!data) return std::move(data.error());
  logAuthData(*data);
  if (auto refused = authenticate(req, *data)) return std::move(*refused);
  // Checked only once the caller is known.
  if (data->App.empty()) {
    log.Error().Msg("No application name to start");
    return writeLauncherError(req, gatewayerrors::ErrNoApplicationName,
                              http::status::bad_request);
  }
  return notYet(req);
}

}  // namespace plimo::server
