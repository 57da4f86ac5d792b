#pragma once

#include <string_view>

#include "server/http_server.h"

namespace plimo::server {

/// The path of a request target: an origin-form target up to its query, or the path part of an
/// absolute-form one ("http://host:7778/auth?x" gives "/auth"; no path at all gives "/").
std::string_view TargetPath(std::string_view target);

/// Whether the request has a handler: POST on /auth or /app. Everything else is a 404 that the
/// HTTP server writes without a handler thread. Cheap and allocation-free.
bool HasRoute(const RequestHeader& req);

}  // namespace plimo::server
