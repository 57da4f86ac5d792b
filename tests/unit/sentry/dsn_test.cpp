#include "sentry/dsn.h"

#include <gtest/gtest.h>

namespace plimo::sentry {
namespace {

struct ValidCase {
  std::string dsn;
  std::string envelopeUrl;
  std::string auth;  // for client "c/1"
  std::string publicDsn;
};

TEST(DsnTest, ValidKeys) {
  const ValidCase cases[] = {
      {"https://abc123@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc123",
       "https://abc123@o1.ingest.example.com/42"},
      {"http://key@sentry.local:9000/base/sub/7",
       "http://sentry.local:9000/base/sub/api/7/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=key",
       "http://key@sentry.local:9000/base/sub/7"},
      {"https://pub:sek@host/1", "https://host/api/1/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub, sentry_secret=sek",
       "https://pub@host/1"},
      {"HTTPS://k@[::1]:8443/5?timeout=3", "https://[::1]:8443/api/5/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=k", "https://k@[::1]:8443/5"},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.dsn);
    std::expected<Dsn, Error> dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn) << dsn.error().Text();
    EXPECT_EQ(dsn->EnvelopeUrl(), c.envelopeUrl);
    EXPECT_EQ(dsn->AuthHeader("c/1"), c.auth);
    EXPECT_EQ(dsn->Public(), c.publicDsn);
  }
}

TEST(DsnTest, InvalidKeysSayWhyWithoutTheSecret) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://o1.example.com/42", "sentry: invalid dsn: missing public key"},
      {"https://@o1.example.com/42", "sentry: invalid dsn: missing public key"},
      {"https://:topsecret@o1.example.com/42", "sentry: invalid dsn: missing public key"},
      {"https://key:topsecret@o1.example.com", "sentry: invalid dsn: missing project id"},
      {"https://key:topsecret@o1.example.com/", "sentry: invalid dsn: missing project id"},
      {"https://key@o1.example.com/proj", "sentry: invalid dsn: invalid project id"},
      {"ftp://key@o1.example.com/42", "sentry: invalid dsn: unsupported scheme \"ftp\""},
      {"https://key@/42", "sentry: invalid dsn: missing host"},
      {"https://key@host:0/42", "sentry: invalid dsn: invalid port"},
      {"https://key@host:http/42", "sentry: invalid dsn: invalid port"},
      {"https://key@host:70000/42", "sentry: invalid dsn: invalid port"},
      {"https://key@ho st/42", "sentry: invalid dsn: invalid host"},
      {"https://ke\r\ny@host/42", "sentry: invalid dsn: invalid public key"},
      {"https://key:top\rsecret@host/42", "sentry: invalid dsn: invalid secret key"},
      {"not a dsn at all", "sentry: invalid dsn: missing scheme"},
      {"://key@host/42", "sentry: invalid dsn: missing scheme"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    std::expected<Dsn, Error> dsn = ParseDsn(text);
    ASSERT_FALSE(dsn);
    EXPECT_EQ(dsn.error().Text(), want);
  }
}

}  // namespace
}  // namespace plimo::sentry
