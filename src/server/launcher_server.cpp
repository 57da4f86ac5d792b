#include "server/launcher_server.h"

#include "logger/logger.h"
#include "runtime/secret.h"
#include "server/body.h"
#include "server/gatewayerrors/errors.h"
#include "server/pam.h"
#include "server/routes.h"
#include "services/utils/hostcleanup.h"
#include "services/utils/mediapipe.h"

namespace plimo::server {
namespace {

// The 409 answer when `connStatus`, the connection status the caller read, says a user is
// connected to the current session.
std::optional<Response> refuseWhileConnected(const RequestHeader& req, int32_t connStatus) {
  if (connStatus != static_cast<int32_t>(models::Status::UserConnected)) {
    return std::nullopt;
  }
  logger::Get()
      .Error()
      .Err(gatewayerrors::ErrSessionAlredyStarted)
      .Msg("attempting to create another session");
  // One answer for every refused request, made once: while a user is connected, it may be asked
  // for tens of thousands of times a second.
  static const Response refused = writeLauncherError(
      RequestHeader(), gatewayerrors::GenericLauncherError(gatewayerrors::ErrSessionAlredyStarted),
      http::status::conflict);
  Response res = refused;
  res.version(req.version());
  return res;
}

}  // namespace

std::expected<models::AuthData, Response> DecodeRequestBody(const RequestHeader& req,
                                                            BodyReader& body) {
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

namespace {

// The answer to a client that has guessed too often: no PAM call, and when to come back.
Response tooManyGuesses(const RequestHeader& req, std::chrono::seconds retryAfter) {
  Response res = PlainText(req, http::status::too_many_requests,
                           "too many failed authentications: try again later\n");
  // Retry-After carries whole seconds as a bare number, so a wait of 90 s is sent as "90".
  res.set(http::field::retry_after, std::to_string(retryAfter.count()));
  return res;
}

// Called before authentication, so attempts that fail later are recorded too; pass the record only
// the result of WithoutPassword, not `data` itself.
void logAuthData(const models::AuthData& data) {
  logger::Get().Debug().Json("auth data", models::WithoutPassword(data)).Msg("Check data from body");
}


// Bounds the wait for one status, not the whole start. If an unrelated status arrives after 29 s,
// the next wait may take another 30 s, 59 s in all.
constexpr std::chrono::seconds kReadyWait{30};

// The one "address" of the account-wide count.
constexpr std::string_view kAnyAddress = "*";

}  // namespace

std::optional<Reply> LauncherServer::authenticate(const RequestHeader& req,
                                                  models::AuthData& data,
                                                  const std::string& client) {
  const auto& log = logger::Get();
  // The attempt is held from here to its outcome, so that requests checked at once count
  // against the limit together.
  if (std::optional<std::chrono::seconds> wait = guesses_.Begin(data.Username, client)) {
    WipeString(data.Password);
    return tooManyGuesses(req, *wait);
  }
  if (std::optional<std::chrono::seconds> wait =
          accountGuesses_.Begin(data.Username, kAnyAddress)) {
    guesses_.Ended(data.Username, client);
    WipeString(data.Password);
    return tooManyGuesses(req, *wait);
  }
  std::chrono::microseconds failDelay{};
  Error err = pamAuth(data.Username, data.Password, failDelay);
  if (!err || !Is(err, gatewayerrors::ErrWrongCreds)) {
    guesses_.Ended(data.Username, client);
    accountGuesses_.Ended(data.Username, kAnyAddress);
  }
  if (!err) return std::nullopt;
  log.Error().Err(err).Msg("error during PAM authentication");
  if (Is(err, gatewayerrors::ErrWrongCreds)) {
    (void)accountGuesses_.Failed(data.Username, kAnyAddress, GuessLimiter::Clock::now(),
                                 /*begun=*/true);
    if (guesses_.Failed(data.Username, client, GuessLimiter::Clock::now(), /*begun=*/true)) {
      log.Warn()
          .Str("user", data.Username)
          .Str("address", client)
          .Msg("too many failed authentications: refused until the window has passed");
    }
    // The stack's delay still slows guessing; the server waits it out without a thread.
    return Reply(PlainText(req, http::status::unauthorized, err.Text() + "\n"), failDelay);
  }
  return writeLauncherError(req, {.Code = 451, .Message = err.Text()},
                            http::status::internal_server_error);
}

Response writeLauncherError(const RequestHeader& req, const gatewayerrors::LauncherError& err,
                            http::status status) {
  Response res(status, req.version());
  res.set(http::field::content_type, "application/json");
  res.body() = gatewayerrors::LauncherErrorBody(err);
  return res;
}

std::optional<Response> LauncherServer::Admit(const RequestHeader& req) {
  if (!HasRoute(req)) return std::nullopt;  // Route answers 404
  // Read once: the record and the gate must see the same status.
  return AdmitRequest(req, launcService->ConnStatus());
}

Outcome LauncherServer::Route(const RequestHeader& req, BodyReader& body) {
  if (!HasRoute(req)) return NotFound(req);
  if (TargetPath(req.target()) == "/auth") return AuthHandler(req, body);
  return AuthAppHandler(req, body);
}

// Best effort: a failure is logged and the next step still runs, so neither can prevent the
// session from starting.
void preparingEnviroment(CommandRunner& commands, const models::AuthData& data) {
  const auto& log = logger::Get();
  if (Error err = services::ClearSharedFolders(commands, data.Username)) {
    log.Warn().Err(err).Msg("clear shared folders failed");
  }
  if (Error err = services::CloseXRDPSession(commands)) {
    log.Warn().Err(err).Msg("close xrdp session failed");
  }
}

std::optional<Response> AdmitRequest(const RequestHeader& req, int32_t connStatus) {
  const auto& log = logger::Get();
  log.Info().Msg("session start request received");
  if (TargetPath(req.target()) == "/app") return refuseWhileConnected(req, connStatus);
  if (connStatus != static_cast<int32_t>(models::Status::None)) {
    log.Debug().Str("conn status", models::String(static_cast<models::Status>(connStatus))).Send();
  }
  // A connected user keeps the host: the body is not even read.
  return refuseWhileConnected(req, connStatus);
}

Outcome LauncherServer::HandleDecoded(const RequestHeader& req, models::AuthData& data, bool app,
                                      const std::string& client) {
  WipeOnExit wipe(data.Password);
  // The worker's gate is the worker's word: a connected user keeps the host whatever it says.
  if (auto refused = refuseWhileConnected(req, launcService->ConnStatus())) {
    return std::move(*refused);
  }
  return app ? appDecoded(req, data, client) : authDecoded(req, data, client);
}

Outcome LauncherServer::AuthHandler(const RequestHeader& req, BodyReader& body) {
  auto data = DecodeRequestBody(req, body);
  if (!data) return std::move(data.error());
  return authDecoded(req, *data, body.ClientAddress());
}

Outcome LauncherServer::authDecoded(const RequestHeader& req, models::AuthData& data,
                                    const std::string& client) {
  logAuthData(data);
  if (auto refused = authenticate(req, data, client)) return std::move(*refused);
  return [this, req = RequestHeader(req), data = std::move(data)](std::stop_token stop) {
    return startDesktop(req, data, stop);
  };
}

Response LauncherServer::startDesktop(const RequestHeader& req, const models::AuthData& data,
                                      std::stop_token stop) {
  const auto& log = logger::Get();
  // Only for a known user: the reload ends whatever holds the camera, anyone's.
  const bool mediaPipe = services::IsMediaPipeAvailable();
  // A failed camera setup is only logged and the desktop still starts, unlike RunMediaPipe below,
  // whose failure is answered with 400. The flag is read once so both steps agree.
  if (mediaPipe) {
    if (Error err = launcService->ConfigMediaPipe()) {
      log.Error().Err(err).Msg("create virt cam failed");
    }
  } else {
    log.Warn().Msg("media pipe server startup file not found");
  }
  preparingEnviroment(commands_, data);

  Error started = data.HardwareAccelerated ? launcService->StartGPUSession(nullptr, data)
                                           : launcService->StartDesktopSession(nullptr, data);
  // No error here means only that the start was accepted; readiness is learned from the queue
  // below.
  if (started) {
    log.Error().Err(started).Msg("error when trying to start services");
    return writeLauncherError(req, gatewayerrors::GenericLauncherError(started),
                              http::status::internal_server_error);
  }

  if (!isPlimoServReady(stop)) {
    // A stop also makes the wait return false, but that is no failure of the streaming server, so
    // it is not logged as one.
    if (!stop.stop_requested()) log.Error().Msg("failed to start Plimo Server");
    return writeLauncherError(req, gatewayerrors::ErrPlimoServerNotReady,
                              http::status::bad_request);
  }
  if (mediaPipe) {
    // Runs only after the streaming server has reported ready.
    if (Error err = launcService->RunMediaPipe(data.Username)) {
      log.Error().Msg("failed to start MediaPipe Server");
      return writeLauncherError(req, gatewayerrors::GenericLauncherError(err),
                                http::status::bad_request);
    }
  }
  log.Debug().Msg("Plimo server ready");
  Response ok(http::status::ok, req.version());
  log.Info().Msg("session started");
  return ok;
}

// Takes statuses one by one until one decides: ServerReady gives true; ServerStartFail, a timeout
// or a stop gives false. An unrelated status followed by ServerReady therefore gives true on the
// second pass.
bool LauncherServer::isPlimoServReady(std::stop_token stop) {
  const auto& log = logger::Get();
  for (;;) {
    std::optional<models::Status> status = sListener->servQueue.Receive(stop, kReadyWait);
    if (!status) {
      // Ended by the daemon's own end, not by the streaming server: nothing to report.
      if (stop.stop_requested()) return false;
      log.Debug().Msg("check plimo-server: timeout");
      return false;
    }
    // Inside the switch, `continue` applies to the enclosing loop, so an undecided status leads to
    // another Receive.
    switch (*status) {
      case models::Status::ServerStartFail:
        log.Debug().Msg("check plimo-server: failed");
        return false;
      case models::Status::ServerReady:
        log.Debug().Msg("check plimo-server: server ready");
        return true;
      default:
        continue;  // not a start-up status: wait again, with a new timer
    }
  }
}

Outcome LauncherServer::AuthAppHandler(const RequestHeader& req, BodyReader& body) {
  auto data = DecodeRequestBody(req, body);
  if (!data) return std::move(data.error());
  return appDecoded(req, *data, body.ClientAddress());
}

Outcome LauncherServer::appDecoded(const RequestHeader& req, models::AuthData& data,
                                   const std::string& client) {
  logAuthData(data);
  if (auto refused = authenticate(req, data, client)) return std::move(*refused);
  // Checked only once the caller is known.
  if (data.App.empty()) {
    logger::Get().Error().Msg("No application name to start");
    return writeLauncherError(req, gatewayerrors::ErrNoApplicationName, http::status::bad_request);
  }
  return [this, req = RequestHeader(req), data = std::move(data)](std::stop_token stop) {
    return startApp(req, data, stop);
  };
}

// The application counterpart of startDesktop, without the camera steps; it waits on the same
// status queue.
Response LauncherServer::startApp(const RequestHeader& req, const models::AuthData& data,
                                  std::stop_token stop) {
  const auto& log = logger::Get();
  preparingEnviroment(commands_, data);

  if (Error err = launcService->StartAppSession(data)) {
    log.Error().Err(err).Msg("error when trying to start services");
    return writeLauncherError(req, gatewayerrors::GenericLauncherError(err),
                              http::status::internal_server_error);
  }
  if (!isPlimoServReady(stop)) {
    if (!stop.stop_requested()) log.Error().Msg("failed to start Plimo Server");
    return writeLauncherError(req, gatewayerrors::ErrPlimoServerNotReady,
                              http::status::bad_request);
  }
  log.Debug().Msg("plimo server ready");
  // Success is the bare status 200, with no body.
  return Response(http::status::ok, req.version());
}

}  // namespace plimo::server
