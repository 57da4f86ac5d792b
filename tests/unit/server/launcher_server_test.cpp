#include "server/launcher_server.h"

#include <gtest/gtest.h>

namespace plimo::server {
namespace {

TEST(RequestPathTest, PathOfEachTargetForm) {
  struct Case {
    std::string_view target;
    std::string_view path;
  } cases[] = {
      {"/auth", "/auth"},
      {"/app?x=1", "/app"},
      {"/", "/"},
      {"", ""},
      {"http://host:7778/auth", "/auth"},
      {"http://127.0.0.1:7778/app?debug=1", "/app"},
      {"https://host/auth", "/auth"},
      {"HTTP://Host/auth", "/auth"},
      {"http://host:7778", "/"},
      {"http://host:7778?auth", "/"},
      {"http://host/", "/"},
      {"http://host/auth/extra", "/auth/extra"},
      {"http://user@host:7778/auth", "/auth"},
      {"http:///auth", "/auth"},
      // Not absolute form: no route matches these.
      {"ftp://host/auth", "ftp://host/auth"},
      {"http:/host/auth", "http:/host/auth"},
      {"//host/auth", "//host/auth"},
      {"*", "*"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requestPath(c.target), c.path) << c.target;
  }
}

}  // namespace
}  // namespace plimo::server
