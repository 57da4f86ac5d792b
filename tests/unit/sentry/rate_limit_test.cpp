#include "sentry/rate_limit.h"

#include <gtest/gtest.h>

namespace plimo::sentry {
namespace {

using std::chrono::seconds;

TEST(RateLimitTest, EventLimitTakesTheLongestEntryThatCoversEvents) {
  const std::pair<std::string, std::optional<seconds>> cases[] = {
      {"60::organization", seconds(60)},
      {"60:error:key", seconds(60)},
      {"60:transaction;error:key", seconds(60)},
      {"60:transaction:key", std::nullopt},
      {"60:transaction:key, 120:error:key, 30::org", seconds(120)},
      {"2.5:error:key", seconds(3)},
      {"abc:error:key, 10:error:key", seconds(10)},
      {"", std::nullopt},
  };
  for (const auto& [header, want] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(EventRateLimit(header), want);
  }
}

TEST(RateLimitTest, RetryAfterAcceptsSecondsOnly) {
  EXPECT_EQ(RetryAfter(" 30 "), seconds(30));
  EXPECT_EQ(RetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(RetryAfter("-5"), std::nullopt);
}

}  // namespace
}  // namespace plimo::sentry
