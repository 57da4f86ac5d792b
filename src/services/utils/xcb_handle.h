#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace plimo::services {

/// Owns an xcb connection and disconnects it on destruction. xcb_connect never returns null:
/// a failed connection is an object too and must be disconnected all the same.
struct XcbDisconnect {
  void operator()(xcb_connection_t* conn) const { xcb_disconnect(conn); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

/// Owns a reply (or an error) xcb allocated for the caller, and frees it.
struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;

}  // namespace plimo::services
