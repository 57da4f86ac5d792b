#include "server/launcher_server.h"

#include "logger/logger.h"
#include "server/body.h"
#include "server/gatewayerrors/errors.h"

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
  return PlainText(req, http::status::not_implemented, "session start is not available yet\n");
}

Response LauncherServer::AuthAppHandler(const RequestHeader& req, BodyReader& body,
                                        std::stop_token) {
  logger::Get().Info().Msg("session start request received");
  auto data = decodeBody(req, body);
  if (!data) return std::move(data.error());
  return PlainText(req, http::status::not_implemented, "session start is not available yet\n");
}

}  // namespace plimo::server
