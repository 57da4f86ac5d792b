#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plimo::models {

/// One monitor of the remote client: its position and size in pixels.
struct Orientation {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};

/// The body of a session request.
struct AuthData {
  std::string Username;
  std::string Password;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Depth = 0;
  std::vector<::plimo::models::Orientation> Orientation;  // may be empty
  std::string Desktop;
  std::string App;
  bool KeepAlive = false;
  bool HardwareAccelerated = false;
};

}  // namespace plimo::models
