/*
 * Pins down which requests have a handler and how the path is taken out of a request target.
 * HasRoute is checked on method and target together, TargetPath on the target alone.
 */
#include "server/routes.h"

#include <gtest/gtest.h>

namespace plimo::server {
namespace {

TEST(HasRouteTest, OnlyPostOnTheTwoPathsNeedsTheHandler) {
  struct Case {
    http::verb method;
    const char* target;
    bool routed;
  } cases[] = {
      {http::verb::post, "/auth", true},
      {http::verb::post, "/app", true},
      {http::verb::post, "/auth?x=1", true},
      {http::verb::post, "/app?", true},
      {http::verb::post, "http://host:7778/auth", true},
      {http::verb::post, "http://host/app?x=1", true},
      {http::verb::post, "https://10.0.0.1:7778/auth", true},
      {http::verb::post, "HTTP://host/auth", true},
      {http::verb::get, "/auth", false},
      {http::verb::put, "/app", false},
      {http::verb::head, "http://host/auth", false},
      {http::verb::post, "/auth/", false},
      {http::verb::post, "/", false},
      {http::verb::post, "", false},
      {http::verb::post, "/Auth", false},
      {http::verb::post, "/authx", false},
      {http::verb::post, "//auth", false},
      {http::verb::post, "http://host:7778", false},
      {http::verb::post, "http://host:7778/", false},
      {http::verb::post, "http://auth", false},
      {http::verb::post, "http://host/auth/x", false},
      {http::verb::post, "ftp://host/auth", false},
      {http::verb::post, "*", false},
      {http::verb::post, "host:7778", false},
  };
  for (const auto& c : cases) {
    RequestHeader req;
    req.method(c.method);
    req.target(c.target);
    EXPECT_EQ(HasRoute(req), c.routed) << req.method_string() << " " << c.target;
  }
}

TEST(TargetPathTest, PathOfEachForm) {
  struct Case {
    const char* target;
    const char* path;
  } cases[] = {
      {"/auth", "/auth"},
      {"/auth?x=1&y=2", "/auth"},
      {"http://host:7778/auth?x", "/auth"},
      {"https://host/a/b", "/a/b"},
      {"http://host", "/"},
      {"http://host?x=/auth", "/"},
      {"*", "*"},
      {"/", "/"},
      {"", ""},
      {"HTTP://Host/auth", "/auth"},
      {"http://host/", "/"},
      {"http://host/auth/extra", "/auth/extra"},
      {"http://user@host:7778/auth", "/auth"},
      {"http:///auth", "/auth"},
      // Not absolute form: no route matches these.
      {"ftp://host/auth", "ftp://host/auth"},
      {"http:/host/auth", "http:/host/auth"},
      {"//host/auth", "//host/auth"},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetPath(c.target), c.path) << c.target;
}

}  // namespace
}  // namespace plimo::server
