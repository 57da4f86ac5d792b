#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/error.h"
#include "services/utils/xauthority.h"

namespace plimo::services {

/// Where the fitting takes the display's cookie from: called before an attempt until it gives
/// one; nullopt when it has none (yet).
using CookieSource = std::function<std::optional<XCookie>()>;

/// Fits the application's window to the screen of X display `display` (":99") again and again:
/// 5 attempts 3 s apart, each one `resizeApp`, the last one also followed by the pause, so it
/// returns about 15 s after it began. An attempt's error is only logged. Returns at once when
/// `stop` is requested (the daemon stops), also in the middle of a pause. Meant to run as a
/// task of its own; nothing waits for it.
/// Each attempt connects with the cookie from `cookie`, or without one while it has none.
void resizer(const std::string& display, std::stop_token stop, const CookieSource& cookie = {});

/// How long one fitting attempt may wait for the X server: the application's Xvfb is the
/// user's, who can stop it.
inline constexpr std::chrono::seconds kFitLimit{10};

/// One fitting attempt on local X display `display`: the first viewable child of the default
/// screen's root window fills the screen when it is resizable, else gets half the screen's
/// width and height in the middle of it. Opens and closes its own connection, presenting
/// `cookie` (no authorization when null); the connection ends, and so does the attempt, after
/// kFitLimit or once `stop` is requested, whatever the server does.
/// Errors: ErrXServerConn or ErrGetChildWin wrapped with the cause, ErrAppNotDisplayed itself,
/// ErrMaxWindow or ErrFailedToCenterWindow wrapped with the X error of the configuration.
[[nodiscard]] Error resizeApp(const std::string& display, const XCookie* cookie = nullptr,
                              std::stop_token stop = {});

/// Whether `window`'s WM_NORMAL_HINTS leave its size free. Resizable is the default: only hints
/// that pin the size say no. An error when the property cannot be read; callers then treat the
/// window as resizable.
[[nodiscard]] std::expected<bool, Error> checkResizable(xcb_connection_t* conn,
                                                        xcb_window_t window);

}  // namespace plimo::services
