#include "runtime/signal_watch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace plimo {
namespace {

using namespace std::chrono_literals;

// Signals sent to this thread only: another thread of the test program that does not block
// them must not take them.
TEST(SignalWatchTest, ReportsEachSignalOnceAndEndsWithTheContext) {
  std::expected<SignalWatch, Error> watch = SignalWatch::Open({SIGUSR1, SIGUSR2});
  ASSERT_TRUE(watch) << watch.error().Text();
  sigset_t blocked;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
  EXPECT_TRUE(sigismember(&blocked, SIGUSR1)) << "the watched signals lose their default action";

  std::stop_source never;
  ::pthread_kill(::pthread_self(), SIGUSR2);
  std::expected<int, Error> sig = watch->Next(never.get_token());
  ASSERT_TRUE(sig) << sig.error().Text();
  EXPECT_EQ(*sig, SIGUSR2);

  // A signal that is pending when the context has already stopped still comes first.
  std::stop_source stopped;
  stopped.request_stop();
  ::pthread_kill(::pthread_self(), SIGUSR1);
  sig = watch->Next(stopped.get_token());
  ASSERT_TRUE(sig) << sig.error().Text();
  EXPECT_EQ(*sig, SIGUSR1);
  sig = watch->Next(stopped.get_token());
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(), ErrContextCanceled);

  // A wait with nothing pending ends when another thread stops its context.
  std::stop_source later;
  std::jthread waiting([&] {
    std::this_thread::sleep_for(100ms);
    later.request_stop();
  });
  sig = watch->Next(later.get_token());
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(), ErrContextCanceled);
}

}  // namespace
}  // namespace plimo
