#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace plimo::models {

/// One monitor of the remote client: position and size in pixels.
struct Orientation {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;

  friend bool operator==(const Orientation&, const Orientation&) = default;
};

/// The JSON body of POST /auth and POST /app: who, what screen, which monitors, what to start.
/// JSON members: "username", "password", "width", "height", "depth", "orientation", "desktop",
/// "app", "keep_alive", "hardware_accelerated".
struct AuthData {
  std::string Username;
  std::string Password;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Depth = 0;
  std::vector<models::Orientation> Orientation;  // empty when absent or null
  std::string Desktop;
  std::string App;
  bool KeepAlive = false;
  bool HardwareAccelerated = false;

  friend bool operator==(const AuthData&, const AuthData&) = default;
};

/// Decodes the raw text of one JSON value into `data`, member by member: exact member names
/// first, else ignoring case; unknown members are ignored; null leaves a field as it was; a value
/// of the wrong JSON type is an error. "hardware_accelerated" is decided by parseBoolOrInt
/// (false when absent); its error comes back as "hardware_accelerated: <cause>" with the cause
/// kept. On error `data` may be partly filled.
Error UnmarshalJSON(std::string_view raw, AuthData& data);

/// The lenient switch: true/false (null is false), the integers 0/1, or the strings
/// "true"/"false"/"0"/"1". `raw` is the member's JSON text as it was sent.
std::expected<bool, Error> parseBoolOrInt(std::string_view raw);

/// The record as a JSON object for log records, with the password left out; no monitors is the
/// empty list [].
nlohmann::ordered_json WithoutPassword(const AuthData& data);

}  // namespace plimo::models
