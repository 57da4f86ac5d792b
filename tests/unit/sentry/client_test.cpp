#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "sentry/sentry.h"
#include "support/fake_http_server.h"

namespace plimo::sentry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeHttpServer;
using testing::Request;

// Generous: only a broken client gets near it.
constexpr milliseconds kFlushBound = seconds(15);

std::string dsnFor(const FakeHttpServer& server, std::string_view userinfo = "pubkey") {
  return "http://" + std::string(userinfo) + "@127.0.0.1:" + std::to_string(server.Port()) +
         "/prefix/42";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class SentryClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("no_proxy", "*", 1); }
  void TearDown() override { Close(); }
};

struct Envelope {
  nlohmann::json header;
  nlohmann::json item;
  nlohmann::json event;
};

Envelope parseEnvelope(const Request& req) {
  std::vector<std::string> parts = lines(req.body);
  EXPECT_EQ(parts.size(), 3u) << req.body;
  EXPECT_TRUE(req.body.ends_with("\n"));
  if (parts.size() != 3) return {};
  Envelope env{nlohmann::json::parse(parts[0]), nlohmann::json::parse(parts[1]),
               nlohmann::json::parse(parts[2])};
  EXPECT_EQ(env.item["type"], "event");
  EXPECT_EQ(env.item["length"], parts[2].size());
  EXPECT_EQ(env.header["event_id"], env.event["event_id"]);
  return env;
}

bool isEventId(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "2006-01-02T15:04:05Z" with an optional fraction of a second before the Z.
bool isRfc3339Utc(const std::string& s) {
  const std::string_view shape = "0000-00-00T00:00:00";
  if (s.size() < shape.size() + 1 || !s.ends_with('Z')) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
      return false;
    }
  }
  std::string_view fraction(s.data() + shape.size(), s.size() - shape.size() - 1);
  if (fraction.empty()) return true;
  return fraction.size() > 1 && fraction[0] == '.' &&
         fraction.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

TEST_F(SentryClientTest, SendsExceptionAndMessageEvents) {
  FakeHttpServer server(FakeHttpServer::Answer(200));
  ASSERT_FALSE(
      Init({.dsn = dsnFor(server, "pubkey:sekret"), .release = "1.2.3", .environment = "staging"}));

  const Error inner = New("disk \xff full");
  const Error outer = Wrapf(inner, "server stoped, stoping reason: `{}`", inner);
  CaptureException(outer);
  CaptureMessage("kavra agent shutdown");
  EXPECT_TRUE(Flush(kFlushBound));

  std::vector<Request> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  struct utsname uts {};
  ::uname(&uts);

  std::vector<Envelope> envs;
  for (const Request& req : reqs) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/prefix/api/42/envelope/");
    EXPECT_EQ(req.headers.at("content-type"), "application/x-sentry-envelope");
    EXPECT_EQ(req.headers.at("x-sentry-auth"),
              "Sentry sentry_version=7, sentry_client=plimo-launcher.sentry/" +
                  std::string(kSdkVersion) + ", sentry_key=pubkey, sentry_secret=sekret");
    Envelope env = parseEnvelope(req);
    EXPECT_EQ(env.header["dsn"], dsnFor(server));  // the secret stays out of the body
    EXPECT_TRUE(isRfc3339Utc(env.header["sent_at"]));

    const nlohmann::json& ev = env.event;
    EXPECT_TRUE(isEventId(ev["event_id"])) << ev["event_id"];
    EXPECT_TRUE(isRfc3339Utc(ev["timestamp"]));
    EXPECT_EQ(ev["platform"], "native");
    EXPECT_EQ(ev["server_name"], hostName());
    EXPECT_EQ(ev["release"], "1.2.3");
    EXPECT_EQ(ev["environment"], "staging");
    EXPECT_EQ(ev["sdk"]["name"], "plimo-launcher.sentry");
    EXPECT_EQ(ev["sdk"]["version"], kSdkVersion);
    EXPECT_EQ(ev["contexts"]["os"]["name"], uts.sysname);
    envs.push_back(std::move(env));
  }
  EXPECT_NE(envs[0].event["event_id"], envs[1].event["event_id"]);

  const nlohmann::json& exc = envs[0].event;
  EXPECT_EQ(exc["level"], "error");
  EXPECT_FALSE(exc.contains("message"));
  // Innermost first: the last entry is the error that was reported. Invalid UTF-8 is replaced
  // rather than losing the event.
  EXPECT_EQ(exc["exception"]["values"], nlohmann::json::parse(R"([
              {"type": "error", "value": "disk \ufffd full"},
              {"type": "error", "value": "server stoped, stoping reason: `disk \ufffd full`"}])"));

  const nlohmann::json& msg = envs[1].event;
  EXPECT_EQ(msg["level"], "info");
  EXPECT_EQ(msg["message"], "kavra agent shutdown");
  EXPECT_FALSE(msg.contains("exception"));
}

TEST_F(SentryClientTest, FlushGivesUpOnAServerThatNeverAnswers) {
  FakeHttpServer server("");
  ASSERT_FALSE(Init({.dsn = dsnFor(server)}));
  CaptureMessage("into the void");
  server.WaitFor(1);
  EXPECT_FALSE(Flush(milliseconds(200)));
  // Close cuts the stuck send short; the test would hang here otherwise.
  Close();
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(SentryClientTest, EmptyDsnDisablesReporting) {
  FakeHttpServer server(FakeHttpServer::Answer(200));
  ASSERT_FALSE(Init({.dsn = dsnFor(server)}));
  // Re-initialising with an empty key replaces the working client with a silent one.
  ASSERT_FALSE(Init({.dsn = "", .debug = true, .tracesSampleRate = 1.0}));
  CaptureException(New("boom"));
  CaptureMessage("hello");
  EXPECT_TRUE(Flush(kFlushBound));
  Close();
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SentryClientTest, InvalidDsnIsAnInitError) {
  Error err = Init({.dsn = "https://host/42", .debug = true});
  EXPECT_EQ(err.Text(), "sentry: invalid dsn: missing public key");
}

TEST_F(SentryClientTest, RateLimitedServerPausesSending) {
  FakeHttpServer server(FakeHttpServer::Answer(429, "Retry-After: 60\r\n"));
  ASSERT_FALSE(Init({.dsn = dsnFor(server)}));
  CaptureMessage("first");
  EXPECT_TRUE(Flush(kFlushBound));
  CaptureMessage("second");
  EXPECT_TRUE(Flush(kFlushBound));
  EXPECT_EQ(server.Requests().size(), 1u);
}

// The daemon takes its termination signals on one thread with sigwait; a sender thread that
// could take them would swallow a SIGTERM.
TEST_F(SentryClientTest, SenderThreadBlocksTerminationSignals) {
  auto threads = [] {
    std::set<std::string> tids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      tids.insert(entry.path().filename());
    }
    return tids;
  };
  FakeHttpServer server(FakeHttpServer::Answer(200));
  std::set<std::string> before = threads();
  ASSERT_FALSE(Init({.dsn = dsnFor(server)}));
  // A thread starts with every signal blocked until it sets its own mask; once it has sent
  // an event, its mask is the one it keeps.
  CaptureMessage("hello");
  ASSERT_TRUE(Flush(kFlushBound));
  std::set<std::string> after = threads();

  int checked = 0;
  for (const std::string& tid : after) {
    if (before.contains(tid)) continue;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigBlk:")) continue;
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGPIPE}) {
        EXPECT_TRUE(mask & (1ULL << (sig - 1))) << "thread " << tid << " signal " << sig;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 1);
}

TEST_F(SentryClientTest, DebugDiagnosticsGoToStandardErrorWithoutSecrets) {
  FakeHttpServer server("");
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(Init({.dsn = dsnFor(server, "pubkey:sekret"), .debug = true}));
  for (int i = 0; i < 110; ++i) CaptureMessage("payload text");
  Flush(milliseconds(50));
  Close();
  std::string err = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> out = lines(err);
  ASSERT_FALSE(out.empty());
  int dropped = 0;
  for (const std::string& line : out) {
    EXPECT_TRUE(line.starts_with("[sentry] ")) << line;
    EXPECT_EQ(line.find("sekret"), std::string::npos) << line;
    EXPECT_EQ(line.find("payload text"), std::string::npos) << line;
    if (line.find("dropped: queue full") != std::string::npos) ++dropped;
  }
  // 100 wait in the queue and at most one is being sent; the rest are refused.
  EXPECT_GE(dropped, 9);
  EXPECT_THAT(err, ::testing::HasSubstr("[sentry] closing: "));
}

}  // namespace
}  // namespace plimo::sentry
