#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/event_loop.h"
#include "runtime/unique_fd.h"
#include "services/utils/xauthority.h"
#include "services/utils/xcb_handle.h"

namespace plimo::services {

/// A connection to a local X display whose every wait ends by a deadline. The server may be
/// the session user's (an application's Xvfb) and stopped or false at the user's will, and xcb
/// waits for an answer without end: past the deadline, or at Cut, the connection's socket is
/// shut down, so the set-up or a reply still awaited fails as a lost connection.
class BoundedXConnection {
 public:
  /// Connects to local display `display` (":N" or ":N.S") presenting `cookie` (none: no
  /// authorization), the connect, the set-up and everything after within `limit`, or until
  /// `stop` is requested; `screen` (when given) gets the display's screen number. A failed
  /// connection is an object too.
  BoundedXConnection(const std::string& display, const XCookie* cookie, int* screen,
                     std::chrono::milliseconds limit, std::stop_token stop = {});
  ~BoundedXConnection();
  BoundedXConnection(const BoundedXConnection&) = delete;
  BoundedXConnection& operator=(const BoundedXConnection&) = delete;

  xcb_connection_t* get() const { return conn_.get(); }
  /// Ends every wait of the connection now; any thread may call it while the object lives.
  void Cut() const;

 private:
  UniqueFd guard_;  // a second descriptor of the socket, ours alone: xcb closes its own
  EventLoop::Id timer_ = 0;
  std::optional<std::stop_callback<std::function<void()>>> stopped_;
  XcbConnection conn_;
};

}  // namespace plimo::services
