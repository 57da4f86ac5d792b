#include "services/utils/window_fit.h"

#include <xcb/xcb_icccm.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "logger/logger.h"
#include "server/gatewayerrors/errors.h"
#include "services/utils/x_connection.h"
#include "services/utils/xcb_handle.h"

namespace plimo::services {
namespace {

using gatewayerrors::ErrAppNotDisplayed;
using gatewayerrors::ErrFailedToCenterWindow;
using gatewayerrors::ErrGetChildWin;
using gatewayerrors::ErrMaxWindow;
using gatewayerrors::ErrXServerConn;

constexpr int kAttempts = 5;
constexpr std::chrono::seconds kAttemptPause{3};

// WM_NORMAL_HINTS is read with room to spare (64 units); only a value holding all 18 32-bit
// fields of the size hints is looked at.
constexpr uint32_t kHintsReadUnits = 64;
constexpr int kSizeHintsBytes = 18 * 4;

std::string_view connErrorText(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "socket, pipe or stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "insufficient memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "invalid display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen";
    default:
      return "connection failed";
  }
}

std::string_view xErrorName(uint8_t code) {
  static constexpr std::array<std::string_view, 18> kNames = {
      "",          "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  if (code > 0 && code < kNames.size()) return kNames[code];
  return "extension error";
}

// The error of a request: the X error the server sent (taken over and freed), else the broken
// connection's.
Error requestError(xcb_connection_t* conn, std::string_view request, xcb_generic_error_t* e) {
  if (e == nullptr) {
    return Errorf("{}: connection to the X server lost: {}", request,
                  connErrorText(xcb_connection_has_error(conn)));
  }
  XcbReply<xcb_generic_error_t> owned(e);
  return Errorf("{}: X error {} ({}), resource 0x{:x}", request, xErrorName(e->error_code),
                e->error_code, e->resource_id);
}

// A window's size is fixed when its hints give both a minimum and a maximum size (PMinSize and
// PMaxSize set), with the minimum equal to the maximum and greater than zero, in width and in
// height. Everything else is resizable.
bool sizeFixed(const xcb_size_hints_t& hints) {
  constexpr uint32_t kBoth = XCB_ICCCM_SIZE_HINT_P_MIN_SIZE | XCB_ICCCM_SIZE_HINT_P_MAX_SIZE;
  return (hints.flags & kBoth) == kBoth && hints.min_width > 0 && hints.min_height > 0 &&
         hints.min_width == hints.max_width && hints.min_height == hints.max_height;
}

xcb_screen_t* screenOf(xcb_connection_t* conn, int number) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (; it.rem > 0; --number, xcb_screen_next(&it)) {
    if (number == 0) return it.data;
  }
  return nullptr;
}

// The first child of `root` the server lists (the bottom of the stacking order) that is
// viewable; XCB_WINDOW_NONE when there is none.
std::expected<xcb_window_t, Error> firstViewableChild(xcb_connection_t* conn, xcb_window_t root) {
  const auto& log = logger::Get();
  xcb_generic_error_t* e = nullptr;
  XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn, xcb_query_tree(conn, root), &e));
  if (!tree) return std::unexpected(requestError(conn, "QueryTree", e));

  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < count; ++i) {
    XcbReply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, children[i]), &e));
    if (!attrs) {
      log.Debug()
          .Err(requestError(conn, "GetWindowAttributes", e))
          .Msg("error when getting window attributes");
      continue;
    }
    log.Debug().Int("window", children[i]).Msg("check child window");
    if (attrs->map_state == XCB_MAP_STATE_VIEWABLE) return children[i];
  }
  return XCB_WINDOW_NONE;
}

// Moves and sizes `window` and waits for the server's verdict on it.
Error configure(xcb_connection_t* conn, xcb_window_t window, int32_t x, int32_t y, uint32_t width,
                uint32_t height) {
  constexpr uint16_t kMask = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT;
  const std::array<uint32_t, 4> values = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), width,
                                          height};
  xcb_generic_error_t* e =
      xcb_request_check(conn, xcb_configure_window_checked(conn, window, kMask, values.data()));
  if (e != nullptr || xcb_connection_has_error(conn)) {
    return requestError(conn, "ConfigureWindow", e);
  }
  return {};
}

// Sleeps for `pause`; false when `stop` came first.
bool pauseUnlessStopped(std::chrono::seconds pause, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  return !never.wait_for(lock, stop, pause, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

void resizer(const std::string& display, std::stop_token stop, const CookieSource& cookie) {
  const auto& log = logger::Get();
  std::optional<XCookie> known;
  for (int attempt = 0; attempt < kAttempts && !stop.stop_requested(); ++attempt) {
    log.Debug().Int("try", attempt).Msg("trying resize window");
    if (!known && cookie) known = cookie();
    if (Error err = resizeApp(display, known ? &*known : nullptr, stop)) {
      log.Error().Err(err).Msg("resize app window failed");
    }
    if (!pauseUnlessStopped(kAttemptPause, stop)) return;
  }
}

Error resizeApp(const std::string& display, const XCookie* cookie, std::stop_token stop) {
  const auto& log = logger::Get();
  int screenNumber = 0;
  // The daemon's stop ends a wait for a server that does not answer at once.
  BoundedXConnection conn(display, cookie, &screenNumber, kFitLimit, stop);
  if (int code = xcb_connection_has_error(conn.get())) {
    Error err = Errorf("cannot open display \"{}\": {}", display, connErrorText(code));
    log.Error().Err(err).Msg("error when connecting to the X server");
    return Wrap(ErrXServerConn, err);
  }
  xcb_screen_t* screen = screenOf(conn.get(), screenNumber);
  if (screen == nullptr) {
    Error err = Errorf("display \"{}\" has no screen {}", display, screenNumber);
    log.Error().Err(err).Msg("error when connecting to the X server");
    return Wrap(ErrXServerConn, err);
  }

  std::expected<xcb_window_t, Error> window = firstViewableChild(conn.get(), screen->root);
  if (!window) {
    log.Error().Err(window.error()).Msg("error in obtaining the list of child windows");
    return Wrap(ErrGetChildWin, window.error());
  }
  if (*window == XCB_WINDOW_NONE) {
    log.Error().Msg("Application window not found or not displayed");
    return ErrAppNotDisplayed;
  }

  bool resizable = true;
  if (std::expected<bool, Error> answer = checkResizable(conn.get(), *window)) {
    resizable = *answer;
  } else {
    log.Warn().Err(answer.error()).Msg("unable to determine window resize capabilites");
  }
  log.Debug().Json("resizable", resizable).Msg("check resizable");

  const uint32_t width = screen->width_in_pixels;
  const uint32_t height = screen->height_in_pixels;
  if (resizable) {
    if (Error err = configure(conn.get(), *window, 0, 0, width, height)) {
      log.Error().Err(err).Msg("error while maximizing the application window");
      return Wrap(ErrMaxWindow, err);
    }
  } else {
    const uint32_t halfWidth = width / 2;
    const uint32_t halfHeight = height / 2;
    if (Error err =
            configure(conn.get(), *window, static_cast<int32_t>(width - halfWidth) / 2,
                      static_cast<int32_t>(height - halfHeight) / 2, halfWidth, halfHeight)) {
      log.Error().Err(err).Msg("failed to center the window");
      return Wrap(ErrFailedToCenterWindow, err);
    }
  }

  // A round trip: once its reply is in, the server has handled everything sent before it.
  XcbReply<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(conn.get(), xcb_get_input_focus(conn.get()), nullptr));
  return {};
}

std::expected<bool, Error> checkResizable(xcb_connection_t* conn, xcb_window_t window) {
  xcb_generic_error_t* e = nullptr;
  XcbReply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(conn,
                             xcb_get_property(conn, /*_delete=*/0, window, XCB_ATOM_WM_NORMAL_HINTS,
                                              XCB_GET_PROPERTY_TYPE_ANY, 0, kHintsReadUnits),
                             &e));
  if (!reply) {
    Error err = requestError(conn, "GetProperty", e);
    logger::Get().Error().Err(err).Msg("failed to get the window property");
    return std::unexpected(err);
  }
  // Absent or shorter than the 18 fields of the size hints: nothing pins the size.
  if (xcb_get_property_value_length(reply.get()) < kSizeHintsBytes) return true;
  xcb_size_hints_t hints{};
  // The parser takes only 32-bit WM_SIZE_HINTS values; a value of another kind pins nothing.
  if (!xcb_icccm_get_wm_size_hints_from_reply(&hints, reply.get())) return true;
  return !sizeFixed(hints);
}

}  // namespace plimo::services
