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

// `times` failures of one account from `address`, all at `at`.
void fail(GuessLimiter& limiter, std::string_view account, std::string_view address,
          Clock::time_point at, int times = 1) {
  for (int i = 0; i < times; ++i) static_cast<void>(limiter.Failed(account, address, at));
}

// A flood of made-up names cannot grow the table past its capacity, nor names of any length
// its memory: a name longer than any account's is told apart by its first bytes only.
TEST(GuessLimiterTest, MemoryIsBounded) {
  GuessLimiter limiter(GuessLimiter::kLimit, GuessLimiter::kWindow, 100);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 10000; ++i) {
    // From as many clients as names, so that no client is refused as a whole.
    const std::string address = "192.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    static_cast<void>(limiter.Failed("name" + std::to_string(i), address, t0 + 1ms * i));
    ASSERT_LE(limiter.Size(), 100u) << i;
  }
  // The newest pairs are the ones kept.
  fail(limiter, "name9999", "192.0.39.15", t0 + 11s, 9);
  EXPECT_TRUE(limiter.Refused("name9999", "192.0.39.15", t0 + 11s));

  GuessLimiter names;
  const std::string stem(GuessLimiter::kNameBytes, 'x');
  for (int i = 0; i < 10; ++i) static_cast<void>(names.Failed(stem + std::to_string(i), "::1", t0));
  EXPECT_EQ(names.Size(), 1u);
  EXPECT_TRUE(names.Refused(stem + "other", "::1", t0));
}

// A pair that is refused keeps its place however many new names come after it, from other
// clients or its own: filling the table does not set it free before its window ends.
TEST(GuessLimiterTest, ARefusedPairIsNeverForgotten) {
  GuessLimiter limiter(GuessLimiter::kLimit, GuessLimiter::kWindow, 100);
  const Clock::time_point t0 = Clock::now();
  fail(limiter, "alice", "192.0.2.7", t0, 10);
  ASSERT_EQ(limiter.Refused("alice", "192.0.2.7", t0), 60s);
  for (int i = 0; i < 1000; ++i) {
    const std::string address = "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    static_cast<void>(limiter.Failed("name" + std::to_string(i), address, t0 + 10ms * i));
    static_cast<void>(limiter.Failed("own" + std::to_string(i), "192.0.2.7", t0 + 10ms * i));
  }
  EXPECT_LE(limiter.Size(), 100u);
  EXPECT_EQ(limiter.Refused("alice", "192.0.2.7", t0 + 33s), 27s);
  // Its own run of names got the client refused as well, from the first counted failure on.
  EXPECT_FALSE(limiter.Refused("alice", "192.0.2.7", t0 + 71s));
}

// Once the table is full, a client's failures count across names too: a run of new names that
// fills the table is itself refused after `limit` more, for every name, and the client's own
// pairs that the run pushed out cannot start again from nothing. Other clients are not refused.
TEST(GuessLimiterTest, FillingTheTableIsAGuessingRun) {
  GuessLimiter limiter(GuessLimiter::kLimit, GuessLimiter::kWindow, 100);
  const Clock::time_point t0 = Clock::now();
  fail(limiter, "alice", "192.0.2.7", t0, 9);  // one short of the limit
  for (int i = 0; i < 99; ++i) fail(limiter, "name" + std::to_string(i), "192.0.2.7", t0 + 1s);
  ASSERT_EQ(limiter.Size(), 100u);
  EXPECT_FALSE(limiter.Refused("alice", "192.0.2.7", t0 + 1s)) << "not refused before the run";
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(limiter.Failed("more" + std::to_string(i), "192.0.2.7", t0 + 2s)) << i;
  }
  EXPECT_TRUE(limiter.Failed("more9", "192.0.2.7", t0 + 2s)) << "reported once";
  EXPECT_EQ(limiter.Size(), 100u);
  for (const char* name : {"alice", "name0", "anyone"}) {
    EXPECT_EQ(limiter.Refused(name, "192.0.2.7", t0 + 2s), 60s) << name;
  }
  EXPECT_FALSE(limiter.Refused("alice", "192.0.2.8", t0 + 2s)) << "another client";
  EXPECT_FALSE(limiter.Refused("alice", "192.0.2.7", t0 + 62s)) << "the window has passed";
}

// Refused pairs filling the whole table cannot be pushed out: new pairs are counted by their
// client alone then, with the same limit. Once the clients' table is full of refused clients
// too, nothing could count a new client's guesses: it is refused until a window ends.
TEST(GuessLimiterTest, ATableFullOfRefusedPairs) {
  GuessLimiter limiter(GuessLimiter::kLimit, GuessLimiter::kWindow, 4);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 4; ++i) {
    fail(limiter, "name" + std::to_string(i), "192.0.2.1", t0 + 1s * i, 10);
  }
  ASSERT_EQ(limiter.Size(), 4u);
  ASSERT_TRUE(limiter.Refused("name0", "192.0.2.1", t0 + 4s));

  // A client of its own: nine failures across names, still asked; the tenth refuses it.
  EXPECT_FALSE(limiter.Refused("bob", "192.0.2.2", t0 + 4s));
  for (int i = 0; i < 9; ++i) fail(limiter, "bob" + std::to_string(i), "192.0.2.2", t0 + 4s);
  EXPECT_FALSE(limiter.Refused("bob", "192.0.2.2", t0 + 4s));
  EXPECT_TRUE(limiter.Failed("bob9", "192.0.2.2", t0 + 4s));
  EXPECT_EQ(limiter.Refused("bob", "192.0.2.2", t0 + 4s), 60s);
  EXPECT_EQ(limiter.Size(), 4u);

  // Three more refused clients fill the clients' table: a new client is refused outright,
  // until the first window ends.
  for (int c = 3; c <= 5; ++c) fail(limiter, "x", "192.0.2." + std::to_string(c), t0 + 5s, 10);
  EXPECT_EQ(limiter.Refused("carol", "192.0.2.9", t0 + 5s), 55s);
  EXPECT_FALSE(limiter.Failed("carol", "192.0.2.9", t0 + 5s)) << "nowhere to count it";
  EXPECT_FALSE(limiter.Refused("carol", "192.0.2.9", t0 + 60s)) << "name0's window has ended";
}

// IPv6 clients are told apart by their /64 only, since one host may hold all of it; an
// IPv4-mapped address is the IPv4 client it stands for.
TEST(GuessLimiterTest, ClientsAreAddressesAndIPv6Prefixes) {
  struct Case {
    std::string_view failing;
    std::string_view asking;
    bool same;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
      {"fe80::1%eth0", "fe80::2%eth1", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"::1", "::2", true},
  };
  const Clock::time_point t0 = Clock::now();
  for (const Case& c : cases) {
    GuessLimiter limiter;
    fail(limiter, "alice", c.failing, t0, 10);
    EXPECT_EQ(limiter.Refused("alice", c.asking, t0).has_value(), c.same)
        << c.failing << " then " << c.asking;
  }
}

// Attempts checked at once count together: once the failures and the attempts still out reach
// the limit, the next is refused until one of them ends.
TEST(GuessLimiterTest, AttemptsInFlightCountTowardsTheLimit) {
  GuessLimiter limiter(10, 60s, 16);
  const auto t0 = GuessLimiter::Clock::now();
  for (int i = 0; i < 9; ++i) {
    ASSERT_FALSE(limiter.Begin("user", "10.0.0.1", t0));
    limiter.Failed("user", "10.0.0.1", t0, /*begun=*/true);
  }
  EXPECT_FALSE(limiter.Begin("user", "10.0.0.1", t0)) << "the tenth may try";
  EXPECT_TRUE(limiter.Begin("user", "10.0.0.1", t0)) << "an eleventh while the tenth is out";
  EXPECT_FALSE(limiter.Begin("other", "10.0.0.1", t0)) << "another account is not held";
  limiter.Ended("user", "10.0.0.1", t0);
  EXPECT_FALSE(limiter.Begin("user", "10.0.0.1", t0)) << "the tenth ended without failing";
  EXPECT_TRUE(limiter.Failed("user", "10.0.0.1", t0, /*begun=*/true));
  EXPECT_TRUE(limiter.Refused("user", "10.0.0.1", t0));

  // Sixteen at once on a fresh pair: ten go to PAM, the rest are refused at once.
  int passed = 0;
  for (int i = 0; i < 16; ++i) passed += limiter.Begin("burst", "10.0.0.2", t0) ? 0 : 1;
  EXPECT_EQ(passed, 10);
  // Successes take no room once they end.
  for (int i = 0; i < 10; ++i) limiter.Ended("burst", "10.0.0.2", t0);
  EXPECT_FALSE(limiter.Begin("burst", "10.0.0.2", t0));
  limiter.Ended("burst", "10.0.0.2", t0);
  EXPECT_EQ(limiter.Size(), 2u) << "user, other";
}

}  // namespace
}  // namespace plimo::server
