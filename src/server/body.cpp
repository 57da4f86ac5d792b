/*
 * Turns a session request body into login data, checking the credentials before filling in display
 * defaults.
 */
#include "server/body.h"

#include "domain/models/json_reader.h"
#include "logger/logger.h"
#include "runtime/secret.h"
#include "server/gatewayerrors/errors.h"

namespace plimo::server {
namespace {

// Each field is filled in separately, so a width of 1920 without a height gives 1920 x 1024.
void applyDefaults(models::AuthData& data) {
  if (data.Desktop.empty()) data.Desktop = "fly-wm";
  if (data.Height == 0) data.Height = 1024;
  if (data.Width == 0) data.Width = 1280;
  if (data.Depth == 0) data.Depth = 24;
}

}  // namespace

std::expected<models::AuthData, Error> unmarshalJSON(std::string_view body) {
  const logger::Logger& log = logger::Get();
  std::expected<std::string_view, Error> value = models::FirstJSONValue(body);
  if (!value) return std::unexpected(value.error());
  models::AuthData data;
  if (Error err = models::UnmarshalJSON(*value, data)) return std::unexpected(err);
  // Logged before the check and the defaults, so rejected bodies appear too, with the values the
  // client sent.
  if (log.Enabled(logger::Level::Debug)) {
    log.Debug().Json("model form body", models::WithoutPassword(data)).Send();
  }
  if (data.Username.empty() || data.Password.empty()) {
    return std::unexpected(gatewayerrors::ErrBadAuthData);
  }
  applyDefaults(data);
  return data;
}

std::expected<models::AuthData, Error> unmarshalAndWipe(std::string& body) {
  // Declared before decoding so that the wipe also runs on error returns.
  WipeOnExit wipe(body);
  return unmarshalJSON(body);
}

}  // namespace plimo::server
