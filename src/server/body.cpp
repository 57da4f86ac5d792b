#include "server/body.h"

#include "domain/models/json_reader.h"
#include "logger/logger.h"
#include "runtime/secret.h"
#include "runtime/text.h"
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

// A field past its bound: "username: 300 bytes, at most 256".
Error tooLong(std::string_view field, std::size_t size, std::size_t bound, std::string_view unit) {
  return Errorf("{}: {} {}, at most {}", field, size, unit, bound);
}

}  // namespace

// The strings that reach C strings, command lines and log lines hold nothing those would cut or
// read otherwise: a NUL would end the name PAM checks and leave the rest to the guessing limit
// and the records; a control byte is part of no account's name or desktop's. The password may
// hold any byte but NUL, and the application's command line may hold blanks of every kind.
Error CheckRequestFields(const models::AuthData& data) {
  if (data.Username.empty() || data.Password.empty()) return gatewayerrors::ErrBadAuthData;
  if (HasControlByte(data.Username)) return New("username holds a control character");
  if (data.Password.find('\0') != std::string::npos) return New("password holds a NUL byte");
  if (HasControlByte(data.Desktop)) return New("desktop holds a control character");
  if (data.App.find('\0') != std::string::npos) return New("app holds a NUL byte");
  if (data.Username.size() > kMaxUsername) {
    return tooLong("username", data.Username.size(), kMaxUsername, "bytes");
  }
  if (data.Password.size() > kMaxPassword) {
    return tooLong("password", data.Password.size(), kMaxPassword, "bytes");
  }
  if (data.Desktop.size() > kMaxDesktop) {
    return tooLong("desktop", data.Desktop.size(), kMaxDesktop, "bytes");
  }
  if (data.App.size() > kMaxApp) return tooLong("app", data.App.size(), kMaxApp, "bytes");
  if (data.Orientation.size() > kMaxMonitors) {
    return tooLong("orientation", data.Orientation.size(), kMaxMonitors, "monitors");
  }
  if (data.Desktop.empty()) return New("desktop is empty");
  if (data.Width == 0 || data.Height == 0 || data.Depth == 0) {
    return New("width, height and depth must not be 0");
  }
  return {};
}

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
  applyDefaults(data);
  if (Error err = CheckRequestFields(data)) return std::unexpected(err);
  return data;
}

std::expected<models::AuthData, Error> unmarshalAndWipe(std::string& body) {
  // Declared before decoding so that the wipe also runs on error returns.
  WipeOnExit wipe(body);
  return unmarshalJSON(body);
}

}  // namespace plimo::server
