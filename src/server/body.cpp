#include "server/body.h"

#include "domain/models/json_reader.h"
#include "logger/logger.h"
#include "runtime/secret.h"
#include "runtime/text.h"
#include "server/gatewayerrors/errors.h"

namespace plimo::server {
namespace {

// The strings that reach C strings, command lines and log lines hold nothing those would cut or
// read otherwise: a NUL would end the name PAM checks and leave the rest to the guessing limit
// and the records; a control byte is part of no account's name or desktop's. The password may
// hold any byte but NUL, and the application's command line may hold blanks of every kind.
Error checkStrings(const models::AuthData& data) {
  if (HasControlByte(data.Username)) return New("username holds a control character");
  if (data.Password.find('\0') != std::string::npos) return New("password holds a NUL byte");
  if (HasControlByte(data.Desktop)) return New("desktop holds a control character");
  if (data.App.find('\0') != std::string::npos) return New("app holds a NUL byte");
  return {};
}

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
  if (log.Enabled(logger::Level::Debug)) {
    log.Debug().Json("model form body", models::WithoutPassword(data)).Send();
  }
  if (data.Username.empty() || data.Password.empty()) {
    return std::unexpected(gatewayerrors::ErrBadAuthData);
  }
  if (Error err = checkStrings(data)) return std::unexpected(err);
  applyDefaults(data);
  return data;
}

std::expected<models::AuthData, Error> unmarshalAndWipe(std::string& body) {
  WipeOnExit wipe(body);
  return unmarshalJSON(body);
}

}  // namespace plimo::server
