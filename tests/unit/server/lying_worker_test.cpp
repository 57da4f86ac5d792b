// The monitor against a network worker that lies: this test program, started by the monitor as
// its worker (it is /proc/self/exe), sends what PLIMO_LYING_WORKER says on the channel. The
// monitor must refuse each malformed message with an error record and replace the worker, and
// hold its guessing limit however many addresses the worker makes up.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "server/channel.h"
#include "server/launcher_server.h"
#include "server/worker_supervisor.h"
#include "support/launch_parts.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace plimo::server {
namespace {

using namespace std::chrono_literals;

constexpr int kChannel = 4;
constexpr int kGuesses = 1000;

std::string raw(uint8_t type, std::string_view rest) {
  std::string s = {static_cast<char>(kChannelVersion), static_cast<char>(type)};
  return s + std::string(rest);
}

SessionRequest guess(uint32_t id, std::string client) {
  return SessionRequest{.id = id,
                        .route = SessionRoute::App,
                        .client = std::move(client),
                        .data = {.Username = "plimo-lying-target",
                                 .Password = "guess",
                                 .Width = 1280,
                                 .Height = 1024,
                                 .Depth = 24,
                                 .Desktop = "fly-wm"}};
}

// A valid request's text with its bytes from `at` on replaced by `tail`.
std::string patched(std::size_t at, std::string_view tail) {
  std::string s = *EncodeMessage(WorkerMessage(guess(1, "192.0.2.1")));
  return s.substr(0, at) + std::string(tail);
}

// What the lying worker sends for each case of the table below.
std::map<std::string, std::string> lies() {
  std::string nulName = *EncodeMessage(WorkerMessage(guess(1, "192.0.2.1")));
  // The name's bytes follow the header (2), id (4), route (1), address and its length, length.
  nulName[2 + 4 + 1 + 4 + 9 + 4 + 5] = '\0';
  SessionRequest zero = guess(1, "192.0.2.1");
  std::string zeroWidth = *EncodeMessage(WorkerMessage(zero));
  zeroWidth.replace(2 + 4 + 1 + 4 + 9 + 4 + 18 + 4 + 5, 8, std::string(8, '\0'));
  return {
      {"oversized", patched(2 + 4 + 1 + 4 + 9, std::string("\xff\xff\x00\x00", 4))},
      {"geometry", zeroWidth},
      {"nul", nulName},
      {"cut", patched(20, "")},
      {"type", raw(9, "")},
      {"huge", std::string(kMaxChannelMessage + 100, '\x01')},
      {"ready", raw(1, "")},
  };
}

bool sendAll(const std::string& datagram) { return !SendDatagram(kChannel, datagram, 5s); }

// The monitor's next message, waiting up to `timeout`.
std::optional<MonitorMessage> next(std::chrono::milliseconds timeout) {
  pollfd p{.fd = kChannel, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  std::string buf;
  std::expected<bool, Error> got = ReceiveDatagram(kChannel, buf);
  if (!got || !*got) return std::nullopt;
  std::expected<MonitorMessage, Error> msg = DecodeMonitorMessage(buf);
  if (!msg) return std::nullopt;
  return *msg;
}

// Writes each status and how many answers had it to PLIMO_LYING_REPORT.
void report(const std::map<int, int>& statuses) {
  std::ofstream out(std::getenv("PLIMO_LYING_REPORT"));
  for (const auto& [status, n] : statuses) out << status << " " << n << "\n";
}

// One request sent whatever the status the monitor sent: a worker that ignores the 409 gate.
int passTheGate() {
  if (!sendAll(*EncodeMessage(WorkerMessage(guess(1, "192.0.2.1"))))) return 1;
  for (;;) {
    std::optional<MonitorMessage> msg = next(30s);
    if (!msg) return 1;
    if (const auto* ans = std::get_if<SessionAnswer>(&*msg)) {
      report({{ans->status, 1}});
      break;
    }
  }
  (void)next(60s);
  return 0;
}

// The worker's side: the first status, ready, then the lie; then it waits to be ended.
int lyingWorker() {
  if (!next(10s)) return 1;
  if (!sendAll(*EncodeMessage(WorkerMessage(WorkerReady{})))) return 1;
  const char* what = std::getenv("PLIMO_LYING_WORKER");
  const std::string lie = what ? what : "";
  if (lie == "gate") return passTheGate();
  if (lie != "guesses") {
    (void)sendAll(lies().at(lie));
    (void)next(30s);  // the monitor ends it
    return 0;
  }
  // A thousand wrong passwords, each from an address of its own, a hundred at a time.
  std::map<int, int> statuses;
  uint32_t id = 0;
  for (int batch = 0; batch < kGuesses / 100; ++batch) {
    for (int i = 0; i < 100; ++i) {
      ++id;
      if (!sendAll(*EncodeMessage(WorkerMessage(
              guess(id, "10.0." + std::to_string(id / 256) + "." + std::to_string(id % 256)))))) {
        return 1;
      }
    }
    for (int answered = 0; answered < 100;) {
      std::optional<MonitorMessage> msg = next(30s);
      if (!msg) return 1;
      if (const auto* ans = std::get_if<SessionAnswer>(&*msg)) {
        ++statuses[ans->status];
        ++answered;
      }
    }
  }
  report(statuses);
  (void)next(60s);
  return 0;
}

class LyingWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parts_ = std::make_shared<testing::LaunchParts>();
    launcher_.emplace(testing::SharedService(parts_), parts_->listener, SystemCommands());
  }

  std::unique_ptr<WorkerSupervisor> start(const std::string& lie) {
    ::setenv("PLIMO_LYING_WORKER", lie.c_str(), 1);
    // One thread for the checks: libaudit, below pam_unix, is not safe for PAM calls at once,
    // and what is counted does not depend on them running at once.
    auto sup = std::make_unique<WorkerSupervisor>(
        *launcher_,
        WorkerSupervisor::Options{.address = "127.0.0.1:0", .handlerThreads = 1, .wait = 60s});
    EXPECT_FALSE(sup->Listen());
    EXPECT_FALSE(sup->Start());
    return sup;
  }

  // What the worker `lie` reported of the monitor's answers, once it has (2 minutes at most),
  // and the monitor's records until then.
  std::map<int, int> reported(const std::string& lie, testing::FdCapture& out) {
    testing::TempDir dir;
    const std::string report = (dir / "report").string();
    ::setenv("PLIMO_LYING_REPORT", report.c_str(), 1);
    std::unique_ptr<WorkerSupervisor> sup = start(lie);
    std::map<int, int> statuses;
    for (int i = 0; i < 1200 && statuses.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      std::ifstream in(report);
      int status = 0, n = 0;
      while (in >> status >> n) statuses[status] = n;
    }
    sup.reset();
    out.Stop();
    return statuses;
  }

  static int pamRuns(testing::FdCapture& out) {
    int pam = 0;
    for (const nlohmann::json& r : out.Records()) {
      pam += r.value("message", "") == "error during PAM authentication" ? 1 : 0;
    }
    return pam;
  }

  std::shared_ptr<testing::LaunchParts> parts_;
  std::optional<LauncherServer> launcher_;
};

// Each malformed message is refused with an error record naming what is wrong, and the worker
// that sent it is ended and replaced.
TEST_F(LyingWorkerTest, MalformedMessagesAreRefusedAndTheWorkerReplaced) {
  const struct {
    std::string lie;
    std::string error;  // of the refusal record; empty: none, the message is of the wrong kind
  } cases[] = {
      {"oversized", "channel message: username: 65535 bytes, at most 256"},
      {"geometry", "channel message: width, height and depth must not be 0"},
      {"nul", "channel message: username holds a control character"},
      {"cut", "channel message: cut short in username"},
      {"type", "channel message: type 9 is not a worker's"},
      {"huge", "channel message: 65636 bytes, at most 65536"},
      {"ready", ""},
  };
  for (const auto& c : cases) {
    testing::FdCapture out(STDOUT_FILENO);
    {
      std::unique_ptr<WorkerSupervisor> sup = start(c.lie);
      std::optional<nlohmann::json> refused =
          out.WaitFor("network worker: message refused, worker replaced", 10s);
      ASSERT_TRUE(refused) << c.lie;
      EXPECT_EQ(refused->value("Level", ""), "error") << c.lie;
      EXPECT_EQ(refused->value("error", ""), c.error) << c.lie;
      std::optional<nlohmann::json> ended = out.WaitFor("network worker ended", 10s);
      ASSERT_TRUE(ended) << c.lie;
      EXPECT_EQ(ended->value("error", ""), "signal: Killed") << c.lie;
      // Nothing of it reached PAM.
      for (const nlohmann::json& r : out.Records()) {
        EXPECT_NE(r.value("message", ""), "error during PAM authentication") << c.lie;
      }
    }
    out.Stop();
  }
}

// A worker that makes up a new address for each of a thousand wrong passwords gets no more
// than the account's limit past the monitor; the rest are refused without PAM.
TEST_F(LyingWorkerTest, FreshAddressesDoNotBuyGuesses) {
  testing::FdCapture out(STDOUT_FILENO);
  std::map<int, int> statuses = reported("guesses", out);
  ASSERT_FALSE(statuses.empty()) << "the worker never reported";
  EXPECT_EQ(pamRuns(out), static_cast<int>(LauncherServer::kAccountLimit));
  EXPECT_EQ(statuses[401] + statuses[429], kGuesses);
  EXPECT_EQ(statuses[401], static_cast<int>(LauncherServer::kAccountLimit));
}

// A worker that lets a request past the gate of a connected user: the monitor refuses it with
// the 409 itself, before PAM, so the connected user's session is never replaced.
TEST_F(LyingWorkerTest, AConnectedUserKeepsTheHostWhateverTheWorkerAdmits) {
  parts_->session.setConnStatus(models::Status::UserConnected);
  testing::FdCapture out(STDOUT_FILENO);
  std::map<int, int> statuses = reported("gate", out);
  EXPECT_EQ(statuses, (std::map<int, int>{{409, 1}}));
  EXPECT_EQ(pamRuns(out), 0);
  EXPECT_TRUE(std::ranges::any_of(out.Records(), [](const nlohmann::json& r) {
    return r.value("message", "") == "attempting to create another session";
  }));
}

}  // namespace
}  // namespace plimo::server

// This program is also the worker the monitor starts in these tests.
int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == plimo::server::kWorkerArgument) {
    return plimo::server::lyingWorker();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
