#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace plimo::models {

/// A report of the streaming server on the status socket; -1 means none yet.
enum class Status : int32_t {
  None = -1,
  ServerStartFail = 0,
  ServerReady = 1,
  UserConnected = 2,
  UserDisconnected = 3,
};

/// The names of the statuses, indexed by value.
inline constexpr std::array<std::string_view, 4> StatusNames = {
    "SERVER_START_FAIL", "SERVER_READY", "USER_CONNECTED", "USER_DISCONNECTED"};

/// The name of a status; defined for the values 0 to 3 only (callers test for -1 first).
inline std::string_view String(Status s) { return StatusNames.at(static_cast<size_t>(s)); }

}  // namespace plimo::models
