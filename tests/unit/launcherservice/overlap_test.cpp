// Requests that overlap, as a broker that retries sends them: starts of every kind run while
// an earlier request's readiness wait ends in its media pipe server start, and while the
// connection watcher takes disconnects. Built with ThreadSanitizer, this is the run that shows
// a race on the session's state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "domain/models/status.h"
#include "logger/logger.h"
#include "services/launcherservice/launch_service.h"
#include "support/fake_commands.h"
#include "support/launch_parts.h"
#include "support/log_capture.h"

namespace plimo::services {
namespace {

using namespace std::chrono_literals;

TEST(OverlappingRequestsTest, StartsMediaPipeAndDisconnectsShareTheSessionSafely) {
  testing::FakeCommands commands;
  // Every start ends at its first program: what is under test is the state they share.
  commands.OnStart([](const SpawnOptions&) -> std::expected<pid_t, Error> {
    return std::unexpected(New("no programs here"));
  });
  commands.Answer("cvt", "Modeline \"800x600_60.00\" 38.25 800 832 912 1024 600 603 607 624\n");
  // "nobody" has no home for the X cookie: an application start ends there, before its files.
  commands.Answer("runuser", "", New("exit status 1"));
  config::Config cfg;
  cfg.FastStart = true;
  auto s = std::make_shared<testing::LaunchParts>(std::make_shared<const config::Config>(cfg),
                                                  commands);
  testing::StdoutCapture capture;

  std::stop_source stop;
  std::jthread watcher([&] { static_cast<void>(s->service.CheckUserConn(stop.get_token())); });
  std::atomic<bool> done{false};
  std::jthread mediaPipe([&] {
    while (!done) static_cast<void>(s->service.RunMediaPipe("nobody"));
  });
  std::jthread disconnects([&] {
    while (!done) {
      static_cast<void>(s->listener->connQueue.Send(
          {models::Status::UserDisconnected, s->session.serial()}, {}, 50ms));
    }
  });

  models::AuthData request;
  request.Username = "nobody";
  request.Width = 800;
  request.Height = 600;
  request.Depth = 24;
  request.App = "xterm";
  for (int i = 0; i < 10; ++i) {
    request.KeepAlive = i % 2 == 0;
    EXPECT_TRUE(s->service.StartDesktopSession(nullptr, request));
    EXPECT_TRUE(s->service.StartGPUSession(nullptr, request));
    EXPECT_TRUE(s->service.StartAppSession(request));
  }
  done = true;
  mediaPipe.join();
  disconnects.join();
  // Whatever the others met, the last session's own disconnect counts; the watcher takes the
  // next status once it has handled it.
  auto& queue = s->listener->connQueue;
  ASSERT_TRUE(queue.Send({models::Status::UserDisconnected, s->session.serial()}, {}, 30s));
  ASSERT_TRUE(queue.Send({models::Status::ServerReady, 0}, {}, 30s));
  stop.request_stop();
  watcher.join();

  EXPECT_EQ(s->session.usrChan(), "nobody");
  EXPECT_EQ(s->service.ConnStatus(), static_cast<int32_t>(models::Status::UserDisconnected));
}

}  // namespace
}  // namespace plimo::services
