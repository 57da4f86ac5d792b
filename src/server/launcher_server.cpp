#include "server/launcher_server.h"

#include "logger/logger.h"
#include "server/body.h"
#include "server/gatewayerrors/errors.h"
#include "server/pam.h"
#include "services/hostprep.h"

namespace plimo::server {
namespace {

// Reads and decodes the request body; the error answer when that fails.
std::expected<models::AuthData, Response> decodeBody(const RequestHeader& req, BodyReader& body) {
  const auto& log = logger::Get();
  auto text = body.Read();
  // The raw body holds the password too: unmarshalAndWipe wipes it on every outcome.
  auto data = text ? unmarshalAndWipe(*text) : std::unexpected(text.error());
  if (data) return std::move(*data);
  log.Error().Err(data.error()).Msg(gatewayerrors::ErrDeserealizeBody.Text());
  // A text copy: the answer's code stays 901 whatever the cause carries.
  Error err = Errorf("{}: {}", gatewayerrors::ErrDeserealizeBody, data.error());
  return std::unexpected(writeLauncherError(req, gatewayerrors::GenericLauncherError(err),
                                            http::status::bad_request));
}

// Authenticates the request's user; the error answer when PAM refuses or fails. pamAuth wipes
// the request's own password buffer either way.
std::optional<Response> authenticate(const RequestHeader& req, models::AuthData& data) {
  Error err = pamAuth(data.Username, data.Password);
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

// True when `text` begins with `prefix`, ASCII letters compared without case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view requestPath(std::string_view target) {
  // An absolute-form target ("http://host:7778/auth", sent to proxies and allowed to any
  // HTTP/1.1 server) names its path after the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!startsWithNoCase(target, scheme)) continue;
    std::string_view rest = target.substr(scheme.size());
    size_t end = rest.find_first_of("/?");
    if (end == std::string_view::npos || rest[end] == '?') return "/";
    target = rest.substr(end);
    break;
  }
  return target.substr(0, target.find('?'));
}

Response writeLauncherError(const RequestHeader& req, const gatewayerrors::LauncherError& err,
                            http::status status) {
  Response res(status, req.version());
  res.set(http::field::content_type, "application/json");
  res.body() = gatewayerrors::LauncherErrorBody(err);
  return res;
}

Response LauncherServer::Route(const RequestHeader& req, BodyReader& body, std::stop_token stop) {
  if (req.method() == http::verb::post) {
    std::string_view path = requestPath(req.target());
    if (path == "/auth") return AuthHandler(req, body, stop);
    if (path == "/app") return AuthAppHandler(req, body, stop);
  }
  return NotFound(req);
}

void preparingEnviroment(const models::AuthData& data) {
  const auto& log = logger::Get();
  if (Error err = services::ClearSharedFolders(data.Username)) {
    log.Warn().Err(err).Msg("clear shared folders failed");
  }
  if (Error err = services::CloseXRDPSession()) {
    log.Warn().Err(err).Msg("close xrdp session failed");
  }
}

std::optional<Response> LauncherServer::refuseWhileConnected(const RequestHeader& req,
                                                             int32_t connStatus) {
  if (connStatus != static_cast<int32_t>(models::Status::UserConnected)) {
    return std::nullopt;
  }
  logger::Get()
      .Error()
      .Err(gatewayerrors::ErrSessionAlredyStarted)
      .Msg("attempting to create another session");
  return writeLauncherError(req,
                            gatewayerrors::GenericLauncherError(
                                gatewayerrors::ErrSessionAlredyStarted),
                            http::status::conflict);
}

Response LauncherServer::AuthHandler(const RequestHeader& req, BodyReader& body,
                                     std::stop_token) {
  const auto& log = logger::Get();
  log.Info().Msg("session start request received");
  // Read once: the record and the gate must see the same status.
  const int32_t status = launcService->ConnStatus.load();
  if (status != static_cast<int32_t>(models::Status::None)) {
    log.Debug().Str("conn status", models::String(static_cast<models::Status>(status))).Send();
  }
  // A connected user keeps the host: the body is not even read.
  if (auto refused = refuseWhileConnected(req, status)) return std::move(*refused);

  auto data = decodeBody(req, body);
  if (!data) return std::move(data.error());

  const bool mediaPipe = services::IsMediaPipeAvailable();
  if (mediaPipe) {
    if (Error err = launcService->ConfigMediaPipe()) {
      log.Error().Err(err).Msg("create virt cam failed");
    }
  } else {
    log.Warn().Msg("media pipe server startup file not found");
  }

  logAuthData(*data);
  if (auto refused = authenticate(req, *data)) return std::move(*refused);
  preparingEnviroment(*data);
  return notYet(req);
}

Response LauncherServer::AuthAppHandler(const RequestHeader& req, BodyReader& body,
                                        std::stop_token) {
  const auto& log = logger::Get();
  log.Info().Msg("session start request received");
  if (auto refused = refuseWhileConnected(req, launcService->ConnStatus.load())) {
    return std::move(*refused);
  }

  auto data = decodeBody(req, body);
  if (!data) return std::move(data.error());
  logAuthData(*data);
  if (auto refused = authenticate(req, *data)) return std::move(*refused);
  // Checked only once the caller is known.
  if (data->App.empty()) {
    log.Error().Msg("No application name to start");
    return writeLauncherError(req, gatewayerrors::ErrNoApplicationName, http::status::bad_request);
  }
  preparingEnviroment(*data);
  return notYet(req);
}

}  // namespace plimo::server
