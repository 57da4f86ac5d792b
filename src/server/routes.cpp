/*
 * Decides from the method and target alone whether a request is served, matching the extracted
 * path exactly, so "/auth/" has no route.
 */
#include "server/routes.h"

#include <boost/beast/core/string.hpp>

namespace plimo::server {

std::string_view TargetPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        boost::beast::iequals(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      size_t slash = rest.find('/');
      return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
  }
  return target;
}

bool HasRoute(const RequestHeader& req) {
  if (req.method() != http::verb::post) return false;
  std::string_view path = TargetPath(req.target());
  return path == "/auth" || path == "/app";
}

}  // namespace plimo::server
