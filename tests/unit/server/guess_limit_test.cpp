#include "server/guess_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace plimo::server {
namespace {

using namespace std::chrono_literals;
using Clock = GuessLimiter::Clock;

// Ten failures of one account from one address within the window refuse that pair, and only
// that pair, until the window that began with the first failure has passed.
TEST(GuessLimiterTest, TenFailuresRefuseThePairForTheRestOfTheWindow) {
  GuessLimiter limiter;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(limiter.Failed("alice", "192.0.2.7", t0 + std::chrono::seconds(i))) << i;
    EXPECT_FALSE(limiter.Refused("alice", "192.0.2.7", t0 + std::chrono::seconds(i))) << i;
  }
  EXPECT_TRUE(limiter.Failed("alice", "192.0.2.7", t0 + 20s));  // the tenth: reported once
  EXPECT_EQ(limiter.Refused("alice", "192.0.2.7", t0 + 20s), 40s);
  EXPECT_EQ(limiter.Refused("alice", "192.0.2.7", t0 + 59500ms), 1s);  // rounded up
  EXPECT_FALSE(limiter.Failed("alice", "192.0.2.7", t0 + 30s)) << "reported again";

  EXPECT_FALSE(limiter.Refused("bob", "192.0.2.7", t0 + 30s)) << "another account";
  EXPECT_FALSE(limiter.Refused("alice", "192.0.2.8", t0 + 30s)) << "another address";

  EXPECT_FALSE(limiter.Refused("alice", "192.0.2.7", t0 + 60s)) << "the window has passed";
  EXPECT_EQ(limiter.Size(), 0u);
  // A new window counts from its own first failure.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(limiter.Failed("alice", "192.0.2.7", t0 + 61s));
  EXPECT_FALSE(limiter.Refused("alice", "192.0.2.7", t0 + 61s));
}

// Failures spread wider than the window never add up to a refusal.
TEST(GuessLimiterTest, SlowGuessingIsNotRefused) {
  GuessLimiter limiter;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 30; ++i) {
    const Clock::time_point at = t0 + std::chrono::seconds(7 * i);
    EXPECT_FALSE(limiter.Failed("alice", "192.0.2.7", at)) << i;
    EXPECT_FALSE(limiter.Refused("alice", "192.0.2.7", at)) << i;
  }
}

// A flood of made-up names cannot grow the table past its capacity, nor names of any length
// its memory: a name longer than any account's is told apart by its first bytes only.
TEST(GuessLimiterTest, MemoryIsBounded) {
  GuessLimiter limiter(GuessLimiter::kLimit, GuessLimiter::kWindow, 100);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 10000; ++i) {
    static_cast<void>(limiter.Failed("name" + std::to_string(i), "192.0.2.7", t0 + 1ms * i));
    ASSERT_LE(limiter.Size(), 100u) << i;
  }
  // The newest pairs are the ones kept.
  for (int i = 0; i < 9; ++i) static_cast<void>(limiter.Failed("name9999", "192.0.2.7", t0 + 11s));
  EXPECT_TRUE(limiter.Refused("name9999", "192.0.2.7", t0 + 11s));

  GuessLimiter names;
  const std::string stem(GuessLimiter::kNameBytes, 'x');
  for (int i = 0; i < 10; ++i) static_cast<void>(names.Failed(stem + std::to_string(i), "::1", t0));
  EXPECT_EQ(names.Size(), 1u);
  EXPECT_TRUE(names.Refused(stem + "other", "::1", t0));
}

}  // namespace
}  // namespace plimo::server
